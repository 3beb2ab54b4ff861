#pragma once
// The process's counting allocator. Every C++ allocation of a program that links sl_sim passes
// through Census, which serves it from the system allocator unchanged and counts it in the
// calling thread's own record.
#include <cstddef>
#include <cstdint>

namespace sl_sim {

struct CensusRecord {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;

  // One counted request of `size` bytes; the sums wrap instead of failing.
  constexpr void add(std::uint64_t size) noexcept {
    allocations += 1;
    bytes += size;
    if (size > largest) largest = size;
  }
};

// Stateless front of the system allocator.
struct Census {
  static void* alloc(std::size_t size, std::size_t alignment) noexcept;
  static void* alloc_zeroed(std::size_t size, std::size_t alignment) noexcept;
  static void* realloc(void* address, std::size_t old_size, std::size_t alignment,
                       std::size_t new_size) noexcept;
  static void dealloc(void* address, std::size_t size, std::size_t alignment) noexcept;
};

// Counts one request of `size` bytes in the calling thread's record.
void note_allocation(std::size_t size) noexcept;

// A copy of the calling thread's record (for tests and benchmarks).
CensusRecord census_snapshot() noexcept;

}  // namespace sl_sim
