/*
 * Checks the counting rules on a bare record, on direct Census calls and through operator new.
 * Records only grow and other code on the thread also allocates, so the tests compare snapshots
 * taken just before and after the step in question.
 */
#include "sl_sim/census.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using sl_sim::Census;
using sl_sim::census_snapshot;
using sl_sim::CensusRecord;

TEST(CensusRecord, AddCountsSizeAndLargestAndWraps) {
  CensusRecord r;
  r.add(10);
  r.add(4);
  EXPECT_EQ(r.allocations, 2u);
  EXPECT_EQ(r.bytes, 14u);
  EXPECT_EQ(r.largest, 10u);
  // From the maximum, adding 2 bytes wraps to 1 and one more allocation wraps to 0.
  r.bytes = std::numeric_limits<std::uint64_t>::max();
  r.allocations = std::numeric_limits<std::uint64_t>::max();
  r.add(2);
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_EQ(r.allocations, 0u);
}

TEST(Census, ReallocCountsTheNewSizeAndReleaseCountsNothing) {
  auto before = census_snapshot();
  void* p = Census::alloc(100, 8);
  ASSERT_NE(p, nullptr);
  p = Census::realloc(p, 100, 8, 40);
  ASSERT_NE(p, nullptr);
  auto mid = census_snapshot();
  Census::dealloc(p, 40, 8);
  auto after = census_snapshot();
  EXPECT_EQ(mid.allocations - before.allocations, 2u);
  // 100 for the first request plus 40 for the shrink; the bytes given back are not subtracted.
  EXPECT_EQ(mid.bytes - before.bytes, 140u);
  EXPECT_EQ(after.allocations, mid.allocations);
  EXPECT_EQ(after.bytes, mid.bytes);
}

TEST(Census, OverAlignedZeroedAllocationIsZeroAndAligned) {
  auto* p = static_cast<unsigned char*>(Census::alloc_zeroed(100, 256));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  p = static_cast<unsigned char*>(Census::realloc(p, 100, 256, 300));
  ASSERT_NE(p, nullptr);
  // Byte 99 is the last one copied from the old block; the bytes from 100 on are unspecified.
  EXPECT_EQ(p[99], 0);
  Census::dealloc(p, 300, 256);
}

TEST(Census, FailedAllocationIsStillCounted) {
  auto before = census_snapshot();
  // Rounding this up to 4096 does not wrap, so the null comes from aligned_alloc itself.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() - 4096;
  void* p = Census::alloc(huge, 4096);
  EXPECT_EQ(p, nullptr);
  auto after = census_snapshot();
  EXPECT_EQ(after.allocations - before.allocations, 1u);
  EXPECT_EQ(after.bytes - before.bytes, huge);
}

TEST(Census, OperatorNewIsCountedPerThread) {
  auto before = census_snapshot();
  auto v = std::make_unique<std::vector<int>>(1000);
  auto after = census_snapshot();
  // One for the vector object and one for its buffer of 1000 ints, 4000 bytes at 4 bytes each.
  EXPECT_EQ(after.allocations - before.allocations, 2u);
  EXPECT_GE(after.largest, 4000u);

  CensusRecord other_before{}, other_after{};
  std::atomic<bool> go{false};
  // The thread waits for `go`, so what its creation allocates here falls before mine_before.
  std::thread t([&] {
    while (!go.load()) std::this_thread::yield();
    other_before = census_snapshot();
    // The volatile pointer keeps the compiler from removing the paired new and delete.
    int* volatile w = new int[64];
    other_after = census_snapshot();
    delete[] w;
  });
  auto mine_before = census_snapshot();
  go.store(true);
  t.join();
  auto mine_after = census_snapshot();
  EXPECT_EQ(other_after.allocations - other_before.allocations, 1u);
  EXPECT_EQ(other_after.bytes - other_before.bytes, 256u);
  // The other thread's request is not in this thread's record.
  EXPECT_EQ(mine_after.allocations, mine_before.allocations);
}

}  // namespace
