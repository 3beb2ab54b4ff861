#include "sl_content/ground_source/connections/ratio.hpp"

#include <gtest/gtest.h>

namespace sl_content::ground_source::connections {
namespace ground_ratio_test {
namespace {

constexpr i128 MIN = static_cast<i128>(u128{1} << 127);
constexpr i128 MAX = static_cast<i128>((u128{1} << 127) - 1);

Ratio r(i128 n, i128 d) { return *Ratio::new_(n, d); }
const RatioResult<Ratio> REFUSED = std::unexpected(RatioError{});

TEST(Ratio, NewIsCanonical) {
  struct Case {
    i128 n, d, num, den;
  };
  const Case cases[] = {{6, -4, -3, 2}, {0, -5, 0, 1}, {-10, -15, 2, 3}, {7, 1, 7, 1}, {MAX, MAX, 1, 1},
                        {MIN, 2, MIN / 2, 1}};
  for (const Case& c : cases) {
    auto out = Ratio::new_(c.n, c.d);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->num == c.num && out->den == c.den);
  }
  EXPECT_EQ(Ratio::new_(5, 0), REFUSED);
  EXPECT_EQ(Ratio::new_(MIN, -1), REFUSED);
  EXPECT_EQ(Ratio::new_(1, MIN), REFUSED);
  // Zero is always 0/1, so it equals the constant field by field.
  EXPECT_EQ(r(3, 7).sub(r(6, 14)), (Ratio{0, 1}));
}

TEST(Ratio, Arithmetic) {
  EXPECT_EQ(r(1, 6).add(r(1, 10)), r(4, 15));
  EXPECT_EQ(r(2, 3).mul(r(9, 4)), r(3, 2));
  EXPECT_EQ(r(1, 2).div(r(-1, 4)), r(-2, 1));
  EXPECT_EQ(r(1, 2).div(Ratio{0, 1}), REFUSED);
  EXPECT_EQ(r(-5, 3).neg(), r(5, 3));
  EXPECT_EQ(r(-5, 3).abs(), r(5, 3));
  EXPECT_EQ((Ratio{MIN, 1}).neg(), REFUSED);
  EXPECT_EQ((Ratio{MIN, 1}).abs(), REFUSED);
  EXPECT_EQ(r(1, 3).sub(Ratio{MIN, 1}), REFUSED);
}

TEST(Ratio, OverflowRefusesInsteadOfWrapping) {
  const i128 big = i128{1} << 100;
  EXPECT_EQ(r(big + 1, 3).mul(r(big - 1, 5)), REFUSED);
  EXPECT_EQ(r(MAX, 1).add(r(1, 1)), REFUSED);
  EXPECT_EQ(r(MIN, 1).add(r(-1, 1)), REFUSED);
  // Large denominators whose least common multiple does not fit.
  EXPECT_EQ(r(1, big + 1).add(r(1, big - 1)), REFUSED);
  EXPECT_EQ(r(1, big + 1).compare(r(MAX, big - 1)), std::unexpected(RatioError{}));
  // Cross reduction keeps products small where the value allows.
  EXPECT_EQ(r(big, 3).mul(r(3, big)), r(1, 1));
}

TEST(Ratio, CompareMinMax) {
  EXPECT_EQ(r(1, 3).compare(r(2, 6)), std::strong_ordering::equal);
  EXPECT_EQ(r(-1, 3).compare(r(1, 3)), std::strong_ordering::less);
  EXPECT_EQ(r(7, 2).compare(r(3, 1)), std::strong_ordering::greater);
  // Equal values give the first operand (canonical forms make equal values identical).
  const Ratio a = r(2, 4), b = r(1, 2);
  EXPECT_EQ(a.min(b), a);
  EXPECT_EQ(a.max(b), a);
  EXPECT_EQ(r(1, 3).min(r(1, 2)), r(1, 3));
  EXPECT_EQ(r(1, 3).max(r(1, 2)), r(1, 2));
}

TEST(Ratio, FloorIsEuclidean) {
  struct Case {
    i128 n, d;
    std::int32_t floor;
  };
  const Case cases[] = {{-7, 2, -4}, {7, 2, 3}, {-6, 2, -3}, {0, 1, 0}, {-1, 1000, -1},
                        {2147483647, 1, 2147483647}, {-2147483648LL, 1, -2147483647 - 1}, {-4294967295LL, 2, -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(r(c.n, c.d).floor(), c.floor);
  EXPECT_EQ(r(2147483648LL, 1).floor(), std::unexpected(RatioError{}));
  EXPECT_EQ(r(-4294967299LL, 2).floor(), std::unexpected(RatioError{}));
}

TEST(Ratio, GcdOnUnsigned128) {
  EXPECT_EQ(gcd(0, 9), u128{9});
  EXPECT_EQ(gcd(12, 18), u128{6});
  EXPECT_EQ(gcd(u128{1} << 127, u128{1} << 64), u128{1} << 64);
}

}  // namespace
}  // namespace ground_ratio_test
}  // namespace sl_content::ground_source::connections
