#pragma once
// Saturating counter arithmetic for the core's counters and ticks.
#include <cstdint>
#include <limits>
#include <type_traits>

namespace sl_client_core::sat {

template <class T>
  requires std::is_unsigned_v<T>
constexpr void inc(T& v) noexcept {
  if (v != std::numeric_limits<T>::max()) ++v;
}

template <class T>
  requires std::is_unsigned_v<T>
constexpr T add(T a, T b) noexcept {
  T out{};
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <class T>
  requires std::is_unsigned_v<T>
constexpr T mul(T a, T b) noexcept {
  T out{};
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

// An unsigned 64-bit count as a signed 64-bit field value, saturating.
constexpr std::int64_t to_i64(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

}  // namespace sl_client_core::sat
