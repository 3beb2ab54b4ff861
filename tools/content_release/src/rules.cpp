/*
 * Builds the rules directory as linked JSON documents plus two Lua scripts, and renders the server
 * kit template as plain text. The helpers in the unnamed namespace fill rows that share a shape,
 * so that write_rules passes just the values that vary. The documents refer to one another by
 * plain strings and numbers, such as archetype ids, presentation numbers, location tags and the
 * zone name, and nothing here checks those links, so a rename must be carried through by hand. The
 * kit template works from a loaded pack instead of these literals, so its def lines follow
 * whatever catalog that pack holds.
 */
#include "rules.hpp"

#include "content_release/release.hpp"
#include "json_build.hpp"
#include "sl_content/occluder.hpp"

namespace content_release {
namespace {

// Gives the JSON documents one shared layout through pretty; the Lua scripts skip this and go to
// write_file as raw text.
void write_json(const std::filesystem::path& path, const json::Value& v) { write_file(path, pretty(v)); }

// Just the id, presentation and speed differ between archetypes, so changing another number here
// changes all five. The presentation must be the id of a definition in presentation_catalog.json.
// Speed is per tick: 45 mm at the kit's 50 ms tick is 900 mm per second.
json::Value archetype(std::string_view id, std::uint16_t presentation, std::int32_t speed) {
  return object({{"schema_version", 5},
                 {"id", id},
                 {"speed_mm_per_tick", speed},
                 {"leg_ticks", 20},
                 {"spacing_mm", 600},
                 {"sight_range_mm", 12000},
                 {"eye_height_mm", 1600},
                 {"max_health", 100},
                 {"hit_volume_mm", 900},
                 {"presentation", presentation},
                 {"sprint_scale_permille", 1500}});
}

// The damage argument sets strike_damage alone. The bow's 8 is therefore its strike damage, while
// projectile_damage stays 6 for both abilities. A cooldown of 30 ticks is 1.5 seconds at 50 ms per
// tick.
json::Value ability(std::string_view id, std::int32_t damage) {
  return object({{"schema_version", 1},
                 {"id", id},
                 {"strike_range_mm", 1500},
                 {"strike_damage", damage},
                 {"projectile_range_mm", 9000},
                 {"projectile_damage", 6},
                 {"projectile_speed_mm_per_tick", 400},
                 {"cooldown_ticks", 30}});
}

// The id is what an archetype's presentation number refers to, and the semantic repeats that
// archetype's id. An empty wears list is written out as an array, so the key is present in each
// definition.
json::Value definition(int id, std::string_view semantic, std::int32_t height) {
  return object({{"id", id},
                 {"semantic", semantic},
                 {"height_mm", height},
                 {"ground_anchor", "feet"},
                 {"default_clip", "idle"},
                 {"wears", json::Value::array()}});
}

// The id doubles as the member name inside the pack. Clips are taken by value and moved in; an
// asset without clips passes an empty array, as the ground does.
json::Value zone_asset(std::string_view id, json::Value clips) {
  return object({{"id", id},
                 {"kind", "prop"},
                 {"pack", "town"},
                 {"member", id},
                 {"clips", std::move(clips)},
                 {"borrowed_clips", json::Value::array()},
                 {"binds_to", json::Value::array()},
                 {"material_operation", "none"},
                 {"why", "the green needs it"}});
}

}  // namespace

// No document is read back while another is written, so the order of the writes is free, apart
// from the box rows and the map, which are built before the documents that hold them. The values
// are constants, which keeps the bytes equal from run to run; the tests hold the loaded rules to a
// pinned hash, so an edit here also moves that pin.
void write_rules(const std::filesystem::path& root) {
  // A day of 2400 ticks lasts 120 seconds at 50 ms per tick, and 30 days in 4 seasons make a year
  // of 120 days. The seed is above 2^53, so it must stay a 64-bit integer: a double would round
  // it.
  write_json(root / "world.json", object({{"schema_version", 2},
                                          {"cell_id", 0},
                                          {"origin_tick", 1000},
                                          {"ticks_per_day", 2400},
                                          {"days_per_season", 30},
                                          {"seasons_per_year", 4},
                                          {"world_seed", std::uint64_t{0x7E55A7C0DE5EED01u}},
                                          {"bounds_mm", 16000},
                                          {"zone", "green"},
                                          {"layer", 0}}));
  write_json(root / "population.json",
             object({{"schema_version", 1},
                     {"entries", array({object({{"archetype", "rabbit"}, {"count", 4}}),
                                        object({{"archetype", "villager"}, {"count", 2}})})}}));
  // The region's maxima are the last millimetre inside it: -4000 to 3999 by -2000 to 1999 is 8000
  // by 4000 mm, or 8 by 4 cells at the 1000 mm pitch.
  write_json(root / "terrain.json", object({{"schema_version", 1},
                                            {"pitch_mm", 1000},
                                            {"default_cost", 1},
                                            {"regions", array({object({{"min_x_mm", -4000},
                                                                       {"min_y_mm", -2000},
                                                                       {"max_x_mm", 3999},
                                                                       {"max_y_mm", 1999},
                                                                       {"cost", 3},
                                                                       {"note", "the duck pond"}})})}}));
  // The box is the temple of town.cpp in east and north: centre (-3000, 3000) with a hall of 8000
  // by 4000 mm gives -7000 to 999 and 1000 to 4999, and the hall is 9000 high. North is minus z,
  // so the placement's z of -3000 becomes 3000 here. If the temple moves, this row must follow.
  const std::vector<sl_content::OccluderBox> boxes = {{-7000, 1000, 999, 4999, 9000, "the temple"}};
  json::Value box_values = json::Value::array();
  for (const auto& b : boxes) {
    // The rows are copied from the same vector that is hashed below, in the same order, so the
    // written boxes and their hash describe one list.
    box_values.push(object({{"min_x_mm", b.min_x_mm},
                            {"min_y_mm", b.min_y_mm},
                            {"max_x_mm", b.max_x_mm},
                            {"max_y_mm", b.max_y_mm},
                            {"height_mm", b.height_mm},
                            {"note", b.note}}));
  }
  // The hash call repeats the pitch 500 and the reveal height 1500 as literals. Change them
  // together with the two fields, or content_hash no longer describes the document it stands in.
  write_json(root / "occluders.json", object({{"schema_version", 1},
                                              {"pitch_mm", 500},
                                              {"target_reveal_height_mm", 1500},
                                              {"content_hash", sl_content::occluder_rows_hash_text(500, 1500, boxes)},
                                              {"boxes", box_values}}));
  // File stem and id agree for these five archetypes, and the middle argument picks the catalog
  // definition: priest is 52, which is the definition with the semantic "priest".
  write_json(root / "archetypes" / "priest.json", archetype("priest", 52, 45));
  write_json(root / "archetypes" / "rabbit.json", archetype("rabbit", 1, 60));
  write_json(root / "archetypes" / "ranger.json", archetype("ranger", 53, 55));
  write_json(root / "archetypes" / "villager.json", archetype("villager", 2, 40));
  write_json(root / "archetypes" / "warrior.json", archetype("warrior", 51, 50));
  write_json(root / "presentation_catalog.json",
             object({{"schema_version", 1},
                     {"catalog_id", "thistlecombe.catalog"},
                     {"catalog_version", 3},
                     {"definitions", array({definition(1, "rabbit", 450), definition(2, "villager", 1700),
                                            definition(51, "warrior", 1800), definition(52, "priest", 1750),
                                            definition(53, "ranger", 1750)})}}));
  // The allowed characters are lower-case letters and the space. "thistlecombe" has 12 of them and
  // so fits both the alphabet and the 3 to 24 length range, which leaves the reserved list to name
  // it. The order of the trinity matters: a test reads warrior, priest and ranger by index.
  write_json(root / "house_creation.json",
             object({{"schema_version", 1},
                     {"_note", "names and the roster of a new household"},
                     {"name", object({{"min_chars", 3},
                                      {"max_chars", 24},
                                      {"allowed_chars", "abcdefghijklmnopqrstuvwxyz "},
                                      {"reserved", array({"admin", "thistlecombe"})},
                                      {"filtered", array({"badword"})}})},
                     {"trinity", array({object({{"role", "warrior"}, {"archetype", "warrior"}}),
                                        object({{"role", "priest"}, {"archetype", "priest"}}),
                                        object({{"role", "ranger"}, {"archetype", "ranger"}})})}}));
  write_json(root / "abilities" / "bow.json", ability("bow", 8));
  write_json(root / "abilities" / "strike.json", ability("strike", 12));
  // Both scripts return a function when run. The stem patrol is also the leaf that the villager's
  // market entry names below.
  write_file(root / "scripts" / "idle.lua", "-- stand still\nreturn function() end\n");
  write_file(root / "scripts" / "patrol.lua", "return function(npc) npc:walk(\"loop\") end\n");
  // The two entries cover the day without gap or overlap: 0 to 1200 asleep, then 1200 to 2400 at
  // the market, which is ticks_per_day in world.json. Changing the length of the day means
  // changing these spans too. Each location_tag must be one of the tags listed in locations.
  write_json(root / "routines" / "villager_day.json",
             object({{"schema_version", 1},
                     {"id", "villager_day"},
                     {"archetype", "villager"},
                     {"jitter_span_ticks", 10},
                     {"locations", array({object({{"tag", "home"}, {"x_mm", 0}, {"z_mm", 0}}),
                                          object({{"tag", "market"}, {"x_mm", -5000}, {"z_mm", -500}})})},
                     {"entries", array({object({{"start_tick_of_day", 0},
                                                {"duration_ticks", 1200},
                                                {"state", "sleep"},
                                                {"location_tag", "home"}}),
                                        object({{"start_tick_of_day", 1200},
                                                {"duration_ticks", 1200},
                                                {"state", "trade"},
                                                {"location_tag", "market"},
                                                {"leaf", "patrol"}})})}}));
  // A rare probability of 250 basis points is 2.5 percent, or one in 40 on average. Positions here
  // use x and z, with negative z to the north, unlike the y of the terrain and occluder documents.
  // The tree stands where town.cpp puts the oak, at (-11000, -15000).
  json::Value map = object({{"_note", "the green"},
                            {"layers", 1},
                            {"portals", json::Value::array()},
                            {"spawn_point", object({{"x_mm", 1000}, {"z_mm", -500}})},
                            {"recovery_ticks", 600},
                            {"spawns", array({object({{"tag", "warren"},
                                                      {"archetype", "rabbit"},
                                                      {"at", object({{"x_mm", -12000}, {"z_mm", -12000}})},
                                                      {"spread_mm", 500},
                                                      {"max_alive", 6},
                                                      {"respawn_ticks", 300},
                                                      {"rare_archetype", "villager"},
                                                      {"rare_probability_bp", 250},
                                                      {"why", "rabbits on the green"}})})},
                            {"residents", "extent"},
                            {"placements", array({object({{"asset", "tree"},
                                                          {"layer", 0},
                                                          {"x_mm", -11000},
                                                          {"z_mm", -15000},
                                                          {"yaw_millideg", 0}})})}});
  // The zone name must match the one in world.json. The tree is named in three places that have to
  // agree: the library clip "tree.sway", the asset with its clip "sway", and the map's placement.
  write_json(root / "zones" / "green.json",
             object({{"schema_version", 6},
                     {"zone", "green"},
                     {"_note", "the public green of thistlecombe"},
                     {"library", object({{"ground", "ground"},
                                         {"clips", array({object({{"asset", "tree"}, {"clip", "tree.sway"}})})}})},
                     {"fog", object({{"colour_rgb", 10526880}, {"why", "a clear morning"}})},
                     {"camera", object({{"rig", "orbit"}, {"why", "default"}})},
                     {"assets", array({zone_asset("ground", json::Value::array()), zone_asset("tree", array({"sway"}))})},
                     {"map", map}}));
  // Delays are in seconds here, while most other rules count ticks: 120 seconds is 2400 ticks at
  // the kit's period.
  write_json(root / "spectate_channels.json",
             object({{"schema_version", 1},
                     {"_note", "floors"},
                     {"worst_case_bytes_per_s", 65536},
                     {"worst_case_why", "one relay"},
                     {"relay_queue_frames", 64},
                     {"relay_queue_why", "two seconds"},
                     {"channels", array({object({{"class", "casual"}, {"delay_s", 30}, {"why", "fair"}}),
                                         object({{"class", "competitive"}, {"delay_s", 120}, {"why", "fairer"}})})}}));
}

// Version, catalog hash and gameplay digest are written as given, without a check against the
// pack, so the caller must take them from the same catalog as `rules`.
std::string server_kit_template(std::uint32_t catalog_version, const std::string& catalog_hash_hex,
                                const sl_content::ContentPack& rules, const std::string& gameplay_sha256) {
  std::string out;
  out += "# Server kit of the Thistlecombe public world. Put the world server's UDP endpoint and its\n";
  out += "# identity key in place of the two placeholders before use.\n";
  out += "schema_version 3\n";
  // The placeholders come from shared constants so that whoever fills the kit in can search for
  // them. The tests replace the first occurrence, so the header lines above must not spell a
  // placeholder out.
  out += "endpoint " + std::string(KIT_ENDPOINT) + "\n";
  out += "server_key " + std::string(KIT_SERVER_KEY) + "\n";
  out += "world_instance 7e55a2c0de5eed0100000000000000a1\n";
  out += "gameplay_sha256 " + gameplay_sha256 + "\n";
  out += "catalog " + std::to_string(catalog_version) + " " + catalog_hash_hex + "\n";
  // 50,000,000 ns is 50 ms, or 20 ticks per second; with 2 ticks per emit that is one emit each
  // 100 ms.
  out += "tick_period_ns 50000000\n";
  out += "ticks_per_emit 2\n";
  // Keeps the catalog's order, so these rules give def 1, 2, 51, 52 and 53, the sequence the kit
  // test expects.
  for (const auto& d : rules.presentation.definitions) out += "def " + std::to_string(d.id) + "\n";
  return out;
}

}  // namespace content_release
