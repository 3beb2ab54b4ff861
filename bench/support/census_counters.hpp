#pragma once
// Reports heap allocations per iteration of a benchmark from the counting allocator.
#include <benchmark/benchmark.h>

#include "sl_sim/census.hpp"

namespace tessary_bench {

// Take one before the timed loop; call report() after it.
class AllocationCounter {
 public:
  AllocationCounter() : start_(sl_sim::census_snapshot()) {}

  void report(benchmark::State& state) const {
    const auto end = sl_sim::census_snapshot();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocs_per_iter"] =
        iterations > 0 ? static_cast<double>(end.allocations - start_.allocations) / iterations : 0.0;
    state.counters["bytes_per_iter"] =
        iterations > 0 ? static_cast<double>(end.bytes - start_.bytes) / iterations : 0.0;
  }

 private:
  sl_sim::CensusRecord start_;
};

}  // namespace tessary_bench
