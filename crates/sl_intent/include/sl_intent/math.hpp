#pragma once
// sl_intent/math: the integer arithmetic shared above the wire (no floating point).
//
//   isqrt(17);                          // 4
//   clamp_axis_permille(1000, 1000);    // {707, 707}
#include <cstdint>
#include <utility>

namespace sl_intent {

// The largest r with r*r <= n for n >= 1; 0 for n <= 0. Never overflows (divides instead of
// multiplying) and loops at most 32 times.
std::int64_t isqrt(std::int64_t n) noexcept;

// A movement axis (x, z) in thousandths of full deflection, limited to a length of 1000.
// A pair whose squared length is at most 1,000,000 is returned unchanged; otherwise each
// component is scaled by 1000 / isqrt(squared length), truncating toward zero. Because the
// root rounds down, a result may lie slightly outside the circle: (707, 708) is kept.
std::pair<std::int32_t, std::int32_t> clamp_axis_permille(std::int32_t x, std::int32_t z) noexcept;

}  // namespace sl_intent
