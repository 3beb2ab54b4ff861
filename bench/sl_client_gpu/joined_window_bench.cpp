// The joined window's latency from the server's send to the first presented frame that shows
// three disclosed actors, in a real window (needs an X display and a Vulkan device) against the
// loopback world-server peer. The window presents for a while first, so the figure is the
// steady-state path: datagram, pump, applied frame, paced redraw, present.
//
// Reported per run: `send_to_presented` (manual time; the observation's millisecond clock, so
// whole milliseconds) and `send_to_redraw_us`, the start of the redraw that drew the three
// actors, in microseconds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_intent/replication.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "support/peer.hpp"

namespace joined_window_bench {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using Clock = std::chrono::steady_clock;

// Frames the window presents before the server sends the three actors.
constexpr std::uint64_t WARM_FRAMES = 10;

// Lays out 17 bytes: the tag 3, then handle and tick, each as eight bytes with the most
// significant first. Handle 1 and tick 5 give 3, seven zeros, 1, seven zeros, 5.
std::vector<std::uint8_t> heartbeat(std::uint64_t handle, std::uint64_t tick) {
  std::vector<std::uint8_t> out{3};
  for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(handle >> (8 * b)));
  for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(tick >> (8 * b)));
  return out;
}

// Encodes one full state frame with the actors side by side, 3000 mm apart and 2000 mm north. Its
// handle is 1, the same one the heartbeat before it carries.
std::vector<std::uint8_t> three_actors(std::uint64_t tick) {
  sl_intent::StateHead head;
  head.family = sl_intent::StateFamily::Full;
  head.handle = sl_intent::SubscriptionHandle::from_raw(1);
  head.seq = 1;
  head.generation = 1;
  head.world_tick = tick;
  std::array<sl_intent::StateRecord, 3> rows{};
  const std::array<std::int32_t, 3> east{0, 3000, -3000};
  for (std::uint16_t i = 0; i < 3; ++i) {
    rows[i].local_id = static_cast<std::uint16_t>(i + 1);
    rows[i].band = sl_intent::Band::Near;
    rows[i].position_mm = std::pair{east[i], 2000};
  }
  rows[0].controlled = true;
  rows[0].unit = 1;
  std::vector<std::uint8_t> out(sl_intent::MAX_DOWNSTREAM_BYTES);
  // The encoder writes into the vector at its maximum size and returns the length used, and
  // shrinking afterwards keeps those bytes.
  out.resize(*sl_intent::encode_state_frame(head, rows, out));
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each iteration opens a new peer, session and window. The calling thread runs the window through
// execute while a second thread plays the server, waiting until enough frames were presented
// before it sends. The end of the interval is read back from the observation file once the window
// has closed.
void BM_JoinedWindowSendToThreeActors(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display");
    return;
  }
  double redraw_us_total = 0.0;
  for (auto _ : state) {
    sl_transport::test::LoopbackPeer peer;
    auto kit = peer.kit();
    for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
    joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
    auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(3), env);
    auto pack = smoke::admit_fixture();
    if (!host || !pack) {
      state.SkipWithError("connect or fixture failed");
      return;
    }
    // The warm frames, the send and the redraw all have to fit before this finish time.
    host->set_finish(joined::Clock::now() + std::chrono::milliseconds(1500));
    App app = App::create(AssetLibrary(std::move(*pack), Limits::defaults()), Source(Joined{std::move(*host)}),
                          Bindings{}, {}, {}, std::nullopt, 0);
    // mkdtemp rewrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/tessary-bench-observation-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    auto file = sl_platform::fs::Dir::open(dir.string())->create_new("observation.json");
    app.observation.emplace(std::move(*file), app.started);
    // Copied before app is moved into execute. The observation was given the same instant as its
    // start, so its milliseconds can be added to this value later.
    const Clock::time_point started = app.started;

    // warm and sent_at cross between the two threads and are atomic. drawn_at is written in the
    // redraw hook and read only after execute has returned.
    std::atomic<bool> warm{false};
    std::atomic<Clock::rep> sent_at{0};
    Clock::time_point drawn_at{};
    app.faults.before_redraw = [&](App& a) {
      if (a.presented >= WARM_FRAMES) warm = true;
      // Records just the first redraw at which the core knows three actors, and does so before
      // that redraw starts drawing.
      if (drawn_at == Clock::time_point{} && a.source.joined_host()->core().known().size() == 3) drawn_at = Clock::now();
    };
    std::thread sender([&] {
      while (!warm) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      peer.run([&](sl_transport::test::PeerSession& s) {
        s.send_downstream(heartbeat(1, 5));
        // Stamped between the two sends, so the heartbeat is outside the interval and the cost of
        // sending the state frame is inside it.
        sent_at = Clock::now().time_since_epoch().count();
        s.send_downstream(three_actors(5));
      });
    });
    // Flushes earlier output to the real stdout before descriptor 1 is redirected.
    std::fflush(stdout);
    const int saved = ::dup(1);
    std::freopen("/dev/null", "w", stdout);  // the closing line
    auto ran = execute(std::move(app));
    // Pushes the buffered closing line into /dev/null. Without this it would appear on the real
    // stdout once the descriptor is restored.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The thread uses locals of this iteration by reference, so it must end before they go out of
    // scope.
    sender.join();

    auto document = sl_platform::json::parse(read_text(dir / "observation.json"));
    std::filesystem::remove_all(dir);
    const auto* first = document ? document->find("first_disclosed_three_ms") : nullptr;
    const auto first_ms = first ? first->integer_as<std::uint64_t>() : std::nullopt;
    // Any one of these missing leaves the interval without an end, so the run is reported as an
    // error rather than as a time.
    if (!ran || !first_ms || drawn_at == Clock::time_point{}) {
      state.SkipWithError("the three actors were never presented");
      return;
    }
    const Clock::time_point sent{Clock::duration(sent_at.load())};
    // Turns the file's offset back into a steady-clock instant. An offset of 640 ms with the send
    // 612.4 ms after the start gives 27.6 ms.
    const auto presented = started + std::chrono::milliseconds(*first_ms);
    state.SetIterationTime(std::chrono::duration<double>(presented - sent).count());
    redraw_us_total += std::chrono::duration<double, std::micro>(drawn_at - sent).count();
  }
  // kAvgIterations divides the sum by the iteration count, which gives the mean per run.
  state.counters["send_to_redraw_us"] = benchmark::Counter(redraw_us_total, benchmark::Counter::kAvgIterations);
}

// Manual time leaves window start-up and warm-up out of the result. The fixed count matters
// because the library would otherwise keep adding iterations until the short measured times
// reached its minimum, opening a window for each.
BENCHMARK(BM_JoinedWindowSendToThreeActors)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace joined_window_bench
