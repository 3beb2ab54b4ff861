#pragma once
// Shared fixtures of the wire tests: byte literals, guarded input buffers and a writer of the
// downstream frames that the library only reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sl_intent/downstream.hpp"
#include "sl_intent/social.hpp"

namespace sl_intent::testing {

using Bytes = std::vector<std::uint8_t>;

// "01 00 2C" -> {0x01, 0x00, 0x2C}; blanks and commas are ignored.
Bytes hex_bytes(std::string_view text);
// "01 00 2c" (lower case, one blank between bytes).
std::string hex_string(std::span<const std::uint8_t> bytes);

// A copy of some bytes placed so that the byte after the last one is the first byte of an
// inaccessible page: a decoder that reads past the end of its input crashes the test instead
// of passing by luck.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::span<const std::uint8_t> bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes a downstream frame of any kind but State and ViewDrop (whose bytes come from the
// state and drop writers). Test-only: nothing in the program sends these frames.
Bytes write_downstream(const Downstream& frame);

// A deterministic byte generator (xorshift) for the property tests.
class Xorshift {
 public:
  explicit Xorshift(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() noexcept {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint8_t byte() noexcept { return static_cast<std::uint8_t>(next() >> 56); }
  std::size_t below(std::size_t bound) noexcept { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

}  // namespace sl_intent::testing
