// Key controls: the gates mask, suppression and reconcile, the key signal rules, keyboard
// bindings and the diagnostic bindings from the shipped keyboard document.
#include <gtest/gtest.h>

#include "sl_client_gpu/joined/host.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace joined_controls_test {
namespace {

using namespace sl_client_gpu::joined;
using namespace joined_fixtures;

// Feeds key signals to Controls over a scripted session and checks both ends: the active and
// suppressed masks, and the motion and steps that come out of the session's input. A press that is
// blocked, consumed or synthetic lands in the suppressed mask. Gate and source changes are handed
// to Controls together with the session, while a change in the script takes effect through
// reconcile. Rig opens both gates at the start, because default gates block window input. The last
// tests cover letter bindings and chord lookup without a Rig.
struct Rig {
  Env env;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Members are built in declaration order, so env and script must stay above s, whose initializer
  // reads both.
  DevelopmentSession s = session(script, env);
  Controls controls;
  Rig() { controls.set_gates(Gates::create(true, true), s); }
  const Motion& motion() const { return s.input().motion(); }
};

TEST(Gates, MaskValuesAndWhoTheyAllow) {
  EXPECT_EQ(Gates{}.bits(), 1);
  EXPECT_EQ(Gates::create(true, true).bits(), 0);
  // A false first argument sets bit 1 and a false second argument sets bit 2, so two false values
  // give 1 | 2 = 3.
  EXPECT_EQ(Gates::create(false, false).bits(), 3);
  EXPECT_EQ(Gates::create(true, true).with_modal(true).bits(), 8);
  EXPECT_EQ(Gates::from_bits(8).with_modal(false).bits(), 0);
  EXPECT_EQ(Gates::create(true, true).with_occlusion(true).bits(), 4);
  struct Case {
    std::uint8_t bits;
    bool window;
    bool developer;
  };
  // Window input passes here with a mask of 0 alone. Developer input overlooks bit 1 but not 2, 4
  // or 8, so 9 = 8 | 1 still blocks it.
  const Case cases[] = {{0, true, true}, {1, false, true}, {2, false, false}, {4, false, false}, {8, false, false}, {9, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(gates_allow(Gates::from_bits(c.bits), InputSource::Window), c.window) << int(c.bits);
    EXPECT_EQ(gates_allow(Gates::from_bits(c.bits), InputSource::Developer), c.developer) << int(c.bits);
  }
}

TEST(KeySignal, Table) {
  struct Case {
    KeySignal signal;
    bool release, synthetic, repeat;
  };
  const Case cases[] = {{KeySignal::Press, false, false, false},
                        {KeySignal::Release, true, false, false},
                        {KeySignal::Repeat, false, false, true},
                        {KeySignal::SyntheticPress, false, true, false},
                        {KeySignal::SyntheticRelease, true, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_release(c.signal), c.release);
    EXPECT_EQ(is_synthetic(c.signal), c.synthetic);
    EXPECT_EQ(is_repeat(c.signal), c.repeat);
  }
  // Each key has a bit of its own, so the active and suppressed masks can be combined and tested
  // with | and &.
  const std::pair<Key, std::uint16_t> bits[] = {{Key::W, 0x001}, {Key::A, 0x002},         {Key::S, 0x004},
                                                {Key::D, 0x008}, {Key::ShiftLeft, 0x010}, {Key::ShiftRight, 0x020},
                                                {Key::Tab, 0x040}, {Key::Q, 0x080},       {Key::E, 0x100}};
  for (const auto& [key, bit] : bits) EXPECT_EQ(key_bit(key), bit);
}

TEST(Controls, KeyHeldWhileBlockedStaysSuppressedUntilReleasedAndPressedAgain) {
  Rig r;
  r.controls.set_gates(Gates::create(false, true), r.s);
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Press, false, r.s));
  // The call succeeds though input is blocked: W is recorded as suppressed instead of being
  // dropped, so Controls still knows that it is held.
  EXPECT_EQ(r.controls.suppressed(), key_bit(Key::W));
  r.controls.set_gates(Gates::create(true, true), r.s);
  EXPECT_TRUE(r.s.input().enabled());
  EXPECT_EQ(r.motion(), Motion{});
  // A repeat does not revive it; release then press does.
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Repeat, false, r.s));
  EXPECT_EQ(r.motion(), Motion{});
  // The release clears W from the suppressed mask, and with the gates now open the next press
  // counts as a new one.
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Release, false, r.s));
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Press, false, r.s));
  EXPECT_EQ(r.motion().axis, (std::array<std::int32_t, 2>{0, 1000}));
}

TEST(Controls, RepeatsSecondPressesConsumedAndSyntheticPresses) {
  Rig r;
  ASSERT_TRUE(r.controls.key(Key::D, KeySignal::Press, false, r.s));
  const auto active = r.controls.active();
  ASSERT_TRUE(r.controls.key(Key::D, KeySignal::Repeat, false, r.s));
  ASSERT_TRUE(r.controls.key(Key::D, KeySignal::Press, false, r.s));
  EXPECT_EQ(r.controls.active(), active);
  ASSERT_TRUE(r.controls.key(Key::A, KeySignal::Press, true, r.s));  // consumed by the overlay
  ASSERT_TRUE(r.controls.key(Key::S, KeySignal::SyntheticPress, false, r.s));
  EXPECT_EQ(r.controls.active(), key_bit(Key::D));
  EXPECT_EQ(r.controls.suppressed(), key_bit(Key::A) | key_bit(Key::S));
  EXPECT_EQ(r.motion().axis, (std::array<std::int32_t, 2>{1000, 0}));
}

TEST(Controls, SyntheticReleaseRecomputesWithoutATapAndGenuineReleaseKeepsIt) {
  for (const bool genuine : {false, true}) {
    SCOPED_TRACE(genuine);
    Rig r;
    ASSERT_TRUE(r.controls.key(Key::D, KeySignal::Press, false, r.s));
    ASSERT_TRUE(r.controls.key(Key::D, genuine ? KeySignal::Release : KeySignal::SyntheticRelease, false, r.s));
    EXPECT_EQ(r.motion(), Motion{});
    EXPECT_EQ(r.controls.active(), 0);
    const auto step = r.s.input_mut().next_disclosed(std::nullopt, 50'000'000);
    // Both kinds of release stop the motion and empty the active mask; they differ in what is left
    // to disclose. A genuine release keeps the short press as a tap, so one step comes out, while
    // a synthetic one leaves nothing.
    EXPECT_EQ(step.has_value(), genuine);
  }
}

TEST(Controls, TabCyclesAndShiftMakesItBackwardsAndStopsTheTurn) {
  Rig r;
  ASSERT_TRUE(r.controls.key(Key::Tab, KeySignal::Press, false, r.s));
  // A second press of a held key does not count, so Tab has to go up before it can cycle again.
  ASSERT_TRUE(r.controls.key(Key::Tab, KeySignal::Release, false, r.s));
  ASSERT_TRUE(r.controls.key(Key::ShiftRight, KeySignal::Press, false, r.s));
  ASSERT_TRUE(r.controls.key(Key::Q, KeySignal::Press, false, r.s));
  EXPECT_TRUE(r.s.input().turn_needs_heading());
  ASSERT_TRUE(r.controls.key(Key::Tab, KeySignal::Press, false, r.s));
  // Tab with Shift down ends the turn although Q is still held: Q's bit 0x080 moves from the
  // active to the suppressed mask.
  EXPECT_FALSE(r.s.input().turn_needs_heading());
  EXPECT_NE(r.controls.suppressed() & key_bit(Key::Q), 0);
  EXPECT_EQ(r.controls.active() & key_bit(Key::Q), 0);
  auto& input = r.s.input_mut();
  using sl_client_core::ScriptStep;
  using sl_client_core::TickStep;
  // Steps come out one per call, in the order the Tabs were pressed: the first, without Shift, as
  // Cycle and the second, with ShiftRight held, as CycleBack.
  EXPECT_EQ(input.next_disclosed(std::nullopt, 50'000'000), TickStep::one(ScriptStep{sl_intent::Action::Cycle, 0, 0}));
  EXPECT_EQ(input.next_disclosed(std::nullopt, 50'000'000),
            TickStep::one(ScriptStep{sl_intent::Action::CycleBack, 0, 0}));
  // Q stays suppressed until released: pressing E alone turns right only.
  ASSERT_TRUE(r.controls.key(Key::E, KeySignal::Press, false, r.s));
  EXPECT_EQ(r.controls.active() & key_bit(Key::Q), 0);
}

TEST(Controls, DeveloperSourceIgnoresFocusButNotTheModal) {
  Rig r;
  r.controls.set_source(InputSource::Developer, r.s);
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Press, false, r.s));
  r.controls.set_gates(Gates::create(false, true), r.s);  // focus lost
  EXPECT_EQ(r.controls.active(), key_bit(Key::W));
  EXPECT_TRUE(r.controls.allowed(r.s));
  // The mask becomes 1 | 8 = 9, and the modal bit blocks developer input as well.
  r.controls.set_gates(Gates::create(false, true).with_modal(true), r.s);
  EXPECT_EQ(r.controls.active(), 0);
  EXPECT_EQ(r.controls.suppressed(), key_bit(Key::W));
  EXPECT_FALSE(r.s.input().enabled());
}

TEST(Controls, FreshnessAndStopGateInputAndQuarantineSuppressesEveryKey) {
  Rig r;
  ASSERT_TRUE(r.controls.key(Key::W, KeySignal::Press, false, r.s));
  // The script is shared with the session, so an empty Liveness here turns input off while the
  // gates stay open.
  r.script->liveness = sl_transport::Liveness{};
  // No key or gate event has happened, so this call is what carries the session's changed state
  // into Controls and the input.
  r.controls.reconcile(r.s);
  EXPECT_FALSE(r.s.input().enabled());
  EXPECT_EQ(r.controls.suppressed(), key_bit(Key::W));
  r.script->liveness = sl_transport::Liveness::fresh(0, 1);
  r.controls.reconcile(r.s);
  EXPECT_TRUE(r.s.input().enabled());
  EXPECT_TRUE(r.controls.key(Key::A, KeySignal::Press, false, r.s));
  r.controls.quarantine_all();
  EXPECT_EQ(r.controls.suppressed(), ALL_KEYS);
  EXPECT_EQ(r.controls.active(), 0);
  (void)r.s.stop(StopReason::Transport, "x");
  // The gates are still open, so the refusal comes from the stopped session.
  EXPECT_FALSE(r.controls.allowed(r.s));
}

TEST(KeyboardBindings, ParseAndResolve) {
  EXPECT_EQ(KeyboardBindings::parse("wasd", "qe").value(), KeyboardBindings{});
  const std::pair<const char*, const char*> wrong_length[] = {{"wasd", "q"}, {"wasdx", "qe"}};
  for (const auto& [m, t] : wrong_length)
    EXPECT_EQ(KeyboardBindings::parse(m, t).error(), "keyboard binding requires four movement and two turn letters");
  // All three pairs have the right length, so they reach the letter rule: w appears in both
  // groups, the letters are uppercase, and 1 is no letter.
  const std::pair<const char*, const char*> wrong_letters[] = {{"wasd", "qw"}, {"WASD", "qe"}, {"was1", "qe"}};
  for (const auto& [m, t] : wrong_letters)
    EXPECT_EQ(KeyboardBindings::parse(m, t).error(), "keyboard binding letters must be distinct lowercase ASCII");
  const auto azerty = KeyboardBindings::parse("zqsd", "ae").value();
  // Letters map by their place in the string: z is first in the movement group, where W stands by
  // default, and a is first in the turn group, so it gives Q.
  EXPECT_EQ(azerty.resolve('z'), Key::W);
  EXPECT_EQ(azerty.resolve('a'), Key::Q);
  EXPECT_EQ(azerty.resolve('w'), std::nullopt);
}

TEST(DiagnosticBindings, ShippedDocumentWithTheTwoLocalOverrides) {
  const auto set = diagnostic_bindings().value();
  using sl_intent::Action;
  // The diagnostic set moves cycling from the c chords of the shipped document to the Tab chords.
  EXPECT_EQ(set.action_for("key:tab"), Action::Cycle);
  EXPECT_EQ(set.action_for("key:shift+tab"), Action::CycleBack);
  EXPECT_EQ(set.action_for("key:c"), std::nullopt);
  EXPECT_EQ(set.chord_for(Action::Target), std::nullopt);  // its chord was taken over
  EXPECT_EQ(set.action_for("key:wasd"), Action::MoveAxis);
  EXPECT_EQ(set.action_for("key:qe"), Action::Aim);
  EXPECT_EQ(set.action_for("key:shift"), Action::Sprint);
  // The shipped document itself is unchanged: 21 bindings, c and shift+c for cycling.
  const auto doc = sl_intent::BindingDoc::parse(sl_intent::shipped_keyboard_json()).value();
  ASSERT_EQ(doc.bindings.size(), 21u);
  EXPECT_EQ(doc.bindings[13].chord, "key:c");
  EXPECT_EQ(doc.bindings[20].chord, "key:shift+c");
  EXPECT_EQ(doc.bindings[19].chord, "key:tab");
  EXPECT_TRUE(sl_intent::shipped_keyboard_json().ends_with("}\n"));
}

}  // namespace
}  // namespace joined_controls_test
