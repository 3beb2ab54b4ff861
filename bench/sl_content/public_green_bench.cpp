// The public green ground: admission of the whole component (349 collision payloads read, parsed
// and checked, the town and route checks and the body verification with its 193 exact sweep
// coverages) and the ground height query that frame preparation asks for every actor.
//
// Admission reports the heap it asks for per admission (allocations, bytes, the largest single
// request) and the process's resident high-water mark; the height query should allocate nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "census_counters.hpp"
#include "sl_content/ground_source/component.hpp"
#include "sl_sim/census.hpp"
#include "support/green_frame_fixture.hpp"
#include "support/green_sources.hpp"

namespace public_green_bench {
namespace {

using namespace sl_content;

double peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

struct AdmissionInputs {
  testing::GreenSources green;
  AdmittedPack pack = green.admitted_pack();
  AdmittedWorld world = green.admitted_world();
  AdmittedScene scene = green.admitted_scene();
};

void BM_AdmitPublicGreenComponent(benchmark::State& state) {
  static const auto inputs = std::make_unique<AdmissionInputs>();
  const double rss_before = peak_rss_bytes();
  std::uint64_t allocations = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AdmittedPack pack = inputs->pack;
    AdmittedWorld world = inputs->world;
    AdmittedScene scene = inputs->scene;
    PublicGreenInputs sources = inputs->green.inputs();
    const auto before = sl_sim::census_snapshot();
    state.ResumeTiming();
    auto component = PublicGreenComponent::admit(std::move(pack), std::move(world), std::move(scene),
                                                 std::move(sources), inputs->green.pins);
    state.PauseTiming();
    const auto after = sl_sim::census_snapshot();
    allocations += after.allocations - before.allocations;
    bytes += after.bytes - before.bytes;
    if (!component) {
      state.SkipWithError("component refused");
      break;
    }
    benchmark::DoNotOptimize(component->identity());
    component = std::unexpected(GroundSourceError::Pin);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["allocs_per_admission"] = static_cast<double>(allocations) / n;
  state.counters["bytes_per_admission"] = static_cast<double>(bytes) / n;
  state.counters["largest_alloc_bytes"] = static_cast<double>(sl_sim::census_snapshot().largest);
  state.counters["peak_rss_bytes"] = peak_rss_bytes();
  state.counters["peak_rss_growth_bytes"] = peak_rss_bytes() - rss_before;
}
BENCHMARK(BM_AdmitPublicGreenComponent)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RenderHeightPerActor(benchmark::State& state) {
  static const auto frame = testing::prepared_green_frame();
  // Points across the two-cell frame: on the green, beside it and outside the frame.
  std::vector<RuntimeGroundMm> points;
  for (std::int32_t i = 0; i < 1024; ++i) {
    points.push_back({-16000 + (i * 977) % 64000, -16000 + (i * 613) % 32000});
  }
  std::size_t on_green = 0;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    on_green = 0;
    for (const RuntimeGroundMm& p : points) {
      auto height = frame->render_height(p);
      on_green += height.has_value();
      benchmark::DoNotOptimize(height);
    }
  }
  allocations.report(state);
  state.counters["on_green"] = static_cast<double>(on_green);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_RenderHeightPerActor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace public_green_bench
