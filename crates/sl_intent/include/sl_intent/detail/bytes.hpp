/*
 * Converts between host integers and wire byte order by copying the bytes, then swapping them on
 * little-endian hosts; the signed versions reuse the unsigned ones.
 */
#pragma once
// Big-endian loads and stores over raw bytes (internal to sl_intent; used by inline hot paths).
// Callers check bounds first.
#include <bit>
#include <cstdint>
#include <cstring>

namespace sl_intent::detail {

// The memcpy lets `p` have any alignment, which fields following a single byte need. Bytes 01 2C
// load as 0x2C01 on a little-endian host and swap to 0x012C, 300.
inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
// Keeps the bit pattern, so bytes FF FE give 0xFFFE, which is -2.
inline std::int16_t load_i16(const std::uint8_t* p) noexcept {
  return std::bit_cast<std::int16_t>(load_u16(p));
}
inline std::int32_t load_i32(const std::uint8_t* p) noexcept {
  return std::bit_cast<std::int32_t>(load_u32(p));
}

// Swaps its own by-value copy, then writes exactly two bytes at `p`, aligned or not.
inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_i16(std::uint8_t* p, std::int16_t v) noexcept {
  store_u16(p, std::bit_cast<std::uint16_t>(v));
}
// Negative values go out as two's complement: -1000 is written FF FF FC 18, and `load_i32`
// restores it.
inline void store_i32(std::uint8_t* p, std::int32_t v) noexcept {
  store_u32(p, std::bit_cast<std::uint32_t>(v));
}

}  // namespace sl_intent::detail
