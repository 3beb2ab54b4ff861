/*
 * Replaces the program's global operator new and delete so that each request is counted before the
 * C library serves it. Every form of new goes through Census::alloc, which adds the size to the
 * calling thread's record; the throwing forms turn a null result into bad_alloc and the nothrow
 * forms return it. Every form of delete ends in free and counts nothing. The record is
 * thread-local, so counting needs no lock and a snapshot covers the calling thread alone.
 */
#include "sl_sim/census.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace sl_sim {
namespace {

// Constant-initialized and without a destructor, so counting works from a thread's first
// allocation and never allocates itself.
thread_local CensusRecord t_record;

constexpr std::size_t PLAIN_ALIGNMENT = alignof(std::max_align_t);

void* system_alloc(std::size_t size, std::size_t alignment) noexcept {
  // malloc(0) may return null, which callers would take for a failure.
  if (size == 0) size = 1;
  if (alignment <= PLAIN_ALIGNMENT) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  // The mask needs a power-of-two alignment. At 256, a size of 100 becomes 355 and then 256. A
  // size within 255 of the top wraps to 0, which this test catches before a far too small block is
  // handed out.
  if (rounded < size) return nullptr;
  return std::aligned_alloc(alignment, rounded);
}

}  // namespace

void note_allocation(std::size_t size) noexcept { t_record.add(size); }

CensusRecord census_snapshot() noexcept { return t_record; }

void* Census::alloc(std::size_t size, std::size_t alignment) noexcept {
  // Counted first, so a request that fails still counts, and with the size asked for, not the
  // rounded one.
  note_allocation(size);
  return system_alloc(size, alignment);
}

void* Census::alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  note_allocation(size);
  if (alignment <= PLAIN_ALIGNMENT) return std::calloc(1, size == 0 ? 1 : size);
  void* p = system_alloc(size, alignment);
  // Clears the requested bytes only; padding added by rounding keeps whatever it held.
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* Census::realloc(void* address, std::size_t old_size, std::size_t alignment,
                      std::size_t new_size) noexcept {
  note_allocation(new_size);
  // With a new size of 0, the C library may free the block and return null, hence the 1.
  if (alignment <= PLAIN_ALIGNMENT) return std::realloc(address, new_size == 0 ? 1 : new_size);
  // std::realloc does not keep a larger alignment, so the block is moved by hand. If this fails,
  // the old block is untouched and still the caller's.
  void* p = system_alloc(new_size, alignment);
  if (p != nullptr && address != nullptr) {
    std::memcpy(p, address, old_size < new_size ? old_size : new_size);
    std::free(address);
  }
  return p;
}

// Blocks from malloc, calloc and aligned_alloc all go back through free, so size and alignment are
// not needed.
void Census::dealloc(void* address, std::size_t, std::size_t) noexcept { std::free(address); }

}  // namespace sl_sim

// The process-wide allocation entries: every operator new and delete of the program.
namespace {

void* counted_new(std::size_t size, std::size_t alignment) {
  void* p = sl_sim::Census::alloc(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new[](std::size_t size) { return counted_new(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_new(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_new(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return sl_sim::Census::alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return sl_sim::Census::alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sl_sim::Census::alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sl_sim::Census::alloc(size, static_cast<std::size_t>(a));
}
// The zeros stand for an unknown size and alignment, which dealloc ignores.
void operator delete(void* p) noexcept { sl_sim::Census::dealloc(p, 0, 0); }
void operator delete[](void* p) noexcept { sl_sim::Census::dealloc(p, 0, 0); }
void operator delete(void* p, std::size_t size) noexcept { sl_sim::Census::dealloc(p, size, 0); }
void operator delete[](void* p, std::size_t size) noexcept { sl_sim::Census::dealloc(p, size, 0); }
void operator delete(void* p, std::align_val_t a) noexcept {
  sl_sim::Census::dealloc(p, 0, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  sl_sim::Census::dealloc(p, 0, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t size, std::align_val_t a) noexcept {
  sl_sim::Census::dealloc(p, size, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t size, std::align_val_t a) noexcept {
  sl_sim::Census::dealloc(p, size, static_cast<std::size_t>(a));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { sl_sim::Census::dealloc(p, 0, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { sl_sim::Census::dealloc(p, 0, 0); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  sl_sim::Census::dealloc(p, 0, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  sl_sim::Census::dealloc(p, 0, static_cast<std::size_t>(a));
}
