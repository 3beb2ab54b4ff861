#pragma once
// sl_content/pack: the content data directory of one cell, loaded whole (`ContentPack`), with the
// checks that join its documents, and the content pack's one load error (`PackLoadError`).
//
//   auto pack = ContentPack::load(data_root());
//   if (!pack) return fail(pack.error().to_string());
//   // "routine r1 schedules archetype orc, which is not in the pack; it holds [a, b]"
//   pack->archetypes.front().id;   // ascending id order
//
// The directory is only read. A load returns a complete pack or the first refusal, in a fixed
// order of documents; nothing partial survives it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "sl_content/ability.hpp"
#include "sl_content/archetype.hpp"
#include "sl_content/asset.hpp"
#include "sl_content/house.hpp"
#include "sl_content/occluder.hpp"
#include "sl_content/population.hpp"
#include "sl_content/presentation.hpp"
#include "sl_content/routine.hpp"
#include "sl_content/script.hpp"
#include "sl_content/spectate.hpp"
#include "sl_content/terrain.hpp"
#include "sl_content/world.hpp"

namespace sl_content {

class RowMovementContext;

// The most tagged entities of a zone standing at once: the world's pending list keeps this many of
// its entries for tag respawns.
inline constexpr std::uint32_t TAG_RESPAWN_RESERVE = 32;

// PackLoadError
// One of 24 kinds, each a record of what its text shows; a kind that wraps a document loader's
// error displays that error's own text unchanged.
struct PackLoadError {
  // "cannot read {path}: {source}"
  struct Unreadable {
    std::string path;
    std::string source;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct World {
    WorldHeaderError error;
    friend bool operator==(const World&, const World&) = default;
  };
  struct Population {
    PopulationError error;
    friend bool operator==(const Population&, const Population&) = default;
  };
  struct Terrain {
    TerrainError error;
    friend bool operator==(const Terrain&, const Terrain&) = default;
  };
  struct Occluders {
    OccluderError error;
    friend bool operator==(const Occluders&, const Occluders&) = default;
  };
  struct Archetype {
    ArchetypeError error;
    friend bool operator==(const Archetype&, const Archetype&) = default;
  };
  struct Ability {
    AbilityError error;
    friend bool operator==(const Ability&, const Ability&) = default;
  };
  struct Routine {
    RoutineError error;
    friend bool operator==(const Routine&, const Routine&) = default;
  };
  struct Script {
    ScriptError error;
    friend bool operator==(const Script&, const Script&) = default;
  };
  struct HouseCreation {
    HouseCreationError error;
    friend bool operator==(const HouseCreation&, const HouseCreation&) = default;
  };
  struct Spectate {
    SpectateError error;
    friend bool operator==(const Spectate&, const Spectate&) = default;
  };
  // "routine {routine} schedules archetype {archetype}, which is not in the pack; it holds [{ids}]"
  struct RoutineArchetypeMissing {
    std::string routine;
    std::string archetype;
    std::vector<std::string> archetype_ids;
    friend bool operator==(const RoutineArchetypeMissing&, const RoutineArchetypeMissing&) = default;
  };
  // "routines {earlier} and {later} both schedule archetype {archetype}; ..."
  struct RoutineArchetypeTwice {
    std::string earlier;
    std::string later;
    std::string archetype;
    friend bool operator==(const RoutineArchetypeTwice&, const RoutineArchetypeTwice&) = default;
  };
  // "routine {routine} names leaf {leaf}, which data/scripts/ does not hold; it holds [{names}]"
  struct RoutineLeafMissing {
    std::string routine;
    std::string leaf;
    std::vector<std::string> script_names;
    friend bool operator==(const RoutineLeafMissing&, const RoutineLeafMissing&) = default;
  };
  // "{path} holds no archetype; ..."
  struct NoArchetypes {
    std::string path;
    friend bool operator==(const NoArchetypes&, const NoArchetypes&) = default;
  };
  // "the population names archetype {archetype}, which is not in the pack; it holds [{ids}]",
  // also for a trinity member and a zone spawn tag.
  struct ArchetypeMissing {
    std::string archetype;
    std::vector<std::string> archetype_ids;
    friend bool operator==(const ArchetypeMissing&, const ArchetypeMissing&) = default;
  };
  struct ZoneDocument {
    ZoneDocumentError error;
    friend bool operator==(const ZoneDocument&, const ZoneDocument&) = default;
  };
  // "this cell owns layer {layer} of zone {zone}, which declares {layers} layer(s); ..."
  struct LayerNotDeclared {
    std::uint16_t layer = 0;
    std::string zone;
    std::uint16_t layers = 0;
    friend bool operator==(const LayerNotDeclared&, const LayerNotDeclared&) = default;
  };
  // "zone {zone} musters at ({x_mm}, {z_mm}) mm, which is outside the cell's half-extent of ..."
  struct MusterOutsideCell {
    std::string zone;
    std::int32_t x_mm = 0;
    std::int32_t z_mm = 0;
    std::int32_t half_extent_mm = 0;
    friend bool operator==(const MusterOutsideCell&, const MusterOutsideCell&) = default;
  };
  // "zone {zone} places {asset} at ({x_mm}, {z_mm}) mm, which is outside the cell's ..."
  struct PlacementOutsideCell {
    std::string zone;
    std::string asset;
    std::int32_t x_mm = 0;
    std::int32_t z_mm = 0;
    std::int32_t half_extent_mm = 0;
    friend bool operator==(const PlacementOutsideCell&, const PlacementOutsideCell&) = default;
  };
  // "zone {zone} anchors spawn tag {tag} at ({x_mm}, {z_mm}) mm and its members stand up to
  // {reach_mm} mm out, ..."
  struct SpawnTagOutsideCell {
    std::string zone;
    std::string tag;
    std::int32_t x_mm = 0;
    std::int32_t z_mm = 0;
    std::int32_t reach_mm = 0;
    std::int32_t half_extent_mm = 0;
    friend bool operator==(const SpawnTagOutsideCell&, const SpawnTagOutsideCell&) = default;
  };
  // "zone {zone} stands {total} tagged entities at once and the world's pending list reserves at
  // most {reserve} of its entries for tag respawns: ..."
  struct TagRespawnReserve {
    std::string zone;
    std::uint32_t total = 0;
    std::uint32_t reserve = 0;
    friend bool operator==(const TagRespawnReserve&, const TagRespawnReserve&) = default;
  };
  struct Catalog {
    CatalogError error;
    friend bool operator==(const Catalog&, const Catalog&) = default;
  };
  // "archetype {archetype} is disclosed as public presentation {presentation}, which catalog
  // {catalog_id} does not hold. ..."
  struct PresentationUnresolved {
    std::string archetype;
    std::uint16_t presentation = 0;
    std::string catalog_id;
    friend bool operator==(const PresentationUnresolved&, const PresentationUnresolved&) = default;
  };

  // The kinds in their declared order; the index of `detail`.
  enum class Kind : std::uint8_t {
    Unreadable,
    World,
    Population,
    Terrain,
    Occluders,
    Archetype,
    Ability,
    Routine,
    Script,
    HouseCreation,
    Spectate,
    RoutineArchetypeMissing,
    RoutineArchetypeTwice,
    RoutineLeafMissing,
    NoArchetypes,
    ArchetypeMissing,
    ZoneDocument,
    LayerNotDeclared,
    MusterOutsideCell,
    PlacementOutsideCell,
    SpawnTagOutsideCell,
    TagRespawnReserve,
    Catalog,
    PresentationUnresolved,
  };

  using Detail = std::variant<Unreadable, World, Population, Terrain, Occluders, Archetype, Ability, Routine, Script,
                              HouseCreation, Spectate, RoutineArchetypeMissing, RoutineArchetypeTwice,
                              RoutineLeafMissing, NoArchetypes, ArchetypeMissing, ZoneDocument, LayerNotDeclared,
                              MusterOutsideCell, PlacementOutsideCell, SpawnTagOutsideCell, TagRespawnReserve, Catalog,
                              PresentationUnresolved>;

  Detail detail;

  Kind kind() const noexcept { return static_cast<Kind>(detail.index()); }
  // The text of the kind; the only display form.
  std::string to_string() const;

  friend bool operator==(const PackLoadError&, const PackLoadError&) = default;
};

template <class T>
using PackLoadResult = std::expected<T, PackLoadError>;

// ContentPack
// The content data directory loaded whole; members in the order they are loaded. Owns everything
// it holds; nothing refers back to the directory.
struct ContentPack {
  WorldHeader world;
  PopulationManifest population;
  TerrainMap terrain;
  OccluderMap occluders;
  std::vector<Archetype> archetypes;  // at least one, ascending id order
  PresentationCatalog presentation;
  HouseCreation house_creation;
  std::vector<Ability> abilities;  // ascending id order; may be empty
  std::vector<Script> scripts;     // path order; may be empty
  std::vector<RoutineDoc> routines;  // ascending id order; may be empty
  ZoneAssets zone_assets;            // the admitted document of the world header's zone
  SpectateChannels spectate;
  // Empty after loading; a world run shares one read-only context between its cell copies.
  std::shared_ptr<const RowMovementContext> row_context;

  // ContentPack::load
  // Loads the directory at `root` in this order, stopping at the first failure: world.json,
  // population.json, terrain.json, occluders.json, the archetypes (at least one, sorted by id),
  // presentation_catalog.json with every archetype's presentation in it, house_creation.json with
  // every trinity archetype loaded, the abilities, the scripts, the routines, every population
  // archetype loaded, the world header's zone, spectate_channels.json.
  static PackLoadResult<ContentPack> load(const std::filesystem::path& root);
};

// load_abilities
// The abilities of root/"abilities" sorted by id (path order while loading); an empty list when
// that path is not a directory (absent, a file, or its metadata cannot be read).
PackLoadResult<std::vector<Ability>> load_abilities(const std::filesystem::path& root);

// load_routines
// The routines of root/"routines" sorted by id, each covering exactly one day of `world`, naming
// an archetype of `archetypes` that no other routine names, and naming only leaves among
// `scripts`; an empty list when that path is not a directory.
PackLoadResult<std::vector<RoutineDoc>> load_routines(const std::filesystem::path& root, const WorldHeader& world,
                                                      const std::vector<Archetype>& archetypes,
                                                      const std::vector<Script>& scripts);

// load_zone
// Admits root/"zones"/"{header.zone}.json" (admit_zone_assets) and checks its map against the cell
// the header describes (layer, muster point, placements, tag total and reach) and against
// `archetypes` (the pack's, in id order).
PackLoadResult<ZoneAssets> load_zone(const std::filesystem::path& root, const WorldHeader& header,
                                     const std::vector<Archetype>& archetypes);

// data_root
// The default content data directory: "data" under the nearest of the sl_content component's
// source directory (recorded when the program is built) and its ancestors whose "data/world.json"
// is a regular file, else "data" under ".".
std::filesystem::path data_root();

// The same walk from `start` and its ancestors.
std::filesystem::path data_root_from(const std::filesystem::path& start);

}  // namespace sl_content
