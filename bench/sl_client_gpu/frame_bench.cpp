// Frame preparation at the instance bound: 8192 disclosed actors, every one drawn (most bound to
// an appearance, some as the missing-content marker, a quarter without a facing). Reports the
// time per frame and the allocations per frame (the one draw list).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "census_counters.hpp"
#include "sl_client_gpu/frame.hpp"

namespace frame_bench {
namespace {

using namespace sl_client_gpu;

// Measures how long prepare takes for one full scene, and how much it allocates. disclosed_rows
// lays out a fixed crowd and appearances binds sixteen of its twenty presentation ids, so the same
// input is prepared again and again. One frame is built and checked ahead of the allocation
// counter, then the timed loop repeats the identical call.
constexpr std::size_t ACTORS = 8192;
constexpr sl_intent::CatalogIdentity CATALOG{1, 0xF1006001};

std::vector<sl_client_core::KnownRow> disclosed_rows() {
  std::vector<sl_client_core::KnownRow> rows;
  rows.reserve(ACTORS);
  for (std::size_t i = 0; i < ACTORS; ++i) {
    auto row = sl_client_core::KnownRow::fresh({1 + i / 128, static_cast<std::uint16_t>(i % 128)});
    row.position_mm = {static_cast<std::int32_t>(i % 96) * 1500 - 72'000, static_cast<std::int32_t>(i / 96) * 1500};
    row.facing_ddeg = static_cast<std::int16_t>((i * 37) % 3600);
    row.band = i % 4 == 3 ? sl_intent::Band::Far : sl_intent::Band::Near;
    // Ids cycle through 1 to 20 while only 1 to 16 are bound, which leaves 1636 of the 8192 rows
    // on unbound ids.
    row.presentation = sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(1 + i % 20));
    rows.push_back(row);
  }
  return rows;
}

Bindings appearances() {
  std::vector<Appearance> entries;
  for (std::uint16_t d = 1; d <= 16; ++d)  // definitions 17 to 20 stay unbound
    entries.push_back({CATALOG, *sl_intent::PresentationDefId::from_raw(d),
                       "town.actor.appearance-" + std::to_string(d)});
  return *Bindings::create(std::move(entries));
}

void BM_Prepare8192DisclosedActors(benchmark::State& state) {
  const std::vector<sl_client_core::KnownRow> rows = disclosed_rows();
  const sl_client_core::CameraView camera{
      sl_client_core::CameraRig{sl_client_core::RigAttachment::point(0, 60'000), 40'000, -35'000, 20'000},
      sl_client_core::PositionMm{0, 60'000}};
  const sl_client_core::SceneView scene(CATALOG, camera, std::nullopt, rows, 1);
  const Bindings bindings = appearances();
  // Answers for whatever point is asked, so no lookup comes back empty, and the height varies with
  // the east coordinate.
  const auto ground = [](GroundPoint p) -> std::optional<float> { return static_cast<float>(p.first % 7) * 0.01f; };
  const Limits limits;

  // The first frame is outside the count.
  {
    auto first = prepare(scene, bindings, {}, ground, limits, {1920, 1080});
    // A frame that dropped actors would look faster than it is, so the draw count must match
    // before timing starts.
    if (!first || first->draws.size() != ACTORS) state.SkipWithError("first frame refused");
  }

  const tessary_bench::AllocationCounter allocations;
  std::size_t missing = 0;
  for (auto _ : state) {
    auto frame = prepare(scene, bindings, {}, ground, limits, {1920, 1080});
    benchmark::DoNotOptimize(frame->draws.data());
    missing = frame->stats.missing_bindings;
  }
  allocations.report(state);
  state.counters["actors"] = static_cast<double>(ACTORS);
  state.counters["missing_bindings"] = static_cast<double>(missing);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ACTORS));
}
BENCHMARK(BM_Prepare8192DisclosedActors)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace frame_bench
