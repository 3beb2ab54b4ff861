/*
 * Folds input into a running 64-bit state byte by byte, mixing in no lengths or separators, so the
 * same bytes split over several calls give the same value.
 */
#pragma once
// 64-bit FNV-1a, folding bytes and big-endian numbers.
#include <cstdint>
#include <string_view>

namespace sl_content {

class Fnv1a64 {
 public:
  void byte(std::uint8_t b) noexcept {
    // FNV-1a needs the XOR before the multiply; the product wraps modulo 2^64.
    state_ ^= b;
    state_ *= 0x100000001b3ULL;
  }
  void bytes(std::string_view s) noexcept {
    for (const char c : s) byte(static_cast<std::uint8_t>(c));
  }
  void be16(std::uint16_t v) noexcept {
    // High byte first on every host: 0x1234 folds 0x12, then 0x34.
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void be32(std::uint32_t v) noexcept {
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(v >> shift));
  }
  void be32(std::int32_t v) noexcept { be32(static_cast<std::uint32_t>(v)); }
  std::uint64_t value() const noexcept { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace sl_content
