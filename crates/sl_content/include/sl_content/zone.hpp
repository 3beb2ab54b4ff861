#pragma once
// sl_content/zone: the zone map, the gameplay plan of one zone (layers, portals, muster point,
// recovery time, spawn tags, resident anchor and the zone's own scenery placements), and its own
// rules. A zone map is never a file of its own: it is the `map` member of the zone asset document
// (sl_content/asset).
//
//   if (auto ok = assets.map.validate(path); !ok) return fail(ok.error().to_string());
//   // ".../zones/green.json: zone_map field `layers` holds 9, outside the bound 8 this kind admits"
//
// Horizontal positions are millimetres from the cell's centre; layers count from 0.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sl_content/zone_document_error.hpp"

namespace sl_content {

struct Point {
  std::int32_t x_mm = 0;
  std::int32_t z_mm = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct PortalEndpoint {
  std::uint16_t layer = 0;
  std::int32_t x_mm = 0;
  std::int32_t z_mm = 0;
  friend bool operator==(const PortalEndpoint&, const PortalEndpoint&) = default;
};

struct Portal {
  std::string id;
  std::vector<PortalEndpoint> endpoints;
  friend bool operator==(const Portal&, const Portal&) = default;
};

struct ScenePlacement {
  std::string asset;
  std::uint16_t layer = 0;
  std::int32_t x_mm = 0;
  std::int32_t z_mm = 0;
  std::int32_t yaw_millideg = 0;
  friend bool operator==(const ScenePlacement&, const ScenePlacement&) = default;
};

struct SpawnTag {
  std::string tag;
  std::string archetype;
  Point at;
  std::int32_t spread_mm = 0;
  std::uint16_t max_alive = 0;
  std::uint32_t respawn_ticks = 0;
  std::optional<std::string> rare_archetype;  // absent or null: none
  std::uint32_t rare_probability_bp = 0;      // absent: 0
  std::string why;
  friend bool operator==(const SpawnTag&, const SpawnTag&) = default;
};

// Where residents anchor: "extent" or "spawn_point".
enum class ResidentAnchor : std::uint8_t { Extent, SpawnPoint };

// ZoneMap
// Members in declared order; `spawns`, `residents` and `placements` may be left out.
struct ZoneMap {
  std::string _note;
  std::uint16_t layers = 0;
  std::vector<Portal> portals;
  Point spawn_point;
  std::uint32_t recovery_ticks = 0;
  std::vector<SpawnTag> spawns;
  ResidentAnchor residents = ResidentAnchor::Extent;
  std::vector<ScenePlacement> placements;

  // ZoneMap::validate
  // The map's rules in their fixed order; the first one broken as a ZoneDocumentError with the
  // label "zone_map" and `path` as displayed. Reads no file.
  std::expected<void, ZoneDocumentError> validate(const std::filesystem::path& path) const;

  friend bool operator==(const ZoneMap&, const ZoneMap&) = default;
};

inline constexpr std::uint16_t MAX_ZONE_LAYERS = 8;
inline constexpr std::size_t MAX_ZONE_PLACEMENTS = 32;
inline constexpr std::size_t MAX_ZONE_SPAWN_TAGS = 16;
inline constexpr std::uint16_t MAX_TAG_ALIVE = 32;
inline constexpr std::int32_t MAX_ZONE_YAW_MILLIDEG = 359999;
inline constexpr std::uint32_t MAX_RARE_PROBABILITY_BP = 10000;

}  // namespace sl_content
