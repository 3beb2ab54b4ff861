// The joined diagnostic's frames on a real device: the host connects to the loopback world-server
// peer, three actors are disclosed, and the prepared frame draws each as the missing-content
// marker on the flat plane. The capture is kept as joined-three-actors.png for inspection.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"
#include "support/png_writer.hpp"

namespace joined_render_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::joined;
using render_test::make_renderer;

// Columns of the image that hold any pixel other than the top-left background colour.
std::vector<bool> drawn_columns(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  std::vector<bool> out(w, false);
  const auto bg = render_test::pixel(rgba, w, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (!render_test::near(render_test::pixel(rgba, w, x, y), bg, 8)) out[x] = true;
  return out;
}

std::size_t runs(const std::vector<bool>& columns) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] && (i == 0 || !columns[i - 1])) ++n;
  return n;
}

TEST(JoinedRender, ThreeDisclosedActorsAreDrawnAsMarkers) {
  sl_transport::test::LoopbackPeer peer;
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  SessionEnvironment env{[](std::string_view) {}, [] { return Clock::now(); }};
  auto host = DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(30), env);
  ASSERT_TRUE(host) << host.error().display();
  auto before = host->prepare_frame(480, 320);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());  // nothing disclosed: no invented camera

  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    // The active unit at the origin, one actor 3 m to its right and one 3 m to its left.
    s.send_downstream(joined_fixtures::state(1, 1, 5,
                                             {joined_fixtures::actor(1, 0, 0, 0, 1), joined_fixtures::actor(2, 3000, 0),
                                              joined_fixtures::actor(3, -3000, 0)}));
  });
  const auto start = Clock::now();
  while (host->core().known().size() < 3 && Clock::now() - start < std::chrono::seconds(3)) {
    ASSERT_TRUE(host->service(Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(host->core().known().size(), 3u);
  // Look along the row of actors from behind the active unit.
  auto rig = host->core().rig();
  rig.yaw_millideg = 0;
  host->set_camera_rig(rig);
  auto frame = host->prepare_frame(480, 320);
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_TRUE(frame->has_value());
  std::size_t actors = 0;
  for (const auto& draw : (*frame)->draws) actors += draw.actor ? 1 : 0;
  EXPECT_EQ(actors, 3u);

  Renderer renderer = make_renderer();
  AssetLibrary library(render_test::quads(), Limits{});
  ASSERT_TRUE(renderer.preload(library, std::vector<std::string>{}));
  auto captured = renderer.capture(**frame, 480, 320);
  ASSERT_TRUE(captured) << captured.error().display();
  const auto png = test_support::rgba_png(480, 320, captured->pixels);
  std::ofstream("joined-three-actors.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  EXPECT_EQ(captured->stats.instance_upload_bytes, 3u * 112);  // three marker instances
  EXPECT_EQ(runs(drawn_columns(captured->pixels, 480, 320)), 3u);
}

}  // namespace
}  // namespace joined_render_test
