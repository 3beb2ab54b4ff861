// Joined window parts without a window: the key signal table, diagnostic keys through the
// session's keyboard bindings, the title composition and the title and redraw clocks.
#include <gtest/gtest.h>

#include "sl_client_gpu/native_window/joined.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace native_window_joined_test {
namespace {

using namespace sl_client_gpu::native_window;
using sl_client_gpu::joined::Key;
using sl_client_gpu::joined::KeySignal;
using std::chrono::milliseconds;

// Lists all eight combinations of the three flags. Synthetic takes precedence over repeat, and
// repeat matters only for a real press: a release gives the same signal with or without it.
TEST(JoinedWindow, KeySignalTable) {
  struct Case {
    bool pressed, synthetic, repeat;
    KeySignal signal;
  };
  const Case cases[] = {{false, true, false, KeySignal::SyntheticRelease}, {false, true, true, KeySignal::SyntheticRelease},
                        {false, false, false, KeySignal::Release},         {false, false, true, KeySignal::Release},
                        {true, true, false, KeySignal::SyntheticPress},    {true, true, true, KeySignal::SyntheticPress},
                        {true, false, true, KeySignal::Repeat},            {true, false, false, KeySignal::Press}};
  for (const auto& c : cases) EXPECT_EQ(key_signal(c.pressed, c.synthetic, c.repeat), c.signal);
}

TEST(JoinedWindow, DiagnosticKeysFollowTheSessionsKeyboardBindings) {
  joined_fixtures::Env env;
  auto host = sl_client_gpu::joined::DiagnosticHost::connect_with(
                  joined_fixtures::kit(), joined_fixtures::scripted(std::make_shared<joined_fixtures::Script>()),
                  std::chrono::seconds(60), env.environment())
                  .value();
  // Before any bindings are set on the host, W and E resolve to their own keys and Z to nothing.
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('w'), host), Key::W);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('e'), host), Key::E);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('z'), host), std::nullopt);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of(PhysicalKey::Kind::ShiftLeft), host), Key::ShiftLeft);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of(PhysicalKey::Kind::ShiftRight), host), Key::ShiftRight);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of(PhysicalKey::Kind::Tab), host), Key::Tab);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of(PhysicalKey::Kind::Other), host), std::nullopt);
  // Letters bind by position, so the first of "zqsd" stands for W and the first of "ae" for Q. The
  // new set replaces the old one: the physical W key, bound a moment ago, now yields nothing. The
  // checks above must therefore run before this call.
  host.set_keyboard_bindings(sl_client_gpu::joined::KeyboardBindings::parse("zqsd", "ae").value());
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('z'), host), Key::W);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('w'), host), std::nullopt);
  EXPECT_EQ(diagnostic_key(PhysicalKey::of_letter('a'), host), Key::Q);
}

TEST(JoinedWindow, TitleComposition) {
  const std::string status =
      "Tessary | LOCAL DIAGNOSTIC: synthetic plane/markers | Live | transport fresh | scene age 12ms | input None/None";
  // With both flags off and no suffix, the status has to come through unchanged.
  EXPECT_EQ(compose_title(status, false, false, std::nullopt), status);
  // Both flags are on, so this checks the combined result: the second segment of the status is
  // replaced, the segments from "Live" to the input state are kept, and the playback notice
  // follows them. The launcher text comes last and brings its own " | " separator.
  EXPECT_EQ(compose_title(status, true, true, std::string_view(" | launcher: 4 min left")),
            "Tessary | THISTLECOMBE GREEN: public exteriors; authored Idle; gear deferred | Live | transport fresh | "
            "scene age 12ms | input None/None | LOCAL PLAYBACK: no gameplay input; live session still updating | "
            "launcher: 4 min left");
}

}  // namespace
}  // namespace native_window_joined_test
