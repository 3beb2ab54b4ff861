// The public green's body verification over the content release this build ships: the cook
// document, the admitted scene and the 349 collision documents are read once, then the whole body
// check (closure, blockers, support roles, cells, transitions and the exact sweep coverage of
// every safe cell) is timed alone, and the sweep coverage on its own: every safe cell's swept
// square cut by the support triangles on exact fractions.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "census_counters.hpp"
#include "sl_content/ground_source/body.hpp"
#include "sl_content/ground_source/component.hpp"
#include "sl_content/ground_source/coverage.hpp"
#include "sl_content/ground_source/public_green.hpp"
#include "support/released_scene.hpp"

namespace ground_body_bench {
namespace {

using namespace sl_content;
namespace gs = sl_content::ground_source;

// The released green's inputs to the body check, or nothing when any of them is refused.
struct ReleasedBody {
  gs::public_green::Cook cook;
  std::optional<AdmittedScene> scene;
  gs::CollisionMap collisions;
};

std::unique_ptr<ReleasedBody> load_released_body() {
  auto released = sl_content::testing::admit_released_scene();
  if (!released) return nullptr;
  auto cook = gs::public_green::read_cook(sl_content::testing::read_released("green/component2.json"));
  if (!cook) return nullptr;
  auto body = std::make_unique<ReleasedBody>();
  body->cook = std::move(*cook);
  body->scene.emplace(std::move(released->scene));
  for (const PackAsset& asset : released->pack.manifest().assets) {
    auto bytes = released->pack.read_payload(asset.collision.payload);
    if (!bytes) return nullptr;
    auto collision = gs::public_green::read_collision(*bytes);
    if (!collision) return nullptr;
    body->collisions.emplace(asset.id, std::move(*collision));
  }
  return body;
}

const ReleasedBody* released_body() {
  static const std::unique_ptr<ReleasedBody> body = load_released_body();
  return body.get();
}

void BM_ReleasedGreenBodyCheck(benchmark::State& state) {
  const ReleasedBody* body = released_body();
  if (body == nullptr) {
    state.SkipWithError("release refused");
    return;
  }
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto checked = gs::build_body_proposal(body->cook, *body->scene, body->collisions);
    if (!checked) {
      state.SkipWithError("body check refused");
      break;
    }
  }
  allocations.report(state);
}
BENCHMARK(BM_ReleasedGreenBodyCheck)->Unit(benchmark::kMillisecond);

void BM_ReleasedGreenSweepCoverage(benchmark::State& state) {
  const ReleasedBody* body = released_body();
  if (body == nullptr) {
    state.SkipWithError("release refused");
    return;
  }
  // The support triangles in role order and the cells in ascending (x, z), as the body check
  // takes them.
  std::vector<gs::SupportTriangle> triangles;
  for (const gs::public_green::Role& role : body->cook.support_roles) triangles.push_back(role.vertices_eus_mm);
  const std::set<gs::KernelCell> cells(body->cook.safe_component_cells.begin(), body->cook.safe_component_cells.end());
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    for (const gs::KernelCell& cell : cells) {
      if (!gs::swept_cell_covered(cell, triangles)) {
        state.SkipWithError("sweep refused");
        return;
      }
    }
  }
  allocations.report(state);
  state.counters["cells"] = static_cast<double>(cells.size());
  state.counters["triangles"] = static_cast<double>(triangles.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}
BENCHMARK(BM_ReleasedGreenSweepCoverage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ground_body_bench
