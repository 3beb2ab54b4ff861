// Frame preparation in the public green basis: 8192 disclosed actors standing on the green, every
// ground lookup answered by the public green frame. Reports the time per frame and the allocations
// per frame (at most the one draw list).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "census_counters.hpp"
#include "sl_client_gpu/frame/public_green.hpp"
#include "support/green_frame_fixture.hpp"

namespace public_green_frame_bench {
namespace {

using namespace sl_client_gpu;

constexpr std::size_t ACTORS = 8192;
constexpr sl_intent::CatalogIdentity CATALOG{1, 0xF1006001};

void BM_PreparePublicGreen8192Actors(benchmark::State& state) {
  static const auto green = sl_content::testing::prepared_green_frame();
  std::vector<sl_client_core::KnownRow> rows;
  rows.reserve(ACTORS);
  for (std::size_t i = 0; i < ACTORS; ++i) {
    auto row = sl_client_core::KnownRow::fresh({1 + i / 128, static_cast<std::uint16_t>(i % 128)});
    // Kernel row 5 (south -11000 to -10000 mm) spans east -14000 to 5000 mm.
    row.position_mm = {-14000 + static_cast<std::int32_t>(i % 190) * 100, 10000 + static_cast<std::int32_t>(i / 190) * 20};
    row.facing_ddeg = static_cast<std::int16_t>((i * 37) % 3600);
    row.presentation = sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(1 + i % 20));
    rows.push_back(row);
  }
  const sl_client_core::CameraView camera{
      sl_client_core::CameraRig{sl_client_core::RigAttachment::point(-5000, 10500), 40'000, -35'000, 20'000},
      sl_client_core::PositionMm{-5000, 10500}};
  const sl_client_core::SceneView scene(CATALOG, camera, std::nullopt, rows, 1);
  const Bindings bindings;
  const Limits limits;
  {
    auto first = prepare_public_green(scene, bindings, {}, *green, limits, {1920, 1080});
    if (!first || first->draws.size() != ACTORS) state.SkipWithError("first frame refused");
  }
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto frame = prepare_public_green(scene, bindings, {}, *green, limits, {1920, 1080});
    benchmark::DoNotOptimize(frame->draws.data());
  }
  allocations.report(state);
  state.counters["actors"] = static_cast<double>(ACTORS);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ACTORS));
}
BENCHMARK(BM_PreparePublicGreen8192Actors)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace public_green_frame_bench
