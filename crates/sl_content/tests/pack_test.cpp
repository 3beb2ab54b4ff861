/*
 * Checks that loading a content pack from a directory yields the right values, that its checks run
 * in a fixed order with exact error texts, and that the data directory is found by walking up from
 * a starting path. ContentDir supplies a valid default pack both on disk and as editable JSON
 * values. A test either edits the values and calls write() before loading, or changes the files
 * directly and loads at once. The order matters because write() puts the values back on disk and
 * would undo a removed or overwritten document. Refused packs are compared by error kind and
 * usually by full text, so rewording a message means updating the expectations here.
 */
#include "sl_content/pack.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/world_content.hpp"

namespace sl_content {
namespace pack_test {
namespace {

namespace json = sl_platform::json;
using testing::archetype_doc;
using testing::array;
using testing::at;
using testing::ContentDir;
using testing::object;
using testing::text_of;

using Kind = PackLoadError::Kind;

// Fills in the temporary directory's path, which is known only at run time. The search restarts at
// the beginning after each replacement, so the root must not itself contain the marker or the loop
// would not end.
std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at_pos = text.find("{root}"); at_pos != std::string::npos; at_pos = text.find("{root}")) {
    // 6 is the length of "{root}".
    text.replace(at_pos, 6, root);
  }
  return text;
}

// Keeps the order of the items, so comparing the result with a list checks the sort order as well
// as the contents.
std::vector<std::string> ids(const auto& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Loads the default pack with no edit and no write(), so a failure here points at the shared
// fixture or the loader rather than at a case's own change.
TEST(ContentPack, LoadsEveryDocumentKind) {
  ContentDir content;
  auto pack = ContentPack::load(content.root());
  ASSERT_TRUE(pack.has_value()) << pack.error().to_string();
  EXPECT_EQ(pack->world.zone, "green");
  // This seed is 2^64 - 59, above the signed 64-bit range and not exactly representable as a
  // double. The comparison fails if the number passes through either type on its way from the
  // JSON.
  EXPECT_EQ(pack->world.world_seed, 18446744073709551557u);
  EXPECT_EQ(pack->population.entries.size(), 2u);
  EXPECT_EQ(pack->terrain.regions[0].note, "the pond");
  EXPECT_EQ(pack->occluders.boxes.size(), 1u);
  EXPECT_EQ(ids(pack->archetypes), (std::vector<std::string>{"guard", "rabbit", "villager"}));
  EXPECT_EQ(pack->presentation.catalog_id, "town.catalog");
  EXPECT_EQ(pack->house_creation.trinity[1].archetype, "guard");
  EXPECT_EQ(ids(pack->abilities), (std::vector<std::string>{"fire", "strike"}));
  // Must stop the test on a wrong count, because the next line indexes the second script.
  ASSERT_EQ(pack->scripts.size(), 2u);
  EXPECT_EQ(pack->scripts[1].name, "patrol");
  EXPECT_EQ(ids(pack->routines), (std::vector<std::string>{"villager_day"}));
  EXPECT_EQ(pack->zone_assets.map.layers, 2);
  EXPECT_EQ(pack->spectate.channels.size(), 2u);
  EXPECT_EQ(pack->row_context, nullptr);
}

// Covers three ways for an optional directory to yield nothing: scripts is simply gone, abilities
// is a plain file, and routines is a link. write() is not called, since it would put the default
// documents back.
TEST(ContentPack, OptionalDirectoriesMayBeAbsent) {
  ContentDir content;
  content.dir.remove("abilities");
  content.dir.remove("scripts");
  content.dir.remove("routines");
  // A plain file in a directory's place, and a link whose metadata cannot be read, hold nothing.
  content.dir.write("abilities", "a file");
  // The link points to itself, so resolving it fails instead of reporting a missing target.
  content.dir.symlink("routines", "routines");
  auto pack = ContentPack::load(content.root());
  ASSERT_TRUE(pack.has_value()) << pack.error().to_string();
  EXPECT_TRUE(pack->abilities.empty());
  EXPECT_TRUE(pack->scripts.empty());
  EXPECT_TRUE(pack->routines.empty());
}

// Replaces the default archetypes with three whose names test the ordering, then repoints the
// other documents at them, because a reference to a removed archetype would fail the load before
// the order could be compared.
TEST(ContentPack, DirectoryWalkKeepsItsExtensionInPathOrder) {
  ContentDir content;
  content.archetypes.clear();
  content.archetypes["b.json"] = archetype_doc("b", 1);
  content.archetypes["a.json"] = archetype_doc("a", 2);
  content.archetypes["Z.json"] = archetype_doc("Z", 3);
  content.dir.remove("archetypes");
  // None of these three names counts as a .json file: the extension match is case-sensitive, a
  // name that is only ".json" has a stem and no extension, and .txt differs. Their content is not
  // valid JSON, so reading one by mistake would fail the load.
  content.dir.write("archetypes/Orc.JSON", "not read");
  content.dir.write("archetypes/.json", "not read");
  content.dir.write("archetypes/notes.txt", "not read");
  content.abilities.clear();
  content.abilities["a.json"] = testing::ability_doc("a");
  // '-' sorts before '.', so by raw file name a-b.json would precede a.json. The expected list
  // below has a before a-b, which is the order of the names without their extension.
  content.abilities["a-b.json"] = testing::ability_doc("a-b");
  content.dir.remove("abilities");
  content.dir.write("abilities/fire.JSON", "not read");
  at(content.population, "entries") = array({object({{"archetype", "a"}, {"count", 1}})});
  for (json::Value& member : at(content.house_creation, "trinity").as_array()) at(member, "archetype") = "b";
  // The default routine schedules villager, which this pack no longer has, so both the value and
  // the file on disk must go.
  content.routines.clear();
  content.dir.remove("routines");
  at(at(at(content.zone, "map"), "spawns").as_array()[0], "archetype") = "Z";
  at(at(at(content.zone, "map"), "spawns").as_array()[0], "rare_archetype") = "a";
  content.write();

  auto pack = ContentPack::load(content.root());
  ASSERT_TRUE(pack.has_value()) << pack.error().to_string();
  // Uppercase sorts before lowercase in byte order, so Z comes first; a case-insensitive or
  // locale-aware sort would put it last.
  EXPECT_EQ(ids(pack->archetypes), (std::vector<std::string>{"Z", "a", "b"}));
  EXPECT_EQ(ids(pack->abilities), (std::vector<std::string>{"a", "a-b"}));
}

// One row of the load table: a single edit to a fresh default pack and the outcome it must cause.
struct LoadCase {
  const char* name;
  std::function<void(ContentDir&)> edit;
  // Ignored when text is "ok", so those rows carry an arbitrary kind.
  Kind kind;
  std::string text;  // "{root}" stands for the root; empty: only the kind is checked; "ok": loads
  bool on_files = false;  // the edit works on the written files rather than on the values
};

// Runs the rows against separate packs. Rows named "x before y" plant two faults at once, and the
// kind that comes back proves which check runs first; moving a check in the loader changes these
// results.
TEST(ContentPack, LoadOrderAndTexts) {
  // The same text is expected whether the missing archetype is named by the trinity, a population
  // entry, or a spawn tag's base or rare archetype.
  const std::string missing_orc = "the population names archetype orc, which is not in the pack; it holds [guard, "
                                  "rabbit, villager]";
  // The explicit reference return type is needed: a deduced one would return by value, and the
  // edits would change a temporary instead of the document.
  auto zone_map = [](ContentDir& c) -> json::Value& { return at(c.zone, "map"); };
  auto spawn = [zone_map](ContentDir& c) -> json::Value& { return at(zone_map(c), "spawns").as_array()[0]; };
  // Rows roughly follow the order of the loader's checks. Limits are probed from both sides where
  // possible, with the "ok" rows holding the last accepted value. The most negative placement is
  // the smallest 32-bit integer, which has no positive counterpart, so a bounds check that negates
  // it in 32 bits would overflow.
  const LoadCase cases[] = {
      {"world header", [](ContentDir& c) { c.dir.remove("world.json"); }, Kind::World, "", true},
      {"population", [](ContentDir& c) { at(c.population, "entries") = json::Value::array(); }, Kind::Population, ""},
      {"terrain", [](ContentDir& c) { at(c.terrain, "default_cost") = 9; }, Kind::Terrain, ""},
      {"occluders", [](ContentDir& c) { c.dir.write("occluders.json", "{}"); }, Kind::Occluders, "", true},
      {"no archetypes directory", [](ContentDir& c) { c.dir.remove("archetypes"); }, Kind::Unreadable,
       "cannot read {root}/archetypes: No such file or directory (os error 2)", true},
      {"empty archetypes directory",
       [](ContentDir& c) {
         // Recreating the directory empty separates this case from the one above: a missing
         // directory is Unreadable, an existing one without archetypes is NoArchetypes.
         c.dir.remove("archetypes");
         c.dir.make_dir("archetypes");
       },
       Kind::NoArchetypes,
       "{root}/archetypes holds no archetype; a data kind with no in-distribution example is a schema nobody has ever "
       "loaded (Law 1)", true},
      {"a directory named like an archetype", [](ContentDir& c) { c.dir.make_dir("archetypes/cave.json"); },
       Kind::Archetype, "cannot read archetype {root}/archetypes/cave.json: Is a directory (os error 21)"},
      {"catalog", [](ContentDir& c) { c.dir.remove("presentation_catalog.json"); }, Kind::Catalog, "", true},
      {"missing catalog before a population archetype",
       [](ContentDir& c) {
         c.dir.remove("presentation_catalog.json");
         at(c.population, "entries").push(object({{"archetype", "orc"}, {"count", 1}}));
         // The population is written by hand because this row skips write(), which would restore
         // the catalog just removed.
         c.dir.write("population.json", text_of(c.population));
       },
       Kind::Catalog, "", true},
      {"unresolved presentation", [](ContentDir& c) { at(c.archetypes["villager.json"], "presentation") = 9; },
       Kind::PresentationUnresolved,
       "archetype villager is disclosed as public presentation 9, which catalog town.catalog does not hold. An "
       "identity no catalog can resolve is refused at load rather than disclosed to a client that would then refuse "
       "the frame carrying it (ADR-0024 decision 9)"},
      {"house creation", [](ContentDir& c) { at(c.house_creation, "schema_version") = 3; }, Kind::HouseCreation,
       "house-creation schema version 3, this build reads 1"},
      {"trinity archetype before the abilities",
       [](ContentDir& c) {
         // The trinity names a missing archetype while an ability file is also broken.
         // ArchetypeMissing shows that the trinity is resolved before the abilities are read.
         at(at(c.house_creation, "trinity").as_array()[2], "archetype") = "orc";
         c.dir.write("abilities/bad.json", "{");
       },
       Kind::ArchetypeMissing, missing_orc},
      {"ability", [](ContentDir& c) { c.dir.write("abilities/a.json", "{"); }, Kind::Ability, ""},
      {"script", [](ContentDir& c) { c.scripts["idle.lua"] = "  "; }, Kind::Script,
       "script {root}/scripts/idle.lua is empty; an empty leaf is a transition that silently does nothing, and "
       "fail-open here is a live-world defect that looks like a design choice (ADR-0015 \u00a7 Abuse)"},
      {"routine document", [](ContentDir& c) { c.dir.write("routines/broken.json", "[]"); }, Kind::Routine, ""},
      {"day coverage before the routine's archetype",
       [](ContentDir& c) {
         json::Value& routine = c.routines["villager_day.json"];
         at(routine, "archetype") = "orc";
         // The routine's other entries add up to 1200 ticks, so 1201 here makes 2401, one more
         // than the day's 2400. The unknown archetype set above must not be reported first.
         at(at(routine, "entries").as_array()[1], "duration_ticks") = 1201;
       },
       Kind::Routine,
       "routine villager_day covers 2401 ticks and a day is 2400; a timeline must tile the day with no gaps and no "
       "overlaps, and an NPC in a gap would be defaulted into a silent idle (ADR-0015 \u00a7 Abuse)"},
      {"routine archetype", [](ContentDir& c) { at(c.routines["villager_day.json"], "archetype") = "orc"; },
       Kind::RoutineArchetypeMissing,
       "routine villager_day schedules archetype orc, which is not in the pack; it holds [guard, rabbit, villager]"},
      {"two routines for one archetype",
       [](ContentDir& c) {
         // Three routines now schedule villager: a, b and the default villager_day. The expected
         // text names a and b, the first clash in path order.
         json::Value b = c.routines["villager_day.json"];
         at(b, "id") = "b";
         json::Value a = b;
         at(a, "id") = "a";
         c.routines["a.json"] = a;
         c.routines["b.json"] = b;
       },
       Kind::RoutineArchetypeTwice,
       "routines a and b both schedule archetype villager; exactly one routine per kind, or nothing says which day an "
       "NPC lives"},
      {"leaf without script",
       [](ContentDir& c) { at(at(c.routines["villager_day.json"], "entries").as_array()[1], "leaf") = "dance"; },
       Kind::RoutineLeafMissing,
       "routine villager_day names leaf dance, which data/scripts/ does not hold; it holds [idle, patrol]"},
      {"leaf in a pack without scripts",
       [](ContentDir& c) {
         // A pack may lack scripts altogether, so the refusal comes from the routine that still
         // names a leaf, and the list of held scripts prints as [].
         c.scripts.clear();
         c.dir.remove("scripts");
       },
       Kind::RoutineLeafMissing, "routine villager_day names leaf patrol, which data/scripts/ does not hold; it holds []"},
      {"population archetype", [](ContentDir& c) {
         at(c.population, "entries").push(object({{"archetype", "orc"}, {"count", 1}}));
       },
       Kind::ArchetypeMissing, missing_orc},
      {"broken routine before a population archetype",
       [](ContentDir& c) {
         // Both faults are present, and the broken routine wins: population archetypes are
         // resolved only after the routines have loaded.
         at(c.population, "entries").push(object({{"archetype", "orc"}, {"count", 1}}));
         c.dir.write("routines/broken.json", "[]");
       },
       Kind::Routine, ""},
      {"zone document", [zone_map](ContentDir& c) { at(zone_map(c), "layers") = 9; }, Kind::ZoneDocument,
       "{root}/zones/green.json: zone_map field `layers` holds 9, outside the bound 8 this kind admits"},
      {"no zone document", [](ContentDir& c) { c.dir.remove("zones"); }, Kind::ZoneDocument,
       "{root}/zones/green.json: No such file or directory (os error 2)", true},
      {"layer not declared", [](ContentDir& c) { at(c.world, "layer") = 2; }, Kind::LayerNotDeclared,
       "this cell owns layer 2 of zone green, which declares 2 layer(s); every (zone, layer) in content resolves to a "
       "layer an author wrote (ADR-0041 decision 2)"},
      {"layer before muster point",
       [zone_map](ContentDir& c) {
         // The zone declares 2 layers, so valid indexes are 0 and 1 and 2 is the first one
         // refused. The muster point is also out of bounds, yet the layer is reported.
         at(c.world, "layer") = 2;
         at(at(zone_map(c), "spawn_point"), "x_mm") = 16000;
       },
       Kind::LayerNotDeclared, ""},
      {"muster point on the edge", [zone_map](ContentDir& c) { at(at(zone_map(c), "spawn_point"), "x_mm") = 16000; },
       Kind::MusterOutsideCell,
       "zone green musters at (16000, -500) mm, which is outside the cell's half-extent of 16000 mm: a spawn point "
       "nothing can stand on would be found out at the first house created"},
      {"muster point north edge",
       [zone_map](ContentDir& c) {
         // Centring x leaves z as the only coordinate that can cause the refusal.
         at(at(zone_map(c), "spawn_point"), "x_mm") = 0;
         at(at(zone_map(c), "spawn_point"), "z_mm") = -16000;
       },
       Kind::MusterOutsideCell,
       "zone green musters at (0, -16000) mm, which is outside the cell's half-extent of 16000 mm: a spawn point "
       "nothing can stand on would be found out at the first house created"},
      {"muster point just inside",
       [zone_map](ContentDir& c) {
         // The half-extent is exclusive on both sides: 16000 and -16000 are refused, while 15999
         // and -15999 load.
         at(at(zone_map(c), "spawn_point"), "x_mm") = 15999;
         at(at(zone_map(c), "spawn_point"), "z_mm") = -15999;
       },
       Kind::ZoneDocument, "ok"},
      {"placement past the seam",
       [zone_map](ContentDir& c) { at(at(zone_map(c), "placements").as_array()[0], "x_mm") = 16000; },
       Kind::PlacementOutsideCell,
       "zone green places tree at (16000, 2000) mm, which is outside the cell's half-extent of 16000 mm: a piece of the "
       "zone's own geometry past the seam would be drawn in a cell that does not own the ground under it"},
      {"most negative placement",
       [zone_map](ContentDir& c) { at(at(zone_map(c), "placements").as_array()[0], "z_mm") = -2147483647 - 1; },
       Kind::PlacementOutsideCell, ""},
      {"33 tagged entities",
       [spawn, zone_map](ContentDir& c) {
         // 16 here plus 17 in the second tag gives 33, one over the limit of 32. The limit applies
         // to the zone's total, as neither tag exceeds it alone.
         at(spawn(c), "max_alive") = 16;
         json::Value second = object({{"tag", "camp"},
                                      {"archetype", "villager"},
                                      {"at", object({{"x_mm", 0}, {"z_mm", 0}})},
                                      {"spread_mm", 10},
                                      {"max_alive", 17},
                                      {"respawn_ticks", 10},
                                      {"why", "x"}});
         at(zone_map(c), "spawns").push(second);
       },
       Kind::TagRespawnReserve,
       "zone green stands 33 tagged entities at once and the world's pending list reserves at most 32 of its entries "
       "for tag respawns: past it a tag's respawn could take the entry a house's owed unit needs to come back on"},
      {"tag reaching the edge",
       [spawn](ContentDir& c) {
         // Members can stand four times the spread from the anchor: 250 gives 1000 mm, and 15000 +
         // 1000 lands exactly on the excluded edge at 16000.
         at(spawn(c), "at") = object({{"x_mm", 15000}, {"z_mm", 0}});
         at(spawn(c), "spread_mm") = 250;
       },
       Kind::SpawnTagOutsideCell,
       "zone green anchors spawn tag warren at (15000, 0) mm and its members stand up to 1000 mm out, which reaches "
       "outside the cell's half-extent of 16000 mm: the placement would clamp in silence and stand the tag's whole "
       "roster on one corner point"},
      {"tag just inside",
       [spawn](ContentDir& c) {
         // A spread of 249 reaches 996 mm, so x ends at 15996 and z at -15999, one millimetre
         // inside the edge.
         at(spawn(c), "at") = object({{"x_mm", 15000}, {"z_mm", -15003}});
         at(spawn(c), "spread_mm") = 249;
       },
       Kind::ZoneDocument, "ok"},
      {"tag's base archetype", [spawn](ContentDir& c) { at(spawn(c), "archetype") = "orc"; }, Kind::ArchetypeMissing,
       missing_orc},
      {"tag's rare archetype", [spawn](ContentDir& c) { at(spawn(c), "rare_archetype") = "orc"; },
       Kind::ArchetypeMissing, missing_orc},
      {"spectate", [](ContentDir& c) { c.dir.remove("spectate_channels.json"); }, Kind::Spectate, "", true},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps one edit from leaking into the next.
    ContentDir content;
    c.edit(content);
    // Files that an edit added under names the values do not use, such as a broken routine, are
    // still there after this write.
    if (!c.on_files) content.write();
    auto pack = ContentPack::load(content.root());
    if (c.text == "ok") {
      // The message is evaluated only when the check fails, so error() is not called on a loaded
      // pack.
      EXPECT_TRUE(pack.has_value()) << pack.error().to_string();
      continue;
    }
    // Ends the whole table on failure, since reading error() from a pack that loaded would be
    // invalid; the checks below let later rows run.
    ASSERT_FALSE(pack.has_value());
    EXPECT_EQ(pack.error().kind(), c.kind) << pack.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(pack.error().to_string(), with_root(c.text, content.root()));
    }
  }
}

TEST(ContentPack, WrappedErrorsDisplayUnchanged) {
  ContentDir content;
  // One byte over the limit, and not blank, so the size check is what refuses it rather than the
  // empty-script check.
  content.scripts["idle.lua"] = std::string(MAX_SCRIPT_BYTES + 1, '-');
  content.write();
  auto pack = ContentPack::load(content.root());
  ASSERT_FALSE(pack.has_value());
  // Must hold before the std::get below, which throws if the detail is a different alternative.
  ASSERT_EQ(pack.error().kind(), Kind::Script);
  const auto& wrapped = std::get<PackLoadError::Script>(pack.error().detail).error;
  // The outer error adds no prefix of its own: its text is exactly that of the script error it
  // carries.
  EXPECT_EQ(pack.error().to_string(), wrapped.to_string());
  EXPECT_EQ(wrapped.bytes, MAX_SCRIPT_BYTES + 1);
}

// Calls the ability loader directly, without the rest of the pack. A valid b.json sits beside a
// broken a.json, and the result must be the error for a.json, not a partial list.
TEST(ContentPack, AbilitiesStopAtTheFirstFailureInPathOrder) {
  ContentDir content;
  content.abilities.clear();
  content.dir.remove("abilities");
  content.abilities["b.json"] = testing::ability_doc("b");
  content.write();
  content.dir.write("abilities/a.json", "{");
  auto abilities = load_abilities(content.root());
  ASSERT_FALSE(abilities.has_value());
  ASSERT_EQ(abilities.error().kind(), Kind::Ability);
  EXPECT_EQ(std::get<PackLoadError::Ability>(abilities.error().detail).error.path, content.dir / "abilities/a.json");

  content.dir.remove("abilities");
  content.dir.write("abilities/fire.txt", "");
  content.dir.write("abilities/fire.JSON", "");
  // With no file ending in .json the result is an empty list, unlike archetypes, where an empty
  // directory is an error.
  EXPECT_TRUE(load_abilities(content.root())->empty());
}

// Builds the errors by hand, so values that are awkward to reach through files can be formatted: a
// negative coordinate, a large layer number and a list of names.
TEST(ContentPack, NumbersInTexts) {
  const PackLoadError muster{PackLoadError::MusterOutsideCell{"green", -16000, 5, 16000}};
  EXPECT_EQ(muster.to_string().substr(0, 33), "zone green musters at (-16000, 5)");
  const PackLoadError layer{PackLoadError::LayerNotDeclared{65535, "z", 8}};
  // The 47 characters stop inside "declares", before the layer count, so only the layer number and
  // zone name are checked.
  EXPECT_EQ(layer.to_string().substr(0, 47), "this cell owns layer 65535 of zone z, which dec");
  const PackLoadError routine{PackLoadError::RoutineArchetypeMissing{"r1", "orc", {"a", "b"}}};
  EXPECT_EQ(routine.to_string(), "routine r1 schedules archetype orc, which is not in the pack; it holds [a, b]");
}

// Builds up one directory tree step by step; each lookup starts from a/b/c and depends on the
// files written before it.
TEST(DataRoot, NearestAncestorWithAWorldHeader) {
  testing::TempDir tree;
  // The first lookup reaches the fallback only if no directory above the temporary tree holds
  // data/world.json either.
  tree.make_dir("a/b/c");
  // Nothing anywhere: "data" under ".".
  EXPECT_EQ(data_root_from(tree / "a/b/c"), std::filesystem::path("./data"));

  tree.write("a/data/world.json", "{}");
  EXPECT_EQ(data_root_from(tree / "a/b/c"), std::filesystem::path(tree / "a/data"));

  // A nearer ancestor whose world.json is a directory is passed over; a regular file wins.
  tree.make_dir("a/b/data/world.json");
  EXPECT_EQ(data_root_from(tree / "a/b/c"), std::filesystem::path(tree / "a/data"));
  // The starting directory itself is searched first, so its own header beats the one two levels
  // up.
  tree.write("a/b/c/data/world.json", "{}");
  EXPECT_EQ(data_root_from(tree / "a/b/c"), std::filesystem::path(tree / "a/b/c/data"));

  // The result depends on where the test is run, so both outcomes are accepted: the ./data
  // fallback, or a directory that really holds a header file.
  const std::filesystem::path root = data_root();
  EXPECT_EQ(root.filename(), "data");
  if (root != std::filesystem::path("./data")) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "world.json"));
  }
}

}  // namespace
}  // namespace pack_test
}  // namespace sl_content
