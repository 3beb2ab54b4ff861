// A launcher's lifecycle channel driving a joined window: a key or a close request publishes its
// request file, the world turns modal and the title shows the drain notice, and the launcher's
// close line on the pipe ends the run; refusals end it with the channel's one error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"
#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/native_window/lifecycle.hpp"
#include "sl_platform/fs.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/launcher.hpp"
#include "support/peer.hpp"

namespace window_lifecycle_test {
namespace {

namespace fs = std::filesystem;
using program_test::read_text;
using program_test::TempDir;
namespace pw = sl_platform::window;
namespace lc = sl_client_gpu::native_window::lifecycle;
using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using sl_transport::test::LoopbackPeer;
using sl_transport::test::PeerSession;

constexpr std::uint64_t SECOND = drive_test::SECOND_NS;
using drive_test::Launcher;
using drive_test::monotonic_ns;

// A joined App over `peer` (three actors disclosed) with a lifecycle channel rooted in
// `dir/root` and an observation file `dir/observation.json`. The host's duration outlasts any run
// here: every run ends through the channel, which the observation's terminal tells apart from
// the deadline.
App lifecycle_app(LoopbackPeer& peer, const TempDir& dir, std::uint8_t generation, const Launcher& launcher) {
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(120), env);
  if (!host) throw std::runtime_error(host.error().display());
  peer.run([](PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::three_actors(1, 5));
  });
  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{}, {},
                        {}, std::nullopt, 0);
  fs::create_directories(dir.path() / "root");
  auto channel = lc::LocalLifecycle::prepare((dir.path() / "root").string(), generation, monotonic_ns() + 600 * SECOND,
                                             {}, lc::LifecycleSources{.input_fd = launcher.input()});
  if (!channel) throw std::runtime_error(channel.error().display());
  app.local_lifecycle.emplace(std::move(*channel));
  auto directory = sl_platform::fs::Dir::open(dir.path().string());
  auto file = directory->create_new("observation.json");
  if (!file) throw std::runtime_error("observation file");
  app.observation.emplace(std::move(*file), app.started);
  return app;
}

struct Ran {
  Result<sl_platform::json::Value> result = sl_platform::json::Value(nullptr);
  std::string out;
  std::string observation;
};

Ran run(App app, const TempDir& dir) {
  Ran r;
  testing::internal::CaptureStdout();
  r.result = execute(std::move(app));
  r.out = testing::internal::GetCapturedStdout();
  r.observation = read_text(dir.path() / "observation.json");
  return r;
}

std::string request_json(std::string_view action, int generation) {
  return "{\"action\":\"" + std::string(action) + "\",\"generation\":" + std::to_string(generation) +
         ",\"schema\":\"tessary.local-lifecycle-request/1\"}";
}

// A key press or a close request asks for its step; the launcher's close line ends the run. The
// other key events of Escape, F6 and F7 (releases, repeats) change nothing, not even the plain
// Escape exit.
TEST(NativeWindowLifecycle, KeysAndCloseRequestsAskForTheirStepAndTheCloseLineEndsTheRun) {
  struct Case {
    const char* name;
    std::uint8_t generation;
    pw::WindowEvent event;
    const char* action;
  };
  const Case cases[] = {
      {"F6 in generation 0", 0, pw::KeyInput{pw::Key::F6, true, false, false}, "reattach"},
      {"F7 in generation 1", 1, pw::KeyInput{pw::Key::F7, true, false, false}, "resume"},
      {"Escape in generation 2", 2, pw::KeyInput{pw::Key::Escape, true, false, false}, "finish"},
      {"close request in generation 0", 0, pw::CloseRequested{}, "finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    TempDir dir;
    Launcher launcher;
    App app = lifecycle_app(peer, dir, c.generation, launcher);
    const fs::path published = dir.path() / "root" / ("request-" + std::to_string(c.generation) + ".json");
    int redraws = 0;
    bool modal_before = true;
    std::optional<bool> modal_after;
    std::optional<lc::Action> pending_before;
    bool answered = false;
    app.faults.before_redraw = [&](App& a) {
      ++redraws;
      const auto gates = [&] { return a.source.joined_host()->controls().gates().bits(); };
      if (redraws == 5) {
        // Dropped: a release and a repeat of the lifecycle keys.
        for (pw::Key key : {pw::Key::Escape, pw::Key::F6, pw::Key::F7}) {
          a.window->push_event(pw::KeyInput{key, false, false, false});
          a.window->push_event(pw::KeyInput{key, true, true, false});
        }
      }
      if (redraws == 15) {
        modal_before = (gates() & joined::Gates::MODAL) != 0;
        pending_before = a.local_lifecycle->pending();
        a.window->push_event(c.event);
      }
      if (!modal_after && a.local_lifecycle->pending()) modal_after = (gates() & joined::Gates::MODAL) != 0;
      // The launcher answers once the request is published.
      if (modal_after && !answered && fs::exists(published)) {
        launcher.send(lc::close_text(c.generation));
        launcher.close_input();
        answered = true;
      }
    };
    const Ran r = run(std::move(app), dir);
    ASSERT_TRUE(r.result) << r.result.error().debug();
    EXPECT_TRUE(r.out.starts_with("local joined diagnostic closed after ")) << r.out;
    EXPECT_TRUE(answered);
    EXPECT_FALSE(pending_before.has_value());
    EXPECT_FALSE(modal_before);
    EXPECT_EQ(modal_after, std::optional<bool>(true));
    // Published whole under both names.
    const std::string expected = request_json(c.action, c.generation);
    EXPECT_EQ(read_text(published), expected);
    EXPECT_EQ(read_text(published.string() + ".pending"), expected);
    // The channel's end records no reason of its own.
    EXPECT_NE(r.observation.find("\"terminal\":null"), std::string::npos) << r.observation;
  }
}

// Refusals end the window with the channel's one error and the observation's "unknown".
TEST(NativeWindowLifecycle, RefusalsEndTheWindowWithTheChannelsError) {
  enum class Fault { KeyNotAllowed, EarlyCloseLine };
  for (Fault fault : {Fault::KeyNotAllowed, Fault::EarlyCloseLine}) {
    SCOPED_TRACE(fault == Fault::KeyNotAllowed ? "F7 in generation 0" : "close line before any request");
    LoopbackPeer peer;
    TempDir dir;
    Launcher launcher;
    App app = lifecycle_app(peer, dir, 0, launcher);
    int redraws = 0;
    app.faults.before_redraw = [&](App& a) {
      if (++redraws != 5) return;
      if (fault == Fault::KeyNotAllowed) {
        a.window->push_event(pw::KeyInput{pw::Key::F7, true, false, false});
      } else {
        launcher.send(lc::close_text(0));
        launcher.close_input();
      }
    };
    const Ran r = run(std::move(app), dir);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), Error(ErrorCode::Admission, "local lifecycle refused; retained state, no retry"));
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.observation.find("\"terminal\":\"unknown\""), std::string::npos) << r.observation;
    EXPECT_FALSE(fs::exists(dir.path() / "root" / "request-0.json"));
  }
}

// The title carries the generation's hint, then the drain notice once a request is pending.
TEST(NativeWindowScreen, TheLifecycleNoticeIsInTheTitle) {
  LoopbackPeer peer;
  TempDir dir;
  Launcher launcher;
  App app = lifecycle_app(peer, dir, 1, launcher);
  const fs::path published = dir.path() / "root" / "request-1.json";
  std::optional<std::string> hint_title;
  std::optional<std::string> drain_title;
  int redraws = 0;
  // When the title was next due as the request became pending: a title set after that carries
  // the notice.
  std::optional<Instant> title_due_when_pending;
  bool answered = false;
  app.faults.before_redraw = [&](App& a) {
    ++redraws;
    if (redraws == 30) {
      hint_title = window_test::window_title(a.dimensions.width, a.dimensions.height);
      a.window->push_event(pw::CloseRequested{});
    }
    if (!title_due_when_pending && a.local_lifecycle->pending()) title_due_when_pending = a.next_title;
    if (title_due_when_pending && !drain_title && a.next_title > *title_due_when_pending)
      drain_title = window_test::window_title(a.dimensions.width, a.dimensions.height);
    // The launcher answers once the title was read and the request is published.
    if (drain_title && !answered && fs::exists(published)) {
      launcher.send(lc::close_text(1));
      launcher.close_input();
      answered = true;
    }
  };
  const Ran r = run(std::move(app), dir);
  ASSERT_TRUE(r.result) << r.result.error().debug();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(hint_title.has_value());
  EXPECT_TRUE(hint_title->starts_with("Tessary | LOCAL DIAGNOSTIC: synthetic plane/markers | ")) << *hint_title;
  EXPECT_TRUE(hint_title->ends_with(" | F7 strict restart and return; Escape clean stop; release held keys"))
      << *hint_title;
  ASSERT_TRUE(drain_title.has_value());
  EXPECT_TRUE(drain_title->ends_with(lc::DRAIN_NOTICE)) << *drain_title;
  EXPECT_EQ(read_text(published), request_json("finish", 1));
}

}  // namespace
}  // namespace window_lifecycle_test
