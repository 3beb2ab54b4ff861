// The local joined diagnostic window on a real X display and device: a host connected to the
// loopback world-server peer, three disclosed actors on the screen as markers, and the finite
// end at the host's duration with its closing line.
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

// Runs of screen columns holding the marker's magenta.
std::size_t marker_runs(const window_test::ScreenImage& screen) {
  std::vector<bool> columns(screen.width, false);
  for (std::uint32_t y = 0; y < screen.height; ++y)
    for (std::uint32_t x = 0; x < screen.width; ++x) {
      const std::size_t i = (std::size_t{y} * screen.width + x) * 4;
      const int r = screen.rgba[i], g = screen.rgba[i + 1], b = screen.rgba[i + 2];
      if (r > 180 && b > 180 && g < 120) columns[x] = true;
    }
  std::size_t runs = 0;
  for (std::size_t x = 0; x < columns.size(); ++x)
    if (columns[x] && (x == 0 || !columns[x - 1])) ++runs;
  return runs;
}

TEST(NativeWindowScreen, JoinedDiagnosticShowsThreeDisclosedActorsAndEndsAtItsDuration) {
  sl_transport::test::LoopbackPeer peer;
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  auto lines = std::make_shared<std::vector<std::string>>();
  joined::SessionEnvironment env{[lines](std::string_view l) { lines->emplace_back(l); },
                                 [] { return joined::Clock::now(); }};
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(3), env);
  ASSERT_TRUE(host) << host.error().display();
  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::state(1, 1, 5,
                                             {joined_fixtures::actor(1, 0, 0, 0, 1), joined_fixtures::actor(2, 3000, 0),
                                              joined_fixtures::actor(3, -3000, 0)}));
  });

  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{}, {},
                        {}, std::nullopt, 0);
  std::optional<window_test::ScreenImage> screen;
  std::optional<window_test::ScreenImage> waiting;
  std::string why;
  std::uint64_t live_at = 0;
  app.faults.before_redraw = [&](App& a) {
    const auto* h = a.source.joined_host();
    if (!waiting && a.presented == 3 && h->core().known().empty())
      waiting = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
    if (h->core().known().size() == 3 && live_at == 0) live_at = a.presented;
    if (!screen && live_at > 0 && a.presented >= live_at + 5)
      screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
  };
  testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  auto result = execute(std::move(app));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(out.starts_with("local joined diagnostic closed after ")) << out;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(lines->empty());
  ASSERT_TRUE(screen.has_value()) << why;
  const auto dir = std::filesystem::temp_directory_path() / "tessary_native_window_test";
  std::filesystem::create_directories(dir);
  auto png = sl_platform::png::encode_rgba8(screen->width, screen->height, screen->rgba, {}, std::size_t{64} << 20);
  ASSERT_TRUE(png);
  std::ofstream(dir / "joined-diagnostic-screen.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_EQ(marker_runs(*screen), 3u);
  // Before anything was disclosed the window was black: no invented camera.
  if (waiting) {
    EXPECT_EQ(marker_runs(*waiting), 0u);
    EXPECT_EQ(waiting->rgba[0], 0);
    EXPECT_EQ(waiting->rgba[1], 0);
    EXPECT_EQ(waiting->rgba[2], 0);
  }
}

}  // namespace
}  // namespace joined_window_test
