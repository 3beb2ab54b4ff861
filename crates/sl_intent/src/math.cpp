/*
 * Integer-only vector math: isqrt gives the floor of a square root, and clamp_axis_permille uses
 * it to scale an axis pair longer than 1000 down towards that length, keeping its direction.
 */
#include "sl_intent/math.hpp"

#include <limits>

namespace sl_intent {

std::int64_t isqrt(std::int64_t n) noexcept {
  if (n < 1) return 0;
  std::int64_t lo = 0;
  std::int64_t hi = 3'037'000'499;  // the largest r with r * r <= 2^63 - 1
  while (lo < hi) {
    // Rounding the midpoint up keeps mid at 1 or more, so the division is valid, and makes lo =
    // mid always advance. With lo 2 and hi 3, rounding down would pick 2 forever.
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    // Equivalent to mid * mid > n, but dividing cannot overflow. The root stays within lo..hi: for
    // n = 10, mid 4 is rejected as 10 / 4 = 2, and 3 is kept.
    if (n / mid < mid) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return lo;
}

std::pair<std::int32_t, std::int32_t> clamp_axis_permille(std::int32_t x, std::int32_t z) noexcept {
  const std::int64_t wx = x;
  const std::int64_t wz = z;
  std::int64_t sum = 0;
  // Each square fits (at most 2^62); only their sum can overflow, when both are -2^31.
  if (__builtin_add_overflow(wx * wx, wz * wz, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  // Compares squared lengths, so pairs up to length 1000 return unchanged without a root. For
  // (3000, 4000) the sum is 25,000,000, len is 5000 and the result is (600, 800).
  if (sum <= 1'000'000) return {x, z};
  std::int64_t len = isqrt(sum);
  if (len == 0) len = 1;
  const auto narrow = [](std::int64_t v) -> std::int32_t {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return 0;
    return static_cast<std::int32_t>(v);
  };
  return {narrow(wx * 1000 / len), narrow(wz * 1000 / len)};
}

}  // namespace sl_intent
