/*
 * Messages built by the fixtures are fed to a ClientCore, and the tests then compare two readings
 * of the result: the stored rows in known() and the filtered picture given by scene(). A row can
 * stay stored while the scene hides it or one of its fields, so many tests look at both. The order
 * of messages matters within each test, because every step builds on the rows, ticks and streams
 * left by the one before.
 */
#include "sl_client_core/view.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace view_test {
namespace {

using namespace core_fixtures;
using sl_intent::Band;
using sl_intent::StateFamily;

// Searches the rows in order and returns a pointer to the stored row, or nullptr when the key is
// absent. Callers fetch it again after a message instead of keeping the old pointer, since a
// message can add, change or remove rows. They dereference it unchecked, so the key must be known
// to exist.
const KnownRow* find(const ClientCore& core, RowKey key) {
  for (const KnownRow& row : core.known())
    if (row.key == key) return &row;
  return nullptr;
}

// Builds a delta of generation 0 for one stream. A row's key is then the stream handle with the
// row id, so handle 10 and id 1 give {10, 1}.
Bytes delta(std::uint64_t handle, std::uint32_t seq, std::uint64_t tick, std::vector<Row> rows) {
  return state({.handle = handle, .seq = seq, .generation = 0, .world_tick = tick, .family = StateFamily::Delta},
               rows);
}

TEST(SceneView, FarRowsYieldNoFacingButKeepIt) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .band = Band::Far, .facing = 300}})));
  auto actor = core.scene().actors().next();
  ASSERT_TRUE(actor);
  // The row did carry facing 300; the scene withholds it for as long as the band is Far.
  EXPECT_FALSE(actor->transform.facing_ddeg);
  EXPECT_FALSE(actor->asset.catalog);  // no catalog bound
  ASSERT_TRUE(core.on_downstream(delta(1, 2, 6, {{.id = 1, .band = Band::Near}})));
  actor = core.scene().actors().next();
  ASSERT_TRUE(actor);
  // The second delta names no facing, so 300 can only come from the stored row.
  EXPECT_EQ(actor->transform.facing_ddeg, std::int16_t{300});
  EXPECT_EQ(actor->band, Band::Near);
}

TEST(SceneView, GhostOfUnknownIdExpires) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 1, .generation = 0, .world_tick = 1000}, {42})));
  ASSERT_EQ(core.known().size(), 1u);
  // Dropping an id that was never seen still creates a row, already withdrawn and placed at the
  // origin.
  EXPECT_TRUE(core.known()[0].withdrawn);
  EXPECT_EQ(core.known()[0].position_mm, (PositionMm{0, 0}));
  EXPECT_FALSE(core.scene().actors().next());
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1599)));
  // A ghost lasts 600 ticks from its drop: at 1599 it is 599 ticks old and stays, at 1600 it is
  // removed.
  EXPECT_EQ(core.known().size(), 1u);
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1600)));
  EXPECT_EQ(core.known().size(), 0u);
}

TEST(SceneView, ReappearingGhostBecomesLive) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 5, {{.id = 1, .pos = {{10, 10}}}})));
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 2, .generation = 0, .world_tick = 6}, {1})));
  EXPECT_FALSE(core.scene().actors().next());
  ASSERT_TRUE(core.on_downstream(delta(1, 3, 7, {{.id = 1}})));
  EXPECT_TRUE(core.scene().actors().next());
  // The new delta gives no position, so the one from before the drop has survived the withdrawal.
  EXPECT_EQ(core.known()[0].position_mm, (PositionMm{10, 10}));
}

TEST(KnownRows, StepArithmetic) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 2, {{.id = 1, .pos = {{0, 0}}}})));
  const KnownRow* row = find(core, {1, 1});
  EXPECT_EQ(row->moved_tick, 0u);  // a fresh row takes its position as it is
  ASSERT_TRUE(core.on_downstream(delta(1, 2, 10, {{.id = 1, .pos = {{3000, 4000}}}})));
  row = find(core, {1, 1});
  // The step is the straight-line distance: 3000 and 4000 along the axes give 5000.
  EXPECT_EQ(row->step_mm, 5000u);
  // The row had not moved before (moved_tick 0), so no interval is counted, although the messages
  // lie 8 ticks apart.
  EXPECT_EQ(row->step_ticks, 0u);
  EXPECT_EQ(row->moved_tick, 10u);
  ASSERT_TRUE(core.on_downstream(delta(1, 3, 14, {{.id = 1, .pos = {{3000, 4100}}}})));
  row = find(core, {1, 1});
  EXPECT_EQ(row->step_mm, 100u);
  // Measured from the previous move: 14 - 10.
  EXPECT_EQ(row->step_ticks, 4u);
  ASSERT_TRUE(core.on_downstream(delta(1, 4, 20, {{.id = 1, .pos = {{3000, 4100}}}})));
  row = find(core, {1, 1});
  EXPECT_EQ(row->moved_tick, 14u);  // an unchanged position changes nothing
  EXPECT_EQ(row->tick, 20u);

  // A jump across the whole coordinate range saturates the squared length.
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(core.on_downstream(delta(1, 5, 30, {{.id = 1, .pos = {{lo, lo}}}})));
  ASSERT_TRUE(core.on_downstream(delta(1, 6, 31, {{.id = 1, .pos = {{hi, hi}}}})));
  // Each axis differs by 4294967295, whose square alone exceeds a signed 64-bit integer. The sum
  // is held at 9223372036854775807, and its whole square root is 3037000499.
  EXPECT_EQ(find(core, {1, 1})->step_mm, 3037000499u);
  // Moving back in time gives 0 elapsed ticks.
  ASSERT_TRUE(core.on_downstream(delta(1, 7, 3, {{.id = 1, .pos = {{0, 0}}}})));
  // The last move was at tick 31 and this one is at 3; an unsigned subtraction would wrap to a
  // huge interval.
  EXPECT_EQ(find(core, {1, 1})->step_ticks, 0u);
}

TEST(KnownRows, DisplacementOnlyWithdrawsOlderStreams) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(10, 1, 1, {{.id = 1, .unit = 7}})));  // stream A, ordinal 0
  ASSERT_TRUE(core.on_downstream(delta(20, 1, 2, {{.id = 1, .unit = 7}})));  // stream B, ordinal 1
  EXPECT_TRUE(find(core, {10, 1})->withdrawn);
  EXPECT_EQ(find(core, {10, 1})->tick, 1u);  // its tick is not changed
  EXPECT_FALSE(find(core, {20, 1})->withdrawn);
  EXPECT_EQ(core.displaced_rows(), 1u);
  ASSERT_TRUE(core.on_downstream(delta(10, 2, 3, {{.id = 1, .unit = 7}})));
  EXPECT_FALSE(find(core, {10, 1})->withdrawn);
  // The older stream's row comes back to life but cannot withdraw the newer one, so two live rows
  // now share unit 7.
  EXPECT_FALSE(find(core, {20, 1})->withdrawn);
  EXPECT_EQ(core.displaced_rows(), 1u);
}

TEST(SceneView, CameraAttachmentPosition) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 1, {{.id = 3, .pos = {{5, 6}}}})));
  core.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 3), 0, 0, 0});
  EXPECT_EQ(core.scene().camera().attachment_position_mm, (PositionMm{5, 6}));
  core.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 4), 0, 0, 0});
  EXPECT_FALSE(core.scene().camera().attachment_position_mm);
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 2, .generation = 0, .world_tick = 2}, {3})));
  core.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 3), 0, 0, 0});
  // The row is still known as a ghost and keeps its position, but a withdrawn row gives the camera
  // none, just like an unknown id.
  EXPECT_FALSE(core.scene().camera().attachment_position_mm);
  core.set_rig(CameraRig{RigAttachment::point(0, 1500), 0, 0, 0});
  EXPECT_EQ(core.scene().camera().attachment_position_mm, (PositionMm{0, 1500}));
}

TEST(SceneView, ActiveUnitSearch) {
  ClientCore core(keyboard_bindings());
  // Controlled rows make unit 9 the active unit.
  ASSERT_TRUE(core.on_downstream(delta(1, 1, 50, {{.id = 1, .pos = {{1, 1}}, .controlled = true, .unit = 9}})));
  auto active = core.scene().active_unit();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->key, (RowKey{1, 1}));
  EXPECT_EQ(active->unit, sl_intent::UnitId::from_raw(9));
  EXPECT_EQ(active->predicted_position_mm, (PositionMm{1, 1}));

  // A later stream's row of the same unit wins (it displaces the earlier row too).
  ASSERT_TRUE(core.on_downstream(delta(2, 1, 40, {{.id = 8, .unit = 9}})));
  // Its tick is 40 against 50 for the first row, so a fresher tick does not outweigh the later
  // stream.
  EXPECT_EQ(core.scene().active_unit()->key, (RowKey{2, 8}));
  // A ghost loses to a live row even of an earlier stream.
  ASSERT_TRUE(core.on_downstream(drop({.handle = 2, .seq = 2, .generation = 0, .world_tick = 41}, {8})));
  ASSERT_TRUE(core.on_downstream(delta(1, 2, 51, {{.id = 1, .unit = 9}})));
  // The delta revived row {1, 1}, which the second stream had displaced, while {2, 8} was
  // withdrawn by the drop. Being live therefore ranks above stream order.
  EXPECT_EQ(core.scene().active_unit()->key, (RowKey{1, 1}));
  // Full tie (same stream, both live, same tick): the later row in key order wins.
  ASSERT_TRUE(core.on_downstream(delta(1, 3, 51, {{.id = 2, .unit = 9}})));
  ASSERT_TRUE(core.on_downstream(delta(1, 4, 51, {{.id = 1, .unit = 9}})));
  // Row 1 was sent last, so it would be the answer if order of arrival settled the tie.
  EXPECT_EQ(core.scene().active_unit()->key, (RowKey{1, 2}));

  // Units above 255 can never be carried by a row.
  ClientCore other = ClientCore::from_keyframe(keyboard_bindings(), Keyframe{.active_unit = 300}, 0);
  // The active unit comes straight from the keyframe here; no row has been received that carries
  // it.
  EXPECT_FALSE(other.scene().active_unit());
}

}  // namespace
}  // namespace view_test
}  // namespace sl_client_core
