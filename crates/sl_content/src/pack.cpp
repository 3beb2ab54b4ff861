/*
 * Builds a ContentPack from a data directory and refuses it at the first document that fails to
 * load or names something the pack does not hold. ContentPack::load reads the documents in
 * dependency order, because the later checks look names up in what was loaded earlier: archetypes
 * come before the catalog, house, routine, population and zone checks, and scripts before
 * routines. Failures are wrapped in PackLoadError, whose to_string turns the stored detail into a
 * message. The data_root functions find the directory itself by walking up from a starting path.
 */
#include "sl_platform/text.hpp"
#include "sl_content/pack.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "content_dir.hpp"
#include "document.hpp"
#include "sl_content/row_terrain.hpp"
#include "sl_content_paths.hpp"
#include "sl_intent/presentation.hpp"

namespace sl_content {

using document::fill;

namespace {

// Puts the separator before each name except the first: two names give "a, b", one gives "a", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<Archetype>& archetypes) {
  std::vector<std::string> ids;
  ids.reserve(archetypes.size());
  for (const Archetype& archetype : archetypes) ids.push_back(archetype.id);
  return ids;
}

// Scans the whole list and does not rely on its order, so it works before and after sort_by_id.
bool holds_archetype(const std::vector<Archetype>& archetypes, std::string_view id) {
  return std::any_of(archetypes.begin(), archetypes.end(), [&](const Archetype& a) { return a.id == id; });
}

std::unexpected<PackLoadError> fail(PackLoadError::Detail detail) {
  return std::unexpected(PackLoadError{std::move(detail)});
}

std::unexpected<PackLoadError> unreadable(const std::filesystem::path& dir, const sl_platform::fs::IoError& error) {
  return fail(PackLoadError::Unreadable{document::display_path(dir), error.message()});
}

// Copies the ids of the archetypes held into the error, so the message can list the valid choices
// after the pack itself is gone.
std::unexpected<PackLoadError> archetype_missing(std::string_view name, const std::vector<Archetype>& archetypes) {
  return fail(PackLoadError::ArchetypeMissing{std::string(name), ids_of(archetypes)});
}

template <class T>
void sort_by_id(std::vector<T>& items) {
  // Sorting by id makes the result independent of file names. The stable sort keeps items with
  // equal ids in the order they were read.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.id < b.id; });
}

// |v| without overflow, saturating at the largest 32-bit value.
std::int64_t saturated_magnitude(std::int64_t v) {
  // Negating in 64 bits is what makes this work: -2147483648 becomes 2147483648, which is then
  // capped at 2147483647. The v passed in must be above the 64-bit minimum, which has no positive
  // counterpart.
  const std::int64_t m = v < 0 ? -v : v;
  return std::min<std::int64_t>(m, std::numeric_limits<std::int32_t>::max());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PackLoadError

std::string PackLoadError::to_string() const {
  // Has one overload for each kind of detail. A new alternative in the variant needs one here as
  // well, or std::visit does not compile.
  struct Visitor {
    std::string operator()(const Unreadable& e) const { return fill("cannot read {}: {}", {e.path, e.source}); }
    std::string operator()(const World& e) const { return e.error.to_string(); }
    std::string operator()(const Population& e) const { return e.error.to_string(); }
    std::string operator()(const Terrain& e) const { return e.error.to_string(); }
    std::string operator()(const Occluders& e) const { return e.error.to_string(); }
    // The qualified name picks the error detail, not the document type of the same name in the
    // namespace.
    std::string operator()(const PackLoadError::Archetype& e) const { return e.error.to_string(); }
    std::string operator()(const PackLoadError::Ability& e) const { return e.error.to_string(); }
    std::string operator()(const Routine& e) const { return e.error.to_string(); }
    std::string operator()(const PackLoadError::Script& e) const { return e.error.to_string(); }
    std::string operator()(const PackLoadError::HouseCreation& e) const { return e.error.to_string(); }
    std::string operator()(const Spectate& e) const { return e.error.to_string(); }
    std::string operator()(const RoutineArchetypeMissing& e) const {
      return fill("routine {} schedules archetype {}, which is not in the pack; it holds [{}]",
                  {e.routine, e.archetype, joined(e.archetype_ids)});
    }
    std::string operator()(const RoutineArchetypeTwice& e) const {
      return fill("routines {} and {} both schedule archetype {}; exactly one routine per kind, or nothing says "
                  "which day an NPC lives",
                  {e.earlier, e.later, e.archetype});
    }
    std::string operator()(const RoutineLeafMissing& e) const {
      return fill("routine {} names leaf {}, which data/scripts/ does not hold; it holds [{}]",
                  {e.routine, e.leaf, joined(e.script_names)});
    }
    std::string operator()(const NoArchetypes& e) const {
      return fill("{} holds no archetype; a data kind with no in-distribution example is a schema nobody has ever "
                  "loaded (Law 1)",
                  {e.path});
    }
    std::string operator()(const ArchetypeMissing& e) const {
      return fill("the population names archetype {}, which is not in the pack; it holds [{}]",
                  {e.archetype, joined(e.archetype_ids)});
    }
    std::string operator()(const ZoneDocument& e) const { return e.error.to_string(); }
    std::string operator()(const LayerNotDeclared& e) const {
      return fill("this cell owns layer {} of zone {}, which declares {} layer(s); every (zone, layer) in content "
                  "resolves to a layer an author wrote (ADR-0041 decision 2)",
                  {std::to_string(e.layer), e.zone, std::to_string(e.layers)});
    }
    std::string operator()(const MusterOutsideCell& e) const {
      return fill("zone {} musters at ({}, {}) mm, which is outside the cell's half-extent of {} mm: a spawn point "
                  "nothing can stand on would be found out at the first house created",
                  {e.zone, std::to_string(e.x_mm), std::to_string(e.z_mm), std::to_string(e.half_extent_mm)});
    }
    std::string operator()(const PlacementOutsideCell& e) const {
      return fill("zone {} places {} at ({}, {}) mm, which is outside the cell's half-extent of {} mm: a piece of "
                  "the zone's own geometry past the seam would be drawn in a cell that does not own the ground under "
                  "it",
                  {e.zone, e.asset, std::to_string(e.x_mm), std::to_string(e.z_mm), std::to_string(e.half_extent_mm)});
    }
    std::string operator()(const SpawnTagOutsideCell& e) const {
      return fill("zone {} anchors spawn tag {} at ({}, {}) mm and its members stand up to {} mm out, which reaches "
                  "outside the cell's half-extent of {} mm: the placement would clamp in silence and stand the tag's "
                  "whole roster on one corner point",
                  {e.zone, e.tag, std::to_string(e.x_mm), std::to_string(e.z_mm), std::to_string(e.reach_mm),
                   std::to_string(e.half_extent_mm)});
    }
    std::string operator()(const TagRespawnReserve& e) const {
      return fill("zone {} stands {} tagged entities at once and the world's pending list reserves at most {} of its "
                  "entries for tag respawns: past it a tag's respawn could take the entry a house's owed unit needs "
                  "to come back on",
                  {e.zone, std::to_string(e.total), std::to_string(e.reserve)});
    }
    std::string operator()(const Catalog& e) const { return e.error.to_string(); }
    std::string operator()(const PresentationUnresolved& e) const {
      return fill("archetype {} is disclosed as public presentation {}, which catalog {} does not hold. An identity "
                  "no catalog can resolve is refused at load rather than disclosed to a client that would then "
                  "refuse the frame carrying it (ADR-0024 decision 9)",
                  {e.archetype, std::to_string(e.presentation), e.catalog_id});
    }
  };
  return std::visit(Visitor{}, detail);
}

// ---------------------------------------------------------------------------------------------
// Directory loaders

PackLoadResult<std::vector<Ability>> load_abilities(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / "abilities";
  // Abilities are optional: without the directory the list is empty and the load goes on. A
  // directory that exists but cannot be listed is an error.
  if (!content_dir::is_directory(dir)) return std::vector<Ability>{};
  auto paths = content_dir::walk(dir, "json");
  if (!paths) return unreadable(dir, paths.error());
  std::vector<Ability> abilities;
  abilities.reserve(paths->size());
  for (const std::filesystem::path& path : *paths) {
    auto ability = Ability::load(path);
    if (!ability) return fail(PackLoadError::Ability{std::move(ability.error())});
    abilities.push_back(std::move(*ability));
  }
  sort_by_id(abilities);
  return abilities;
}

// Needs the world header, archetypes and scripts already loaded, since each routine is checked
// against all three before it is kept. As with abilities, an absent directory gives an empty list.
PackLoadResult<std::vector<RoutineDoc>> load_routines(const std::filesystem::path& root, const WorldHeader& world,
                                                      const std::vector<Archetype>& archetypes,
                                                      const std::vector<Script>& scripts) {
  const std::filesystem::path dir = root / "routines";
  if (!content_dir::is_directory(dir)) return std::vector<RoutineDoc>{};
  auto paths = content_dir::walk(dir, "json");
  if (!paths) return unreadable(dir, paths.error());
  std::vector<RoutineDoc> routines;
  routines.reserve(paths->size());
  for (const std::filesystem::path& path : *paths) {
    auto routine = RoutineDoc::load(path);
    if (!routine) return fail(PackLoadError::Routine{std::move(routine.error())});
    // The length of the day comes from the world header, so changing ticks_per_day there can make
    // routines fail that loaded before.
    if (auto day = routine->check_covers_day(world.ticks_per_day); !day) {
      return fail(PackLoadError::Routine{std::move(day.error())});
    }
    if (!holds_archetype(archetypes, routine->archetype)) {
      return fail(PackLoadError::RoutineArchetypeMissing{routine->id, routine->archetype, ids_of(archetypes)});
    }
    // Looks only at routines accepted so far, and the current one is not among them yet, so it
    // cannot match itself. "Earlier" means earlier in the order the paths were walked, because
    // sorting by id happens after the loop.
    const auto earlier = std::find_if(routines.begin(), routines.end(),
                                      [&](const RoutineDoc& r) { return r.archetype == routine->archetype; });
    if (earlier != routines.end()) {
      return fail(PackLoadError::RoutineArchetypeTwice{earlier->id, routine->id, routine->archetype});
    }
    for (const RoutineEntry& entry : routine->entries) {
      // The leaf is optional, and an entry without one has no script to look up.
      if (!entry.leaf) continue;
      const bool held =
          std::any_of(scripts.begin(), scripts.end(), [&](const Script& s) { return s.name == *entry.leaf; });
      if (!held) {
        // The list of script names is built only on this failing path, for the message.
        std::vector<std::string> names;
        names.reserve(scripts.size());
        for (const Script& script : scripts) names.push_back(script.name);
        return fail(PackLoadError::RoutineLeafMissing{routine->id, *entry.leaf, std::move(names)});
      }
    }
    routines.push_back(std::move(*routine));
  }
  sort_by_id(routines);
  return routines;
}

// Checks the zone document against the cell described by the world header: the layer, each
// position against the half-extent, the number of tagged entities and the archetypes that the
// spawn tags name.
PackLoadResult<ZoneAssets> load_zone(const std::filesystem::path& root, const WorldHeader& header,
                                     const std::vector<Archetype>& archetypes) {
  const std::filesystem::path path = root / "zones" / (header.zone + ".json");
  auto admitted = admit_zone_assets(path);
  if (!admitted) return fail(PackLoadError::ZoneDocument{std::move(admitted.error())});
  // Refers into admitted, so it must not be used after the move in the final return.
  const ZoneMap& map = admitted->map;
  const std::string& zone = header.zone;
  const std::int32_t h = header.bounds_mm;
  // The bound is exclusive: with h = 1000, a magnitude of 999 is inside and 1000 is not. A
  // magnitude capped at the largest 32-bit value is never inside, because h is itself a 32-bit
  // value, so saturation cannot let a far position pass.
  auto inside = [h](std::int64_t magnitude) { return magnitude < h; };

  // Layers count from 0, so a zone that declares 2 of them accepts layers 0 and 1 and refuses 2.
  if (header.layer >= map.layers) return fail(PackLoadError::LayerNotDeclared{header.layer, zone, map.layers});
  if (!inside(saturated_magnitude(map.spawn_point.x_mm)) || !inside(saturated_magnitude(map.spawn_point.z_mm))) {
    return fail(PackLoadError::MusterOutsideCell{zone, map.spawn_point.x_mm, map.spawn_point.z_mm, h});
  }
  for (const ScenePlacement& placement : map.placements) {
    if (!inside(saturated_magnitude(placement.x_mm)) || !inside(saturated_magnitude(placement.z_mm))) {
      return fail(PackLoadError::PlacementOutsideCell{zone, placement.asset, placement.x_mm, placement.z_mm, h});
    }
  }
  // Sums over the whole zone before any tag is checked on its own, because the reserve is shared
  // by the tags. A total equal to the reserve still passes.
  std::uint32_t total = 0;
  for (const SpawnTag& spawn : map.spawns) total += spawn.max_alive;  // at most 16 tags of 32 reach here
  if (total > TAG_RESPAWN_RESERVE) return fail(PackLoadError::TagRespawnReserve{zone, total, TAG_RESPAWN_RESERVE});
  for (const SpawnTag& spawn : map.spawns) {
    // Members stand up to four spreads from the anchor, so a spread of 500 mm gives a reach of
    // 2000 mm. Widening before the multiplication keeps a large spread from overflowing, and the
    // cap makes the cast to 32 bits fit.
    const auto reach = static_cast<std::int32_t>(saturated_magnitude(std::int64_t{spawn.spread_mm} * 4));
    // Adding the reach to the magnitude tests the side nearer the seam, which covers the opposite
    // side too. With h = 10000 and a reach of 2000, x = -7000 gives 9000 and passes, while x =
    // -8000 gives 10000 and is refused.
    const std::int64_t east = saturated_magnitude(saturated_magnitude(spawn.at.x_mm) + reach);
    const std::int64_t south = saturated_magnitude(saturated_magnitude(spawn.at.z_mm) + reach);
    if (!inside(east) || !inside(south)) {
      return fail(PackLoadError::SpawnTagOutsideCell{zone, spawn.tag, spawn.at.x_mm, spawn.at.z_mm, reach, h});
    }
    if (!holds_archetype(archetypes, spawn.archetype)) return archetype_missing(spawn.archetype, archetypes);
    // The rare archetype is optional, but once named it must be in the pack like the ordinary one.
    if (spawn.rare_archetype && !holds_archetype(archetypes, *spawn.rare_archetype)) {
      return archetype_missing(*spawn.rare_archetype, archetypes);
    }
  }
  return std::move(*admitted);
}

// ---------------------------------------------------------------------------------------------
// The whole directory

PackLoadResult<ContentPack> ContentPack::load(const std::filesystem::path& root) {
  // Filled step by step as a local value, so a caller gets either a complete pack or an error,
  // never a half-loaded one.
  ContentPack pack;

  auto world = WorldHeader::load(root / "world.json");
  if (!world) return fail(PackLoadError::World{std::move(world.error())});
  pack.world = std::move(*world);

  auto population = PopulationManifest::load(root / "population.json");
  if (!population) return fail(PackLoadError::Population{std::move(population.error())});
  pack.population = std::move(*population);

  auto terrain = TerrainMap::load(root / "terrain.json");
  if (!terrain) return fail(PackLoadError::Terrain{std::move(terrain.error())});
  pack.terrain = std::move(*terrain);

  auto occluders = OccluderMap::load(root / "occluders.json");
  if (!occluders) return fail(PackLoadError::Occluders{std::move(occluders.error())});
  pack.occluders = std::move(*occluders);

  // Not tested for being a directory first: a missing one cannot be listed.
  const std::filesystem::path archetype_dir = root / "archetypes";
  auto archetype_paths = content_dir::walk(archetype_dir, "json");
  if (!archetype_paths) return unreadable(archetype_dir, archetype_paths.error());
  for (const std::filesystem::path& path : *archetype_paths) {
    auto archetype = Archetype::load(path);
    if (!archetype) return fail(PackLoadError::Archetype{std::move(archetype.error())});
    pack.archetypes.push_back(std::move(*archetype));
  }
  // An empty list is refused here, unlike abilities and routines, which may be empty.
  if (pack.archetypes.empty()) return fail(PackLoadError::NoArchetypes{document::display_path(archetype_dir)});
  sort_by_id(pack.archetypes);

  auto catalog = PresentationCatalog::load(root / "presentation_catalog.json");
  if (!catalog) return fail(PackLoadError::Catalog{std::move(catalog.error())});
  pack.presentation = std::move(*catalog);

  for (const Archetype& archetype : pack.archetypes) {
    const auto id = sl_intent::PresentationDefId::from_raw(archetype.presentation);
    // The raw number must first convert to a valid id; one that does not convert is reported the
    // same way as one the catalog does not hold. Testing id first also keeps the dereference
    // valid.
    if (!id || !pack.presentation.has_id(*id)) {
      return fail(
          PackLoadError::PresentationUnresolved{archetype.id, archetype.presentation, pack.presentation.catalog_id});
    }
  }

  auto house = HouseCreation::load(root / "house_creation.json");
  if (!house) return fail(PackLoadError::HouseCreation{std::move(house.error())});
  pack.house_creation = std::move(*house);

  // HouseCreation::load has only made sure that these names are not blank, so this is where they
  // are matched to real archetypes.
  for (const TrinityMember& member : pack.house_creation.trinity) {
    if (!holds_archetype(pack.archetypes, member.archetype)) return archetype_missing(member.archetype, pack.archetypes);
  }

  auto abilities = load_abilities(root);
  // This loader already returns a PackLoadError, so the error is forwarded as it is. The same goes
  // for routines and the zone, while the other loaders return their own error types and need
  // wrapping.
  if (!abilities) return std::unexpected(std::move(abilities.error()));
  pack.abilities = std::move(*abilities);

  auto scripts = load_scripts(root / "scripts");
  if (!scripts) return fail(PackLoadError::Script{std::move(scripts.error())});
  pack.scripts = std::move(*scripts);

  auto routines = load_routines(root, pack.world, pack.archetypes, pack.scripts);
  if (!routines) return std::unexpected(std::move(routines.error()));
  pack.routines = std::move(*routines);

  // The population was read before the archetypes, so its names can be checked only from here on.
  // An entry that names an unknown archetype stops the load.
  for (const PopulationEntry& entry : pack.population.entries) {
    if (!holds_archetype(pack.archetypes, entry.archetype)) return archetype_missing(entry.archetype, pack.archetypes);
  }

  auto zone = load_zone(root, pack.world, pack.archetypes);
  if (!zone) return std::unexpected(std::move(zone.error()));
  pack.zone_assets = std::move(*zone);

  auto spectate = SpectateChannels::load(root);
  if (!spectate) return fail(PackLoadError::Spectate{std::move(spectate.error())});
  pack.spectate = std::move(*spectate);

  return pack;
}

// ---------------------------------------------------------------------------------------------
// data_root

std::filesystem::path data_root_from(const std::filesystem::path& start) {
  // Tries the start directory first, then each parent. From /a/b/c it looks for
  // /a/b/c/data/world.json, /a/b/data/world.json, /a/data/world.json and /data/world.json, and the
  // nearest match wins.
  std::filesystem::path dir = start;
  while (!dir.empty()) {
    auto meta = content_dir::metadata(dir / "data" / "world.json");
    // Asks for a regular file, so a directory called world.json does not end the search.
    if (meta && meta->regular) return dir / "data";
    std::filesystem::path parent = dir.parent_path();
    // The parent of a root directory is the root itself, so without this test the loop would never
    // end for an absolute path. A relative path runs out to an empty one instead, which ends the
    // loop through its condition.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  // The fallback is relative to the working directory and is not checked, so a wrong one shows up
  // only when the pack is loaded from it.
  return std::filesystem::path(".") / "data";
}

std::filesystem::path data_root() {
  // The component's directory as it was built from, handed in by the build (not __FILE__, which
  // the compiler cache may make relative to the build directory).
  static const std::filesystem::path component = build_paths::CONTENT_DIR;
  // Only the starting path is kept between calls. The search runs again each time, so its result
  // follows the state of the disk.
  return data_root_from(component);
}

}  // namespace sl_content
