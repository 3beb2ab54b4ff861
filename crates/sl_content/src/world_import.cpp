// World import: the layout document, its admission, the layout rules and the world bindings.
//
// [SECTION] Errors and small helpers
// [SECTION] Layout readers
// [SECTION] Admission
// [SECTION] Layout rules
// [SECTION] Cell grid and route coverage
// [SECTION] World bindings
//
#include "sl_platform/text.hpp"
#include "sl_content/world_import.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "document.hpp"
#include "sl_content/row_terrain.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_content {

namespace json = sl_platform::json;

// ---------------------------------------------------------------------------------------------
// [SECTION] Errors and small helpers

std::string_view world_import_error_text(WorldImportError error) noexcept {
  // With no default case, a compiler that warns about switches can point out an enumerator added
  // without a text. A value outside the enum falls through to the empty string.
  switch (error) {
    case WorldImportError::InvalidDocument: return "invalid bounded document";
    case WorldImportError::UnsupportedVersionFrame: return "unsupported version/frame";
    case WorldImportError::RevisionDiffers: return "content revision differs";
    case WorldImportError::InvalidReference: return "invalid stable reference";
    case WorldImportError::UnsupportedBounds: return "unsupported bounds";
    case WorldImportError::UnsupportedSurface: return "unsupported runtime surface";
    case WorldImportError::UnboundRunDirectory: return "nonempty run directory lacks a binding";
    case WorldImportError::FilesystemFailed: return "filesystem operation failed";
  }
  return "";
}

std::string to_string(WorldImportError error) {
  std::string out = "world import refused: ";
  out += world_import_error_text(error);
  return out;
}

namespace {

// The unexpected value converts to any std::expected with this error type, so one helper serves
// functions with different result types.
std::unexpected<WorldImportError> refuse(WorldImportError error) { return std::unexpected(error); }

// Exact products of 32-bit coordinates.
__extension__ typedef __int128 Wide;

// The length is exact and uppercase is refused, which leaves one spelling per digest. That matters
// because digests are compared as text, where "AB" and "ab" would differ.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Needs a character that is_lower_hex has accepted: '7' gives 7 and 'b' gives 11. Other characters
// yield a meaningless number with no error, so check the text first.
std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

std::string sha256(std::span<const std::uint8_t> bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

std::string sha256(std::string_view bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

// The member names are the ones json_read for SourceIdentity requires; rename them in both places
// or written identities can no longer be read back.
json::Value SourceIdentity::to_json() const {
  json::Value out = json::Value::object();
  out.insert("revision", revision);
  out.insert("plan_sha256", plan_sha256);
  out.insert("recipe_sha256", recipe_sha256);
  out.insert("projector_sha256", projector_sha256);
  return out;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Layout readers
//
// Every record is an object only; unknown and repeated members are refused. Found by
// argument-dependent lookup, so they live in this namespace.

static json::Status json_read(const json::Value& v, SourceIdentity& out) {
  return json::RecordReader(v, "SourceIdentity")
      .required("revision", out.revision)
      .required("plan_sha256", out.plan_sha256)
      .required("recipe_sha256", out.recipe_sha256)
      .required("projector_sha256", out.projector_sha256)
      .finish();
}

static json::Status json_read(const json::Value& v, Cells& out) {
  return json::RecordReader(v, "Cells")
      .required("count", out.count)
      .required("half_extent_mm", out.half_extent_mm)
      .finish();
}

static json::Status json_read(const json::Value& v, References& out) {
  return json::RecordReader(v, "References")
      .required("features", out.features)
      .required("zones", out.zones)
      .required("bible_routes", out.bible_routes)
      .finish();
}

static json::Status json_read(const json::Value& v, Wake& out) {
  return json::RecordReader(v, "Wake")
      .required("anchor_id", out.anchor_id)
      .required("position_mm", out.position_mm)
      .finish();
}

static json::Status json_read(const json::Value& v, Entrance& out) {
  return json::RecordReader(v, "Entrance")
      .required("side", out.side)
      .required("kind", out.kind)
      .required("position_mm", out.position_mm)
      .required("normal_milli", out.normal_milli)
      .required("clear_width_mm", out.clear_width_mm)
      .required("probe_height_mm", out.probe_height_mm)
      .finish();
}

static json::Status json_read(const json::Value& v, Anchor& out) {
  return json::RecordReader(v, "Anchor")
      .required("id", out.id)
      .required("feature", out.feature)
      .required("zone", out.zone)
      .required("kind", out.kind)
      .required("position_mm", out.position_mm)
      .required("entrances", out.entrances)
      .finish();
}

static json::Status json_read(const json::Value& v, Route& out) {
  // bible_route may be null. has_layout_shape has already refused a route that lacks the member,
  // so an empty optional comes from an explicit null and not from an omission.
  return json::RecordReader(v, "Route")
      .required("id", out.id)
      .nullable("bible_route", out.bible_route)
      .required("width_mm", out.width_mm)
      .required("points_mm", out.points_mm)
      .required("navigation_cost", out.navigation_cost)
      .finish();
}

static json::Status json_read(const json::Value& v, Gap& out) {
  return json::RecordReader(v, "Gap")
      .required("id", out.id)
      .required("owner_task", out.owner_task)
      .required("detail", out.detail)
      .finish();
}

static json::Status json_read(const json::Value& v, Layout& out) {
  return json::RecordReader(v, "Layout")
      .required("schema", out.schema)
      .required("place_id", out.place_id)
      .required("source", out.source)
      .required("basis", out.basis)
      .required("datum_mm", out.datum_mm)
      .required("cells", out.cells)
      .required("references", out.references)
      .required("wake", out.wake)
      .required("anchors", out.anchors)
      .required("routes", out.routes)
      .required("gaps", out.gaps)
      .finish();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Admission

namespace {

// Depth limit given to the byte scan, so deep nesting is refused before the parser builds a value.
constexpr std::uint8_t MAX_NESTING = 32;

// Tab, line feed, form feed, carriage return and space. This only decides where the first
// significant byte is; the parser applies its own rules later.
bool is_prescan_space(std::uint8_t byte) { return byte == 9 || byte == 10 || byte == 12 || byte == 13 || byte == 32; }

// Takes the result of find directly, so an absent member (null) counts as a failure. An empty
// array passes, because all_of holds on an empty range; minimum counts belong to the layout rules.
bool is_object_array(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return false;
  const json::Array& items = value->as_array();
  return std::all_of(items.begin(), items.end(), [](const json::Value& item) { return item.is_object(); });
}

// The checks on the generic value that come before typed decoding.
bool has_layout_shape(const json::Value& document) {
  if (!document.is_object()) return false;
  for (std::string_view name : {"source", "cells", "references", "wake"}) {
    const json::Value* member = document.find(name);
    if (member == nullptr || !member->is_object()) return false;
  }
  for (std::string_view name : {"anchors", "routes", "gaps"}) {
    if (!is_object_array(document.find(name))) return false;
  }
  // Dereferencing find is sound here because the loop above has established that "routes" and
  // "anchors" exist and are arrays of objects. For bible_route just the presence is tested, so an
  // explicit null passes.
  for (const json::Value& route : document.find("routes")->as_array()) {
    if (route.find("bible_route") == nullptr) return false;
  }
  for (const json::Value& anchor : document.find("anchors")->as_array()) {
    if (!is_object_array(anchor.find("entrances"))) return false;
  }
  return true;
}

}  // namespace

// A linear search with an exact, case-sensitive match. The layout rules cap the list at 256
// entries.
bool AdmittedWorld::has_feature(std::string_view feature_id) const noexcept {
  const std::vector<std::string>& features = layout_.references.features;
  return std::find(features.begin(), features.end(), feature_id) != features.end();
}

std::expected<void, WorldImportError> prescan_layout(std::span<const std::uint8_t> bytes) {
  // Works on raw bytes and builds nothing, so oversized, empty, non-object or deeply nested input
  // is turned away at little cost. Empty or all-blank input ends the search at end(), which is
  // tested before the dereference.
  if (bytes.size() > MAX_LAYOUT_BYTES) return refuse(WorldImportError::InvalidDocument);
  const auto first = std::find_if_not(bytes.begin(), bytes.end(), is_prescan_space);
  if (first == bytes.end() || *first != '{') return refuse(WorldImportError::InvalidDocument);
  if (document::scan_nesting(bytes, MAX_NESTING) != document::NestingScan::Ok) {
    return refuse(WorldImportError::InvalidDocument);
  }
  return {};
}

// The stages run from cheap to costly, and the first failure decides the error. A document with
// both a wrong hash and a wrong schema therefore reports RevisionDiffers, since the hash is
// compared before the document is parsed.
std::expected<AdmittedWorld, WorldImportError> admit_world(std::span<const std::uint8_t> bytes, const WorldPin& pin) {
  if (auto scan = prescan_layout(bytes); !scan) return std::unexpected(scan.error());
  // A malformed pin is refused here under the same error as a mismatch. The rules digest is
  // checked for form only; bind_world_run later compares it with the hash of the actual pack.
  if (!is_lower_hex(pin.layout_sha256, 64) || !is_lower_hex(pin.rules_sha256, 64)) {
    return refuse(WorldImportError::RevisionDiffers);
  }
  // The hash covers the exact bytes, so even a change of whitespace or member order needs a new
  // pin.
  if (sha256(bytes) != pin.layout_sha256) return refuse(WorldImportError::RevisionDiffers);

  // Declared outside the block so that the generic value tree is released before the rules run,
  // while the typed layout stays.
  Layout layout;
  {
    // Repeated members are kept here so that the typed reader refuses them.
    auto value = json::parse(bytes, json::RECORD_PARSE_OPTIONS);
    if (!value) return refuse(WorldImportError::InvalidDocument);
    // The shape test must come before typed decoding: it tells an absent bible_route from a null
    // one, and it insists on objects in the nested arrays.
    if (!has_layout_shape(*value)) return refuse(WorldImportError::InvalidDocument);
    if (auto st = json_read(*value, layout); !st) return refuse(WorldImportError::InvalidDocument);
  }

  if (layout.schema != WORLD_LAYOUT_SCHEMA) return refuse(WorldImportError::UnsupportedVersionFrame);
  if (layout.basis != WORLD_BASIS) return refuse(WorldImportError::UnsupportedVersionFrame);
  // After this comparison the layout's source equals the pin's, so the form checks that follow
  // cover both. Two sides that agree on a malformed value, such as an empty revision, are still
  // refused.
  if (layout.source != pin.source) return refuse(WorldImportError::RevisionDiffers);
  if (!is_lower_hex(layout.source.revision, 40)) return refuse(WorldImportError::RevisionDiffers);
  for (const std::string* digest : {&layout.source.plan_sha256, &layout.source.recipe_sha256,
                                    &layout.source.projector_sha256}) {
    if (!is_lower_hex(*digest, 64)) return refuse(WorldImportError::RevisionDiffers);
  }
  // The rules take the layout by const reference, so what is moved into the result is exactly what
  // was checked.
  if (auto rules = apply_layout_rules(layout); !rules) return std::unexpected(rules.error());
  return AdmittedWorld(std::move(layout), pin);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Layout rules

namespace {

// The half extent of a cell lies between these two values. With 8 cells of 127000 the last centre
// is 2 * 127000 * 7 = 1778000 mm, far inside 32 bits.
constexpr std::int32_t MIN_HALF_EXTENT_MM = 16000;
constexpr std::int32_t MAX_HALF_EXTENT_MM = 127000;
constexpr std::uint16_t MAX_CELLS = 8;
constexpr std::size_t MAX_ANCHORS = 256;
constexpr std::size_t MAX_ROUTES = 128;
constexpr std::size_t MAX_GAPS = 64;
constexpr std::size_t MAX_REFERENCES = 256;
constexpr std::size_t MAX_REFERENCE_BYTES = 96;
constexpr std::size_t MAX_ENTRANCES = 32;
constexpr std::int32_t MAX_ENTRANCE_SIZE_MM = 16000;
// Normals are in thousandths, so a unit normal has a squared length of 1000000, and the band
// allows one percent either way. Along one axis 995 passes (990025) and 994 fails (988036); 1004
// passes (1008016) and 1005 fails (1010025).
constexpr std::int64_t MIN_NORMAL_SQUARED = 990000;
constexpr std::int64_t MAX_NORMAL_SQUARED = 1010000;
constexpr std::size_t MIN_ROUTE_POINTS = 2;
constexpr std::size_t MAX_ROUTE_POINTS = 256;
constexpr std::int32_t MAX_ROUTE_WIDTH_MM = 16000;
constexpr std::int64_t MAX_WAKE_REACH_MM = 16000;
constexpr std::size_t MAX_GAP_DETAIL_BYTES = 4096;
// Upper limit on square-against-segment tests over the whole row of cells, checked before
// route_coverage does the work.
constexpr std::uint64_t MAX_COVERAGE_WORK = 8000000;
constexpr std::size_t MAX_COVERAGE_REGIONS = 4096;
// Edge of one coverage square. The same 1000 appears as the divisor of the half extent, in the
// work estimate and as the terrain pitch, so these must change together.
constexpr std::int32_t COVERAGE_SQUARE_MM = 1000;

using NameSet = std::set<std::string_view>;

bool in_range(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

// A reference list: bounds first, then every entry a distinct stable reference.
std::expected<NameSet, WorldImportError> reference_set(const std::vector<std::string>& list) {
  if (list.empty() || list.size() > MAX_REFERENCES) return refuse(WorldImportError::UnsupportedBounds);
  // The views point into the caller's list, so the returned set is valid only as long as that list
  // is.
  NameSet set;
  for (const std::string& entry : list) {
    if (!is_stable_reference(entry) || !set.insert(entry).second) return refuse(WorldImportError::InvalidReference);
  }
  return set;
}

// The caller passes the same anchor_ids set for the whole list, which is how a repeated id is
// caught across calls. The feature and zone must already be in the reference sets, so those are
// built first.
std::expected<void, WorldImportError> check_anchor(const Anchor& anchor, NameSet& anchor_ids, const NameSet& features,
                                                   const NameSet& zones) {
  // Built once, on the first call. The views refer to string literals, so they stay valid for the
  // whole run of the program.
  static const NameSet KINDS = {"building", "prop", "private_home"};
  static const NameSet SIDES = {"n", "e", "s", "w"};
  static const NameSet ENTRANCE_KINDS = {"std", "giant", "hatch"};
  if (!is_stable_reference(anchor.id) || !anchor_ids.insert(anchor.id).second || !features.contains(anchor.feature) ||
      !zones.contains(anchor.zone) || !KINDS.contains(anchor.kind)) {
    return refuse(WorldImportError::InvalidReference);
  }
  if (!within_world_bounds(anchor.position_mm) || anchor.entrances.size() > MAX_ENTRANCES) {
    return refuse(WorldImportError::UnsupportedBounds);
  }
  // Side and kind are unique as a pair: "n" with "std" beside "n" with "giant" is accepted, while
  // "n" with "std" twice is refused. An anchor without entrances passes.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const Entrance& entrance : anchor.entrances) {
    if (!SIDES.contains(entrance.side) || !ENTRANCE_KINDS.contains(entrance.kind) ||
        !pairs.emplace(entrance.side, entrance.kind).second) {
      return refuse(WorldImportError::InvalidReference);
    }
    // The components have not been range-checked yet. Three values of -2147483648 would sum to 3 *
    // 2^62, which overflows a signed 64-bit integer, hence the wider type.
    Wide squares = 0;
    for (const std::int32_t c : entrance.normal_milli) squares += static_cast<Wide>(c) * c;
    // The normal must be horizontal as well as close to unit length, so a zero vertical component
    // is required separately. Both sizes start at 1, which refuses zero and negative widths or
    // heights.
    if (!within_world_bounds(entrance.position_mm) || entrance.normal_milli[1] != 0 || squares < MIN_NORMAL_SQUARED ||
        squares > MAX_NORMAL_SQUARED || !in_range(entrance.clear_width_mm, 1, MAX_ENTRANCE_SIZE_MM) ||
        !in_range(entrance.probe_height_mm, 1, MAX_ENTRANCE_SIZE_MM)) {
      return refuse(WorldImportError::UnsupportedBounds);
    }
  }
  return {};
}

std::expected<void, WorldImportError> check_wake(const Layout& layout) {
  // Runs after the anchors have been checked, so an id match finds one anchor at most.
  const auto anchor = std::find_if(layout.anchors.begin(), layout.anchors.end(),
                                   [&](const Anchor& a) { return a.id == layout.wake.anchor_id; });
  if (anchor == layout.anchors.end()) return refuse(WorldImportError::InvalidReference);
  // cell_of also demands height 0, so the wake and its anchor lie on the same plane. The anchor
  // itself need not lie on a cell.
  if (anchor->feature != "temple" || anchor->position_mm[1] != 0 || !cell_of(layout, layout.wake.position_mm)) {
    return refuse(WorldImportError::UnsupportedSurface);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // The reach is measured per axis and forms a box, not a circle: 16000 east together with 16000
    // south still passes. Widening before the subtraction keeps the difference from overflowing.
    const std::int64_t difference = std::int64_t{layout.wake.position_mm[i]} - anchor->position_mm[i];
    if (difference > MAX_WAKE_REACH_MM || difference < -MAX_WAKE_REACH_MM) {
      return refuse(WorldImportError::UnsupportedSurface);
    }
  }
  return {};
}

// Relies on apply_layout_rules having checked the cell count and half extent, which feed both
// cell_of and the work estimate below.
std::expected<void, WorldImportError> check_routes(const Layout& layout, const NameSet& bible_routes) {
  NameSet route_ids;
  std::uint64_t segments = 0;
  for (const Route& route : layout.routes) {
    if (!is_stable_reference(route.id) || !route_ids.insert(route.id).second ||
        (route.bible_route && !bible_routes.contains(*route.bible_route))) {
      return refuse(WorldImportError::InvalidReference);
    }
    const std::vector<PointMm>& points = route.points_mm;
    // Equal neighbouring points are refused because they would form a segment of zero length. A
    // route may still return to an earlier point, as long as another point lies between.
    if (points.size() < MIN_ROUTE_POINTS || points.size() > MAX_ROUTE_POINTS ||
        !in_range(route.width_mm, 1, MAX_ROUTE_WIDTH_MM) ||
        !std::all_of(points.begin(), points.end(), within_world_bounds) ||
        std::adjacent_find(points.begin(), points.end()) != points.end()) {
      return refuse(WorldImportError::UnsupportedBounds);
    }
    // Only routes with a navigation cost must stay on the cells; the others need just the wider
    // world bounds.
    if (route.navigation_cost) {
      // An empty optional compares unequal to the text, so a null bible_route is refused too.
      // Since route ids are unique, at most one route can pass this test.
      if (route.id != "east_road" || route.bible_route != "east_lane" ||
          !std::all_of(points.begin(), points.end(), [&](const PointMm& p) { return cell_of(layout, p).has_value(); })) {
        return refuse(WorldImportError::UnsupportedSurface);
      }
      segments += points.size() - 1;
    }
  }
  // A route has at least two points, so a costed one adds at least one segment. Zero therefore
  // means that the layout has no route with a navigation cost, which is refused.
  if (segments == 0) return refuse(WorldImportError::UnsupportedBounds);
  // Squares along one edge of a cell. With h = 50000 and 8 cells, side is 100 and each segment
  // costs 100 * 8 * 100 = 80000 tests, so 100 segments just fit the limit and 101 do not.
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(layout.cells.half_extent_mm) / 1000;
  // Cannot wrap in 64 bits: the largest admitted inputs give 254 * 8 * 254 * 255, about 132
  // million.
  const std::uint64_t work = side * layout.cells.count * side * segments;
  if (work > MAX_COVERAGE_WORK) return refuse(WorldImportError::UnsupportedBounds);
  return {};
}

std::expected<void, WorldImportError> check_gaps(const Layout& layout) {
  NameSet gap_ids;
  // An empty list passes. Gap ids must be unique while several gaps may share an owner_task, and a
  // detail of the wrong length reports InvalidReference as well, not UnsupportedBounds.
  for (const Gap& gap : layout.gaps) {
    if (!is_stable_reference(gap.id) || !is_stable_reference(gap.owner_task) || !gap_ids.insert(gap.id).second ||
        gap.detail.empty() || gap.detail.size() > MAX_GAP_DETAIL_BYTES) {
      return refuse(WorldImportError::InvalidReference);
    }
  }
  return {};
}

}  // namespace

bool is_stable_reference(std::string_view text) noexcept {
  // The length counts bytes. The explicit ASCII ranges do not depend on the locale and refuse
  // spaces, slashes and the bytes of non-ASCII UTF-8 text.
  if (text.empty() || text.size() > MAX_REFERENCE_BYTES) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

bool within_world_bounds(const PointMm& point) noexcept {
  // Both ends of the range are included, and the height is held to the same bound as the two
  // horizontal axes.
  return std::all_of(point.begin(), point.end(), [](std::int32_t c) {
    return c >= -WORLD_COORDINATE_BOUND_MM && c <= WORLD_COORDINATE_BOUND_MM;
  });
}

std::expected<void, WorldImportError> apply_layout_rules(const Layout& layout) {
  // Later steps depend on earlier ones: the cell size must be valid before cell_of is used, the
  // reference sets must exist before anchors and routes are looked up in them, and the anchors
  // must pass before the wake names one.
  if (layout.place_id != PLACE_ID || layout.datum_mm != PLACE_DATUM_MM) {
    return refuse(WorldImportError::UnsupportedSurface);
  }
  const std::int32_t h = layout.cells.half_extent_mm;
  // A half extent in whole thousands lets the coverage squares tile a cell exactly from -h to h;
  // 16500 would leave half a square over. Anchors and routes must be present, while gaps may be
  // empty.
  if (layout.cells.count < 1 || layout.cells.count > MAX_CELLS || h < MIN_HALF_EXTENT_MM || h > MAX_HALF_EXTENT_MM ||
      h % 1000 != 0) {
    return refuse(WorldImportError::UnsupportedBounds);
  }
  if (layout.anchors.empty() || layout.anchors.size() > MAX_ANCHORS || layout.routes.empty() ||
      layout.routes.size() > MAX_ROUTES || layout.gaps.size() > MAX_GAPS) {
    return refuse(WorldImportError::UnsupportedBounds);
  }
  auto features = reference_set(layout.references.features);
  if (!features) return std::unexpected(features.error());
  auto zones = reference_set(layout.references.zones);
  if (!zones) return std::unexpected(zones.error());
  auto bible_routes = reference_set(layout.references.bible_routes);
  if (!bible_routes) return std::unexpected(bible_routes.error());

  // Shared by the whole loop so that ids are compared across anchors.
  NameSet anchor_ids;
  for (const Anchor& anchor : layout.anchors) {
    if (auto ok = check_anchor(anchor, anchor_ids, *features, *zones); !ok) return ok;
  }
  if (auto ok = check_wake(layout); !ok) return ok;
  if (auto ok = check_routes(layout, *bible_routes); !ok) return ok;
  return check_gaps(layout);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Cell grid and route coverage

std::optional<std::uint16_t> cell_of(const Layout& layout, const PointMm& point) {
  // Cells form one row along the east axis. Cell c is centred at 2 * h * c and is half open,
  // taking its west edge but not its east one: with h = 16000, east 15999 is in cell 0 and 16000
  // is in cell 1.
  const std::int64_t h = layout.cells.half_extent_mm;
  // The test on h also guards the division below against a zero edge. A point at any height other
  // than 0 is on no cell.
  if (h <= 0 || point[1] != 0) return std::nullopt;
  const std::int64_t south = point[2];
  if (south < -h || south >= h) return std::nullopt;
  const std::int64_t numerator = std::int64_t{point[0]} + h;
  const std::int64_t edge = 2 * h;
  std::int64_t d = numerator / edge;
  // Division in C++ truncates toward zero. With h = 16000, east -16001 gives the numerator -1 and
  // the quotient 0; without this step the point would land in cell 0 instead of being refused.
  if (numerator % edge != 0 && numerator < 0) --d;  // towards negative infinity
  if (d < 0 || d >= layout.cells.count) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}

// Tests whether a point lies within half the width of a segment, ends rounded and edge included,
// ignoring height. It stays in integers by comparing four times the squared distance with the
// squared width, so no root, division or rounding can move the boundary.
bool segment_covers_point(const PointMm& p, const PointMm& a, const PointMm& b, std::int32_t width_mm) noexcept {
  // With offsets of 1000000 mm, c below can reach 10^12 and its square 10^24, which 64 bits cannot
  // hold.
  const Wide d_east = Wide{b[0]} - a[0];
  const Wide d_south = Wide{b[2]} - a[2];
  const Wide q_east = Wide{p[0]} - a[0];
  const Wide q_south = Wide{p[2]} - a[2];
  const Wide length = d_east * d_east + d_south * d_south;
  const Wide t = d_east * q_east + d_south * q_south;
  const Wide w2 = Wide{width_mm} * width_mm;
  // The point projects at or before the start, so the distance to a decides. A segment whose ends
  // coincide also comes here, because t is then 0.
  if (t <= 0) return 4 * (q_east * q_east + q_south * q_south) <= w2;
  if (t < length) {
    // The distance to the line is |c| divided by the root of length, which is itself a squared
    // length, so both sides are multiplied by it. From (0,0) to (10,0) with width 4, the point
    // (5,2) gives c = -20 and 1600 <= 1600, covered; (5,3) gives 3600, not covered.
    const Wide c = d_south * q_east - d_east * q_south;
    return 4 * c * c <= w2 * length;
  }
  // Beyond the far end, the offset is taken from b instead of a.
  const Wide r_east = q_east - d_east;
  const Wide r_south = q_south - d_south;
  return 4 * (r_east * r_east + r_south * r_south) <= w2;
}

// Lays a grid of squares over one cell and joins neighbouring covered squares of a row into one
// region. Regions are in cell-local coordinates and come out by route, then by row, then from west
// to east, so equal input gives an equal list.
std::expected<std::vector<TerrainRegion>, WorldImportError> route_coverage(const Layout& layout, std::uint16_t cell) {
  const std::int32_t h = layout.cells.half_extent_mm;
  // East offset from cell-local to world coordinates: with h = 16000, cell 2 is centred at 64000.
  // South needs no offset, as the cells form a single row.
  const std::int64_t centre = 2 * std::int64_t{h} * cell;
  std::vector<TerrainRegion> regions;
  for (const Route& route : layout.routes) {
    if (!route.navigation_cost) continue;
    const std::string note = document::fill("thistlecombe route {} (cost only)", {route.id});
    // A square counts as covered when its centre does, so a route that merely clips a corner
    // leaves it out. Here y is the local south coordinate, not the height, which is fixed at 0.
    auto covered = [&](std::int32_t x, std::int32_t y) {
      const PointMm centre_of_square{static_cast<std::int32_t>(centre + x + COVERAGE_SQUARE_MM / 2), 0,
                                     y + COVERAGE_SQUARE_MM / 2};
      for (std::size_t i = 1; i < route.points_mm.size(); ++i) {
        if (segment_covers_point(centre_of_square, route.points_mm[i - 1], route.points_mm[i], route.width_mm)) {
          return true;
        }
      }
      return false;
    };
    for (std::int32_t y = -h; y < h; y += COVERAGE_SQUARE_MM) {
      std::optional<std::int32_t> run;
      // Runs one step past the last square so that a run reaching the east edge is closed inside
      // the loop. The test x < h comes first and keeps that extra step from being sampled.
      for (std::int32_t x = -h; x <= h; x += COVERAGE_SQUARE_MM) {
        if (x < h && covered(x, y)) {
          if (!run) run = x;
          continue;
        }
        if (run) {
          // Region bounds are inclusive. A run that starts at -2000 and ends when x reaches 1000
          // is stored as -2000 to 999, and the row at y as y to y + 999.
          regions.push_back(TerrainRegion{*run, y, x - 1, y + COVERAGE_SQUARE_MM - 1, 1, note});
          run.reset();
          // Tested after the push, so 4096 regions pass and the next one is refused. The limit is
          // per cell and counts the regions of its routes together.
          if (regions.size() > MAX_COVERAGE_REGIONS) return refuse(WorldImportError::UnsupportedBounds);
        }
      }
    }
  }
  return regions;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] World bindings

std::expected<std::string, WorldImportError> write_rules_binding(const ContentPack& pack) {
  // Values are identified by position, without names, so reordering, adding or dropping one
  // changes the hash and invalidates existing pins. What bind_world_run replaces in each cell,
  // such as zone, bounds, population, routines and terrain regions, is left out and does not
  // affect the hash.
  json::Value binding = json::Value::array();
  binding.push(RULES_BINDING_SCHEMA);

  json::Value calendar = json::Value::array();
  calendar.push(pack.world.origin_tick);
  calendar.push(pack.world.ticks_per_day);
  calendar.push(pack.world.days_per_season);
  calendar.push(pack.world.seasons_per_year);
  calendar.push(pack.world.world_seed);
  binding.push(std::move(calendar));

  json::Value archetypes = json::Value::array();
  for (const Archetype& archetype : pack.archetypes) archetypes.push(archetype.to_json());
  binding.push(std::move(archetypes));

  json::Value abilities = json::Value::array();
  for (const Ability& ability : pack.abilities) abilities.push(ability.to_json());
  binding.push(std::move(abilities));

  binding.push(pack.presentation.to_json());
  binding.push(pack.house_creation.to_json());
  binding.push(pack.spectate.to_json());

  // The full text goes in beside the name, so an edit to a script changes the hash, and so does a
  // change in the order of scripts.
  json::Value scripts = json::Value::array();
  for (const Script& script : pack.scripts) {
    json::Value pair = json::Value::array();
    pair.push(script.name);
    pair.push(script.text);
    scripts.push(std::move(pair));
  }
  binding.push(std::move(scripts));

  // These two values survive in the cells although bind_world_run rewrites the objects around
  // them, so they have to be bound here.
  json::Value numbers = json::Value::array();
  numbers.push(pack.occluders.target_reveal_height_mm);
  numbers.push(pack.zone_assets.map.recovery_ticks);
  binding.push(std::move(numbers));

  return json::write(binding);
}

std::expected<std::string, WorldImportError> rules_sha256(const ContentPack& pack) {
  auto text = write_rules_binding(pack);
  if (!text) return std::unexpected(text.error());
  return sha256(*text);
}

// Makes one copy of the pack per cell, fits each copy to the layout, then joins them through a
// shared movement context. The caller's pack is not changed, and on failure nothing partial is
// returned.
std::expected<WorldRun, WorldImportError> bind_world_run(const AdmittedWorld& world, const ContentPack& pack) {
  const Layout& layout = world.layout();
  const std::int32_t h = layout.cells.half_extent_mm;

  auto rules = rules_sha256(pack);
  if (!rules) return std::unexpected(rules.error());
  // Compares the pack with the digest that was pinned at admission, before anything is built from
  // it.
  if (*rules != world.pin().rules_sha256) return refuse(WorldImportError::RevisionDiffers);

  // The rules binding does not contain the schema version, so a matching hash says nothing about
  // it and it is checked on its own.
  if (pack.world.schema_version != WORLD_HEADER_SCHEMA_VERSION) {
    return refuse(WorldImportError::UnsupportedVersionFrame);
  }
  if (!pack.world.validate()) return refuse(WorldImportError::InvalidDocument);

  for (const Archetype& archetype : pack.archetypes) {
    // Sprint speed per tick must stay below the half extent, so one tick of movement is shorter
    // than half a cell. With h = 16000, speed 10000 at 1600 permille gives 16000 and is refused.
    // The product is formed in 64 bits.
    const std::int64_t peak = std::int64_t{archetype.speed_mm_per_tick} * archetype.sprint_scale_permille / 1000;
    if (archetype.speed_mm_per_tick < 0 || archetype.sprint_scale_permille < WALK_PERMILLE || peak >= h) {
      return refuse(WorldImportError::UnsupportedBounds);
    }
  }

  // Resolved once before the loop, which needs the home cell to choose the spawn point.
  auto home = resolve_home(layout);
  if (!home) return std::unexpected(home.error());

  WorldRun run;
  run.home = std::move(*home);
  run.cells.reserve(layout.cells.count);
  for (std::uint16_t c = 0; c < layout.cells.count; ++c) {
    ContentPack copy = pack;

    copy.world.zone = layout.place_id;
    copy.world.bounds_mm = h;
    copy.world.cell_id = c;
    copy.world.layer = 0;

    // The pack's own population, routines, portals, spawns and placements are dropped from each
    // cell. PublicGreenWorld::prepare_with checks for zero population, no routines and no spawns,
    // so keep these steps in line with it.
    copy.population = pack.population.scaled_to(0);
    if (!copy.population.validate()) return refuse(WorldImportError::InvalidDocument);

    copy.routines.clear();

    copy.zone_assets.zone = layout.place_id;
    copy.zone_assets._note = CELL_COPY_NOTE;
    ZoneMap& map = copy.zone_assets.map;
    map.layers = 1;
    map.portals.clear();
    map.spawns.clear();
    map.placements.clear();
    map.residents = ResidentAnchor::SpawnPoint;
    // The home offset is relative to the centre of its own cell; the other cells spawn at their
    // centre.
    map.spawn_point = run.home.cell == c ? Point{run.home.east_mm, run.home.south_mm} : Point{0, 0};

    auto regions = route_coverage(layout, c);
    if (!regions) return std::unexpected(regions.error());
    // The pitch equals the coverage square, so region edges fall on the terrain grid.
    copy.terrain.pitch_mm = 1000;
    copy.terrain.default_cost = 2;
    copy.terrain.regions = std::move(*regions);
    if (!copy.terrain.validate()) return refuse(WorldImportError::InvalidDocument);

    copy.occluders.pitch_mm = 1000;
    copy.occluders.boxes.clear();
    // The boxes have just been cleared, so the hash carried over from the pack no longer fits. It
    // is recomputed for no rows, with the reveal height kept from the pack.
    copy.occluders.content_hash = occluder_rows_hash_text(1000, copy.occluders.target_reveal_height_mm, {});
    if (!copy.occluders.validate()) return refuse(WorldImportError::InvalidDocument);

    run.cells.push_back(std::move(copy));
  }

  std::vector<TerrainMap> terrain;
  std::vector<RowCell> row_cells;
  terrain.reserve(run.cells.size());
  row_cells.reserve(run.cells.size());
  // Both lists follow cell order. The terrain is copied because the cells keep theirs while build
  // takes over the lists.
  for (const ContentPack& cell : run.cells) {
    terrain.push_back(cell.terrain);
    row_cells.push_back(RowCell::from_pack(cell));
  }
  auto built = RowTerrain::build(h, std::move(terrain), std::move(row_cells));
  if (!built) return refuse(WorldImportError::UnsupportedBounds);
  // The cells share one const context. It can be attached only now, since it is built from the
  // finished cells.
  const auto context = std::make_shared<const RowMovementContext>(std::move(*built));
  for (ContentPack& cell : run.cells) cell.row_context = context;

  const std::array<std::uint8_t, 32> identity = context->identity();
  run.binding.schema = WORLD_RUN_BINDING_SCHEMA;
  run.binding.layout_sha256 = world.pin().layout_sha256;
  run.binding.rules_sha256 = world.pin().rules_sha256;
  run.binding.movement_identity = sl_platform::text::hex(identity);
  run.binding.topology = WORLD_TOPOLOGY;
  run.binding.movement_version = context->version();
  return run;
}

std::expected<std::array<std::uint8_t, 32>, WorldImportError> world_gameplay_identity(const WorldRun& run) {
  // Hashes a label, two version bytes, the layout, rules and movement digests as raw bytes, the
  // movement version and a closing byte. Changing the order or width of a part changes the
  // identity of existing runs.
  const WorldRunBinding& binding = run.binding;
  if (binding.schema != WORLD_RUN_BINDING_SCHEMA || binding.topology != WORLD_TOPOLOGY) {
    return refuse(WorldImportError::UnsupportedVersionFrame);
  }
  sl_platform::crypto::Sha256 hasher;
  // Spelled as characters with an explicit zero at the end, so the terminator is part of the
  // hashed bytes.
  static constexpr std::uint8_t HEAD[] = {'t', 'e', 's', 's', 'a', 'r', 'y', '.', 'w', 'o', 'r', 'l', 'd',
                                          '-', 'g', 'a', 'm', 'e', 'p', 'l', 'a', 'y', '/', '1', 0};
  hasher.update(HEAD);
  static constexpr std::uint8_t VERSION[] = {0, 2};
  hasher.update(VERSION);
  for (const std::string* digest : {&binding.layout_sha256, &binding.rules_sha256, &binding.movement_identity}) {
    // The form check must precede decoding, because hex_value does not report bad characters and
    // the indexing below needs 64 of them.
    if (!is_lower_hex(*digest, 64)) return refuse(WorldImportError::RevisionDiffers);
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Two characters make one byte, high half first: "a7" becomes 10 * 16 + 7 = 167.
      bytes[i] = static_cast<std::uint8_t>(hex_value((*digest)[2 * i]) << 4 | hex_value((*digest)[2 * i + 1]));
    }
    hasher.update(bytes);
  }
  const std::uint32_t version = binding.movement_version;
  // Written byte by byte with the highest first, so the result does not depend on the host's byte
  // order: 0x01020304 is hashed as 1, 2, 3, 4.
  const std::uint8_t tail[] = {static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                               static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 1};
  hasher.update(tail);
  return hasher.finish();
}

}  // namespace sl_content
