#pragma once
// sl_content/world_import: the cooked world layout ("tessary.world_layout/1"), its admission
// against a caller's pin, the layout rules with the cell grid and route coverage, and the world
// bindings: the rules digest of a content pack, the world run with one adjusted content copy per
// cell, and the world gameplay identity.
//
//   WorldPin pin{layout_digest, source, rules_sha256(pack).value()};
//   auto world = admit_world(layout_bytes, pin);
//   if (!world) return fail(to_string(world.error()));   // "world import refused: content revision differs"
//   auto run = bind_world_run(*world, pack);              // run->cells.size() == layout's cell count
//   auto identity = world_gameplay_identity(*run);        // 32 bytes
//
// Every refusal is one WorldImportError kind and carries nothing else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/pack.hpp"
#include "sl_content/terrain.hpp"
#include "sl_content/world_import/home.hpp"
#include "sl_platform/json.hpp"

namespace sl_content {

// ---------------------------------------------------------------------------------------------
// Errors

// WorldImportError
// The refusal of world admission, the layout rules and the world bindings.
enum class WorldImportError : std::uint8_t {
  InvalidDocument,          // "invalid bounded document"
  UnsupportedVersionFrame,  // "unsupported version/frame"
  RevisionDiffers,          // "content revision differs"
  InvalidReference,         // "invalid stable reference"
  UnsupportedBounds,        // "unsupported bounds"
  UnsupportedSurface,       // "unsupported runtime surface"
  UnboundRunDirectory,      // "nonempty run directory lacks a binding"
  FilesystemFailed,         // "filesystem operation failed"
};

// The kind's fixed text.
std::string_view world_import_error_text(WorldImportError error) noexcept;
// "world import refused: {text}", the only display form.
std::string to_string(WorldImportError error);

// ---------------------------------------------------------------------------------------------
// The layout document

// A point [east, up, south] in millimetres.
using PointMm = std::array<std::int32_t, 3>;

struct SourceIdentity {
  std::string revision;
  std::string plan_sha256;
  std::string recipe_sha256;
  std::string projector_sha256;

  // An object with the four members under the same names.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

struct Cells {
  std::uint16_t count = 0;
  std::int32_t half_extent_mm = 0;
  friend bool operator==(const Cells&, const Cells&) = default;
};

struct References {
  std::vector<std::string> features;
  std::vector<std::string> zones;
  std::vector<std::string> bible_routes;
  friend bool operator==(const References&, const References&) = default;
};

struct Wake {
  std::string anchor_id;
  PointMm position_mm{};
  friend bool operator==(const Wake&, const Wake&) = default;
};

struct Entrance {
  std::string side;
  std::string kind;
  PointMm position_mm{};
  std::array<std::int32_t, 3> normal_milli{};
  std::int32_t clear_width_mm = 0;
  std::int32_t probe_height_mm = 0;
  friend bool operator==(const Entrance&, const Entrance&) = default;
};

struct Anchor {
  std::string id;
  std::string feature;
  std::string zone;
  std::string kind;
  PointMm position_mm{};
  std::vector<Entrance> entrances;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct Route {
  std::string id;
  std::optional<std::string> bible_route;  // the member must be present; null is none
  std::int32_t width_mm = 0;
  std::vector<PointMm> points_mm;
  bool navigation_cost = false;
  friend bool operator==(const Route&, const Route&) = default;
};

struct Gap {
  std::string id;
  std::string owner_task;
  std::string detail;
  friend bool operator==(const Gap&, const Gap&) = default;
};

// Layout
// The whole document; every record is an object, every member required.
struct Layout {
  std::string schema;
  std::string place_id;
  SourceIdentity source;
  std::string basis;
  std::int32_t datum_mm = 0;
  Cells cells;
  References references;
  Wake wake;
  std::vector<Anchor> anchors;
  std::vector<Route> routes;
  std::vector<Gap> gaps;
  friend bool operator==(const Layout&, const Layout&) = default;
};

inline constexpr std::string_view WORLD_LAYOUT_SCHEMA = "tessary.world_layout/1";
inline constexpr std::string_view WORLD_BASIS = "x_east_y_up_z_south_mm";

// ---------------------------------------------------------------------------------------------
// Admission

inline constexpr std::size_t MAX_LAYOUT_BYTES = 1048576;

// WorldPin
// What the caller expects: the layout bytes' digest, the source identity the layout declares and
// the rules digest the world is to run with (admission checks only its form).
struct WorldPin {
  std::string layout_sha256;
  SourceIdentity source;
  std::string rules_sha256;
  friend bool operator==(const WorldPin&, const WorldPin&) = default;
};

// AdmittedWorld
// A layout that passed every check and rule, with the pin it was admitted against. Only
// admit_world makes one; it never changes.
class AdmittedWorld {
 public:
  const Layout& layout() const noexcept { return layout_; }
  const WorldPin& pin() const noexcept { return pin_; }

  std::int32_t datum_mm() const noexcept { return layout_.datum_mm; }
  // Equal to sha256 of the admitted bytes.
  const std::string& layout_sha256() const noexcept { return pin_.layout_sha256; }
  // True when the layout's features list holds `feature_id`, byte for byte.
  bool has_feature(std::string_view feature_id) const noexcept;
  const std::vector<Route>& routes() const noexcept { return layout_.routes; }
  const std::vector<Anchor>& anchors() const noexcept { return layout_.anchors; }

 private:
  friend std::expected<AdmittedWorld, WorldImportError> admit_world(std::span<const std::uint8_t> bytes,
                                                                     const WorldPin& pin);
  AdmittedWorld(Layout layout, WorldPin pin) : layout_(std::move(layout)), pin_(std::move(pin)) {}

  Layout layout_;
  WorldPin pin_;
};

// sha256
// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view bytes);

// prescan_layout
// The bounded pre-scan, before any digest or decoding: at most MAX_LAYOUT_BYTES, the first byte
// that is not tab, line feed, form feed, carriage return or space is "{", brackets outside strings
// nest at most 32 deep and none closes at depth 0. InvalidDocument otherwise. Allocates nothing.
std::expected<void, WorldImportError> prescan_layout(std::span<const std::uint8_t> bytes);

// admit_world
// Pre-scan, the pin's two digest forms, the layout digest, the generic decoding and its shape,
// the typed decoding, schema, basis, source identity and its forms, the layout rules; the first
// failure decides. Reads no file.
std::expected<AdmittedWorld, WorldImportError> admit_world(std::span<const std::uint8_t> bytes, const WorldPin& pin);

// ---------------------------------------------------------------------------------------------
// Layout rules

inline constexpr std::string_view PLACE_ID = "thistlecombe";
inline constexpr std::int32_t PLACE_DATUM_MM = 42000;
inline constexpr std::int32_t WORLD_COORDINATE_BOUND_MM = 1000000;

// apply_layout_rules
// The rules in their fixed order; the kind of the first that fails.
std::expected<void, WorldImportError> apply_layout_rules(const Layout& layout);

// cell_of
// The cell holding `point`: up exactly 0, south in [-h, h), east in [(2i - 1)h, (2i + 1)h).
std::optional<std::uint16_t> cell_of(const Layout& layout, const PointMm& point);

// route_coverage
// The terrain regions (cost 1) that the navigation-cost route covers in cell `cell` (below the
// cell count) of an admitted layout, rows in ascending south order and runs in ascending east
// order; UnsupportedBounds beyond 4096 regions.
std::expected<std::vector<TerrainRegion>, WorldImportError> route_coverage(const Layout& layout, std::uint16_t cell);

// 1 to 96 bytes of ASCII letters, digits, "_", ":", "-" and ".".
bool is_stable_reference(std::string_view text) noexcept;
// Every coordinate within -1000000 to 1000000.
bool within_world_bounds(const PointMm& point) noexcept;
// Whether P lies within half of `width_mm` of the segment AB in the east-south plane, in exact
// integer arithmetic (a distance of exactly half the width is covered).
bool segment_covers_point(const PointMm& p, const PointMm& a, const PointMm& b, std::int32_t width_mm) noexcept;

// ---------------------------------------------------------------------------------------------
// World bindings

inline constexpr std::string_view RULES_BINDING_SCHEMA = "tessary.world_rules_binding/1";
inline constexpr std::string_view WORLD_RUN_BINDING_SCHEMA = "tessary.world_run_binding/2";
inline constexpr std::string_view WORLD_TOPOLOGY = "closed";
inline constexpr std::string_view CELL_COPY_NOTE =
    "v3 empty topology; art, residents and cross-cell death return unqualified";

// write_rules_binding
// The rules binding of a pack as compact JSON: [schema, calendar, archetypes, abilities,
// catalog, house creation, spectate channels, [[script name, text]...], [reveal height,
// recovery ticks]]. InvalidDocument only if the writer fails, which these records never make it do.
std::expected<std::string, WorldImportError> write_rules_binding(const ContentPack& pack);

// rules_sha256
// sha256 of the rules binding.
std::expected<std::string, WorldImportError> rules_sha256(const ContentPack& pack);

struct WorldRunBinding {
  std::string schema;             // "tessary.world_run_binding/2"
  std::string layout_sha256;      // the pin's
  std::string rules_sha256;       // the pin's
  std::string movement_identity;  // the row movement context's identity, 64 lower-case hex digits
  std::string topology;           // "closed"
  std::uint32_t movement_version = 0;
  friend bool operator==(const WorldRunBinding&, const WorldRunBinding&) = default;
};

struct WorldRun {
  std::vector<ContentPack> cells;  // one adjusted copy of the pack per cell, in cell order
  Home home;
  WorldRunBinding binding;
};

// bind_world_run
// The pack's rules digest must be the pin's; the header version 2 and valid; every archetype's
// speed non-negative, sprint at least 1000 permille and peak step below the half-extent. Then one
// adjusted copy of the pack per cell, their row movement context (shared by every copy) and the
// run binding. Changes neither argument.
std::expected<WorldRun, WorldImportError> bind_world_run(const AdmittedWorld& world, const ContentPack& pack);

// world_gameplay_identity
// SHA-256 of "tessary.world-gameplay/1", 0, version 2 (u16 BE), the three digests of the binding
// decoded from hex, movement_version (u32 BE) and 1: 128 bytes fed.
std::expected<std::array<std::uint8_t, 32>, WorldImportError> world_gameplay_identity(const WorldRun& run);

}  // namespace sl_content
