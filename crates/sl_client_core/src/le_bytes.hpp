#pragma once
// Little-endian reads and writes at fixed offsets of byte spans. Callers check bounds first.
#include <cstddef>
#include <cstdint>
#include <span>

namespace sl_client_core::le {

template <class T>
inline void put(std::uint8_t* out, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(u & 0xFFu);
    if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
  }
}

template <class T>
inline T get(const std::uint8_t* in) noexcept {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    if constexpr (sizeof(T) > 1) u = static_cast<U>(u << 8);
    u = static_cast<U>(u | in[i]);
  }
  return static_cast<T>(u);
}

}  // namespace sl_client_core::le
