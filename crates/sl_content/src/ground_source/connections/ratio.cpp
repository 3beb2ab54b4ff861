#include "sl_content/ground_source/connections/ratio.hpp"

#include <limits>

namespace sl_content::ground_source::connections {
namespace {

constexpr i128 I128_MIN = static_cast<i128>(u128{1} << 127);
constexpr i128 I128_MAX = static_cast<i128>((u128{1} << 127) - 1);

std::unexpected<RatioError> refuse() noexcept { return std::unexpected(RatioError{}); }

// |n| as unsigned; defined for every value, the most negative one included.
u128 magnitude(i128 n) noexcept { return n < 0 ? u128{0} - static_cast<u128>(n) : static_cast<u128>(n); }

RatioResult<i128> to_signed(u128 v) noexcept {
  if (v > static_cast<u128>(I128_MAX)) return refuse();
  return static_cast<i128>(v);
}

RatioResult<u128> denominator(i128 d) noexcept {
  if (d < 0) return refuse();
  return static_cast<u128>(d);
}

RatioResult<i128> mul_checked(i128 a, i128 b) noexcept {
  i128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return refuse();
  return out;
}

RatioResult<i128> add_checked(i128 a, i128 b) noexcept {
  i128 out = 0;
  if (__builtin_add_overflow(a, b, &out)) return refuse();
  return out;
}

RatioResult<i128> gcd_of_denominators(i128 a, i128 b) noexcept {
  auto ua = denominator(a);
  auto ub = denominator(b);
  if (!ua || !ub) return refuse();
  return to_signed(gcd(*ua, *ub));
}

}  // namespace

u128 gcd(u128 a, u128 b) noexcept {
  while (b != 0) {
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

RatioResult<Ratio> Ratio::new_(i128 n, i128 d) noexcept {
  if (d == 0) return refuse();
  if (d < 0) {
    if (n == I128_MIN || d == I128_MIN) return refuse();
    n = -n;
    d = -d;
  }
  auto g = to_signed(gcd(magnitude(n), static_cast<u128>(d)));
  if (!g) return refuse();
  return Ratio{n / *g, d / *g};
}

RatioResult<Ratio> Ratio::neg() const noexcept {
  if (num == I128_MIN) return refuse();
  return Ratio{-num, den};
}

RatioResult<Ratio> Ratio::abs() const noexcept {
  if (num == I128_MIN) return refuse();
  return Ratio{num < 0 ? -num : num, den};
}

RatioResult<Ratio> Ratio::add(Ratio other) const noexcept {
  auto g = gcd_of_denominators(den, other.den);
  if (!g || *g == 0) return refuse();
  auto left = mul_checked(num, other.den / *g);
  auto right = mul_checked(other.num, den / *g);
  if (!left || !right) return refuse();
  auto n = add_checked(*left, *right);
  auto d = mul_checked(den / *g, other.den);
  if (!n || !d) return refuse();
  return new_(*n, *d);
}

RatioResult<Ratio> Ratio::sub(Ratio other) const noexcept {
  auto negated = other.neg();
  if (!negated) return refuse();
  return add(*negated);
}

RatioResult<Ratio> Ratio::mul(Ratio other) const noexcept {
  auto ad = denominator(den);
  auto bd = denominator(other.den);
  if (!ad || !bd) return refuse();
  auto g1 = to_signed(gcd(magnitude(num), *bd));
  auto g2 = to_signed(gcd(magnitude(other.num), *ad));
  if (!g1 || !g2 || *g1 == 0 || *g2 == 0) return refuse();
  auto n = mul_checked(num / *g1, other.num / *g2);
  auto d = mul_checked(den / *g2, other.den / *g1);
  if (!n || !d) return refuse();
  return new_(*n, *d);
}

RatioResult<Ratio> Ratio::div(Ratio other) const noexcept {
  auto reciprocal = new_(other.den, other.num);
  if (!reciprocal) return refuse();
  return mul(*reciprocal);
}

RatioResult<std::strong_ordering> Ratio::compare(Ratio other) const noexcept {
  auto g = gcd_of_denominators(den, other.den);
  if (!g || *g == 0) return refuse();
  auto left = mul_checked(num, other.den / *g);
  auto right = mul_checked(other.num, den / *g);
  if (!left || !right) return refuse();
  return *left <=> *right;
}

RatioResult<Ratio> Ratio::min(Ratio other) const noexcept {
  auto order = compare(other);
  if (!order) return refuse();
  return *order == std::strong_ordering::greater ? other : *this;
}

RatioResult<Ratio> Ratio::max(Ratio other) const noexcept {
  auto order = compare(other);
  if (!order) return refuse();
  return *order == std::strong_ordering::less ? other : *this;
}

RatioResult<std::int32_t> Ratio::floor() const noexcept {
  if (den <= 0) return refuse();
  // Euclidean quotient: the remainder is non-negative. num / den cannot overflow with den >= 1.
  i128 q = num / den;
  if (num % den < 0) q -= 1;
  if (q < std::numeric_limits<std::int32_t>::min() || q > std::numeric_limits<std::int32_t>::max()) return refuse();
  return static_cast<std::int32_t>(q);
}

}  // namespace sl_content::ground_source::connections
