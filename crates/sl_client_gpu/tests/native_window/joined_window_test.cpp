// The local joined diagnostic window on a real X display and device: a host connected to the
// loopback world-server peer, three disclosed actors on the screen as markers, the finite end at
// the host's finish instant with its closing line, and a start-up slower than the first
// keepalive probe's deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "native_window/x11_screen.hpp"
#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_platform/png.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace joined_window_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using sl_transport::test::LoopbackPeer;

// A diagnostic host on `peer` whose world discloses three actors; the session's lines go to
// `lines`. The host runs until a test moves its finish. The clock the session reads at its connect
// stands `behind` the steady clock that the window reads: to the session, everything the window
// does after the connect comes that much later than it does here.
joined::DiagnosticHost three_actor_host(LoopbackPeer& peer, const std::shared_ptr<std::vector<std::string>>& lines,
                                        std::chrono::milliseconds behind = std::chrono::milliseconds(0)) {
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  joined::SessionEnvironment env{[lines](std::string_view l) { lines->emplace_back(l); },
                                 [behind] { return joined::Clock::now() - behind; }};
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(120), env);
  if (!host) throw std::runtime_error(host.error().display());
  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::state(1, 1, 5,
                                             {joined_fixtures::actor(1, 0, 0, 0, 1), joined_fixtures::actor(2, 3000, 0),
                                              joined_fixtures::actor(3, -3000, 0)}));
  });
  return std::move(*host);
}

void keep_png(const window_test::ScreenImage& screen, const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / "tessary_native_window_test";
  std::filesystem::create_directories(dir);
  auto png = sl_platform::png::encode_rgba8(screen.width, screen.height, screen.rgba, {}, std::size_t{64} << 20);
  ASSERT_TRUE(png);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// The window shows the three disclosed actors, then ends at the host's finish instant, set a
// moment ahead once they are on the screen: at the first servicing at or after that instant, so
// no redraw but the one already under way follows it.
TEST(NativeWindowScreen, JoinedDiagnosticShowsThreeDisclosedActorsAndEndsAtItsDuration) {
  LoopbackPeer peer;
  auto lines = std::make_shared<std::vector<std::string>>();
  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{three_actor_host(peer, lines)}),
                        Bindings{}, {}, {}, std::nullopt, 0);
  std::optional<window_test::ScreenImage> screen;
  std::optional<window_test::ScreenImage> waiting;
  std::string why;
  std::uint64_t live_at = 0;
  std::optional<Instant> finish;
  std::vector<Instant> redraws;
  app.faults.before_redraw = [&](App& a) {
    redraws.push_back(std::chrono::steady_clock::now());
    auto* h = a.source.joined_host_mut();
    if (h->session().status().is_stopped()) h->set_finish(std::chrono::steady_clock::now());
    if (!waiting && a.presented == 3 && h->core().known().empty())
      waiting = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
    if (h->core().known().size() == 3 && live_at == 0) live_at = a.presented;
    if (!screen && live_at > 0 && a.presented >= live_at + 5) {
      screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
      finish = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      h->set_finish(*finish);
    }
  };
  testing::internal::CaptureStdout();
  auto result = execute(std::move(app));
  const Instant ended = std::chrono::steady_clock::now();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(out.starts_with("local joined diagnostic closed after ")) << out;
  EXPECT_TRUE(lines->empty());
  ASSERT_TRUE(screen.has_value()) << why;
  ASSERT_TRUE(finish.has_value());
  EXPECT_GE(ended, *finish);
  ASSERT_GE(redraws.size(), 2u);
  EXPECT_LT(redraws[redraws.size() - 2], *finish);
  keep_png(*screen, "joined-diagnostic-screen.png");
  EXPECT_EQ(window_test::marker_runs(*screen), 3u);
  // Before anything was disclosed the window was black: no invented camera.
  if (waiting) {
    EXPECT_EQ(window_test::marker_runs(*waiting), 0u);
    EXPECT_EQ(waiting->rgba[0], 0);
    EXPECT_EQ(waiting->rgba[1], 0);
    EXPECT_EQ(waiting->rgba[2], 0);
  }
}

// Nothing pumps the session between its connect and the window's first servicing, and on a busy
// machine the window and its software device take seconds to come up. Here the start-up lasts
// well past the first keepalive probe's deadline on the session's own clock, which stands that far
// behind the window's, so no wait on this machine's pace makes it so: the peer answered the probe
// at once, the first pump reads that answer late, and the session is fresh from it, goes live and
// shows its three actors, with no refusal and no stop.
TEST(NativeWindowScreen, AStartUpLongerThanTheProbeDeadlineStaysFreshAndShowsTheActors) {
  // The probe goes out inside the connect, so the first pump comes at least this long after it.
  constexpr std::chrono::milliseconds START_UP(sl_transport::PROBE_DEADLINE_MS + 500);
  LoopbackPeer peer;
  auto lines = std::make_shared<std::vector<std::string>>();
  joined::DiagnosticHost host = three_actor_host(peer, lines, START_UP);
  // Answered on the peer's thread as it arrived, before the step that `run` waits for.
  ASSERT_TRUE(peer.wait_until([](const sl_transport::test::PeerStats& st) { return st.probes == 1; },
                              std::chrono::seconds(60)));
  peer.run([](sl_transport::test::PeerSession&) {});

  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(host)}), Bindings{}, {},
                        {}, std::nullopt, 0);
  std::optional<std::uint64_t> pumps_before_start;
  std::optional<sl_transport::Liveness> first_fresh;
  std::string status_when_shown;
  std::uint64_t live_at = 0;
  std::optional<window_test::ScreenImage> screen;
  std::string why;
  app.faults.before_redraw = [&](App& a) {
    auto* h = a.source.joined_host_mut();
    const joined::DevelopmentSession& session = h->session();
    if (!pumps_before_start) pumps_before_start = session.counters().pumps;
    // A stopped session never shows the actors: end the window at once.
    if (session.status().is_stopped()) h->set_finish(std::chrono::steady_clock::now());
    if (!first_fresh && session.fresh()) first_fresh = session.liveness();
    if (live_at == 0 && session.fresh() && h->core().known().size() == 3) live_at = a.presented;
    if (!screen && live_at > 0 && a.presented >= live_at + 5) {
      screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
      status_when_shown = session.status().debug();
      h->set_finish(std::chrono::steady_clock::now());
    }
  };
  testing::internal::CaptureStdout();
  auto result = execute(std::move(app));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(out.starts_with("local joined diagnostic closed after ")) << out;
  EXPECT_EQ(pumps_before_start, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(lines->empty()) << lines->front();
  // The first verified reply was read at least the probe's deadline after the probe went out.
  ASSERT_TRUE(first_fresh.has_value());
  EXPECT_GE(first_fresh->rtt_ms, sl_transport::PROBE_DEADLINE_MS);
  EXPECT_EQ(status_when_shown, "Live");
  ASSERT_TRUE(screen.has_value()) << why;
  keep_png(*screen, "joined-diagnostic-slow-start-screen.png");
  EXPECT_EQ(window_test::marker_runs(*screen), 3u);
}

}  // namespace
}  // namespace joined_window_test
