/*
 * Runs the validation rules of ZoneMap over a table of small edits. Each case takes a fresh valid
 * map, applies its edit and validates the result, expecting either success or one exact error
 * text. Since the whole text is compared, a case that breaks two rules also fixes which of them is
 * reported first.
 */
#include "sl_content/zone.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace sl_content {
namespace zone_test {
namespace {

// No file is written at this path; it is handed to validate and comes back as the start of each
// error text.
constexpr const char* PATH = "data/zones/green.json";

// Builds a tag whose numbers are all within their limits. The rare archetype and its probability
// keep their defaults, which pass as "neither"; a case that sets one must set the other or be
// refused.
SpawnTag tag(std::string name, std::string archetype) {
  SpawnTag t;
  t.tag = std::move(name);
  t.archetype = std::move(archetype);
  t.at = Point{0, 0};
  t.spread_mm = 100;
  t.max_alive = 4;
  t.respawn_ticks = 60;
  t.why = "a reason";
  return t;
}

// Holds one row in each list, so the cases can edit element 0 directly. A new list rule must still
// accept this map, or every passing case fails.
ZoneMap valid_map() {
  ZoneMap map;
  map._note = "note";
  map.layers = 2;
  // With two layers the highest layer index is 1, so the second endpoint already sits at the
  // limit; setting it to 2 is refused with bound 1.
  map.portals = {Portal{"stair", {PortalEndpoint{0, 1, 2}, PortalEndpoint{1, 1, 2}}}};
  map.spawn_point = Point{10, 20};
  map.recovery_ticks = 100;
  map.spawns = {tag("warren", "rabbit")};
  map.placements = {ScenePlacement{"tree", 1, 0, 0, 0}};
  return map;
}

struct Case {
  const char* name;
  // Changes the map in place. The lambdas capture nothing, so a case depends only on the map it is
  // given.
  std::function<void(ZoneMap&)> edit;
  std::string message;  // after "data/zones/green.json: zone_map field "; empty: passes
};

// Limits are mostly tested from both sides, such as 8 layers accepted and 9 refused. Some cases
// carry a second fault to fix the order: the repeated "stair" portal has no endpoints, yet the
// repeated id is what gets reported.
TEST(ZoneMap, RulesInTheirOrder) {
  // A message can name the upper bound even when the value is too low: 0 layers reports bound 8,
  // and yaw -360000 reports 359999. The most negative yaw is included because its magnitude does
  // not fit in a signed 32-bit integer.
  const Case cases[] = {
      {"eight layers", [](ZoneMap& m) { m.layers = 8; }, ""},
      {"nine layers", [](ZoneMap& m) { m.layers = 9; }, "`layers` holds 9, outside the bound 8 this kind admits"},
      {"no layer", [](ZoneMap& m) { m.layers = 0; }, "`layers` holds 0, outside the bound 8 this kind admits"},
      {"no recovery", [](ZoneMap& m) { m.recovery_ticks = 0; },
       "`recovery_ticks` holds 0, outside the bound 1 this kind admits"},
      {"no portals", [](ZoneMap& m) { m.portals.clear(); }, ""},
      {"one endpoint", [](ZoneMap& m) { m.portals[0].endpoints.pop_back(); },
       "`portals.endpoints` holds 1 values against the 2 its own declared count asks for"},
      {"three endpoints", [](ZoneMap& m) { m.portals[0].endpoints.push_back(PortalEndpoint{}); },
       "`portals.endpoints` holds 3 values against the 2 its own declared count asks for"},
      {"repeated portal id before its endpoints",
       [](ZoneMap& m) { m.portals.push_back(Portal{"stair", {}}); },
       "`portals.id` holds stair, and this kind admits only one row per portal id in a zone's table"},
      {"endpoint on the top layer", [](ZoneMap& m) { m.portals[0].endpoints[1].layer = 1; }, ""},
      {"endpoint above the top layer", [](ZoneMap& m) { m.portals[0].endpoints[1].layer = 2; },
       "`portals.endpoints.layer` holds 2, outside the bound 1 this kind admits"},
      {"placement above the top layer", [](ZoneMap& m) { m.placements[0].layer = 2; },
       "`placements.layer` holds 2, outside the bound 1 this kind admits"},
      {"yaw 359999", [](ZoneMap& m) { m.placements[0].yaw_millideg = 359999; }, ""},
      {"yaw -359999", [](ZoneMap& m) { m.placements[0].yaw_millideg = -359999; }, ""},
      {"yaw 360000", [](ZoneMap& m) { m.placements[0].yaw_millideg = 360000; },
       "`placements.yaw_millideg` holds 360000, outside the bound 359999 this kind admits"},
      {"yaw -360000", [](ZoneMap& m) { m.placements[0].yaw_millideg = -360000; },
       "`placements.yaw_millideg` holds -360000, outside the bound 359999 this kind admits"},
      {"most negative yaw", [](ZoneMap& m) { m.placements[0].yaw_millideg = std::numeric_limits<std::int32_t>::min(); },
       "`placements.yaw_millideg` holds -2147483648, outside the bound 359999 this kind admits"},
      {"32 placements", [](ZoneMap& m) { m.placements.assign(32, m.placements[0]); }, ""},
      {"33 placements counted before any is looked at",
       [](ZoneMap& m) {
         // One more than the 32 allowed.
         m.placements.assign(33, m.placements[0]);
         // A second fault on purpose: layer 9 is out of range as well, but the expected message is
         // about the count.
         m.placements[0].layer = 9;
       },
       "`placements` holds 33, outside the bound 32 this kind admits"},
      {"16 spawn tags",
       [](ZoneMap& m) {
         // The existing "warren" tag has to go, or the loop would bring the total to 17.
         m.spawns.clear();
         // Gives t0 with a0 up to t15 with a15, because both tags and archetypes must be unique in
         // a zone. The 17-tag case can use plain copies, since the count is reported before the
         // repeats.
         for (int i = 0; i < 16; ++i) m.spawns.push_back(tag("t" + std::to_string(i), "a" + std::to_string(i)));
       },
       ""},
      {"17 spawn tags counted first",
       [](ZoneMap& m) { m.spawns.assign(17, m.spawns[0]); },
       "`spawns` holds 17, outside the bound 16 this kind admits"},
      {"repeated tag", [](ZoneMap& m) { m.spawns.push_back(tag("warren", "hare")); },
       "`spawns.tag` holds warren, and this kind admits only one row per spawn tag id in a zone"},
      {"32 alive", [](ZoneMap& m) { m.spawns[0].max_alive = 32; }, ""},
      {"none alive", [](ZoneMap& m) { m.spawns[0].max_alive = 0; },
       "`spawns.max_alive` holds 0, outside the bound 32 this kind admits"},
      {"33 alive", [](ZoneMap& m) { m.spawns[0].max_alive = 33; },
       "`spawns.max_alive` holds 33, outside the bound 32 this kind admits"},
      {"no respawn", [](ZoneMap& m) { m.spawns[0].respawn_ticks = 0; },
       "`spawns.respawn_ticks` holds 0, outside the bound 1 this kind admits"},
      {"spread 1", [](ZoneMap& m) { m.spawns[0].spread_mm = 1; }, ""},
      {"spread 0", [](ZoneMap& m) { m.spawns[0].spread_mm = 0; },
       "`spawns.spread_mm` holds 0, outside the bound 1 this kind admits"},
      {"negative spread", [](ZoneMap& m) { m.spawns[0].spread_mm = -7; },
       "`spawns.spread_mm` holds -7, outside the bound 1 this kind admits"},
      {"certain rare",
       [](ZoneMap& m) {
         // Both rare fields are set together so that the pairing rule is met and only the
         // probability limit is tested. 10000 bp is certainty and is accepted.
         m.spawns[0].rare_archetype = "orc";
         m.spawns[0].rare_probability_bp = 10000;
       },
       ""},
      {"beyond certain",
       [](ZoneMap& m) {
         // With the archetype present, 10001 is the only fault.
         m.spawns[0].rare_archetype = "orc";
         m.spawns[0].rare_probability_bp = 10001;
       },
       "`spawns.rare_probability_bp` holds 10001, outside the bound 10000 this kind admits"},
      {"rare without probability", [](ZoneMap& m) { m.spawns[0].rare_archetype = "orc"; },
       "`spawns.rare_archetype` holds Some(\"orc\") at 0 bp, and this kind admits only an alternate archetype and a "
       "non-zero probability, or neither"},
      {"probability without rare", [](ZoneMap& m) { m.spawns[0].rare_probability_bp = 250; },
       "`spawns.rare_archetype` holds None at 250 bp, and this kind admits only an alternate archetype and a "
       "non-zero probability, or neither"},
      {"rare is its own archetype",
       [](ZoneMap& m) {
         // Base and rare archetypes share one pool of names, so a tag clashes with itself when
         // both are "rabbit".
         m.spawns[0].rare_archetype = "rabbit";
         // Any non-zero value within the limit would do; at 0 the pair would be incomplete as
         // well.
         m.spawns[0].rare_probability_bp = 5;
       },
       "`spawns.archetype` holds rabbit, and this kind admits only one archetype belongs to at most one spawn tag of "
       "a zone"},
      {"two tags share a base archetype", [](ZoneMap& m) { m.spawns.push_back(tag("burrow", "rabbit")); },
       "`spawns.archetype` holds rabbit, and this kind admits only one archetype belongs to at most one spawn tag of "
       "a zone"},
      {"a later base archetype is an earlier rare one",
       [](ZoneMap& m) {
         // The first tag now claims both "rabbit" and "orc".
         m.spawns[0].rare_archetype = "orc";
         m.spawns[0].rare_probability_bp = 5;
         // The two base archetypes differ, yet this one is refused because "orc" is already taken
         // as a rare archetype.
         m.spawns.push_back(tag("camp", "orc"));
       },
       "`spawns.archetype` holds orc, and this kind admits only one archetype belongs to at most one spawn tag of a "
       "zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no edit carries over into the next.
    ZoneMap map = valid_map();
    c.edit(map);
    auto ok = map.validate(PATH);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
      continue;
    }
    // Stops the test before error() is read from a result that holds none.
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().label, "zone_map");
    // For nine layers the full text is the path, then ": zone_map field ", then "`layers` holds 9,
    // outside the bound 8 this kind admits".
    EXPECT_EQ(ok.error().to_string(), std::string(PATH) + ": zone_map field " + c.message);
  }
}

}  // namespace
}  // namespace zone_test
}  // namespace sl_content
