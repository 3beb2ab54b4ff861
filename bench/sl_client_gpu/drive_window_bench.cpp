// A GUI drive command's round trip against a running joined window while it presents: the
// outside driver writes "command.json", the worker takes it, the window's servicing carries it
// out and answers, and the driver reads "ack-NNNN.json" back. The worker polls with its real
// 50 ms pause, so the round trip is bound by that polling plus the window's servicing cadence.
// The window runs on its own thread against the loopback world-server peer with three disclosed
// actors, on the X display in $DISPLAY (the benchmark is skipped without one).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "support/drive_driver.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace drive_window_bench {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using Clock = std::chrono::steady_clock;

void BM_DriveWindowRoundTrip(benchmark::State& state, const char* verb, const char* args) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display in DISPLAY");
    return;
  }
  drive_test::ScratchDir scratch;
  sl_transport::test::LoopbackPeer peer;
  auto kit = peer.kit();
  for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(300));
  if (!host) {
    state.SkipWithError("no session with the loopback peer");
    return;
  }
  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    s.send_downstream(joined_fixtures::state(1, 1, 5,
                                             {joined_fixtures::actor(1, 0, 0, 0, 1), joined_fixtures::actor(2, 3000, 0),
                                              joined_fixtures::actor(3, -3000, 0)}));
  });
  auto drive = drive::prepare_gui_drive(scratch / "drive", {}, {});
  if (!drive) {
    state.SkipWithError("no drive");
    return;
  }
  const std::string dir = drive->directory();
  auto pack = smoke::admit_fixture();
  if (!pack) {
    state.SkipWithError("no fixture pack");
    return;
  }
  App app = App::create(AssetLibrary(std::move(*pack), Limits::defaults()), Source(Joined{std::move(*host)}), Bindings{}, {},
                        {}, std::nullopt, 0);
  app.drive.emplace(std::move(*drive));
  app.drive_configured = true;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> presented{0};
  app.faults.before_redraw = [&](App& a) {
    presented = a.presented;
    if (done.load()) a.source.joined_host_mut()->set_finish(Clock::now());
  };
  std::optional<Result<sl_platform::json::Value>> ran;
  std::thread window([&] { ran = execute(std::move(app)); });

  drive_test::WindowDriver driver(dir);
  while (presented.load() < 3 && !ran) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint64_t frames_before = presented.load();
  const auto driving = Clock::now();
  for (auto _ : state) {
    if (driver.next_id() > drive::MAX_REQUESTS) {
      state.SkipWithError("a drive run carries at most 512 commands");
      break;
    }
    const auto start = Clock::now();
    auto ack = driver.round_trip(verb, args);
    if (!ack) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - driving).count();
  state.counters["presented_fps"] = static_cast<double>(presented.load() - frames_before) / seconds;
  done = true;
  window.join();
  if (!ran || !*ran) state.SkipWithError("the window run failed");
}
BENCHMARK_CAPTURE(BM_DriveWindowRoundTrip, snapshot, "snapshot", "{}")
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DriveWindowRoundTrip, camera, "camera", R"({"yaw_steps":1,"pitch_steps":0,"zoom_steps":0})")
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drive_window_bench
