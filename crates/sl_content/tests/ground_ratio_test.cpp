/*
 * Checks exact fractions over signed 128-bit integers: results come out in lowest terms with a
 * positive denominator, and an operation whose steps do not fit is refused rather than wrapped.
 * Tables of worked cases come first, many of them around the limits of 64 and 128 bits. A second,
 * plain implementation in the reference namespace then judges randomly drawn operand pairs. Both
 * must agree on the fields of the fraction as well as on when to refuse, so a change to the order
 * of reductions or overflow checks in one must be matched in the other.
 */
#include "sl_content/ground_source/connections/ratio.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>

namespace sl_content::ground_source::connections {
namespace ground_ratio_test {
namespace {

// The shift is done unsigned and then converted, giving -2^127; MAX is 2^127 - 1, so MIN has no
// negation in i128.
constexpr i128 MIN = static_cast<i128>(u128{1} << 127);
constexpr i128 MAX = static_cast<i128>((u128{1} << 127) - 1);

// Dereferences without a check, so it may only be given fractions that new_ accepts. Operands it
// would refuse or reduce are written as Ratio{n, d} instead.
Ratio r(i128 n, i128 d) { return *Ratio::new_(n, d); }
const RatioResult<Ratio> REFUSED = std::unexpected(RatioError{});

TEST(Ratio, NewIsCanonical) {
  struct Case {
    i128 n, d, num, den;
  };
  // 6/-4 first moves the sign to the numerator, -6/4, and then divides by the gcd 2 to give -3/2.
  // MIN/2 needs no sign change, so MIN is allowed there.
  const Case cases[] = {{6, -4, -3, 2}, {0, -5, 0, 1}, {-10, -15, 2, 3}, {7, 1, 7, 1}, {MAX, MAX, 1, 1},
                        {MIN, 2, MIN / 2, 1}};
  for (const Case& c : cases) {
    auto out = Ratio::new_(c.n, c.d);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->num == c.num && out->den == c.den);
  }
  EXPECT_EQ(Ratio::new_(5, 0), REFUSED);
  // A negative denominator means negating both parts, and 2^127 does not fit; this holds whichever
  // of the two is MIN.
  EXPECT_EQ(Ratio::new_(MIN, -1), REFUSED);
  EXPECT_EQ(Ratio::new_(1, MIN), REFUSED);
  // Zero is always 0/1, so it equals the constant field by field.
  EXPECT_EQ(r(3, 7).sub(r(6, 14)), (Ratio{0, 1}));
}

TEST(Ratio, Arithmetic) {
  // Over the common denominator 30 this is 5/30 + 3/30 = 8/30, which reduces to 4/15.
  EXPECT_EQ(r(1, 6).add(r(1, 10)), r(4, 15));
  EXPECT_EQ(r(2, 3).mul(r(9, 4)), r(3, 2));
  EXPECT_EQ(r(1, 2).div(r(-1, 4)), r(-2, 1));
  EXPECT_EQ(r(1, 2).div(Ratio{0, 1}), REFUSED);
  EXPECT_EQ(r(-5, 3).neg(), r(5, 3));
  EXPECT_EQ(r(-5, 3).abs(), r(5, 3));
  EXPECT_EQ((Ratio{MIN, 1}).neg(), REFUSED);
  EXPECT_EQ((Ratio{MIN, 1}).abs(), REFUSED);
  // Subtraction negates its second operand, so MIN there is refused before any sum is formed.
  EXPECT_EQ(r(1, 3).sub(Ratio{MIN, 1}), REFUSED);
}

TEST(Ratio, OverflowRefusesInsteadOfWrapping) {
  const i128 big = i128{1} << 100;
  // Cancelling common factors removes at most 15 from a product of nearly 2^200, which is still
  // far too wide.
  EXPECT_EQ(r(big + 1, 3).mul(r(big - 1, 5)), REFUSED);
  EXPECT_EQ(r(MAX, 1).add(r(1, 1)), REFUSED);
  EXPECT_EQ(r(MIN, 1).add(r(-1, 1)), REFUSED);
  // Large denominators whose least common multiple does not fit.
  EXPECT_EQ(r(1, big + 1).add(r(1, big - 1)), REFUSED);
  // The order is plain to the eye, but the cross product does not fit, so compare refuses instead
  // of guessing.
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

// The floor rounds toward minus infinity, unlike integer division, and the result has to fit
// int32.
TEST(Ratio, FloorIsEuclidean) {
  struct Case {
    i128 n, d;
    std::int32_t floor;
  };
  // -7/2 is -3.5 and gives -4, where C++ division gives -3. -4294967295/2 is -2147483647.5, whose
  // floor is exactly INT32_MIN and still fits.
  const Case cases[] = {{-7, 2, -4}, {7, 2, 3}, {-6, 2, -3}, {0, 1, 0}, {-1, 1000, -1},
                        {2147483647, 1, 2147483647}, {-2147483648LL, 1, -2147483647 - 1}, {-4294967295LL, 2, -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(r(c.n, c.d).floor(), c.floor);
  EXPECT_EQ(r(2147483648LL, 1).floor(), std::unexpected(RatioError{}));
  // -2147483649.5 has the floor -2147483650, two below INT32_MIN.
  EXPECT_EQ(r(-4294967299LL, 2).floor(), std::unexpected(RatioError{}));
}

TEST(Ratio, GcdOnUnsigned128) {
  EXPECT_EQ(gcd(0, 9), u128{9});
  EXPECT_EQ(gcd(12, 18), u128{6});
  EXPECT_EQ(gcd(u128{1} << 127, u128{1} << 64), u128{1} << 64);
}

// Operands that fit 64 bits take shorter paths than the rest; everything below checks that both
// give the same exact values and the same refusals.

constexpr i128 I64_MAX = INT64_MAX;
constexpr i128 I64_MIN = INT64_MIN;
// Holds for k up to 126 as a positive value; k = 127 would give MIN.
constexpr i128 pow2(int k) { return static_cast<i128>(u128{1} << k); }
constexpr i128 U64_MAX = pow2(64) - 1;

// Decimal text for failure messages, built from the last digit forward. The do loop runs at least
// once, so zero prints as "0".
std::string text(u128 m) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return out;
}

// Subtracting from zero in unsigned arithmetic gives the magnitude even for MIN, where -v would
// overflow.
std::string text(i128 v) {
  return v < 0 ? "-" + text(u128{0} - static_cast<u128>(v)) : text(static_cast<u128>(v));
}

std::string text(const Ratio& r) { return text(r.num) + "/" + text(r.den); }

template <class T>
std::string text(const RatioResult<T>& r) {
  if (!r) return "refused";
  // The branch is chosen at compile time, since only a Ratio has fields to print and only an
  // ordering can be compared with less or equal.
  if constexpr (std::is_same_v<T, Ratio>) {
    return text(*r);
  } else {
    return *r == std::strong_ordering::less ? "less" : *r == std::strong_ordering::equal ? "equal" : "greater";
  }
}

TEST(Ratio, NewAroundTheWordBoundary) {
  struct Case {
    i128 n, d;
    RatioResult<Ratio> expected;
  };
  // In -U64_MAX / (2^63 + 1), 2^64 - 1 equals 2 * (2^63 + 1) - 3, so the gcd is 3 and both parts
  // are divided by it.
  const Case cases[] = {
      {I64_MIN, -1, Ratio{pow2(63), 1}},  // the negation leaves int64
      {I64_MIN, I64_MIN, Ratio{1, 1}},
      {pow2(64), pow2(63), Ratio{2, 1}},
      {U64_MAX, 3, Ratio{6148914691236517205, 1}},
      {-U64_MAX, -U64_MAX, Ratio{1, 1}},
      {-U64_MAX, pow2(63) + 1, Ratio{-6148914691236517205, 3074457345618258603}},
      {MIN, pow2(64), Ratio{-pow2(63), 1}},
      {MAX, -1, Ratio{-MAX, 1}},
      {MAX, MAX - 1, Ratio{MAX, MAX - 1}},  // 2^127 - 1 is prime
      {0, MIN, REFUSED},
      {I64_MAX, 0, REFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ratio::new_(c.n, c.d), c.expected) << text(c.n) << "/" << text(c.d);
  }
}

TEST(Ratio, OperationsAroundTheWordBoundary) {
  enum class Op { Add, Sub, Mul, Div };
  struct Case {
    const char* what;
    Op op;
    Ratio a, b;
    RatioResult<Ratio> expected;
  };
  // Operands are filled field by field, so rows can hold forms new_ would not produce. A refusal
  // can depend on a step rather than on the value: MAX/2 + 1/2 is 2^126, but its numerator sum MAX
  // + 1 does not fit. The product 2^64 * (2^63 - 1) is 2^127 - 2^64 and fits, while 2^64 * 2^63 is
  // one past MAX.
  const Case cases[] = {
      {"int64 sums leave int64", Op::Add, {I64_MAX, 1}, {I64_MAX, 1}, Ratio{pow2(64) - 2, 1}},
      {"int64 sums leave int64 below", Op::Add, {I64_MIN, 1}, {I64_MIN, 1}, Ratio{-pow2(64), 1}},
      {"coprime int64 denominators", Op::Add, {1, I64_MAX}, {1, I64_MAX - 1},
       Ratio{pow2(64) - 3, I64_MAX * (I64_MAX - 1)}},
      {"denominators of 2^63", Op::Add, {1, pow2(63)}, {1, pow2(63) - 1},
       Ratio{pow2(64) - 1, pow2(126) - pow2(63)}},
      {"equal denominators of 2^64", Op::Add, {1, pow2(64)}, {1, pow2(64)}, Ratio{1, pow2(63)}},
      {"a common multiple of 2^128 - 2^64", Op::Add, {1, pow2(64)}, {1, pow2(64) - 1}, REFUSED},
      {"cancels to zero", Op::Add, {1, U64_MAX}, {-1, U64_MAX}, Ratio{0, 1}},
      {"the numerator sum overflows though the value fits", Op::Add, {MAX, 2}, {1, 2}, REFUSED},
      {"int64 difference leaves int64", Op::Sub, {I64_MIN, 1}, {I64_MAX, 1}, Ratio{-U64_MAX, 1}},
      {"minus the most negative int64", Op::Sub, {0, 1}, {I64_MIN, 1}, Ratio{pow2(63), 1}},
      {"largest product of two int64", Op::Mul, {I64_MIN, 1}, {I64_MIN, 1}, Ratio{pow2(126), 1}},
      {"negated most negative int64", Op::Mul, {I64_MIN, 1}, {-1, 1}, Ratio{pow2(63), 1}},
      {"square of the largest int64", Op::Mul, {I64_MAX, 1}, {I64_MAX, 1}, Ratio{I64_MAX * I64_MAX, 1}},
      {"square just inside int64", Op::Mul, {3037000499, 1}, {3037000499, 1}, Ratio{9223372030926249001, 1}},
      {"square just past int64", Op::Mul, {3037000500, 1}, {3037000500, 1},
       Ratio{static_cast<i128>(9223372037000250000ULL), 1}},
      {"product just past i128", Op::Mul, {pow2(64), 1}, {pow2(63), 1}, REFUSED},
      {"product just inside i128", Op::Mul, {pow2(64), 1}, {pow2(63) - 1, 1}, Ratio{MAX - U64_MAX, 1}},
      {"product exactly the most negative i128", Op::Mul, {-pow2(64), 1}, {pow2(63), 1}, Ratio{MIN, 1}},
      {"cross reduction of int64 values", Op::Mul, {I64_MAX, I64_MAX - 1}, {I64_MAX - 1, I64_MAX}, Ratio{1, 1}},
      {"cross reduction across the boundary", Op::Mul, {I64_MIN, 3}, {-3, pow2(63)}, Ratio{1, 1}},
      {"reciprocal of the most negative int64", Op::Div, {1, 1}, {I64_MIN, 1}, Ratio{-1, pow2(63)}},
      {"divided by minus one", Op::Div, {I64_MIN, 1}, {-1, 1}, Ratio{pow2(63), 1}},
      {"reciprocal of the most negative i128", Op::Div, {1, 1}, {MIN, 1}, REFUSED},
      // Values built field by field, not through new_.
      {"unreduced operand", Op::Add, {2, 4}, {0, 1}, Ratio{1, 2}},
      {"negative denominator", Op::Add, {1, -2}, {1, 2}, REFUSED},
      {"negative denominator", Op::Mul, {1, 2}, {1, -2}, REFUSED},
      {"zero denominator", Op::Add, {1, 0}, {1, 3}, REFUSED},
      {"zero denominator", Op::Mul, {5, 1}, {1, 0}, REFUSED},
      {"zero denominators", Op::Mul, {0, 0}, {1, 1}, REFUSED},
      {"gcd of 2^127", Op::Mul, {MIN, 1}, {1, 0}, REFUSED},
  };
  for (const Case& c : cases) {
    const RatioResult<Ratio> got = c.op == Op::Add   ? c.a.add(c.b)
                                   : c.op == Op::Sub ? c.a.sub(c.b)
                                   : c.op == Op::Mul ? c.a.mul(c.b)
                                                     : c.a.div(c.b);
    EXPECT_EQ(got, c.expected) << c.what << ": " << text(c.a) << ", " << text(c.b) << " gave " << text(got);
  }
}

TEST(Ratio, CompareAroundTheWordBoundary) {
  using O = std::strong_ordering;
  const RatioResult<O> refused = std::unexpected(RatioError{});
  struct Case {
    Ratio a, b;
    RatioResult<O> expected;
  };
  // For (2^100 + 1)/2^26 against (2^100 + 3)/2^27 the denominators share 2^26, so the comparison
  // is 2 * (2^100 + 1) against 2^100 + 3. Without that reduction the products would reach 2^127.
  const Case cases[] = {
      {{I64_MAX, I64_MAX - 1}, {I64_MAX - 1, I64_MAX - 2}, O::less},  // cross products near 2^126
      {{I64_MIN, 1}, {I64_MIN, I64_MAX}, O::less},
      {{pow2(64), 1}, {U64_MAX, 1}, O::greater},
      {{-1, U64_MAX}, {0, 1}, O::less},
      {{MIN, 1}, {MIN, 1}, O::equal},
      {{MIN, 1}, {MAX, 1}, O::less},
      // The unreduced cross products overflow; reduced by the denominators' gcd they fit.
      {{pow2(100) + 1, pow2(26)}, {pow2(100) + 3, pow2(27)}, O::greater},
      {{1, pow2(100) + 1}, {MAX, pow2(100) - 1}, refused},
      {{1, -2}, {1, 2}, refused},
      {{1, 0}, {0, 0}, refused},
  };
  for (const Case& c : cases) {
    const auto got = c.a.compare(c.b);
    EXPECT_EQ(got, c.expected) << text(c.a) << " vs " << text(c.b) << " gave " << text(got);
  }
}

TEST(Ratio, GcdAroundTheWordBoundary) {
  struct Case {
    u128 a, b, expected;
  };
  const u128 p64 = u128{1} << 64;
  // The gcd with zero is the other operand, and gcd(0, 0) is 0. For 3 * 2^100 and 6 * 2^64 = 3 *
  // 2^65 the result is 3 * 2^65.
  const Case cases[] = {
      {p64, p64 >> 1, p64 >> 1},
      {p64 - 1, (u128{1} << 32) + 1, (u128{1} << 32) + 1},  // 2^64 - 1 = (2^32 - 1)(2^32 + 1)
      {p64 - 1, p64, 1},
      {u128{1} << 127, 0, u128{1} << 127},
      {0, 0, 0},
      {1, p64 - 1, 1},
      {u128{3} << 100, u128{6} << 64, u128{3} << 65},
      {~u128{0}, p64 - 1, p64 - 1},  // 2^128 - 1 = (2^64 - 1)(2^64 + 1)
  };

  for (const Case& c : cases) {
    EXPECT_EQ(gcd(c.a, c.b), c.expected) << text(c.a) << ", " << text(c.b);
    // Swapping the operands must not matter, including when only one of them fits in 64 bits.
    EXPECT_EQ(gcd(c.b, c.a), c.expected);
  }
}

// The arithmetic written once, directly in 128 bits: Euclid on u128, every product and sum
// checked, the denominators' gcd divided out as the operations define it.
namespace reference {

std::unexpected<RatioError> refuse() { return std::unexpected(RatioError{}); }
// Negates in unsigned arithmetic, so MIN gives 2^127 without overflow.
u128 magnitude(i128 n) { return n < 0 ? u128{0} - static_cast<u128>(n) : static_cast<u128>(n); }

// When a is smaller than b the first round only swaps them. It ends with b at 0, so gcd(a, 0)
// returns a and gcd(0, 0) returns 0.
u128 gcd(u128 a, u128 b) {
  while (b != 0) {
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// The gcd can be 2^127, for example of MIN's magnitude and 0, and that has no i128 form. A result
// of 0 is passed on, and callers have to check it before dividing.
RatioResult<i128> gcd_signed(u128 a, u128 b) {
  const u128 g = gcd(a, b);
  if (g > static_cast<u128>(MAX)) return refuse();
  return static_cast<i128>(g);
}

RatioResult<i128> mul(i128 a, i128 b) {
  i128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return refuse();
  return out;
}

// Brings a fraction to its one canonical form: sign on the numerator, then both parts divided by
// the gcd. After the sign step d is positive, so the gcd is at least 1 and no larger than d, and
// the divisions are sound. Zero comes out as 0/1: 0/-5 becomes 0/5 and the gcd is 5.
RatioResult<Ratio> make(i128 n, i128 d) {
  if (d == 0) return refuse();
  if (d < 0) {
    // Either MIN would overflow in the negations below, so this check has to come first.
    if (n == MIN || d == MIN) return refuse();
    n = -n;
    d = -d;
  }
  auto g = gcd_signed(magnitude(n), static_cast<u128>(d));
  if (!g) return refuse();
  return Ratio{n / *g, d / *g};
}

RatioResult<Ratio> add(const Ratio& a, const Ratio& b) {
  if (a.den < 0 || b.den < 0) return refuse();
  auto g = gcd_signed(static_cast<u128>(a.den), static_cast<u128>(b.den));
  // The gcd is 0 only when both denominators are 0. A single zero denominator gets past here and
  // makes the common denominator 0, which make refuses.
  if (!g || *g == 0) return refuse();
  auto left = mul(a.num, b.den / *g);
  auto right = mul(b.num, a.den / *g);
  // The least common multiple, kept small by dividing first. For 1/6 + 1/10 the gcd is 2, the
  // scaled numerators are 5 and 3, and this is 3 * 10 = 30.
  auto d = mul(a.den / *g, b.den);
  if (!left || !right || !d) return refuse();
  i128 n = 0;
  // The sum is checked before reduction, so it can be refused even when the reduced value would
  // fit.
  if (__builtin_add_overflow(*left, *right, &n)) return refuse();
  return make(n, *d);
}

RatioResult<Ratio> sub(const Ratio& a, const Ratio& b) {
  // -b.num below would overflow for MIN.
  if (b.num == MIN) return refuse();
  return add(a, Ratio{-b.num, b.den});
}

// Divides each numerator and the opposite denominator by their gcd before multiplying, so that
// products stay small. For 2/3 * 9/4 the gcds are 2 and 3, leaving 1 * 3 over 1 * 2 = 3/2.
RatioResult<Ratio> mul(const Ratio& a, const Ratio& b) {
  if (a.den < 0 || b.den < 0) return refuse();
  auto g1 = gcd_signed(magnitude(a.num), static_cast<u128>(b.den));
  auto g2 = gcd_signed(magnitude(b.num), static_cast<u128>(a.den));
  // A gcd of 0 comes from a zero numerator against a zero denominator, and dividing by it below
  // would be undefined.
  if (!g1 || !g2 || *g1 == 0 || *g2 == 0) return refuse();
  auto n = mul(a.num / *g1, b.num / *g2);
  auto d = mul(a.den / *g2, b.den / *g1);
  if (!n || !d) return refuse();
  return make(*n, *d);
}

// Multiplies by the reciprocal, which make builds so that a zero divisor is refused and a negative
// one moves its sign up: for 1/2 divided by -1/4, make(4, -1) gives -4/1 and the product is -2. A
// negative denominator in b lands in the numerator, so unlike in mul it is not refused for its
// sign.
RatioResult<Ratio> div(const Ratio& a, const Ratio& b) {
  auto reciprocal = make(b.den, b.num);
  if (!reciprocal) return refuse();
  return mul(a, *reciprocal);
}

// Compares the numerators scaled to a common denominator. The positive denominators required above
// the products keep the direction of the order, and dividing by their gcd first lets more pairs
// fit.
RatioResult<std::strong_ordering> compare(const Ratio& a, const Ratio& b) {
  if (a.den < 0 || b.den < 0) return refuse();
  auto g = gcd_signed(static_cast<u128>(a.den), static_cast<u128>(b.den));
  if (!g || *g == 0) return refuse();
  auto left = mul(a.num, b.den / *g);
  auto right = mul(b.num, a.den / *g);
  if (!left || !right) return refuse();
  return *left <=> *right;
}

}  // namespace reference

// Integers of every size the paths distinguish: small, 32-bit, int64 and u64 at and around their
// limits, any 64-bit value, wider values up to the i128 limits.
class Operands {
 public:
  i128 integer() {
    static constexpr i128 EDGES[] = {0,          1,          -1,         I64_MAX,      I64_MIN,
                                     U64_MAX,    -U64_MAX,   pow2(64),   -pow2(64),    pow2(63),
                                     pow2(62),   pow2(32),   -pow2(32),  MAX,          MIN,
                                     MIN + 1,    pow2(126),  -pow2(126), pow2(96) + 1, 3037000500};
    // One of eight kinds with about equal chance, so narrow and wide values keep meeting in the
    // same pair.
    switch (rng_() % 8) {
      case 0:
        return static_cast<i128>(rng_() % 201) - 100;
      case 1:
        return static_cast<std::int32_t>(rng_());
      case 2: {
        const i128 edge = EDGES[rng_() % std::size(EDGES)];
        const i128 offset = static_cast<i128>(rng_() % 5) - 2;
        i128 out = 0;
        // Stepping beyond MIN or MAX falls back to the edge itself, so the offset never wraps.
        return __builtin_add_overflow(edge, offset, &out) ? edge : out;
      }
      case 3:
        return static_cast<std::int64_t>(rng_());
      case 4:
        // The random shift spreads the values over all bit lengths; a full-width draw alone would
        // rarely be small.
        return static_cast<std::int64_t>(rng_()) >> (rng_() % 64);
      case 5: {
        // Below 2^63 times at most 1000 stays under 2^73, so the product cannot overflow i128 and
        // is usually wider than 64 bits.
        const i128 v = static_cast<i128>(rng_() >> 1) * static_cast<i128>(rng_() % 1000 + 1);
        return rng_() % 2 ? v : -v;
      }
      case 6: {
        // A shift of 0 can leave the top bit set, which converts to a negative number; larger
        // shifts give non-negative ones of decreasing width.
        const u128 wide = (static_cast<u128>(rng_()) << 64 | rng_()) >> (rng_() % 128);
        return static_cast<i128>(wide);
      }
      default:
        return static_cast<std::int64_t>(rng_() % 2000001) - 1000000;
    }
  }

  // Mostly reduced fractions, some sharing a factor with `other`'s denominator so the gcds are not
  // all 1; one in ten built field by field (unreduced, negative or zero denominators).
  Ratio ratio(const Ratio& other) {
    const i128 n = integer();
    i128 d = integer();
    if (rng_() % 3 == 0) {
      const i128 factor = static_cast<i128>(rng_() % 1000 + 1);
      // The new denominator is a multiple of the other one, or equal to it when the multiple does
      // not fit, so the two share a factor.
      if (__builtin_mul_overflow(other.den, factor, &d)) d = other.den;
    }
    if (rng_() % 10 == 0) {
      static constexpr i128 ODD_DENOMINATORS[] = {0, -1, -2, MIN};
      // Only a third of the raw fractions get a special denominator; the others keep d as drawn,
      // whatever its sign.
      if (rng_() % 3 == 0) d = ODD_DENOMINATORS[rng_() % std::size(ODD_DENOMINATORS)];
      return Ratio{n, d};
    }
    auto made = reference::make(n, d);
    // A pair that make refuses, such as one with a zero denominator, becomes the integer n/1.
    return made ? *made : Ratio{n, 1};
  }

 private:
  // The fixed seed gives the same operands on each run, so a reported failure can be repeated.
  std::mt19937_64 rng_{20240611};
};

// Every operation on many operand pairs, small and wide mixed, gives what the reference gives: the
// same fraction, field by field, or a refusal on both sides.
TEST(Ratio, AgreesWithTheWideReference) {
  Operands operands;
  int failures = 0;
  int small = 0, wide = 0;
  // Equality covers both outcomes: two refusals match, and a refusal against a value does not.
  const auto check = [&](const auto& got, const auto& want, const char* op, const Ratio& a, const Ratio& b) {
    if (got == want) return;
    ADD_FAILURE() << op << "(" << text(a) << ", " << text(b) << "): " << text(got) << ", reference " << text(want);
    ++failures;
  };
  // Each a is drawn against the last b, and each b against a, so shared denominator factors can
  // carry on from pair to pair.
  Ratio previous{1, 1};
  // The failure limit is tested between rounds, so a wrong operation stops the loop early instead
  // of flooding the log.
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    const Ratio a = operands.ratio(previous);
    const Ratio b = operands.ratio(a);
    previous = b;
    const auto in_i64 = [](const Ratio& r) {
      return r.num >= I64_MIN && r.num <= I64_MAX && r.den > 0 && r.den <= I64_MAX;
    };
    (in_i64(a) && in_i64(b) ? small : wide) += 1;
    // Mixes a numerator and a denominator from different operands, so the input is often not in
    // lowest terms.
    check(Ratio::new_(a.num, b.den), reference::make(a.num, b.den), "new", a, b);
    check(a.add(b), reference::add(a, b), "add", a, b);
    check(a.sub(b), reference::sub(a, b), "sub", a, b);
    check(a.mul(b), reference::mul(a, b), "mul", a, b);
    check(a.div(b), reference::div(a, b), "div", a, b);
    check(a.compare(b), reference::compare(a, b), "compare", a, b);
    const auto order = reference::compare(a, b);
    // On a tie the first operand is expected, in its own fields: for an unreduced 2/4 against 1/2,
    // both min and max must return 2/4.
    const RatioResult<Ratio> least = order ? RatioResult<Ratio>(*order == std::strong_ordering::greater ? b : a)
                                           : RatioResult<Ratio>(std::unexpected(RatioError{}));
    check(a.min(b), least, "min", a, b);
    const RatioResult<Ratio> greatest = order ? RatioResult<Ratio>(*order == std::strong_ordering::less ? b : a)
                                              : RatioResult<Ratio>(std::unexpected(RatioError{}));
    check(a.max(b), greatest, "max", a, b);
    const u128 x = reference::magnitude(a.num), y = reference::magnitude(b.den);
    // Compared directly as u128, since a gcd of 2^127 is valid here although the signed operations
    // refuse it.
    if (gcd(x, y) != reference::gcd(x, y)) {
      ADD_FAILURE() << "gcd(" << text(a.num) << ", " << text(b.den) << ")";
      ++failures;
    }
  }
  // Both kinds of operand pairs were drawn in numbers.
  EXPECT_GT(small, 20000);
  // Guards the draw itself: if a change to Operands left nearly all pairs on one side of the
  // 64-bit limit, agreement would prove little about the other.
  EXPECT_GT(wide, 20000);
}

}  // namespace
}  // namespace ground_ratio_test
}  // namespace sl_content::ground_source::connections
