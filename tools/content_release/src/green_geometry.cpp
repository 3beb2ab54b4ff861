/*
 * Does the release's ground-plane geometry in integers, so no floating-point rounding enters the
 * results. A table of column runs becomes row bitmasks and then metre cells, while cell sweeps and
 * placed point sets become closed millimetre boxes that can be tested for overlap. Placed bounds
 * round outward, so a box never falls short of its points.
 */
#include "green_geometry.hpp"

#include <algorithm>
#include <stdexcept>

namespace content_release {
namespace {

// Products with 1260000 leave 64 bits once a coordinate passes about 7.3e12 thousandths.
__extension__ typedef __int128 Wide;

// Set columns of each row, as inclusive ranges.
struct Run {
  int first;
  int last;
};

// Must keep 16 entries, empty rows included, because kernel_rows indexes it by row.
const std::vector<std::vector<Run>>& kernel_runs() {
  static const std::vector<std::vector<Run>> runs = {
      {},
      {{7, 16}},
      {{7, 16}},
      {{2, 2}, {7, 16}},
      {{2, 2}, {7, 20}},
      {{2, 20}},
      {{2, 20}},
      {{2, 20}},
      {{2, 20}},
      {{2, 6}, {19, 22}},
      {{2, 6}, {19, 22}},
      {{2, 6}, {19, 22}},
      {{1, 6}, {19, 30}},
      {{1, 6}, {19, 19}, {25, 30}},
      {{1, 6}, {19, 19}, {25, 30}},
      {},
  };
  return runs;
}

// Division truncates toward zero, so an inexact negative quotient is lowered by one: -7 / 2 gives
// -3, then -4.
std::int64_t floor_div(Wide n, Wide d) {
  Wide q = n / d;
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return static_cast<std::int64_t>(q);
}

std::int64_t ceil_div(Wide n, Wide d) { return -floor_div(-n, d); }

// Throws rather than letting a bound wrap to the opposite side.
std::int32_t narrow(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) throw std::range_error("bounds outside 32 bits");
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::array<std::uint32_t, 16> kernel_rows() {
  std::array<std::uint32_t, 16> rows{};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const Run& run : kernel_runs()[r]) {
      // Bit c stands for column c, so the run 2 to 6 sets 0x7C.
      for (int c = run.first; c <= run.last; ++c) rows[r] |= std::uint32_t{1} << c;
    }
  }
  return rows;
}

std::vector<Cell> kernel_cells() {
  std::vector<Cell> cells;
  const auto rows = kernel_rows();
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 32; ++c) {
      // The first cell comes from row 1, column 7: (-9, -15).
      if ((rows[static_cast<std::size_t>(r)] >> c) & 1u) cells.push_back({c - 16, r - 16});
    }
  }
  return cells;
}

// Cell (0, -1) gives [-398, -1398, 1398, 398].
Bounds sweep_of(const Cell& cell) {
  return {1000 * cell[0] - BODY_HALF_WIDTH_MM, 1000 * cell[1] - BODY_HALF_WIDTH_MM,
          1000 * cell[0] + 1000 + BODY_HALF_WIDTH_MM, 1000 * cell[1] + 1000 + BODY_HALF_WIDTH_MM};
}

bool bounds_intersect(const Bounds& a, const Bounds& b) {
  // The boxes are closed, so sharing just an edge or corner counts as meeting.
  return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}

Bounds placed_bounds(const std::vector<Point3>& points, const Point3& translation,
                     const std::array<std::uint32_t, 3>& scale, std::uint32_t yaw) {
  if (points.empty()) throw std::invalid_argument("no points to place");
  // Splits yaw into the nearest quarter turn and a remainder from -45000 to 44999. A yaw of 350000
  // gives quarter 4, which is turn 0, and remainder -10000.
  const std::int64_t quarter = (std::int64_t{yaw} + 45000) / 90000;
  const std::int64_t residual = std::int64_t{yaw} - 90000 * quarter;
  const std::int64_t turn = quarter % 4;
  // Coordinates in thousandths of a millimetre: x * scale.
  std::int64_t lo_x = 0, lo_z = 0, hi_x = 0, hi_z = 0, m_x = 0, m_z = 0;
  bool first = true;
  for (const Point3& p : points) {
    const std::int64_t X = std::int64_t{p[0]} * scale[0];
    const std::int64_t Z = std::int64_t{p[2]} * scale[2];
    std::int64_t x = X, z = Z;
    switch (turn) {
      case 1: x = Z; z = -X; break;
      case 2: x = -X; z = -Z; break;
      case 3: x = -Z; z = X; break;
      default: break;
    }
    if (first) {
      lo_x = hi_x = x;
      lo_z = hi_z = z;
      first = false;
    } else {
      lo_x = std::min(lo_x, x);
      lo_z = std::min(lo_z, z);
      hi_x = std::max(hi_x, x);
      hi_z = std::max(hi_z, z);
    }
    // Largest distances from the origin the points turn about, not from the middle of their box.
    m_x = std::max(m_x, x < 0 ? -x : x);
    m_z = std::max(m_z, z < 0 ? -z : z);
  }
  const std::int64_t tx = translation[0];
  const std::int64_t tz = translation[2];
  if (residual == 0) {
    return {narrow(floor_div(tx * 1000 + lo_x, 1000)), narrow(floor_div(tz * 1000 + lo_z, 1000)),
            narrow(ceil_div(tx * 1000 + hi_x, 1000)), narrow(ceil_div(tz * 1000 + hi_z, 1000))};
  }
  const Wide r = residual < 0 ? -residual : residual;
  // m + m' * |r| * 22 / 1260000, with m in thousandths.
  const std::int64_t ex = ceil_div(Wide{m_x} * 1260000 + Wide{m_z} * r * 22, Wide{1000} * 1260000);
  const std::int64_t ez = ceil_div(Wide{m_z} * 1260000 + Wide{m_x} * r * 22, Wide{1000} * 1260000);
  return {narrow(tx - ex), narrow(tz - ez), narrow(tx + ex), narrow(tz + ez)};
}

}  // namespace content_release
