/*
 * Drives a ClientCore with hand-built downstream messages and checks how it tracks the controlled
 * row, the active unit and the predicted position. State deltas come from controlled(), sent with
 * rising seq on one handle, and the results are read back through the core's counters and
 * accessors. Movement input makes no predictions under the default setup, so the settlement case
 * starts from a restored Keyframe that already holds some.
 */
#include "sl_client_core/predict.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace predict_test {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::StateFamily;

// Passing nullopt for pos or unit leaves that value out of the row, so a test can change the unit
// without touching the position, and the reverse.
Bytes controlled(std::uint32_t seq, std::uint64_t tick, std::optional<std::pair<std::int32_t, std::int32_t>> pos,
                 std::optional<std::uint8_t> unit) {
  return state({.handle = 1, .seq = seq, .generation = 0, .world_tick = tick, .family = StateFamily::Delta},
               {{.id = 1, .pos = pos, .controlled = true, .unit = unit}});
}

TEST(Prediction, ActiveUnitRule) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(controlled(1, 50, std::nullopt, 9)));
  EXPECT_EQ(core.active_unit(), 9u);
  EXPECT_EQ(core.controlled_unit(), 9u);
  EXPECT_EQ(core.controlled_since_tick(), 50u);
  // The same unit reported again at tick 80 keeps the since-tick at 50. A change of unit restarts
  // it, as the switch to 0 at tick 90 shows.
  ASSERT_TRUE(core.on_downstream(controlled(2, 80, std::nullopt, 9)));
  EXPECT_EQ(core.controlled_since_tick(), 50u);
  ASSERT_TRUE(core.on_downstream(controlled(3, 90, std::nullopt, 0)));  // unit 0 clears
  EXPECT_EQ(core.active_unit(), 0u);
  EXPECT_EQ(core.controlled_since_tick(), 90u);
}

TEST(Prediction, ReconcileWithPredictionOff) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(controlled(1, 10, {{0, 0}}, std::nullopt)));
  ASSERT_TRUE(core.on_downstream(controlled(2, 11, {{100, 0}}, std::nullopt)));
  // The first position has nothing to disagree with, so it counts as a reconciliation but not a
  // misprediction. The second is 100 mm away and counts as both.
  EXPECT_EQ(core.prediction_counters().reconciliations, 2u);
  EXPECT_EQ(core.prediction_counters().mispredictions, 1u);
  EXPECT_EQ(core.prediction_counters().largest_correction, 100);
  EXPECT_EQ(core.predicted_position_mm(), (PositionMm{100, 0}));
  EXPECT_EQ(core.last_reconcile_tick(), 11u);

  // Positions at opposite ends of the coordinate range: the error is taken in 64 bits.
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(core.on_downstream(controlled(3, 12, {{lo, lo}}, std::nullopt)));
  ASSERT_TRUE(core.on_downstream(controlled(4, 13, {{hi, hi}}, std::nullopt)));
  // The correction adds the errors of both axes. Each is 2^32 - 1 here, giving 8589934590, which
  // would not fit in 32 bits.
  EXPECT_EQ(core.prediction_counters().largest_correction, 2 * (static_cast<std::int64_t>(hi) - lo));
  EXPECT_EQ(core.prediction_counters().mispredictions, 3u);
}

TEST(Prediction, MovementIsNeverPredictedWithDefaults) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(controlled(1, 10, {{0, 0}}, 4)));
  // The core already has a controlled unit and a position, so the absence of a prediction is not
  // down to missing state.
  ASSERT_TRUE(core.replay_tick(TickStep::one({Action::MoveAxis, 1000, 0})));
  EXPECT_TRUE(core.predictions().empty());
  EXPECT_EQ(core.prediction_counters().predictions_made, 0u);
  EXPECT_EQ(core.predicted_position_mm(), (PositionMm{0, 0}));
}

TEST(Prediction, SettlementFromKeyframeState) {
  // Predictions restored from a keyframe are settled by acknowledgements and outcomes.
  Keyframe k;
  k.predictions = {Prediction{3, 10, 0, std::nullopt}, Prediction{4, 0, 20, std::nullopt},
                   Prediction{5, 1, 1, std::nullopt}};
  k.predicted_position_mm = PositionMm{100, 100};
  ClientCore core = ClientCore::from_keyframe(keyboard_bindings(), k, 0);
  ASSERT_TRUE(core.on_downstream(acknowledged(3, 30)));
  EXPECT_EQ(core.predictions()[0].ack_tick, 30u);
  ASSERT_TRUE(core.on_downstream(terminal(3, 35, 0, 0)));  // acknowledged keeps its tick
  EXPECT_EQ(core.predictions()[0].ack_tick, 30u);
  ASSERT_TRUE(core.on_downstream(terminal(5, 36, 0, 0)));
  EXPECT_EQ(core.predictions()[2].ack_tick, 36u);
  // Dropping prediction 4 also takes back its (0, 20) offset, so y goes from 100 to 80.
  // Predictions 3 and 5 stay.
  ASSERT_TRUE(core.on_downstream(dropped(4)));
  ASSERT_EQ(core.predictions().size(), 2u);
  EXPECT_EQ(core.predicted_position_mm(), (PositionMm{100, 80}));
  // The UI order status follows the newest prediction.
  EXPECT_EQ(core.fields()[14], FieldValue(FieldValue::Key{keys::ORDER_ACKNOWLEDGED}));
  EXPECT_EQ(core.fields()[15], FieldValue(FieldValue::Progress{0, 36}));
  EXPECT_EQ(core.fields()[16], FieldValue(FieldValue::Int{36}));
  // Reconciliation at tick 36 removes both settled predictions.
  ASSERT_TRUE(core.on_downstream(controlled(1, 36, {{7, 7}}, std::nullopt)));
  // The remaining ack ticks, 30 and 36, are not later than the state's tick 36, so no offset is
  // left to add to the reported (7, 7).
  EXPECT_TRUE(core.predictions().empty());
  EXPECT_EQ(core.predicted_position_mm(), (PositionMm{7, 7}));
  EXPECT_EQ(core.fields()[14], FieldValue(FieldValue::Key{keys::ORDER_IDLE}));
}

}  // namespace
}  // namespace predict_test
}  // namespace sl_client_core
