/*
 * Exercises replay_tick, which turns a scripted step into an intent frame. TickStep::one carries a
 * single action that is resolved through the chord bindings, while TickStep::held joins a walk
 * with an optional turn and an optional sprint. A success returns a frame with the next sequence
 * number; a refusal returns a ClientError and spends no number. Perspective and Sheathe are
 * refused as OffHash and still change state inside the core, so both the result and the core have
 * to be checked.
 */
#include "sl_client_core/compound.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace compound_test {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::IntentKind;

TEST(ReplayTick, CycleSteps) {
  ClientCore core(joined_bindings());
  // Seeding has to come before the first tick, which closes it. The five accepted cycles then take
  // the numbers 7 to 11.
  ASSERT_TRUE(core.initialize_next_intent_seq(7));
  const auto zero = core.replay_tick(TickStep::one({Action::Cycle, 0, 0}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->kind, IntentKind(IntentKind::Cycle{0}));
  EXPECT_EQ(zero->seq, 7u);
  // Both negative counts in this test give 255. The smallest 32-bit integer is among them because
  // its plain negation would overflow.
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Cycle, -300, 0}))->kind, IntentKind(IntentKind::Cycle{255}));
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Cycle, 12, 0}))->kind, IntentKind(IntentKind::Cycle{12}));
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Cycle, std::numeric_limits<std::int32_t>::min(), 0}))->kind,
            IntentKind(IntentKind::Cycle{255}));
  // Stepping back has no intent kind of its own: it is sent as a Cycle with 255.
  const auto back = core.replay_tick(TickStep::one({Action::CycleBack, 0, 0}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, IntentKind(IntentKind::Cycle{255}));
  EXPECT_EQ(back->seq, 11u);
  // Every cycle became an order; the intents were recorded in the ring.
  EXPECT_EQ(core.orders().size(), 5u);
  // No heartbeat was fed, so no keyframe sits between the records and index 4 is the fifth intent.
  const auto records = core.ring().records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].kind, RecordKind::Intent);
  EXPECT_EQ(sl_intent::decode_intent_frame(records[4].payload), *back);
  // Menu and Target reach the generic path as Cycle 0.
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Menu, 5, 5}))->kind, IntentKind(IntentKind::Cycle{0}));
}

TEST(ReplayTick, LocalToggles) {
  ClientCore core(keyboard_bindings());
  // The refusal means that no frame results, not that nothing happened: the flag flips on each of
  // the two calls, and last_intent_seq stays 0.
  const auto p = core.replay_tick(TickStep::one({Action::Perspective, 0, 0}));
  ASSERT_FALSE(p);
  EXPECT_EQ(debug_form(p.error()), "OffHash { action: Perspective }");
  EXPECT_TRUE(core.perspective_third());
  ASSERT_FALSE(core.replay_tick(TickStep::one({Action::Perspective, 0, 0})));
  EXPECT_FALSE(core.perspective_third());
  EXPECT_EQ(core.last_intent_seq(), 0u);

  // Sheathe is a toggle as well. While it is on, Primary is refused as OffHash; the second Sheathe
  // lets the same step through, and it takes sequence 1 because the refusals used none.
  ASSERT_FALSE(core.replay_tick(TickStep::one({Action::Sheathe, 0, 0})));
  const auto sheathed = core.replay_tick(TickStep::one({Action::Primary, 5, 6}));
  ASSERT_FALSE(sheathed);
  EXPECT_EQ(sheathed.error(), ClientError(client_error::OffHash{Action::Primary}));
  ASSERT_FALSE(core.replay_tick(TickStep::one({Action::Sheathe, 0, 0})));
  const auto primary = core.replay_tick(TickStep::one({Action::Primary, 5, 6}));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->kind, IntentKind(IntentKind::Primary{0, 5, 6, sl_intent::PrimaryMode::Mode1}));
  EXPECT_EQ(primary->seq, 1u);

  // Sprint alone makes no frame; it counts as the third part of a held step.
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Sprint, 0, 0})).error(),
            ClientError(client_error::OffHash{Action::Sprint}));
}

TEST(ReplayTick, ResolutionRefusals) {
  ClientCore without_jump(keyboard_bindings());
  // The chord lookup runs before the check for unbuilt actions. Jump without a chord gives
  // NoChordForAction, and with one it gets further and gives NotBuilt.
  EXPECT_EQ(without_jump.replay_tick(TickStep::one({Action::Jump, 0, 0})).error(),
            ClientError(client_error::NoChordForAction{}));
  ClientCore with_jump(bindings_with_jump());
  const auto jump = with_jump.replay_tick(TickStep::one({Action::Jump, 0, 0}));
  ASSERT_FALSE(jump);
  EXPECT_EQ(debug_form(jump.error()), "NotBuilt { action: Jump, row: \"decision row 215\" }");
  EXPECT_EQ(debug_form(with_jump.replay_tick(TickStep::one({Action::Quickslot4, 0, 0})).error()),
            "NotBuilt { action: Quickslot4, row: \"m3-03\" }");

  // A chord whose action was taken over is unbound; one bound twice resolves to its later action.
  auto set = keyboard_bindings();
  // Resolution takes two lookups: by_action gives the chord of an action, then by_chord gives the
  // action which that chord triggers. Breaking just the second one yields Unbound instead of
  // NoChordForAction.
  set.by_chord.erase("key:c");  // Cycle keeps "key:c" in by_action, but the chord triggers nothing
  ClientCore unbound(std::move(set));
  EXPECT_EQ(unbound.replay_tick(TickStep::one({Action::Cycle, 0, 0})).error(),
            ClientError(client_error::Unbound{}));
  auto shared = keyboard_bindings();
  shared.by_action[Action::Emote] = "key:c";  // Emote reports Cycle's chord, which resolves to Cycle
  ClientCore resolved(std::move(shared));
  EXPECT_EQ(resolved.replay_tick(TickStep::one({Action::Emote, 3, 0}))->kind, IntentKind(IntentKind::Cycle{3}));
}

TEST(ReplayTick, AimAndMove) {
  ClientCore core(keyboard_bindings());
  // The first angle wraps at 360000 and the second is limited to 90000 either way: -1 becomes
  // 359999, and 720001 - 2 * 360000 leaves 1.
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Aim, -1, 100000}))->kind,
            IntentKind(IntentKind::Aim{359999, 90000}));
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Aim, 720001, -100000}))->kind,
            IntentKind(IntentKind::Aim{1, -90000}));
  // A diagonal is scaled down to length 1000, which gives 1000 / sqrt(2), about 707, on both axes.
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::MoveAxis, 1000, 1000}))->kind,
            IntentKind(IntentKind::Move{707, 707, false}));
}

TEST(ReplayTick, HeldSteps) {
  ClientCore core(keyboard_bindings());
  // All three parts end up in one MoveAim frame, whose last member is the sprint flag, so a held
  // step costs one sequence number.
  const auto full = core.replay_tick(TickStep::held({Action::MoveAxis, 0, 1000}, ScriptStep{Action::Aim, 90000, 0},
                                                    ScriptStep{Action::Sprint, 0, 0}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, IntentKind(IntentKind::MoveAim{0, 1000, 90000, 0, true}));
  // Without a turn the kind is Move instead of MoveAim, and the length limit brings 3000 down to
  // 1000.
  EXPECT_EQ(core.replay_tick(TickStep::held({Action::MoveAxis, 3000, 0}, std::nullopt, std::nullopt))->kind,
            IntentKind(IntentKind::Move{1000, 0, false}));

  const auto bad_turn = core.replay_tick(
      TickStep::held({Action::MoveAxis, 0, 1000}, ScriptStep{Action::Cycle, 0, 0}, std::nullopt));
  EXPECT_EQ(debug_form(bad_turn.error()), "NotCompound { walk: MoveAxis, turn: Cycle }");
  // With a wrong walk and no turn to name, the error carries the walk action in both places.
  EXPECT_EQ(core.replay_tick(TickStep::held({Action::Aim, 0, 0}, std::nullopt, std::nullopt)).error(),
            ClientError(client_error::NotCompound{Action::Aim, Action::Aim}));
  EXPECT_EQ(core.replay_tick(TickStep::held({Action::MoveAxis, 0, 0}, std::nullopt, ScriptStep{Action::Cycle, 0, 0}))
                .error(),
            ClientError(client_error::NotSprint{Action::Cycle}));
  // Two of the five steps were accepted; the three refusals used no number.
  EXPECT_EQ(core.last_intent_seq(), 2u);
}

TEST(ReplayTick, SequenceExhaustion) {
  ClientCore core(keyboard_bindings());
  // This is the largest 32-bit number, so exactly one more frame can be numbered. After it the
  // core refuses with SequenceExhausted rather than wrapping round.
  ASSERT_TRUE(core.initialize_next_intent_seq(0xFFFFFFFF));
  ASSERT_TRUE(core.replay_tick(TickStep::one({Action::Aim, 0, 0})));
  EXPECT_TRUE(core.sequence_exhausted());
  EXPECT_EQ(core.replay_tick(TickStep::one({Action::Aim, 0, 0})).error(),
            ClientError(client_error::SequenceExhausted{}));
  EXPECT_EQ(core.replay_tick(TickStep::held({Action::MoveAxis, 0, 0}, std::nullopt, std::nullopt)).error(),
            ClientError(client_error::SequenceExhausted{}));
  // Local toggles need no sequence number and so keep working after exhaustion.
  ASSERT_FALSE(core.replay_tick(TickStep::one({Action::Perspective, 0, 0})));
  EXPECT_TRUE(core.perspective_third());
}

TEST(ReplayTick, EncodeThroughCore) {
  ClientCore core(keyboard_bindings());
  const auto frame = core.replay_tick(TickStep::one({Action::MoveAxis, 10, -20}));
  ASSERT_TRUE(frame);
  std::array<std::uint8_t, sl_intent::MAX_FRAME_BYTES> buf{};
  const auto n = core.encode(*frame, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 22u);
  std::array<std::uint8_t, 4> tiny{};
  // A buffer that is too short is refused with both sizes, and the wire error arrives wrapped in a
  // ClientError.
  EXPECT_EQ(debug_form(core.encode(*frame, tiny).error()), "Wire(BufferTooSmall { need: 22, got: 4 })");
}

}  // namespace
}  // namespace compound_test
}  // namespace sl_client_core
