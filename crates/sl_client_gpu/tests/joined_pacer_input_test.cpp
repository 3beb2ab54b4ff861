// Input pacing, held input and the anchored keyboard turn.
#include <gtest/gtest.h>

#include "sl_client_gpu/joined/input.hpp"
#include "sl_client_gpu/joined/pacer.hpp"

namespace joined_pacer_input_test {
namespace {

using namespace sl_client_gpu::joined;
using sl_client_core::ScriptStep;
using sl_client_core::TickStep;
using sl_intent::Action;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Instant T0 = Instant{} + std::chrono::hours(1);
constexpr std::uint64_t P50 = 50'000'000;

TEST(Pacer, DueCatchesUpAtMostEightTicksAndDebtCountsTheRest) {
  Pacer pacer(T0, milliseconds(50));
  EXPECT_EQ(pacer.deadline(), T0 + milliseconds(50));
  EXPECT_EQ(pacer.due(T0 + milliseconds(49)), 0u);
  EXPECT_EQ(pacer.debt(T0 + milliseconds(49)), 0u);
  // Exactly at the deadline and half a period later: debt 1.
  EXPECT_EQ(pacer.debt(T0 + milliseconds(50)), 1u);
  EXPECT_EQ(pacer.debt(T0 + milliseconds(75)), 1u);

  // Ten periods past the first deadline: 8 now, 3 later, then nothing.
  const Instant late = T0 + milliseconds(50) + milliseconds(500);
  EXPECT_EQ(pacer.due(late), 8u);
  EXPECT_EQ(pacer.debt(late), 3u);
  EXPECT_EQ(pacer.due(late), 3u);
  EXPECT_EQ(pacer.debt(late), 0u);
  EXPECT_EQ(pacer.deadline(), late + milliseconds(50));
}

TEST(HeldInput, CycleQueueBoundAndDisabledRefusal) {
  HeldInput input;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(input.cycle(i % 2 == 0));
  EXPECT_EQ(input.cycle(false), std::unexpected(InputError::Capacity));
  EXPECT_EQ(input.queued_actions(), 16u);
  // Queued actions leave in order, each as one step with zero values.
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), TickStep::one(ScriptStep{Action::CycleBack, 0, 0}));
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), TickStep::one(ScriptStep{Action::Cycle, 0, 0}));

  HeldInput off;
  off.set_enabled(false);
  EXPECT_EQ(off.cycle(false), std::unexpected(InputError::Disabled));
  EXPECT_EQ(off.set_motion(Motion{{0, 1000}}), std::unexpected(InputError::Disabled));
  EXPECT_EQ(off.set_turn(1, false, false), std::unexpected(InputError::Disabled));
}

sl_intent::IntentFrame move_frame(std::int32_t x, std::int32_t z) {
  return sl_intent::IntentFrame{sl_intent::IntentKind::Move{x, z, false}, 10, 1};
}

TEST(HeldInput, TapSendsOneMovementThenOneNeutralRelease) {
  const auto neutral = TickStep::one(ScriptStep{Action::MoveAxis, 0, 0});
  const auto forward = TickStep::held(ScriptStep{Action::MoveAxis, 0, 1000}, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    bool genuine;
    std::vector<std::optional<TickStep>> ticks;
  };
  const Case cases[] = {
      // A genuine release keeps the unsampled tap: one movement, then the owed neutral.
      {"genuine release", true, {forward, neutral, std::nullopt}},
      // A synthetic release (set_motion) of a key pressed since the last tick sends nothing.
      {"synthetic release", false, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldInput input;
    ASSERT_TRUE(input.set_motion(Motion{{0, 1000}}));
    ASSERT_TRUE(c.genuine ? input.release_motion(Motion{}) : input.set_motion(Motion{}));
    for (const auto& expected : c.ticks) {
      const auto step = input.next_disclosed(std::nullopt, P50);
      EXPECT_EQ(step, expected);
      if (step && step == forward) input.sent(move_frame(0, 1000));
      if (step && step == neutral) input.sent(move_frame(0, 0));
    }
  }
}

TEST(HeldInput, HeldMovementRepeatsAndReleaseOwesOneNeutralEvenWhileDisabled) {
  HeldInput input;
  ASSERT_TRUE(input.set_motion(Motion{{1000, 0}, std::nullopt, true}));
  const auto walk = TickStep::held(ScriptStep{Action::MoveAxis, 1000, 0}, std::nullopt, ScriptStep{Action::Sprint, 0, 0});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(input.next_disclosed(std::nullopt, P50), walk);
    input.sent(move_frame(1000, 0));
  }
  // A modal disables input: one neutral movement still leaves, then nothing.
  input.set_enabled(false);
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), TickStep::one(ScriptStep{Action::MoveAxis, 0, 0}));
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), std::nullopt);
  // Enabling again restores nothing held before.
  input.set_enabled(true);
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), std::nullopt);
}

TEST(HeldInput, RefusedMovementOwesNoRelease) {
  HeldInput input;
  ASSERT_TRUE(input.set_motion(Motion{{0, 1000}}));
  ASSERT_TRUE(input.next_disclosed(std::nullopt, P50));  // never sent (the core refused it)
  ASSERT_TRUE(input.set_motion(Motion{}));
  EXPECT_FALSE(input.release_pending());
  EXPECT_EQ(input.next_disclosed(std::nullopt, P50), std::nullopt);
}

TEST(HeldTurn, StepRounding) {
  const std::pair<std::uint64_t, std::int32_t> table[] = {
      {1'000'000, 180}, {16'666'667, 3000}, {50'000'000, 9000}, {1'000'000'000, 180'000}};
  for (const auto& [period, step] : table) EXPECT_EQ(turn_step_millideg(period), step) << period;
}

TEST(HeldTurn, AnchorsOnTheDisclosedFacingAndAdvancesOnlyBySentAims) {
  const DisclosedHeading unit{1, {1, 1}, 3599};
  HeldTurn turn;
  EXPECT_TRUE(turn.set(1, false, false));
  EXPECT_TRUE(turn.active());
  // 359,900 + 9000, reduced.
  auto aim = turn.next(unit, P50);
  ASSERT_TRUE(aim);
  EXPECT_EQ(*aim, std::pair(8900, 0));
  // A sent facing that differs from the pending aim leaves the base heading.
  turn.sent(1234);
  EXPECT_EQ(turn.heading_millideg(), 359'900);
  EXPECT_EQ(turn.next(unit, P50), std::pair(8900, 0));
  turn.sent(8900);
  EXPECT_EQ(turn.heading_millideg(), 8900);
  EXPECT_EQ(turn.next(unit, P50), std::pair(17'900, 0));
  // Turning left from a negative facing: -1 tenth is 359,900.
  HeldTurn left;
  left.set(-1, false, false);
  EXPECT_EQ(left.next(DisclosedHeading{1, {1, 1}, -1}, P50), std::pair(350'900, 0));
}

TEST(HeldTurn, LosingTheHeadingLatchesUntilBothTurnKeysAreUp) {
  HeldTurn turn;
  turn.set(1, false, false);
  EXPECT_EQ(turn.next(std::nullopt, P50), std::nullopt);
  EXPECT_TRUE(turn.awaiting_neutral());
  // The turn key still down: ignored.
  EXPECT_FALSE(turn.set(1, false, false));
  EXPECT_TRUE(turn.awaiting_neutral());
  // Both up: reset.
  EXPECT_FALSE(turn.set(0, true, true));
  EXPECT_FALSE(turn.awaiting_neutral());
  EXPECT_TRUE(turn.set(1, false, false));

  // A change of the active unit during a turn also latches.
  HeldTurn other;
  other.set(1, false, false);
  ASSERT_TRUE(other.next(DisclosedHeading{1, {1, 1}, 0}, P50));
  EXPECT_EQ(other.next(DisclosedHeading{2, {1, 2}, 0}, P50), std::nullopt);
  EXPECT_TRUE(other.awaiting_neutral());
}

TEST(HeldTurn, GenuineTapShorterThanATickStillTurnsOnce) {
  const DisclosedHeading unit{1, {1, 1}, 0};
  HeldTurn tap;
  tap.set(1, false, false);
  tap.set(0, true, false);
  const auto aim = tap.next(unit, P50);
  ASSERT_TRUE(aim);
  EXPECT_EQ(aim->first, 9000);
  tap.sent(9000);
  EXPECT_FALSE(tap.active());

  HeldTurn synthetic;
  synthetic.set(1, false, false);
  synthetic.set(0, false, false);
  EXPECT_EQ(synthetic.next(unit, P50), std::nullopt);
}

TEST(HeldInput, TurnWithMovementIsOneHeldCompound) {
  HeldInput input;
  ASSERT_TRUE(input.set_turn(1, false, false));
  ASSERT_TRUE(input.set_motion(Motion{{0, 1000}}));
  EXPECT_TRUE(input.turn_needs_heading());
  const auto step = input.next_disclosed(DisclosedHeading{1, {1, 1}, 900}, P50);
  EXPECT_EQ(step, TickStep::held(ScriptStep{Action::MoveAxis, 0, 1000}, ScriptStep{Action::Aim, 99'000, 0},
                                 std::nullopt));
  // A queued action resets the turn.
  ASSERT_TRUE(input.cycle(false));
  EXPECT_EQ(input.next_disclosed(DisclosedHeading{1, {1, 1}, 900}, P50),
            TickStep::one(ScriptStep{Action::Cycle, 0, 0}));
  EXPECT_FALSE(input.turn().active());
}

}  // namespace
}  // namespace joined_pacer_input_test
