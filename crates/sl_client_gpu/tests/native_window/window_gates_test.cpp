// The joined window's modal gate: the report form, the highlights panel and a pending lifecycle
// request each make the world modal for the session's controls and the pointer camera; without
// them the gate opens again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace window_gates_test {
namespace {

namespace fs = std::filesystem;
namespace pw = sl_platform::window;
using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using sl_transport::test::LoopbackPeer;

// Focus is part of the report form's gate: other windows on the display must not take it, so the
// test runs alone.
TEST(NativeWindowScreen, TheReportFormAndTheHighlightsPanelMakeTheWorldModal) {
  enum class Modal { ReportForm, HighlightsPanel };
  for (Modal modal : {Modal::ReportForm, Modal::HighlightsPanel}) {
    SCOPED_TRACE(modal == Modal::ReportForm ? "report form" : "highlights panel");
    LoopbackPeer peer;
    char pattern[] = "/tmp/tessary-gates-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    auto kit = peer.kit();
    kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(1));
    joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
    auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(120), env);
    ASSERT_TRUE(host) << host.error().display();
    App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{},
                          {}, {}, std::nullopt, 0);
    app.report_options.root = dir / "reports";
    fs::create_directories(dir / "reports");

    std::vector<std::uint8_t> bits;  // the gate mask at redraws 5, 15 and 25
    std::vector<bool> world_modal;
    int redraws = 0;
    app.faults.before_redraw = [&](App& a) {
      ++redraws;
      const auto note = [&] {
        bits.push_back(a.source.joined_host()->controls().gates().bits());
        world_modal.push_back(a.world_modal());
      };
      if (redraws == 5) {
        // Focus arrives as the window system would report it.
        a.window->push_event(pw::Focused{true});
      } else if (redraws == 10) {
        note();
        if (modal == Modal::ReportForm) {
          a.report_input({.consumed = false, .clear_gameplay_input = false, .open_requested = true});
        } else {
          a.highlights.set_open(true);
        }
      } else if (redraws == 20) {
        note();
        if (modal == Modal::ReportForm) {
          a.overlay->reports().close();
        } else {
          a.highlights.set_open(false);
        }
      } else if (redraws == 30) {
        note();
        a.source.joined_host_mut()->set_finish(joined::Clock::now());
      }
    };
    testing::internal::CaptureStdout();
    auto result = execute(std::move(app));
    (void)testing::internal::GetCapturedStdout();
    fs::remove_all(dir);
    ASSERT_TRUE(result) << result.error().debug();
    ASSERT_EQ(bits.size(), 3u);
    EXPECT_EQ(bits[0] & joined::Gates::MODAL, 0) << int(bits[0]);
    EXPECT_EQ(bits[1] & joined::Gates::MODAL, joined::Gates::MODAL) << int(bits[1]);
    EXPECT_EQ(bits[2] & joined::Gates::MODAL, 0) << int(bits[2]);
    EXPECT_EQ(world_modal, (std::vector<bool>{false, true, false}));
  }
}

// Physical keys reach the session through the window: the letters bound to movement as their
// roles, Shift as itself, other letters not at all; a key event the report overlay consumed (a
// repeat while the form is closed) still reaches the session, which holds the key down without
// acting on it. Focus decides whether keys act: the test runs alone.
TEST(NativeWindowScreen, PhysicalKeysReachTheSessionAndConsumedOnesStartNothing) {
  LoopbackPeer peer;
  char pattern[] = "/tmp/tessary-keys-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(120), env);
  ASSERT_TRUE(host) << host.error().display();
  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::three_actors(1, 5));
  });
  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{},
                        {}, {}, std::nullopt, 0);
  app.report_options.root = dir / "reports";
  fs::create_directories(dir / "reports");

  using joined::Key;
  using joined::key_bit;
  enum class Stage { Focus, WaitAllowed, Consumed, Pressed, Done };
  Stage stage = Stage::Focus;
  std::uint16_t consumed_down = 0, consumed_active = 0, pressed_down = 0, pressed_active = 0;
  int redraws = 0;
  app.faults.before_redraw = [&](App& a) {
    ++redraws;
    auto* h = a.source.joined_host_mut();
    const joined::Controls& controls = h->controls();
    const auto key = [&](pw::Key k, bool pressed, bool repeat = false) {
      a.window->push_event(pw::KeyInput{k, pressed, repeat, false});
    };
    switch (stage) {
      case Stage::Focus:
        a.window->push_event(pw::Focused{true});
        stage = Stage::WaitAllowed;
        break;
      case Stage::WaitAllowed:
        if (!controls.allowed(h->session())) break;
        key(pw::Key::W, true, true);  // consumed by the overlay
        key(pw::Key::K, true);        // bound to nothing
        stage = Stage::Consumed;
        break;
      case Stage::Consumed:
        consumed_down = controls.down();
        consumed_active = controls.active();
        key(pw::Key::W, false);
        key(pw::Key::W, true);
        key(pw::Key::D, true);
        key(pw::Key::ShiftLeft, true);
        stage = Stage::Pressed;
        break;
      case Stage::Pressed:
        pressed_down = controls.down();
        pressed_active = controls.active();
        h->set_finish(joined::Clock::now());
        stage = Stage::Done;
        break;
      case Stage::Done: break;
    }
    if (redraws > 600) h->set_finish(joined::Clock::now());
  };
  testing::internal::CaptureStdout();
  auto result = execute(std::move(app));
  (void)testing::internal::GetCapturedStdout();
  fs::remove_all(dir);
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(stage, Stage::Done);
  EXPECT_EQ(consumed_down, key_bit(Key::W));
  EXPECT_EQ(consumed_active, 0);
  const std::uint16_t held = key_bit(Key::W) | key_bit(Key::D) | key_bit(Key::ShiftLeft);
  EXPECT_EQ(pressed_down, held);
  EXPECT_EQ(pressed_active, held);
}

}  // namespace
}  // namespace window_gates_test
