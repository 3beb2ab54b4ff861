// Route coverage of one cell at the layout rules' work bound: a cell of half-extent 127000 mm
// (254 x 254 squares) and a navigation-cost route of 124 segments, 7999984 exact segment tests.
#include <benchmark/benchmark.h>

#include "census_counters.hpp"
#include "sl_content/world_import.hpp"

namespace world_coverage_bench {
namespace {

// Builds one synthetic layout, puts it through the layout rules once, then times only
// route_coverage on it. The road is a zigzag of 125 points and so 124 segments. If the rules or
// the coverage refuse, the run ends with an error instead of a figure.
sl_content::Layout worst_case_layout() {
  using namespace sl_content;
  Layout layout;
  layout.schema = std::string(WORLD_LAYOUT_SCHEMA);
  layout.place_id = std::string(PLACE_ID);
  layout.basis = std::string(WORLD_BASIS);
  layout.datum_mm = PLACE_DATUM_MM;
  layout.cells = Cells{1, 127000};
  layout.references = References{{"temple"}, {"green"}, {"east_lane"}};
  layout.wake = Wake{"temple_main", {0, 0, 0}};
  layout.anchors = {Anchor{"temple_main", "temple", "green", "building", {0, 0, 0}, {}}};
  Route road{"east_road", "east_lane", 3000, {}, true};
  // x runs from -124000 to -124000 + 124 * 2000 = 124000, inside the half-extent of 127000. z
  // flips between -2000 and 2000, so every segment is slanted.
  for (int i = 0; i < 125; ++i) road.points_mm.push_back({-124000 + i * 2000, 0, (i % 2 == 0) ? -2000 : 2000});
  layout.routes = {road};
  return layout;
}

void BM_RouteCoverageAtTheWorkBound(benchmark::State& state) {
  const sl_content::Layout layout = worst_case_layout();
  // Checked before the counter starts, so the rules' allocations stay out of the count.
  if (!sl_content::apply_layout_rules(layout)) {
    state.SkipWithError("layout refused");
    return;
  }
  const tessary_bench::AllocationCounter counter;
  std::size_t regions = 0;
  for (auto _ : state) {
    auto coverage = sl_content::route_coverage(layout, 0);
    if (!coverage) {
      state.SkipWithError("coverage refused");
      break;
    }
    regions = coverage->size();
    benchmark::DoNotOptimize(coverage->data());
  }
  counter.report(state);
  state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_RouteCoverageAtTheWorkBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace world_coverage_bench
