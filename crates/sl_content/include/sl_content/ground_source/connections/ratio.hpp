#pragma once
// Exact fractions of two signed 128-bit integers, always in lowest terms with a positive
// denominator (zero is 0/1), so equality is field equality. Every operation is checked: an
// overflow, a zero denominator or a value that does not fit is RatioError, never a wrapped or
// rounded result.
//
//   auto a = Ratio::new_(1, 6);            // 1/6
//   auto s = a->add(*Ratio::new_(1, 10));  // 4/15
//   s->floor();                            // 0
#include <compare>
#include <cstdint>
#include <expected>

namespace sl_content::ground_source::connections {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// The one refusal of this module.
struct RatioError {
  friend constexpr bool operator==(RatioError, RatioError) noexcept { return true; }
};

template <class T>
using RatioResult = std::expected<T, RatioError>;

// Euclid on unsigned 128-bit values; gcd(0, d) = d.
u128 gcd(u128 a, u128 b) noexcept;

struct Ratio {
  i128 num = 0;
  i128 den = 1;

  static constexpr Ratio from_integer(i128 n) noexcept { return Ratio{n, 1}; }
  // The reduced fraction n/d; refuses d = 0 and a sign normalisation that overflows. (`new` is a
  // C++ keyword.)
  static RatioResult<Ratio> new_(i128 n, i128 d) noexcept;

  RatioResult<Ratio> neg() const noexcept;
  RatioResult<Ratio> abs() const noexcept;
  RatioResult<Ratio> add(Ratio other) const noexcept;
  RatioResult<Ratio> sub(Ratio other) const noexcept;
  RatioResult<Ratio> mul(Ratio other) const noexcept;
  RatioResult<Ratio> div(Ratio other) const noexcept;
  RatioResult<std::strong_ordering> compare(Ratio other) const noexcept;
  // The smaller (larger) value; the first operand when both are equal.
  RatioResult<Ratio> min(Ratio other) const noexcept;
  RatioResult<Ratio> max(Ratio other) const noexcept;
  // The greatest 32-bit integer not above the value (Euclidean division: -7/2 gives -4).
  RatioResult<std::int32_t> floor() const noexcept;

  friend constexpr bool operator==(const Ratio&, const Ratio&) = default;
};

// x east, z south, millimetres.
struct RatioPoint {
  Ratio x;
  Ratio z;
  friend constexpr bool operator==(const RatioPoint&, const RatioPoint&) = default;
};

}  // namespace sl_content::ground_source::connections
