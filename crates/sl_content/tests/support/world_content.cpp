/*
 * Fills a directory with a small set of game content whose documents refer to one another by id.
 * The constructor builds each document as a JSON value, or as plain text for scripts, and then
 * calls write(), which serialises them all to fixed relative paths. Values edited later reach the
 * disk only through another write(), which also recomputes the occluder hash. Archetype, zone,
 * clip and location names recur across documents, so renaming one means following it through the
 * others. Files are overwritten but not deleted, so an entry erased from a map leaves its earlier
 * file behind.
 */
#include "support/world_content.hpp"

#include "sl_content/occluder.hpp"

namespace sl_content::testing {

// Archetypes differ only in id and presentation; the latter has to match a definition id in the
// catalog built by ContentDir. Scales are in thousandths, so 1500 means 1.5 times.
json::Value archetype_doc(std::string_view id, std::uint16_t presentation) {
  return object({{"schema_version", 5},
                 {"id", id},
                 {"speed_mm_per_tick", 50},
                 {"leg_ticks", 20},
                 {"spacing_mm", 600},
                 {"sight_range_mm", 12000},
                 {"eye_height_mm", 1600},
                 {"max_health", 100},
                 {"hit_volume_mm", 900},
                 {"presentation", presentation},
                 {"sprint_scale_permille", 1500}});
}

// Both abilities share these numbers and differ only in id. At 400 mm per tick, the 9000 mm
// projectile range takes 22.5 ticks, less than the 30-tick cooldown.
json::Value ability_doc(std::string_view id) {
  return object({{"schema_version", 1},
                 {"id", id},
                 {"strike_range_mm", 1500},
                 {"strike_damage", 10},
                 {"projectile_range_mm", 9000},
                 {"projectile_damage", 6},
                 {"projectile_speed_mm_per_tick", 400},
                 {"cooldown_ticks", 30}});
}

json::Value fixture_zone_assets() {
  // The id doubles as the member name inside the pack. Borrowed clips and bindings start as empty
  // arrays, so the keys are present even for an asset that uses neither.
  auto asset = [](std::string_view id, json::Value clips) {
    return object({{"id", id},
                   {"kind", "prop"},
                   {"pack", "town"},
                   {"member", id},
                   {"clips", std::move(clips)},
                   {"borrowed_clips", json::Value::array()},
                   {"binds_to", json::Value::array()},
                   {"material_operation", "none"},
                   {"why", "the green needs it"}});
  };
  // The lamp has "flicker" of its own and borrows "glow" from the torch member. The library below
  // lists "lamp.glow", so that entry depends on the borrowed clip, and removing the borrow would
  // leave it without a source.
  json::Value lamp = asset("lamp", array({"flicker"}));
  at(lamp, "borrowed_clips") = array(
      {object({{"pack", "town"}, {"member", "torch"}, {"clips", array({"glow"})}, {"why", "shared flame"}})});
  // The portal joins the same x and z on layers 0 and 1, the two indices that a layer count of 2
  // allows. The spawn's archetypes, rabbit and guard, are both defined by ContentDir, and the
  // placement uses the tree asset declared below. A rare probability of 250 basis points is 2.5
  // percent.
  json::Value map = object({{"_note", "the green"},
                            {"layers", 2},
                            {"portals", array({object({{"id", "stair"},
                                                       {"endpoints", array({object({{"layer", 0}, {"x_mm", 100}, {"z_mm", 200}}),
                                                                            object({{"layer", 1}, {"x_mm", 100}, {"z_mm", 200}})})}})})},
                            {"spawn_point", object({{"x_mm", 1000}, {"z_mm", -500}})},
                            {"recovery_ticks", 600},
                            {"spawns", array({object({{"tag", "warren"},
                                                      {"archetype", "rabbit"},
                                                      {"at", object({{"x_mm", 4000}, {"z_mm", 4000}})},
                                                      {"spread_mm", 500},
                                                      {"max_alive", 6},
                                                      {"respawn_ticks", 300},
                                                      {"rare_archetype", "guard"},
                                                      {"rare_probability_bp", 250},
                                                      {"why", "rabbits on the green"}})})},
                            {"residents", "extent"},
                            {"placements", array({object({{"asset", "tree"},
                                                          {"layer", 0},
                                                          {"x_mm", -3000},
                                                          {"z_mm", 2000},
                                                          {"yaw_millideg", -90000}})})}});
  // Each asset named under library also appears in the assets array, and each clip is written as
  // asset id, dot, clip name. The fog colour 8421504 is 0x808080, which is 128 in each channel.
  return object({{"schema_version", 6},
                 {"zone", "green"},
                 {"_note", "zone of the green"},
                 {"library", object({{"ground", "ground"},
                                     {"clips", array({object({{"asset", "tree"}, {"clip", "tree.sway"}}),
                                                      object({{"asset", "lamp"}, {"clip", "lamp.glow"}})})}})},
                 {"fog", object({{"colour_rgb", 8421504}, {"why", "evening"}})},
                 {"camera", object({{"rig", "orbit"}, {"why", "default"}})},
                 {"assets", array({asset("ground", json::Value::array()), asset("tree", array({"sway"})), lamp})},
                 {"map", map}});
}

// Every role points at an archetype that ContentDir defines. The allowed characters are the
// lowercase letters and the space, and the reserved and filtered words consist of such letters and
// fit the 3 to 24 length range, so length and alphabet alone would not exclude them.
json::Value fixture_house_creation() {
  return object({{"schema_version", 1},
                           {"_note", "names and roster"},
                           {"name", object({{"min_chars", 3},
                                            {"max_chars", 24},
                                            {"allowed_chars", "abcdefghijklmnopqrstuvwxyz "},
                                            {"reserved", array({"admin"})},
                                            {"filtered", array({"badword"})}})},
                           {"trinity", array({object({{"role", "keeper"}, {"archetype", "villager"}}),
                                              object({{"role", "warden"}, {"archetype", "guard"}}),
                                              object({{"role", "familiar"}, {"archetype", "rabbit"}})})}});
}

ContentDir::ContentDir() {
  // The seed is 2^64 - 59, beyond the signed 64-bit range and not exactly representable as a
  // double, so it reaches the file intact only if it is kept as an unsigned integer throughout.
  // The calendar gives 2400 * 30 * 4 = 288000 ticks a year.
  world = object({{"schema_version", 2},
                  {"cell_id", 0},
                  {"origin_tick", 1000},
                  {"ticks_per_day", 2400},
                  {"days_per_season", 30},
                  {"seasons_per_year", 4},
                  {"world_seed", std::uint64_t{18446744073709551557u}},
                  {"bounds_mm", 16000},
                  {"zone", "green"},
                  {"layer", 1}});
  // Both entries name archetypes from the map filled below, for a total of five inhabitants.
  population = object({{"schema_version", 1},
                       {"entries", array({object({{"archetype", "rabbit"}, {"count", 3}}),
                                          object({{"archetype", "villager"}, {"count", 2}})})}});
  // Counting both ends, -2000 to 1999 is 4000 mm, or four steps of the 1000 mm pitch on each axis.
  // The cost of 3 stands out from the default of 1.
  terrain = object({{"schema_version", 1},
                    {"pitch_mm", 1000},
                    {"default_cost", 1},
                    {"regions", array({object({{"min_x_mm", -2000},
                                               {"min_y_mm", -2000},
                                               {"max_x_mm", 1999},
                                               {"max_y_mm", 1999},
                                               {"cost", 3},
                                               {"note", "the pond"}})})}});
  // The box covers 0 to 999, two steps of the 500 mm pitch with both ends counted, and is twice as
  // tall as the reveal height. The empty hash is filled in by write().
  occluders = object({{"schema_version", 1},
                      {"pitch_mm", 500},
                      {"target_reveal_height_mm", 1500},
                      {"content_hash", ""},
                      {"boxes", array({object({{"min_x_mm", 0},
                                               {"min_y_mm", 0},
                                               {"max_x_mm", 999},
                                               {"max_y_mm", 999},
                                               {"height_mm", 3000},
                                               {"note", "the mill"}})})}});
  // The map key is the file name below archetypes/. The numbers 3, 1 and 2 are the catalog ids of
  // guard, rabbit and villager, so the two lists must change together.
  archetypes["guard.json"] = archetype_doc("guard", 3);
  archetypes["rabbit.json"] = archetype_doc("rabbit", 1);
  archetypes["villager.json"] = archetype_doc("villager", 2);
  // The numeric id is what an archetype's presentation refers to; the semantic name repeats the
  // archetype's id.
  auto definition = [](int id, std::string_view semantic) {
    return object({{"id", id},
                   {"semantic", semantic},
                   {"height_mm", 1700},
                   {"ground_anchor", "feet"},
                   {"default_clip", "idle"},
                   {"wears", json::Value::array()}});
  };
  catalog = object({{"schema_version", 1},
                    {"catalog_id", "town.catalog"},
                    {"catalog_version", 4},
                    {"definitions", array({definition(1, "rabbit"), definition(2, "villager"), definition(3, "guard")})}});
  house_creation = fixture_house_creation();
  abilities["fire.json"] = ability_doc("fire");
  abilities["strike.json"] = ability_doc("strike");
  // Scripts are stored as raw text and written byte for byte, with no JSON serialisation.
  scripts["idle.lua"] = "-- stand still\nreturn function() end\n";
  scripts["patrol.lua"] = "return function(npc) npc:walk(\"loop\") end\n";
  // The two entries cover 0 to 1200 and 1200 to 2400, which together fill the world's 2400-tick
  // day without gap or overlap. Each location_tag names one of the locations above it, and the
  // leaf "patrol" matches the script patrol.lua. Changing ticks_per_day in the world document
  // would break that fit.
  routines["villager_day.json"] =
      object({{"schema_version", 1},
              {"id", "villager_day"},
              {"archetype", "villager"},
              {"jitter_span_ticks", 10},
              {"locations", array({object({{"tag", "home"}, {"x_mm", 0}, {"z_mm", 0}}),
                                   object({{"tag", "market"}, {"x_mm", 3000}, {"z_mm", 0}})})},
              {"entries", array({object({{"start_tick_of_day", 0},
                                         {"duration_ticks", 1200},
                                         {"state", "sleep"},
                                         {"location_tag", "home"}}),
                                 object({{"start_tick_of_day", 1200},
                                         {"duration_ticks", 1200},
                                         {"state", "trade"},
                                         {"location_tag", "market"},
                                         {"leaf", "patrol"}})})}});
  // The zone document names itself "green", the same value as the world's zone, from which write()
  // takes the file name.
  zone = fixture_zone_assets();
  spectate = object({{"schema_version", 1},
                     {"_note", "floors"},
                     {"worst_case_bytes_per_s", 65536},
                     {"worst_case_why", "one relay"},
                     {"relay_queue_frames", 64},
                     {"relay_queue_why", "two seconds"},
                     {"channels", array({object({{"class", "casual"}, {"delay_s", 30}, {"why", "fair"}}),
                                         object({{"class", "competitive"}, {"delay_s", 120}, {"why", "fairer"}})})}});
  // Writing comes last because it reads every document assigned above.
  write();
}

void ContentDir::write() {
  // The recorded hash follows the occluder values, so a test edits them freely.
  std::vector<OccluderBox> boxes;
  // The loop element is const, so a copy is made to give at() a mutable value.
  for (const json::Value& b : at(occluders, "boxes").as_array()) {
    json::Value copy = b;
    // Each conversion is dereferenced without a fallback, so box members must be present as
    // integers that fit in 32 bits whenever write() runs.
    boxes.push_back(OccluderBox{*at(copy, "min_x_mm").integer_as<std::int32_t>(),
                                *at(copy, "min_y_mm").integer_as<std::int32_t>(),
                                *at(copy, "max_x_mm").integer_as<std::int32_t>(),
                                *at(copy, "max_y_mm").integer_as<std::int32_t>(),
                                *at(copy, "height_mm").integer_as<std::int32_t>(), at(copy, "note").as_string()});
  }
  // The hash takes in the pitch, the reveal height and the boxes, and must be stored before the
  // document is serialised below. A hash that a test sets by hand is replaced here, so a mismatch
  // has to be made in the written file.
  at(occluders, "content_hash") =
      occluder_rows_hash_text(*at(occluders, "pitch_mm").integer_as<std::int32_t>(),
                              *at(occluders, "target_reveal_height_mm").integer_as<std::int32_t>(), boxes);

  dir.write("world.json", text_of(world));
  dir.write("population.json", text_of(population));
  dir.write("terrain.json", text_of(terrain));
  dir.write("occluders.json", text_of(occluders));
  // The file name comes from the map key, not from the id inside the document, so a test can make
  // the two disagree.
  for (const auto& [name, doc] : archetypes) dir.write("archetypes/" + name, text_of(doc));
  dir.write("presentation_catalog.json", text_of(catalog));
  dir.write("house_creation.json", text_of(house_creation));
  for (const auto& [name, doc] : abilities) dir.write("abilities/" + name, text_of(doc));
  for (const auto& [name, text] : scripts) dir.write("scripts/" + name, text);
  for (const auto& [name, doc] : routines) dir.write("routines/" + name, text_of(doc));
  // The name follows the world's zone, not the zone document's own member. Setting the world's
  // zone to "mill" would write zones/mill.json, while zones/green.json from construction remains.
  dir.write("zones/" + at(world, "zone").as_string() + ".json", text_of(zone));
  dir.write("spectate_channels.json", text_of(spectate));
}

}  // namespace sl_content::testing
