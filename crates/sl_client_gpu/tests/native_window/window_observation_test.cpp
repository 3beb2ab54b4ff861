// The joined window's observation document after real runs against the loopback world server:
// one run per way the window can end, each document read member by member; and a window without
// area or hidden keeps pumping the session, asks for no redraw and still ends at its deadline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "program/program_support.hpp"
#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace window_observation_test {
namespace {

namespace fs = std::filesystem;
using program_test::read_text;
using program_test::TempDir;
namespace json = sl_platform::json;
namespace pw = sl_platform::window;
namespace pg = sl_platform::gpu;
using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using sl_transport::test::LoopbackPeer;
using sl_transport::test::PeerSession;

// A joined App over a host connected to `peer` for `duration`, with the observation file
// `dir/observation.json` reserved as the joined diagnostic reserves it.
App observed_app(LoopbackPeer& peer, const TempDir& dir, std::chrono::milliseconds duration) {
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(1), env);
  if (!host) throw std::runtime_error(host.error().display());
  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{}, {},
                        {}, std::nullopt, 0);
  // The duration counts from the App's start, as the document's milliseconds do (creating the
  // App's GPU instance takes a while under load).
  app.source.joined_host_mut()->set_finish(joined::Clock::now() + duration);
  auto directory = sl_platform::fs::Dir::open(dir.path().string());
  auto file = directory->create_new("observation.json");
  if (!file) throw std::runtime_error("observation file");
  app.observation.emplace(std::move(*file), app.started);
  return app;
}

void disclose_three(LoopbackPeer& peer) {
  peer.run([](PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::three_actors(1, 5));
  });
}

struct Observed {
  Result<json::Value> result = json::Value(nullptr);
  std::string text;
  json::Value document;
  Instant started;                          // the App's start, which the document counts from
  std::chrono::steady_clock::duration elapsed{};  // from the App's start to the run's return
};

// Whole milliseconds from the App's start to `at`, as the document counts them.
std::uint64_t ms_since_start(const Observed& o, Instant at) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - o.started).count());
}

Observed run_observed(App app, const TempDir& dir) {
  Observed o;
  o.started = app.started;
  testing::internal::CaptureStdout();
  o.result = execute(std::move(app));
  o.elapsed = std::chrono::steady_clock::now() - o.started;
  (void)testing::internal::GetCapturedStdout();
  o.text = read_text(dir.path() / "observation.json");
  auto parsed = json::parse(o.text);
  if (parsed) o.document = std::move(*parsed);
  return o;
}

const json::Value& member(const json::Value& document, std::string_view name) {
  static const json::Value absent = json::Value("<absent>");
  const json::Value* value = document.find(name);
  return value ? *value : absent;
}

std::optional<std::uint64_t> number(const json::Value& document, std::string_view name) {
  return member(document, name).integer_as<std::uint64_t>();
}

// The members every document has, in byte order, and the ones that do not depend on the run.
void expect_shape(const Observed& o) {
  ASSERT_TRUE(o.document.is_object()) << o.text;
  std::vector<std::string> names;
  for (const auto& m : o.document.as_object()) names.push_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string>{"adapter", "disclosed_three_presented_frames", "elapsed_ms", "final_state",
                                             "first_disclosed_three_ms", "first_transport_stop", "fresh_ms",
                                             "presented_frames", "recoveries", "schema", "terminal",
                                             "window_created"}));
  EXPECT_EQ(member(o.document, "schema"), json::Value("tessary.joined-window-observation/1"));
  // Compact: no whitespace between tokens, no trailing line feed.
  EXPECT_EQ(o.text.find('\n'), std::string::npos);
  EXPECT_EQ(o.text.find(": "), std::string::npos);
  const auto elapsed = number(o.document, "elapsed_ms");
  ASSERT_TRUE(elapsed.has_value()) << o.text;
  EXPECT_LE(*elapsed, ms_since_start(o, o.started + o.elapsed));
}

// A window that was created, had its device and presented.
void expect_presented(const Observed& o) {
  EXPECT_EQ(member(o.document, "window_created"), json::Value(true));
  const json::Value& adapter = member(o.document, "adapter");
  ASSERT_TRUE(adapter.is_object()) << o.text;
  EXPECT_EQ(member(adapter, "backend"), json::Value("vulkan"));
  EXPECT_TRUE(member(adapter, "name").is_string());
  EXPECT_FALSE(member(adapter, "name").as_string().empty());
  EXPECT_TRUE(member(adapter, "vendor").is_integer());
  EXPECT_TRUE(member(adapter, "device").is_integer());
  EXPECT_GT(number(o.document, "presented_frames").value_or(0), 0u) << o.text;
}

// The deadline comes once a frame was presented after the three actors were disclosed, however
// long the window took to get there.
TEST(NativeWindowObservation, TheDeadlineAfterThreeDisclosedActors) {
  LoopbackPeer peer;
  TempDir dir;
  App app = observed_app(peer, dir, std::chrono::seconds(120));
  disclose_three(peer);
  std::optional<std::uint64_t> presented_when_disclosed;
  std::optional<Instant> finish;
  app.faults.before_redraw = [&](App& a) {
    auto* host = a.source.joined_host_mut();
    if (!presented_when_disclosed && host->core().known().size() == 3) presented_when_disclosed = a.presented;
    if (!finish && presented_when_disclosed && a.presented > *presented_when_disclosed) {
      finish = std::chrono::steady_clock::now();
      host->set_finish(*finish);
    }
  };
  const Observed o = run_observed(std::move(app), dir);
  ASSERT_TRUE(o.result) << o.result.error().debug();
  expect_shape(o);
  expect_presented(o);
  EXPECT_EQ(member(o.document, "terminal"), json::Value("deadline"));
  EXPECT_EQ(member(o.document, "recoveries"), json::Value(std::uint64_t{0}));
  // Three actors were drawn in most frames, the first of them soon after the start.
  const auto three = number(o.document, "disclosed_three_presented_frames");
  const auto presented = number(o.document, "presented_frames");
  ASSERT_TRUE(three && presented) << o.text;
  EXPECT_GT(*three, 0u);
  EXPECT_LE(*three, *presented);
  const auto first = number(o.document, "first_disclosed_three_ms");
  ASSERT_TRUE(first.has_value()) << o.text;
  EXPECT_LE(*first, *number(o.document, "elapsed_ms"));
  ASSERT_TRUE(finish.has_value());
  EXPECT_GE(*number(o.document, "elapsed_ms"), ms_since_start(o, *finish));
  // The session went live; its transport never stopped.
  const json::Value& state = member(o.document, "final_state");
  EXPECT_TRUE(state == json::Value("fresh") || state == json::Value("liveness_unknown")) << o.text;
  EXPECT_TRUE(member(o.document, "first_transport_stop").is_null()) << o.text;
  const auto fresh = number(o.document, "fresh_ms");
  ASSERT_TRUE(fresh.has_value()) << o.text;
  EXPECT_LE(*fresh, *number(o.document, "elapsed_ms"));
}

TEST(NativeWindowObservation, EachWayTheWindowEnds) {
  enum class End { Close, Escape, SurfaceLostTwice, DeviceLostTwice, TransportStopThenDeadline };
  struct Case {
    const char* name;
    End end;
    const char* terminal;
    bool ok;
    std::uint32_t recoveries;
  };
  const Case cases[] = {
      {"close request", End::Close, "close", true, 0},
      {"escape", End::Escape, "escape", true, 0},
      {"surface lost twice", End::SurfaceLostTwice, "render_failure", false, 1},
      {"device lost twice", End::DeviceLostTwice, "device_failure", false, 1},
      {"transport stop, then the deadline", End::TransportStopThenDeadline, "deadline", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    TempDir dir;
    App app = observed_app(peer, dir, std::chrono::seconds(120));
    disclose_three(peer);
    int redraws = 0;
    int faulted = 0;
    // The deadline that ends the run once the transport has stopped.
    std::optional<Instant> finish;
    app.faults.before_redraw = [&](App& a) {
      ++redraws;
      auto* host = a.source.joined_host_mut();
      if (c.end == End::TransportStopThenDeadline && !finish && host->session().status().is_stopped()) {
        finish = std::chrono::steady_clock::now();
        host->set_finish(*finish);
      }
      if (redraws == 10) {
        switch (c.end) {
          case End::Close: a.window->push_event(pw::CloseRequested{}); break;
          case End::Escape: a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false}); break;
          case End::TransportStopThenDeadline:
            peer.run([](PeerSession& s) { s.send_downstream(std::vector<std::uint8_t>{0xEE, 0, 1}); });
            break;
          default: break;
        }
      }
      if (c.end == End::DeviceLostTwice && (redraws == 10 || redraws == 20) && a.renderer) {
        a.renderer->device().destroy();
        ++faulted;
      }
    };
    app.faults.acquire = [&](App&) -> std::optional<pg::SurfaceStatus> {
      if (c.end == End::SurfaceLostTwice && (redraws == 10 || redraws == 20)) {
        ++faulted;
        return pg::SurfaceStatus::Lost;
      }
      return std::nullopt;
    };
    const Observed o = run_observed(std::move(app), dir);
    EXPECT_EQ(o.result.has_value(), c.ok) << (o.result ? std::string() : o.result.error().debug());
    expect_shape(o);
    expect_presented(o);
    EXPECT_EQ(member(o.document, "terminal"), json::Value(c.terminal)) << o.text;
    EXPECT_EQ(member(o.document, "recoveries"), json::Value(std::uint64_t{c.recoveries})) << o.text;
    if (c.end == End::SurfaceLostTwice) {
      EXPECT_EQ(o.result.error(), Error(ErrorCode::Surface, "surface recovery failed repeatedly"));
    }
    if (c.end == End::DeviceLostTwice) {
      EXPECT_EQ(o.result.error(), Error(ErrorCode::Device, "device recovery failed repeatedly"));
    }
    if (c.end == End::TransportStopThenDeadline) {
      // The window outlived the session; the first stop is kept with its time.
      EXPECT_EQ(member(o.document, "final_state"), json::Value("stopped")) << o.text;
      const json::Value& stop = member(o.document, "first_transport_stop");
      ASSERT_TRUE(stop.is_object()) << o.text;
      EXPECT_EQ(member(stop, "reason"), json::Value("downstream"));
      ASSERT_TRUE(member(stop, "elapsed_ms").is_integer());
      EXPECT_LE(*member(stop, "elapsed_ms").integer_as<std::uint64_t>(), *number(o.document, "elapsed_ms"));
      ASSERT_TRUE(finish.has_value());
      EXPECT_GE(*number(o.document, "elapsed_ms"), ms_since_start(o, *finish));
    }
  }
}

TEST(NativeWindowObservation, AnEventLoopThatCannotStartStillWritesTheDocument) {
  // Only one event loop may exist at a time: the window's own cannot be created.
  auto held = pw::EventLoop::create();
  ASSERT_TRUE(held) << held.error().message;
  LoopbackPeer peer;
  TempDir dir;
  const Observed o = run_observed(observed_app(peer, dir, std::chrono::seconds(5)), dir);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().code, ErrorCode::Surface);
  expect_shape(o);
  EXPECT_EQ(member(o.document, "terminal"), json::Value("event_loop_failure"));
  EXPECT_EQ(member(o.document, "window_created"), json::Value(false));
  EXPECT_TRUE(member(o.document, "adapter").is_null());
  EXPECT_EQ(member(o.document, "presented_frames"), json::Value(std::uint64_t{0}));
  EXPECT_EQ(member(o.document, "disclosed_three_presented_frames"), json::Value(std::uint64_t{0}));
  EXPECT_TRUE(member(o.document, "first_disclosed_three_ms").is_null());
  // The last sample still read the connected session.
  EXPECT_EQ(member(o.document, "final_state"), json::Value("awaiting_state")) << o.text;
}

// A window without area, or hidden, asks for no redraw; the session is still pumped and the
// deadline still ends the run.
// A highlight job still running when the window ends is let go: the run fails with the panel's
// close notice, after the observation was written with the reason the window ended for.
TEST(NativeWindowObservation, AHighlightJobRunningAtTheEndFailsTheRunAfterTheDocument) {
  LoopbackPeer peer;
  TempDir dir;
  App app = observed_app(peer, dir, std::chrono::milliseconds(1500));
  auto release = std::make_shared<std::atomic<bool>>(false);
  int redraws = 0;
  // The job starts at the first redraw: a loaded machine may draw only once before the deadline.
  app.faults.before_redraw = [&](App& a) {
    if (++redraws != 1) return;
    a.highlights.start([release]() -> Result<joined::Completion> {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::unexpected(Error(ErrorCode::Capture, "released"));
    });
  };
  const Observed o = run_observed(std::move(app), dir);
  release->store(true);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), Error(ErrorCode::Capture, std::string(public_highlight::CLOSED_PENDING_NOTICE)));
  expect_shape(o);
  EXPECT_EQ(member(o.document, "terminal"), json::Value("deadline")) << o.text;
  // The window never waited for the job: the job ends only when released above, after the run.
}

// Real visibility and focus events of other windows on the display would unhide it: it runs alone.
TEST(NativeWindowScreen, AHiddenOrZeroSizeWindowKeepsPumpingAndEndsAtTheDeadline) {
  enum class Hide { Occluded, ZeroWidth };
  for (Hide hide : {Hide::Occluded, Hide::ZeroWidth}) {
    SCOPED_TRACE(hide == Hide::Occluded ? "occluded" : "zero width");
    LoopbackPeer peer;
    TempDir dir;
    App app = observed_app(peer, dir, std::chrono::seconds(120));
    disclose_three(peer);
    std::optional<Instant> finish;
    int redraws = 0;
    int redraws_when_hidden = -1;
    std::uint64_t presented_when_hidden = 0;
    std::uint64_t presented_at_end = 0;
    std::thread server;
    app.faults.before_redraw = [&](App& a) {
      ++redraws;
      if (redraws == 5) {
        redraws_when_hidden = redraws;
        presented_when_hidden = a.presented;
        // Three seconds from here the deadline ends the run, with no redraw to run a test's hook.
        finish = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        a.source.joined_host_mut()->set_finish(*finish);
        if (hide == Hide::Occluded) {
          a.window->push_event(pw::Occluded{true});
        } else {
          a.window->push_event(pw::Resized{0, a.dimensions.height});
        }
        // Half a second later, with no redraw running, the server breaks the session: only a
        // session that is still pumped notices.
        server = std::thread([&peer] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          peer.run([](PeerSession& s) { s.send_downstream(std::vector<std::uint8_t>{0xEE, 0, 1}); });
        });
      }
      presented_at_end = a.presented;
    };
    const Observed o = run_observed(std::move(app), dir);
    if (server.joinable()) server.join();
    ASSERT_TRUE(o.result) << o.result.error().debug();
    EXPECT_EQ(member(o.document, "terminal"), json::Value("deadline"));
    ASSERT_EQ(redraws_when_hidden, 5);
    EXPECT_GE(*number(o.document, "elapsed_ms"), ms_since_start(o, *finish));
    // Paced at 16 ms, the three seconds after hiding would bring about two hundred redraws. Only
    // the one already asked for, the resize's own and one the X server may ask for (an expose)
    // run.
    EXPECT_LE(redraws, redraws_when_hidden + 3);
    EXPECT_LE(*number(o.document, "presented_frames"), presented_when_hidden + 3);
    EXPECT_LE(presented_at_end, *number(o.document, "presented_frames"));
    EXPECT_EQ(member(o.document, "final_state"), json::Value("stopped")) << o.text;
    const json::Value& stop = member(o.document, "first_transport_stop");
    ASSERT_TRUE(stop.is_object()) << o.text;
    EXPECT_EQ(member(stop, "reason"), json::Value("downstream"));
  }
}

}  // namespace
}  // namespace window_observation_test
