/*
 * Reads and writes integers byte by byte through shifts, so neither host byte order nor pointer
 * alignment matters; no function checks a length, so the caller must guarantee 2, 4 or 8
 * accessible bytes.
 */
#pragma once
// Big-endian loads and stores and saturating counters, shared by the transport's units.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace sl_transport::detail {

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  // Each byte is widened before its shift, because a plain uint8_t promotes to int and a top byte
  // of 0x80 or more would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{load_u32(p)} << 32) | load_u32(p + 4);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
}

template <class T>
inline void saturating_add(T& counter, std::uint64_t amount) noexcept {
  constexpr std::uint64_t MAX = std::numeric_limits<T>::max();
  // Comparing with the remaining room avoids a sum that could wrap: a uint8_t counter at 250 has
  // room 5, so adding 10 gives 255.
  const std::uint64_t room = MAX - counter;
  counter = amount >= room ? static_cast<T>(MAX) : static_cast<T>(counter + amount);
}

}  // namespace sl_transport::detail
