/*
 * Pins two integer helpers by their exact results: a floor square root over 64-bit input, and a
 * clamp that shortens an axis pair to a length of 1000 while keeping its direction.
 */
#include "sl_intent/math.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace math_test {
namespace {

using namespace sl_intent;

// Zero and negative input give 0. The largest root is 3037000499, as the square of the next
// integer no longer fits in 64 signed bits.
TEST(Isqrt, Table) {
  struct Case {
    std::int64_t n;
    std::int64_t root;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 0},
      {-5, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
      {999'999, 999}, {1'000'000, 1000}, {1'000'001, 1000},
      {3'037'000'499ll * 3'037'000'499ll, 3'037'000'499},
      {3'037'000'499ll * 3'037'000'499ll - 1, 3'037'000'498},
      {std::numeric_limits<std::int64_t>::max(), 3'037'000'499},
  };
  for (const Case& c : cases) EXPECT_EQ(isqrt(c.n), c.root) << c.n;
}

TEST(Isqrt, IsTheFloorRootAroundSquares) {
  for (std::int64_t r = 1; r < 5000; r += 7) {
    EXPECT_EQ(isqrt(r * r), r);
    EXPECT_EQ(isqrt(r * r - 1), r - 1);
    EXPECT_EQ(isqrt(r * r + 2 * r), r);  // (r + 1)^2 - 1
  }
}

// Results are cut toward zero: (1000, 1000) has length 1414, and 1000 * 1000 / 1414 gives 707. The
// pair (707, 708) is slightly longer than 1000, but its floor root is 1000, so it stays as it is.
TEST(ClampAxisPermille, Table) {
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t x, z;
    std::int32_t cx, cz;
  };
  const Case cases[] = {
      {600, 800, 600, 800},    {0, 0, 0, 0},           {1001, 0, 1000, 0},
      {-3000, 0, -1000, 0},    {1000, 1000, 707, 707}, {-1, 1000, -1, 1000},
      {707, 708, 707, 708},    {MIN, MIN, -707, -707}, {MAX, MAX, 707, 707},
      {MIN, 0, -1000, 0},      {0, MAX, 0, 1000},      {-1000, -1000, -707, -707},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("(" + std::to_string(c.x) + ", " + std::to_string(c.z) + ")");
    EXPECT_EQ(clamp_axis_permille(c.x, c.z), std::make_pair(c.cx, c.cz));
  }
}

}  // namespace
}  // namespace math_test
