#pragma once
// Sixteen bytes at a time through the compiler's vector extension (GCC and Clang), for the PNG
// encoder's filters and checksum.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sl_platform::png::detail {

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
using Words8 = std::int16_t __attribute__((vector_size(16)));
using Sums4 = std::uint32_t __attribute__((vector_size(16)));

inline Bytes16 load(const std::uint8_t* p) noexcept {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(std::uint8_t* p, Bytes16 v) noexcept { std::memcpy(p, &v, sizeof v); }

inline Words8 widen(Bytes8 v) noexcept { return __builtin_convertvector(v, Words8); }
inline Words8 widen_low(Bytes16 v) noexcept { return widen(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)); }
inline Words8 widen_high(Bytes16 v) noexcept {
  return widen(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Sums of the bytes, spread over the lanes; only their total is meant.
inline Sums4 byte_sums(Bytes16 v) noexcept {
#if defined(__SSE2__)
  return std::bit_cast<Sums4>(_mm_sad_epu8(std::bit_cast<__m128i>(v), _mm_setzero_si128()));
#else
  const Sums4 w = std::bit_cast<Sums4>(v);
  return (w & 0xff) + ((w >> 8) & 0xff) + ((w >> 16) & 0xff) + (w >> 24);
#endif
}

// Sums of pairs of sixteen-bit lanes holding values from 0 to 32767.
inline Sums4 pair_sums(Words8 v) noexcept {
  const Sums4 w = std::bit_cast<Sums4>(v);
  return (w & 0xffff) + (w >> 16);
}

inline std::uint32_t total(Sums4 s) noexcept { return s[0] + s[1] + s[2] + s[3]; }

}  // namespace sl_platform::png::detail
