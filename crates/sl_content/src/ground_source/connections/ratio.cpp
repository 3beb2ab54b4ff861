#include "sl_content/ground_source/connections/ratio.hpp"

#include <limits>

namespace sl_content::ground_source::connections {
namespace {

// Every operation has a fast path for operands that fit 64 bits and the general 128-bit path for
// the rest. The fast paths compute the same exact values as the general ones and take only
// operands for which the general path cannot refuse, so the two never disagree: a gcd of values
// below 2^64 is taken in 64-bit arithmetic, an int64 divided by a positive gcd stays in 64 bits,
// and a product of two int64 values is one 64x64->128 multiply, which cannot overflow i128.

constexpr i128 I128_MIN = static_cast<i128>(u128{1} << 127);
constexpr i128 I128_MAX = static_cast<i128>((u128{1} << 127) - 1);

std::unexpected<RatioError> refuse() noexcept { return std::unexpected(RatioError{}); }

bool fits_i64(i128 v) noexcept { return static_cast<i128>(static_cast<std::int64_t>(v)) == v; }

bool fits_u64(u128 v) noexcept { return (v >> 64) == 0; }

// The exact product of two int64 values as i128.
i128 wide_mul(std::int64_t a, std::int64_t b) noexcept { return static_cast<i128>(a) * static_cast<i128>(b); }

// Euclid on 64-bit values; gcd64(0, b) = b. Most operands here are integers or zero, so a 1 or 0
// answers without a division. (Euclid measured faster than a binary gcd on these operands.)
std::uint64_t gcd64(std::uint64_t a, std::uint64_t b) noexcept {
  if (b <= 1) return b == 0 ? a : 1;
  if (a <= 1) return a == 0 ? b : 1;
  while (b != 0) {
    const std::uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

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

// Both values fit int64 and both denominators are positive: the fast paths' common condition.
bool small_pair(const Ratio& a, const Ratio& b) noexcept {
  return fits_i64(a.num) && fits_i64(a.den) && fits_i64(b.num) && fits_i64(b.den) && a.den > 0 && b.den > 0;
}

// n / g and d / g for a positive g that divides both, d > 0.
Ratio divide_out(i128 n, i128 d, u128 g) noexcept {
  if (g == 1) return Ratio{n, d};
  const u128 un = magnitude(n);
  if (fits_u64(un) && fits_u64(static_cast<u128>(d))) {
    const auto g64 = static_cast<std::uint64_t>(g);
    const u128 q = static_cast<std::uint64_t>(un) / g64;
    return Ratio{n < 0 ? -static_cast<i128>(q) : static_cast<i128>(q),
                 static_cast<i128>(static_cast<std::uint64_t>(d) / g64)};
  }
  const auto gs = static_cast<i128>(g);
  return Ratio{n / gs, d / gs};
}

}  // namespace

u128 gcd(u128 a, u128 b) noexcept {
  // Euclid while either value needs more than 64 bits; one step with b below 2^64 brings both
  // below it.
  while (!fits_u64(a | b)) {
    if (b == 0) return a;
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return gcd64(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
}

RatioResult<Ratio> Ratio::new_(i128 n, i128 d) noexcept {
  if (d == 0) return refuse();
  if (d < 0) {
    if (n == I128_MIN || d == I128_MIN) return refuse();
    n = -n;
    d = -d;
  }
  // 0 < gcd <= d <= I128_MAX: the gcd always fits and is positive.
  return divide_out(n, d, gcd(magnitude(n), static_cast<u128>(d)));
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
  if (small_pair(*this, other)) {
    // Every factor fits int64, so neither product nor the sum can overflow.
    const auto g = static_cast<std::int64_t>(
        gcd64(static_cast<std::uint64_t>(den), static_cast<std::uint64_t>(other.den)));
    const std::int64_t a = g == 1 ? static_cast<std::int64_t>(den) : static_cast<std::int64_t>(den) / g;
    const std::int64_t b = g == 1 ? static_cast<std::int64_t>(other.den) : static_cast<std::int64_t>(other.den) / g;
    const i128 n = wide_mul(static_cast<std::int64_t>(num), b) + wide_mul(static_cast<std::int64_t>(other.num), a);
    return new_(n, wide_mul(a, static_cast<std::int64_t>(other.den)));
  }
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
  if (small_pair(*this, other)) {
    // Both gcds divide a positive int64 denominator, so they are positive and every quotient
    // fits int64.
    const auto g1 = static_cast<std::int64_t>(
        gcd64(static_cast<std::uint64_t>(magnitude(num)), static_cast<std::uint64_t>(other.den)));
    const auto g2 = static_cast<std::int64_t>(
        gcd64(static_cast<std::uint64_t>(magnitude(other.num)), static_cast<std::uint64_t>(den)));
    std::int64_t n1 = static_cast<std::int64_t>(num), d2 = static_cast<std::int64_t>(other.den);
    std::int64_t n2 = static_cast<std::int64_t>(other.num), d1 = static_cast<std::int64_t>(den);
    if (g1 != 1) {
      n1 /= g1;
      d2 /= g1;
    }
    if (g2 != 1) {
      n2 /= g2;
      d1 /= g2;
    }
    return new_(wide_mul(n1, n2), wide_mul(d1, d2));
  }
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
  // The order of num * (other.den / g) and other.num * (den / g) is the order of the same
  // products times g > 0. For int64 operands the unreduced cross products always fit, so they
  // decide without a gcd, and the reduced ones fit too, so the general path would not refuse.
  if (small_pair(*this, other)) {
    return wide_mul(static_cast<std::int64_t>(num), static_cast<std::int64_t>(other.den)) <=>
           wide_mul(static_cast<std::int64_t>(other.num), static_cast<std::int64_t>(den));
  }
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
