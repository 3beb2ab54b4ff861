/*
 * Checks building bounds and walkable cells against the town's JSON document. Each check parses
 * the document, finds the one town by id and turns its decimal metres into whole millimetres
 * without rounding. Buildings are then rebuilt as rotated boxes and compared with the given
 * bounds, while cells, grown by the body's half width, must lie strictly inside the green route.
 * The document's second horizontal coordinate is negated to become z. Sums and products are exact
 * or overflow-checked, so an out-of-range input is an error and not a wrapped number.
 */
#include "sl_content/ground_source/town.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "sl_content/ground_source/coverage.hpp"

namespace sl_content::ground_source {
namespace {

namespace json = sl_platform::json;
using connections::i128;
using connections::Ratio;
using connections::RatioResult;
using E = GroundSourceError;

std::unexpected<GroundSourceError> fail(GroundSourceError e) noexcept { return std::unexpected(e); }

// A decimal integer of at most 32 bits, digits only.
std::optional<std::int32_t> read_i32(std::string_view digits) noexcept {
  // from_chars would accept a leading minus, so the digits are checked first; the range is left to
  // from_chars, which refuses 2147483648.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// The town object of the parsed document.
GroundResult<const json::Value*> find_town(const json::Value& doc) noexcept {
  // The pointer returned refers into `doc`, so the caller must keep the parsed document alive
  // while using it. The first town with the id wins, and entries without a string id are passed
  // over.
  const json::Value* towns = doc.find("towns");
  if (towns == nullptr || !towns->is_array()) return fail(E::Document);
  for (const json::Value& town : towns->as_array()) {
    const json::Value* id = town.find("id");
    if (id != nullptr && id->is_string() && id->as_string() == GREEN_TOWN_ID) return &town;
  }
  return fail(E::Document);
}

// Unlike the reader of the cook and collision documents, a key given twice is accepted here and
// its last value counts.
GroundResult<json::Value> parse_town(std::span<const std::uint8_t> bytes) {
  auto doc = json::parse(bytes, {.duplicates = json::Duplicates::LastWins});
  if (!doc) return fail(E::Document);
  return std::move(*doc);
}

// Element `i` of the array member `name` through json_thousandths; a missing array or element is
// not a number.
GroundResult<std::int32_t> element_thousandths(const json::Value& object, std::string_view name, std::size_t i) {
  const json::Value* array = object.find(name);
  if (array == nullptr || !array->is_array() || array->as_array().size() <= i) return fail(E::Document);
  return json_thousandths(array->as_array()[i]);
}

GroundResult<std::int32_t> member_thousandths(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr) return fail(E::Document);
  return json_thousandths(*v);
}

RatioResult<Ratio> sum(Ratio a, Ratio b) noexcept { return a.add(b); }

// Even-odd crossing test of p against the closed route polygon.
bool inside_route(std::span<const GroundXz> route, GroundXz p) noexcept {
  // Counts the edges crossed by a ray from p toward larger x; an odd count means inside. A point
  // on the boundary itself may fall either way, so the caller must also test the edges for
  // contact.
  bool inside = false;
  const std::size_t n = route.size();
  for (std::size_t i = 0; i < n; ++i) {
    const GroundXz a = route[i];
    const GroundXz b = route[(i + 1) % n];
    // An end level with p counts as below, so a corner shared by two edges is not counted twice
    // and an edge of constant z is skipped.
    if ((a.z > p.z) == (b.z > p.z)) continue;
    // The test p.x < a.x + (p.z - a.z) * (b.x - a.x) / dz is multiplied through by dz to avoid
    // division, which reverses it when dz is negative. For a = (1000, 0), b = (1000, 2000), p =
    // (0, 1000), left is -2000000 and right is 0, so the edge counts.
    const std::int64_t dz = std::int64_t{b.z} - a.z;
    const i128 left = static_cast<i128>(std::int64_t{p.x} - a.x) * dz;
    const i128 right = static_cast<i128>(std::int64_t{p.z} - a.z) * (std::int64_t{b.x} - a.x);
    if ((dz > 0 && left < right) || (dz < 0 && left > right)) inside = !inside;
  }
  return inside;
}

}  // namespace

// Works on the decimal text of the number, so that 0.1 gives exactly 100 and no binary rounding
// enters. More than three decimals is a Document error, never rounded. An integer part beyond 32
// bits is a Document error too, while one that fits but overflows once multiplied, such as
// 3000000, is Arithmetic.
GroundResult<std::int32_t> json_thousandths(const json::Value& value) noexcept {
  if (!value.is_number()) return fail(E::Document);
  char buffer[64];
  std::string_view text;
  if (value.kind() == json::Kind::Int || value.kind() == json::Kind::UInt) {
    auto [end, ec] = value.kind() == json::Kind::Int ? std::to_chars(buffer, buffer + sizeof buffer, value.as_i64())
                                                     : std::to_chars(buffer, buffer + sizeof buffer, value.as_u64());
    if (ec != std::errc{}) return fail(E::Document);
    text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
  } else {
    const double d = value.as_f64();
    if (!std::isfinite(d)) return fail(E::Document);
    const double magnitude = std::fabs(d);
    // The shortest text carries an exponent below 1e-5 and from 1e16 upward; such a text is
    // refused below, so it is refused here without being written.
    if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-5)) return fail(E::Document);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (ec != std::errc{}) return fail(E::Document);
    text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
  }
  // The sign is set aside before the parts are read, since an integer part of -0 would lose it:
  // -0.25 becomes 0 and 25, then 250, then -250.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::string_view integer = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (fraction.size() > 3) return fail(E::Document);
  for (char c : fraction) {
    if (c < '0' || c > '9') return fail(E::Document);
  }
  auto whole = read_i32(integer);
  if (!whole) return fail(E::Document);
  std::int32_t part = 0;
  if (!fraction.empty()) {
    auto f = read_i32(fraction);
    if (!f) return fail(E::Document);
    part = *f;
  }
  // Indexed by the number of decimals, this brings the fraction to thousandths: 12.5 has one
  // decimal, so 5 * 100 is added to 12000, giving 12500.
  static constexpr std::int32_t SCALE[] = {1000, 100, 10, 1};
  std::int32_t scaled = 0, tail = 0, result = 0;
  if (__builtin_mul_overflow(*whole, 1000, &scaled) || __builtin_mul_overflow(part, SCALE[fraction.size()], &tail) ||
      __builtin_add_overflow(scaled, tail, &result)) {
    return fail(E::Arithmetic);
  }
  return negative ? -result : result;
}

// Uses ceil(v) = -floor(-v): 2.3 is negated to -2.3, floored to -3 and returned as 3. The lowest
// 32-bit value is refused because its negation does not fit.
GroundResult<std::int32_t> ceil_i32(const Ratio& value) noexcept {
  auto negated = value.neg();
  if (!negated) return fail(E::Arithmetic);
  auto f = negated->floor();
  if (!f || *f == std::numeric_limits<std::int32_t>::min()) return fail(E::Arithmetic);
  return -*f;
}

// Returns an integer box {min x, min z, max x, max z} around the scaled, rotated and translated
// points, rounded outward. Scale is in thousandths, so 1000 leaves a point unchanged, and only x
// and z are used. The box is tight for whole quarter turns and a conservative enclosure for other
// angles.
GroundResult<Bounds> placed_bounds(std::span<const public_green::Point> points, const public_green::Point& translation,
                                   const std::array<std::uint32_t, 3>& scale, std::uint32_t yaw_millideg) noexcept {
  const std::int64_t yaw = yaw_millideg;
  // floor((yaw + 45000) / 90000) with yaw >= 0.
  const std::int64_t quarter = (yaw + 45000) / 90000;
  const std::int64_t residual = yaw - 90000 * quarter;
  const std::int64_t turn = quarter % 4;
  const auto arithmetic = fail(E::Arithmetic);
  if (points.empty()) return fail(E::Geometry);
  Ratio lo_x{}, lo_z{}, hi_x{}, hi_z{}, m_x{}, m_z{};
  bool first = true;
  for (const public_green::Point& p : points) {
    auto X = Ratio::new_(std::int64_t{p[0]} * std::int64_t{scale[0]}, 1000);
    auto Z = Ratio::new_(std::int64_t{p[2]} * std::int64_t{scale[2]}, 1000);
    if (!X || !Z) return arithmetic;
    RatioResult<Ratio> tx = *X, tz = *Z;
    switch (turn) {
      case 1: tx = *Z; tz = X->neg(); break;
      case 2: tx = X->neg(); tz = Z->neg(); break;
      case 3: tx = Z->neg(); tz = *X; break;
      default: break;
    }
    if (!tx || !tz) return arithmetic;
    // The first point seeds the extremes, so a shape lying away from its origin does not get a box
    // stretched to reach it.
    if (first) {
      lo_x = hi_x = *tx;
      lo_z = hi_z = *tz;
      first = false;
    } else {
      auto a = lo_x.min(*tx), b = lo_z.min(*tz), c = hi_x.max(*tx), d = hi_z.max(*tz);
      if (!a || !b || !c || !d) return arithmetic;
      lo_x = *a, lo_z = *b, hi_x = *c, hi_z = *d;
    }
    // The largest distances from the origin on each axis serve the residual case below, where the
    // extremes alone are not enough.
    auto ax = tx->abs(), az = tz->abs();
    if (!ax || !az) return arithmetic;
    auto mx = m_x.max(*ax), mz = m_z.max(*az);
    if (!mx || !mz) return arithmetic;
    m_x = *mx, m_z = *mz;
  }
  const Ratio tx = Ratio::from_integer(translation[0]);
  const Ratio tz = Ratio::from_integer(translation[2]);
  if (residual == 0) {
    auto a = sum(tx, lo_x), b = sum(tz, lo_z), c = sum(tx, hi_x), d = sum(tz, hi_z);
    if (!a || !b || !c || !d) return arithmetic;
    auto fa = a->floor(), fb = b->floor();
    auto cc = ceil_i32(*c), cd = ceil_i32(*d);
    if (!fa || !fb || !cc || !cd) return arithmetic;
    return Bounds{*fa, *fb, *cc, *cd};
  }
  const std::int64_t magnitude = residual < 0 ? -residual : residual;
  // Millidegrees to radians with 22/7 for pi, which is slightly too large, so theta is never below
  // the true angle. As sin(theta) <= theta and cos(theta) <= 1, a point reaches at most m_x + m_z
  // * theta along x, and likewise along z. For 1000 millidegrees and reaches 5000 and 3000, the
  // results round up to 5053 and 3088.
  auto theta = Ratio::new_(magnitude * 22, 1260000);
  if (!theta) return arithmetic;
  auto px = m_z.mul(*theta), pz = m_x.mul(*theta);
  if (!px || !pz) return arithmetic;
  auto sx = m_x.add(*px), sz = m_z.add(*pz);
  if (!sx || !sz) return arithmetic;
  auto ex = ceil_i32(*sx), ez = ceil_i32(*sz);
  if (!ex || !ez) return arithmetic;
  // This box is symmetric about the translation, since the bound is on absolute distance.
  std::int32_t out[4];
  if (__builtin_sub_overflow(translation[0], *ex, &out[0]) || __builtin_sub_overflow(translation[2], *ez, &out[1]) ||
      __builtin_add_overflow(translation[0], *ex, &out[2]) || __builtin_add_overflow(translation[2], *ez, &out[3])) {
    return arithmetic;
  }
  return Bounds{out[0], out[1], out[2], out[3]};
}

// The clip is against a closed box, so an edge that only grazes a side or a corner counts as
// touching.
bool route_edge_touches(GroundXz a, GroundXz b, const Bounds& bounds) noexcept {
  return clip_segment(a, b, bounds[0], bounds[1], bounds[2], bounds[3]).has_value();
}

// The same square that swept_cell_covered builds for a cell; the two must stay in step. It is
// returned in 64 bits so that the caller can test its range before narrowing.
std::array<std::int64_t, 4> cell_sweep(const public_green::Cell& cell) noexcept {
  const std::int64_t x = 1000 * std::int64_t{cell[0]};
  const std::int64_t z = 1000 * std::int64_t{cell[1]};
  return {x - BODY_HALF_WIDTH_MM, z - BODY_HALF_WIDTH_MM, x + 1000 + BODY_HALF_WIDTH_MM, z + 1000 + BODY_HALF_WIDTH_MM};
}

GroundResult<void> check_town_buildings(std::span<const std::uint8_t> town_bytes,
                                        std::span<const public_green::Building> buildings) {
  auto doc = parse_town(town_bytes);
  if (!doc) return std::unexpected(doc.error());
  auto town = find_town(*doc);
  if (!town) return std::unexpected(town.error());
  const json::Value* list = (*town)->find("buildings");
  if (list == nullptr || !list->is_array()) return fail(E::Document);
  const json::Array& items = list->as_array();
  // Buildings are paired by position, so both the number and the order must match the document.
  if (items.size() != buildings.size()) return fail(E::Ground);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& building = items[i];
    const json::Value* id = building.find("id");
    if (id == nullptr || !id->is_string() || id->as_string() != buildings[i].building) return fail(E::Ground);
    auto cx = element_thousandths(building, "center", 0);
    if (!cx) return std::unexpected(cx.error());
    auto cn = element_thousandths(building, "center", 1);
    if (!cn) return std::unexpected(cn.error());
    auto sx = element_thousandths(building, "size_m", 0);
    if (!sx) return std::unexpected(sx.error());
    auto sz = element_thousandths(building, "size_m", 1);
    if (!sz) return std::unexpected(sz.error());
    // Sizes must be positive and even in millimetres so that halving them below is exact.
    if (*sx < 1 || *sz < 1 || *sx % 2 != 0 || *sz % 2 != 0) return fail(E::Geometry);
    auto rotation = member_thousandths(building, "rotation_deg");
    if (!rotation) return std::unexpected(rotation.error());
    // The remainder keeps the sign of the rotation, so -90 degrees gives -90000 and is moved to
    // 270000 before the unsigned conversion.
    std::int32_t yaw = *rotation % 360000;
    if (yaw < 0) yaw += 360000;
    if (*cn == std::numeric_limits<std::int32_t>::min()) return fail(E::Arithmetic);
    const std::int32_t hx = *sx / 2, hz = *sz / 2;
    const public_green::Point corners[4] = {{-hx, 0, -hz}, {-hx, 0, hz}, {hx, 0, -hz}, {hx, 0, hz}};
    // For centre (10, 20), size 4 by 6 and a rotation of 90, the half sizes 2000 and 3000 change
    // places and the box is {7000, -22000, 13000, -18000}. The comparison below is exact, with no
    // tolerance.
    auto bounds = placed_bounds(corners, {*cx, GROUND_DATUM_MM, -*cn}, {1000, 1000, 1000},
                                static_cast<std::uint32_t>(yaw));
    if (!bounds) return std::unexpected(bounds.error());
    if (*bounds != buildings[i].bounds) return fail(E::Ground);
  }
  return {};
}

GroundResult<void> check_green_cells(std::span<const std::uint8_t> town_bytes,
                                     std::span<const public_green::Cell> cells) {
  auto doc = parse_town(town_bytes);
  if (!doc) return std::unexpected(doc.error());
  auto town = find_town(*doc);
  if (!town) return std::unexpected(town.error());
  const json::Value* routes = (*town)->find("routes");
  const json::Value* green = routes != nullptr ? routes->find("green") : nullptr;
  if (green == nullptr || !green->is_array()) return fail(E::Document);
  const json::Array& items = green->as_array();
  if (items.size() != GREEN_ROUTE_POINTS) return fail(E::Ground);
  std::array<GroundXz, GREEN_ROUTE_POINTS> route{};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& point = items[i];
    // The first coordinate is converted before the second is required, so when both are at fault
    // the error of the first is reported.
    if (!point.is_array() || point.as_array().size() < 1) return fail(E::Document);
    auto x = json_thousandths(point.as_array()[0]);
    if (!x) return std::unexpected(x.error());
    if (point.as_array().size() < 2) return fail(E::Document);
    auto n = json_thousandths(point.as_array()[1]);
    if (!n) return std::unexpected(n.error());
    if (*n == std::numeric_limits<std::int32_t>::min()) return fail(E::Arithmetic);
    route[i] = GroundXz{*x, -*n};
  }
  for (const public_green::Cell& cell : cells) {
    // Cells are limited to the grid the kernel mask can hold: columns -16 to 15 and rows -16 to
    // -1.
    if (cell[0] < -16 || cell[0] >= 16 || cell[1] < -16 || cell[1] >= 0) return fail(E::Ground);
    const auto s = cell_sweep(cell);
    if (s[0] < CROP_MM[0] || s[1] < CROP_MM[1] || s[2] > CROP_MM[2] || s[3] > CROP_MM[3]) return fail(E::Ground);
    // Within the crop every sweep coordinate fits 32 bits.
    const auto x1 = static_cast<std::int32_t>(s[0]), z1 = static_cast<std::int32_t>(s[1]);
    const auto x2 = static_cast<std::int32_t>(s[2]), z2 = static_cast<std::int32_t>(s[3]);
    // Corners inside are not enough, as a route edge could still cut through the square. With no
    // edge touching it either, the whole square lies on the inner side.
    for (GroundXz corner : {GroundXz{x1, z1}, GroundXz{x2, z1}, GroundXz{x2, z2}, GroundXz{x1, z2}}) {
      if (!inside_route(route, corner)) return fail(E::Ground);
    }
    const Bounds sweep{x1, z1, x2, z2};
    for (std::size_t i = 0; i < GREEN_ROUTE_POINTS; ++i) {
      if (route_edge_touches(route[i], route[(i + 1) % GREEN_ROUTE_POINTS], sweep)) return fail(E::Ground);
    }
  }
  return {};
}

}  // namespace sl_content::ground_source
