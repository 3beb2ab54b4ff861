// The `smoke` sequence on the machine's Vulkan device (lavapipe in CI): the wall time of a whole
// run (two renderers, seven captures, six PNG files and the receipt) beside the time the device
// spends in its seven captures alone, and the cost of one renderer's creation and preload.
// Run: build/bench/bench_sl_client_gpu --benchmark_filter=Smoke
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_client_gpu/smoke_capture.hpp"

namespace smoke_bench {
namespace {

using namespace sl_client_gpu;
namespace fs = std::filesystem;

constexpr auto FLAT = [](GroundPoint) -> std::optional<float> { return 0.0f; };

AssetLibrary fixture_library() {
  auto pack = smoke::admit_fixture();
  if (!pack) std::abort();
  AssetLibrary library(std::move(*pack), Limits{});
  if (!library.load(smoke::ASSET)) std::abort();
  return library;
}

// Standard output goes to /dev/null while `f` runs (the closing line of every run).
template <class F>
void quietly(F&& f) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
}

void BM_SmokeWholeRun(benchmark::State& state) {
  AssetLibrary library = fixture_library();
  const fs::path root = fs::temp_directory_path() / ("bench_smoke_" + std::to_string(::getpid()));
  std::size_t run = 0;
  const auto run_once = [&] {
    const std::string out = (root / std::to_string(run++)).string();
    fs::create_directories(out);
    bool ok = false;
    quietly([&] { ok = smoke_capture::capture(library, smoke::ASSET, out, 960, 640).has_value(); });
    return ok;
  };
  // The process's first device start loads the driver and compiles its pipelines once; the runs
  // measured are the warm ones, as in the set-up and capture benchmarks beside this one.
  if (run_once()) {
    for (auto _ : state)
      if (!run_once()) state.SkipWithError("smoke capture failed");
  } else {
    state.SkipWithError("smoke capture failed");
  }
  fs::remove_all(root);
  state.counters["captures_per_run"] = 7;
}
BENCHMARK(BM_SmokeWholeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The seven captures of one run on one renderer: the device's share of the whole run.
void BM_SmokeSevenCaptures(benchmark::State& state) {
  AssetLibrary library = fixture_library();
  auto renderer = Renderer::create(gpu::instance(), nullptr, Limits{});
  if (!renderer) {
    state.SkipWithError("no GPU adapter");
    return;
  }
  const std::string ids[] = {std::string(smoke::ASSET)};
  if (!renderer->preload(library, ids)) std::abort();
  auto fixture = smoke::fixture(smoke::ASSET);
  auto full = *prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, FLAT, Limits{}, {960, 640});
  const Bindings none;
  auto missing = *prepare(fixture->core.scene(), none, fixture->scenery, FLAT, Limits{}, {960, 640});
  auto depth = *prepare(fixture->core.scene(), fixture->bindings, {}, FLAT, Limits{}, {960, 640});
  const glm::vec3 forward = glm::normalize(glm::vec3(0.0f, 1.2f, 1.5f) - depth.eye);
  depth.draws = {Draw{AssetId(smoke::ASSET), glm::translate(glm::mat4(1.0f), depth.eye + forward * 8.0f), {}},
                 Draw{AssetId(smoke::ASSET), glm::translate(glm::mat4(1.0f), depth.eye + forward * 13.0f), {}}};
  auto small = *prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, FLAT, Limits{}, {640, 480});
  for (auto _ : state) {
    bool ok = renderer->capture(full, 960, 640) && renderer->capture(full, 960, 640) &&
              renderer->capture(missing, 960, 640) && renderer->capture(depth, 960, 640) &&
              renderer->capture(depth, 960, 640) && renderer->capture(small, 640, 480) &&
              renderer->capture(small, 640, 480);
    if (!ok) state.SkipWithError("capture failed");
  }
  state.counters["captures"] = 7;
}
BENCHMARK(BM_SmokeSevenCaptures)->Unit(benchmark::kMillisecond)->UseRealTime();

// One renderer's device creation and preload (a smoke run makes two).
void BM_SmokeRendererSetup(benchmark::State& state) {
  AssetLibrary library = fixture_library();
  const std::string ids[] = {std::string(smoke::ASSET)};
  // Warm, as the whole run measures it: the driver loaded and its pipelines compiled once.
  if (auto warm = Renderer::create(gpu::instance(), nullptr, Limits{}); !warm || !warm->preload(library, ids)) {
    state.SkipWithError("renderer setup failed");
    return;
  }
  for (auto _ : state) {
    auto renderer = Renderer::create(gpu::instance(), nullptr, Limits{});
    if (!renderer || !renderer->preload(library, ids)) {
      state.SkipWithError("renderer setup failed");
      return;
    }
  }
}
BENCHMARK(BM_SmokeRendererSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One 960 x 640 capture written as a PNG file (a run writes six, four of this size).
void BM_SmokePngWrite(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(960 * 640 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i / 4) % 97 < 60 ? 40 : i % 251);
  const fs::path root = fs::temp_directory_path() / ("bench_png_" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::size_t n = 0;
  for (auto _ : state)
    if (!smoke::write_png((root / (std::to_string(n++) + ".png")).string(), 960, 640, rgba))
      state.SkipWithError("write failed");
  fs::remove_all(root);
}
BENCHMARK(BM_SmokePngWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace smoke_bench
