// Per-frame cost of the diagnostics on the window's thread, at 60 presents a second of injected
// time (a window closes every 60 frames):
//   BM_FrameWindowPresented: FrameWindow alone (sort of 60 samples once per window).
//   BM_NativePresented: the fixture diagnostics (window, SHA-256 event id and one emit per
//     window; the collector thread writes into a temporary file until its 64-record cap).
//   BM_PublicPresented: the public cadence collector (rows; a batch offered every 30 s).
// Allocations per frame are reported; the fixture path allocates nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "census_counters.hpp"
#include "sl_client_gpu/diagnostics.hpp"
#include "sl_client_gpu/diagnostics/public.hpp"

namespace diagnostics_bench {
namespace {

using namespace sl_client_gpu::diagnostics;
using namespace std::chrono_literals;

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = "/tmp/tessary-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

Provenance bench_provenance() {
  Provenance p;
  p.source_commit = "0123456789abcdef0123456789abcdef01234567";
  p.executable_sha256 = []() -> sl_client_gpu::Result<std::array<std::uint8_t, 32>> { return std::array<std::uint8_t, 32>{}; };
  p.source_receipt = [] {
    sl_platform::json::Value v = sl_platform::json::Value::object();
    v.insert("executable_sha256", std::string(64, 'e'));
    return v;
  };
  return p;
}

void BM_FrameWindowPresented(benchmark::State& state) {
  FrameWindow window;
  Duration now{0};
  std::uint64_t summaries = 0;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    now += 16'667us;
    summaries += window.presented(now, Platform::Linux, Profile::Standard).has_value();
  }
  allocations.report(state);
  state.counters["windows"] = static_cast<double>(summaries);
}
BENCHMARK(BM_FrameWindowPresented);

void BM_NativePresented(benchmark::State& state) {
  Scratch scratch;
  NativeInputs in;
  in.path = scratch.path + "/run.jsonl";
  in.manifest_sha256 = std::string(64, 'c');
  in.asset = "fixture.glider";
  in.consent = true;
  in.provenance = bench_provenance();
  in.fixture = {{1, 0xF1006001}, std::string(64, 'f')};
  auto diag = NativeDiagnostics::start(std::move(in));
  if (!diag) {
    state.SkipWithError("start refused");
    return;
  }
  Duration now{0};
  std::uint64_t tick = 0;
  const SystemTime wall = system_now();
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    now += 16'667us;
    diag->presented_at(now, wall + std::chrono::duration_cast<std::chrono::microseconds>(now), ++tick);
  }
  allocations.report(state);
  state.counters["measured_windows"] = static_cast<double>(diag->measured_windows());
  std::ostringstream out;
  std::move(*diag).finish(out);
}
BENCHMARK(BM_NativePresented);

void BM_PublicPresented(benchmark::State& state) {
  auto [sender, receiver] = sl_platform::thread::bounded_channel<public_::Message>(public_::QUEUE);
  const auto started = std::chrono::steady_clock::now();
  auto diag = public_::PublicDiagnostics::over_channel(std::move(sender), std::make_shared<public_::WriterShared>(),
                                                       started);
  auto now = started;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    now += 16'667us;
    diag.presented(now, 1, 1920, 1080, public_::View::Live);
    if (auto taken = receiver.try_receive(); taken) benchmark::DoNotOptimize(taken);
  }
  allocations.report(state);
  state.counters["batches"] = static_cast<double>(diag.sequence());
}
BENCHMARK(BM_PublicPresented);

}  // namespace
}  // namespace diagnostics_bench
