/*
 * Answers in exact integer arithmetic whether a point or segment in millimetres stays within the
 * union of the kernel's one-metre squares, and whether a set of cells equals that kernel. The
 * kernel is a bit mask per row, where bit `column` of row `row` is the cell (column - 16, row -
 * 16). A segment is clipped to each square, giving parameter intervals as fractions, and these are
 * chained from 0 to 1.
 */
#include "sl_content/ground_source/kernel.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "sl_content/ground_source/connections/ratio.hpp"

namespace sl_content::ground_source {
namespace {

constexpr std::size_t count_kernel_bits() {
  std::size_t n = 0;
  for (std::uint32_t row : KERNEL_ROWS) n += static_cast<std::size_t>(std::popcount(row));
  return n;
}
static_assert(count_kernel_bits() == KERNEL_CELL_COUNT);

Fraction64 normalised(std::int64_t num, std::int64_t den) noexcept {
  // Both parts come from 32-bit differences, so negation cannot overflow.
  if (den < 0) return Fraction64{-num, -den};
  return Fraction64{num, den};
}

}  // namespace

// Compares by cross-multiplying, which keeps its direction only while both denominators are
// positive; normalised sees to that for clipped values. The products need 128 bits.
bool fraction_le(Fraction64 a, Fraction64 b) noexcept {
  return static_cast<connections::i128>(a.num) * b.den <= static_cast<connections::i128>(b.num) * a.den;
}

// Every set bit must be in the set and the counts must agree, so an extra cell is refused as well
// as a lacking one.
bool kernel_matches_cells(const std::set<KernelCell>& cells) {
  std::size_t bits = 0;
  for (std::int32_t row = 0; row < 16; ++row) {
    for (std::int32_t column = 0; column < 32; ++column) {
      if ((KERNEL_ROWS[static_cast<std::size_t>(row)] >> column & 1u) == 0) continue;
      ++bits;
      if (!cells.contains(KernelCell{column - 16, row - 16})) return false;
    }
  }
  return bits == cells.size();
}

// Returns the part of p0 + t * (p1 - p0), t in [0, 1], inside the closed box, or nothing. From (0,
// 0) to (2000, 0) against 0..1000 on both axes, z is constant and within range, and x gives 0/2000
// to 1000/2000. A mere touch yields an interval with equal ends.
std::optional<ClipInterval> clip_segment(GroundXz p0, GroundXz p1, std::int32_t x0, std::int32_t z0, std::int32_t x1,
                                         std::int32_t z1) noexcept {
  Fraction64 enter{0, 1};
  Fraction64 exit{1, 1};
  const std::int64_t starts[2] = {p0.x, p0.z};
  const std::int64_t deltas[2] = {std::int64_t{p1.x} - p0.x, std::int64_t{p1.z} - p0.z};
  const std::int64_t mins[2] = {x0, z0};
  const std::int64_t maxs[2] = {x1, z1};
  for (int axis = 0; axis < 2; ++axis) {
    const std::int64_t s = starts[axis];
    const std::int64_t d = deltas[axis];
    if (d == 0) {
      if (s < mins[axis] || s > maxs[axis]) return std::nullopt;
      continue;
    }
    Fraction64 t_min = normalised(mins[axis] - s, d);
    Fraction64 t_max = normalised(maxs[axis] - s, d);
    if (!fraction_le(t_min, t_max)) std::swap(t_min, t_max);
    if (fraction_le(enter, t_min)) enter = t_min;
    if (fraction_le(t_max, exit)) exit = t_max;
  }
  if (fraction_le(enter, exit)) return ClipInterval{enter, exit};
  return std::nullopt;
}

static bool kernel_has_cell(std::int64_t column, std::int64_t row) noexcept {
  if (column < 0 || column > 31 || row < 0 || row > 15) return false;
  return (KERNEL_ROWS[static_cast<std::size_t>(row)] >> column & 1u) != 0;
}

// A point lies in the closed union of the kernel squares when one of the (at most four) squares
// whose closed extent holds it is a kernel cell: the answer of the general pass for p0 = p1.
static bool kernel_covers_point(GroundXz p) noexcept {
  const std::int64_t x = std::int64_t{p.x} + 16000;
  const std::int64_t z = std::int64_t{p.z} + 16000;
  // Division truncates toward zero, so negatives are rounded down by hand: x = -1 gives column -1,
  // not 0.
  const std::int64_t column = x >= 0 ? x / 1000 : -((-x + 999) / 1000);
  const std::int64_t row = z >= 0 ? z / 1000 : -((-z + 999) / 1000);
  const bool column_edge = x % 1000 == 0;
  const bool row_edge = z % 1000 == 0;
  for (std::int64_t dc = 0; dc <= (column_edge ? 1 : 0); ++dc) {
    for (std::int64_t dr = 0; dr <= (row_edge ? 1 : 0); ++dr) {
      if (kernel_has_cell(column - dc, row - dr)) return true;
    }
  }
  return false;
}

bool kernel_covers_segment(GroundXz p0, GroundXz p1) noexcept {
  if (p0 == p1) return kernel_covers_point(p0);
  // A square that the segment's bounding box does not meet gives no interval; skipping it before
  // the exact clip changes no answer.
  const std::int32_t min_x = std::min(p0.x, p1.x), max_x = std::max(p0.x, p1.x);
  const std::int32_t min_z = std::min(p0.z, p1.z), max_z = std::max(p0.z, p1.z);
  Fraction64 covered{0, 1};
  constexpr Fraction64 ONE{1, 1};
  // Each pass moves `covered` to the furthest exit among squares entered at or before it, so
  // squares may come in any order. With two adjacent kernel squares along x and a segment spanning
  // both, it goes from 0 to 1/2, then to 1.
  for (int pass = 0; pass < 194; ++pass) {
    Fraction64 best = covered;
    for (std::int32_t row = 0; row < 16; ++row) {
      const std::uint32_t mask = KERNEL_ROWS[static_cast<std::size_t>(row)];
      if (mask == 0) continue;
      for (std::int32_t column = 0; column < 32; ++column) {
        if ((mask >> column & 1u) == 0) continue;
        const std::int32_t x = 1000 * (column - 16);
        const std::int32_t z = 1000 * (row - 16);
        if (x > max_x || x + 1000 < min_x || z > max_z || z + 1000 < min_z) continue;
        auto clip = clip_segment(p0, p1, x, z, x + 1000, z + 1000);
        if (clip && fraction_le(clip->enter, covered) && fraction_le(best, clip->exit)) best = clip->exit;
      }
    }
    if (fraction_le(ONE, best)) return true;
    // No square carries the segment past `covered`, so there is a gap here.
    if (fraction_le(best, covered)) return false;
    covered = best;
  }
  return false;
}

}  // namespace sl_content::ground_source
