/*
 * Checks the field table that ClientCore derives from its bindings and from downstream frames.
 * Each test builds a core, and all but the fresh-core one push encoded frames through
 * on_downstream before reading fields() by index. The first twelve fields are four groups of
 * three: unit slot s has its number at s, band at 3 + s, health at 6 + s and presence at 9 + s.
 * Within a handle, state and drop frames share one sequence that starts at 1 and rises by one, so
 * a frame added in the middle means renumbering those after it.
 */
#include "sl_client_core/surfaces.hpp"

#include <gtest/gtest.h>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace surfaces_test {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::Band;
using sl_intent::StateFamily;
using FV = FieldValue;

FV key(std::string_view k) { return FV::Key{k}; }
FV num(std::int64_t v) { return FV::Int{v}; }

// Uses generation 0 and leaves the baseline at its default of 0. Designated initialisers must
// follow the order in which Head declares its members, and the same holds for the Row literals in
// the tests.
Bytes delta(std::uint64_t handle, std::uint32_t seq, std::uint64_t tick, std::vector<Row> rows) {
  return state({.handle = handle, .seq = seq, .generation = 0, .world_tick = tick, .family = StateFamily::Delta},
               rows);
}

TEST(FieldSurfaces, FreshCore) {
  const ClientCore core(keyboard_bindings());
  const FieldTable& f = core.fields();
  // Walks the four groups together: s = 2 reads fields 2, 5, 8 and 11.
  for (std::size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(f[s], num(0));
    EXPECT_EQ(f[3 + s], key(keys::BAND_NONE));
    EXPECT_EQ(f[6 + s], key(keys::VALUE_UNKNOWN));
    EXPECT_EQ(f[9 + s], key(keys::PRESENCE_EMPTY));
  }
  EXPECT_EQ(f[12], num(0));
  EXPECT_EQ(f[13], num(0));
  EXPECT_EQ(f[14], key(keys::ORDER_IDLE));
  EXPECT_EQ(f[15], FV(FV::Progress{0, 0}));
  EXPECT_EQ(f[17], key(keys::OUTCOME_NONE));
  EXPECT_EQ(f[18], key(keys::NOTICE_NONE));
  EXPECT_EQ(f[19], num(0));
  EXPECT_EQ(f[20], FV(FV::Text{sl_intent::WireText{}}));
  EXPECT_EQ(f[26], num(0));
  // With no active unit the stream index is -1, since 0 is a real index.
  EXPECT_EQ(f[27], num(-1));
  for (std::size_t s = 29; s <= 32; ++s) EXPECT_EQ(f[s], key(keys::VALUE_UNKNOWN)) << s;
  EXPECT_EQ(f[33], num(1000));
  EXPECT_EQ(f[34], key("ui.palette.default"));
  EXPECT_EQ(f[35], FV(FV::Chord::label("key:wasd")));
  EXPECT_EQ(f[37], FV(FV::Chord::label("key:c")));
  EXPECT_EQ(f[39], FV(FV::Chord::label("key:v")));
  for (std::size_t s = 40; s <= 42; ++s) EXPECT_EQ(f[s], num(0)) << s;
  EXPECT_EQ(f[43], key(keys::VALUE_OFF));
  EXPECT_EQ(f[44], FV(FV::Text{sl_intent::WireText{}}));

  // Field 37 follows the chord bound to Cycle, so the override changes it from key:c to key:tab.
  const ClientCore joined(joined_bindings());
  EXPECT_EQ(joined.fields()[37], FV(FV::Chord::label("key:tab")));
}

// Units arrive as 9, 3, 7, 5 and the slots show 3, 5, 7 in ascending order. Unit 9 gets no slot,
// yet its row still counts in fields 12 and 13.
TEST(FieldSurfaces, UnitSlotsPickSmallestUnits) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 5,
                                       {{.id = 1, .unit = 9}, {.id = 2, .band = Band::Mid, .unit = 3},
                                        {.id = 3, .unit = 7, .health = 40}, {.id = 4, .band = Band::Far, .unit = 5}})));
  const FieldTable& f = core.fields();
  EXPECT_EQ(f[0], num(3));
  EXPECT_EQ(f[1], num(5));
  EXPECT_EQ(f[2], num(7));
  EXPECT_EQ(f[3], key(keys::BAND_MID));
  EXPECT_EQ(f[4], key(keys::BAND_FAR));
  EXPECT_EQ(f[5], key(keys::BAND_NEAR));
  EXPECT_EQ(f[6], key(keys::VALUE_UNKNOWN));
  EXPECT_EQ(f[8], num(40));
  EXPECT_EQ(f[9], key(keys::PRESENCE_LIVE));
  EXPECT_EQ(f[12], num(4));
  EXPECT_EQ(f[13], num(4));
}

// Dropping row 1 leaves a ghost, but row 2 of the same unit is still live and holds the slot.
// After the second drop only ghosts remain: field 12, the live count, falls to 0 while field 13
// still counts both rows.
TEST(FieldSurfaces, LiveRowPreferredOverGhost) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .unit = 4}, {.id = 2, .unit = 4}})));
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 2, .generation = 0, .world_tick = 6}, {1})));
  EXPECT_EQ(core.fields()[9], key(keys::PRESENCE_LIVE));
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 3, .generation = 0, .world_tick = 7}, {2})));
  EXPECT_EQ(core.fields()[9], key(keys::PRESENCE_GHOSTING));
  EXPECT_EQ(core.fields()[12], num(0));
  EXPECT_EQ(core.fields()[13], num(2));
}

TEST(FieldSurfaces, UnitSlotRankingAndTies) {
  // Two ghosts of unit 4: the later-seen stream wins although the other ghost is newer.
  {
    // Handle 1 is seen first and dropped at tick 10, handle 2 is seen second and dropped at tick
    // 3. Mid can only come from handle 2. Field 1 stays 0 because both rows share a single slot.
    ClientCore core(keyboard_bindings());
    ASSERT_TRUE(core.on_downstream(delta(1, 1, 1, {{.id = 1, .band = Band::Far, .unit = 4}})));
    ASSERT_TRUE(core.on_downstream(delta(2, 1, 2, {{.id = 1, .band = Band::Mid, .unit = 4}})));
    ASSERT_TRUE(core.on_downstream(drop({.handle = 2, .seq = 2, .generation = 0, .world_tick = 3}, {1})));
    ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 2, .generation = 0, .world_tick = 10}, {1})));
    EXPECT_EQ(core.fields()[3], key(keys::BAND_MID));
    EXPECT_EQ(core.fields()[9], key(keys::PRESENCE_GHOSTING));
    EXPECT_EQ(core.fields()[1], num(0));
  }
  // One stream, both live: the newer row wins; on a full tie the earlier row keeps the slot
  // (unlike the active-unit search, where the later row wins).
  {
    // Health tells which row holds the slot. At tick 5 both tie and row 1 shows 10; row 2 moves to
    // tick 6 and shows 20; row 1 then reaches tick 6 too, and the tie returns the slot to it. The
    // later deltas omit health, so the earlier values must survive them.
    ClientCore core(keyboard_bindings());
    ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .unit = 4, .health = 10},
                                                   {.id = 2, .unit = 4, .health = 20}})));
    EXPECT_EQ(core.fields()[6], num(10));
    ASSERT_TRUE(core.on_downstream(delta(1, 2, 6, {{.id = 2, .unit = 4}})));
    EXPECT_EQ(core.fields()[6], num(20));
    ASSERT_TRUE(core.on_downstream(delta(1, 3, 6, {{.id = 1, .unit = 4}})));
    EXPECT_EQ(core.fields()[6], num(10));
    EXPECT_EQ(core.fields()[1], num(0));
  }
  // A smaller unit arriving later in key order pushes the largest one out of the three slots.
  {
    // Units 5, 6 and 7 fill the slots and the second 7 adds nothing. Unit 2 then pushes 7 out, and
    // the last row must not bring 7 back in.
    ClientCore core(keyboard_bindings());
    ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .unit = 5}, {.id = 2, .unit = 6},
                                                   {.id = 3, .unit = 7}, {.id = 4, .unit = 7},
                                                   {.id = 5, .unit = 2}, {.id = 6, .unit = 7}})));
    EXPECT_EQ(core.fields()[0], num(2));
    EXPECT_EQ(core.fields()[1], num(5));
    EXPECT_EQ(core.fields()[2], num(6));
  }
}

TEST(FieldSurfaces, ActiveUnitPositionAndHeading) {
  // Inputs x and z are millimetres and facing is tenths of a degree; east and south are expected
  // in steps of 100 mm.
  struct Case {
    std::int32_t x;
    std::int32_t z;
    std::int16_t facing;
    std::int64_t east;
    std::int64_t south;
    std::int32_t degrees;
    std::string_view compass;
  };
  // Halves round away from zero: -1250 gives -13, 50 gives 1 and -150 gives -2, while -49 gives 0.
  // Facing 3595 is 359.5 degrees, which rounds to 360 and must wrap to 0.
  const Case cases[] = {
      {1234, -1250, -1, 12, -13, 0, "ui.compass.n"},
      {0, 0, 450, 0, 0, 45, "ui.compass.ne"},
      {-49, 50, 2250, 0, 1, 225, "ui.compass.sw"},
      {150, -150, 3595, 2, -2, 0, "ui.compass.n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facing);
    ClientCore core(keyboard_bindings());
    ASSERT_TRUE(core.on_downstream(delta(3, 1, 5, {{.id = 1, .pos = {{c.x, c.z}}, .facing = c.facing,
                                                    .controlled = true, .unit = 2}})));
    const FieldTable& f = core.fields();
    // The stream index is 0 although the handle is 3: streams are numbered as they are seen, not
    // by handle.
    EXPECT_EQ(f[27], num(0));
    EXPECT_EQ(f[29], FV(FV::Fixed{1, c.east}));
    EXPECT_EQ(f[30], FV(FV::Fixed{1, 0}));
    EXPECT_EQ(f[31], FV(FV::Fixed{1, c.south}));
    EXPECT_EQ(f[32], FV(FV::Heading{c.degrees, c.compass}));
  }
}

// The second row is not marked controlled, but it belongs to the same unit and is newer, so the
// active stream moves from 0 to 1. Only that move is counted, not the first choice of a stream.
TEST(FieldSurfaces, ActiveStreamChangesAndUnplacedUnit) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .controlled = true, .unit = 2}})));
  EXPECT_EQ(core.last_active_stream(), 0u);
  ASSERT_TRUE(core.on_downstream(delta(2, 1, 6, {{.id = 1, .unit = 2}})));
  EXPECT_EQ(core.fields()[27], num(1));
  EXPECT_EQ(core.fields()[28], num(1));
  EXPECT_EQ(core.active_stream_changes(), 1u);
  // Every row of the active unit leaves the table.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 2, .generation = 1, .world_tick = 7}, {})));
  ASSERT_TRUE(core.on_downstream(state({.handle = 2, .seq = 2, .generation = 1, .world_tick = 7}, {})));
  EXPECT_EQ(core.fields()[18], key(keys::NOTICE_UNIT_UNPLACED));
  EXPECT_EQ(core.fields()[27], num(-1));
  // The last active stream is kept after the unit is gone, even though field 27 has gone back to
  // -1.
  EXPECT_EQ(core.last_active_stream(), 1u);
}

TEST(FieldSurfaces, TextsTickAndLongChords) {
  auto set = keyboard_bindings();
  const std::string long_chord = "key:abcdefghijklmnopqrstuvwxyz";  // 30 bytes
  // Both maps are edited so that they agree on the new chord, and this has to happen before the
  // set is moved into the core.
  set.by_action[Action::Perspective] = long_chord;
  set.by_chord[long_chord] = {Action::Perspective, sl_intent::Scope::World};
  set.by_action.erase(Action::Aim);
  ClientCore core(std::move(set));
  EXPECT_EQ(core.fields()[39], FV(FV::Chord::label(long_chord)));
  // A label holds at most 24 bytes, so the 30-byte chord is cut to "key:" and the letters a to t.
  EXPECT_EQ(core.fields()[39].get_if<FV::Chord>()->view(), long_chord.substr(0, 24));
  // An action with no binding shows an empty label.
  EXPECT_EQ(core.fields()[36], FV(FV::Chord::label("")));
  // No state frame has been sent, so the row text for local id 6 is shown without a matching row,
  // and the tick in field 25 comes from the heartbeat alone.
  ASSERT_TRUE(core.on_downstream(broadcast("hi")));
  ASSERT_TRUE(core.on_downstream(row_text(1, 6, 0, "row")));
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1234)));
  EXPECT_EQ(core.fields()[20], FV(FV::Text{wire_text("hi")}));
  EXPECT_EQ(core.fields()[21], num(1));
  EXPECT_EQ(core.fields()[22], FV(FV::Text{wire_text("row")}));
  EXPECT_EQ(core.fields()[23], num(6));
  EXPECT_EQ(core.fields()[24], num(1));
  EXPECT_EQ(core.fields()[25], num(1234));
}

}  // namespace
}  // namespace surfaces_test
}  // namespace sl_client_core
