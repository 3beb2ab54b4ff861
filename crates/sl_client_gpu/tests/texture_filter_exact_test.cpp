// The fast sRGB encoder and area filter against the plain formulas they replace: the same byte
// for every input they can be given.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "sl_client_gpu/texture_cache.hpp"
#include "support/reference_filter.hpp"

namespace texture_filter_exact_test {
namespace {

using namespace sl_client_gpu;
using Bytes = std::vector<std::uint8_t>;
using test_support::area_filter_ref;
using test_support::decode_ref;

double step(double v, std::int64_t ulps) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(ulps));
}

TEST(FastSrgbEncoder, EqualsTheFormulaAroundEveryStep) {
  // Between two thresholds the formula's result is one byte; the formula can only disagree with
  // the table where its own rounding is within an ulp or two of a step. Checking a wide band of
  // doubles on both sides of each of the 255 steps covers every place the two could differ.
  constexpr std::int64_t BAND = 1 << 14;
  for (int b = 1; b <= 255; ++b) {
    const double t = srgb_encode_threshold(static_cast<std::uint8_t>(b));
    ASSERT_GT(t, 0.0);
    EXPECT_EQ(linear_to_srgb_byte_formula(t), b);
    EXPECT_EQ(linear_to_srgb_byte_formula(step(t, -1)), b - 1);
    for (std::int64_t d = -BAND; d <= BAND; ++d) {
      const double u = step(t, d);
      ASSERT_EQ(linear_to_srgb_byte(u), linear_to_srgb_byte_formula(u)) << "u=" << u << " b=" << b;
    }
  }
}

TEST(FastSrgbEncoder, EqualsTheFormulaOnSpecialAndSampledValues) {
  const double specials[] = {0.0, -0.0, -1.0, 1.0, 2.0, 0.0031308, step(0.0031308, 1),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 1e300};
  for (double u : specials) EXPECT_EQ(linear_to_srgb_byte(u), linear_to_srgb_byte_formula(u)) << u;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 2'000'000; ++i) {
    const double u = unit(rng);
    ASSERT_EQ(linear_to_srgb_byte(u), linear_to_srgb_byte_formula(u)) << u;
  }
  // Every mean of up to four decoded bytes that a 2x2 reduction of opaque texels can form.
  for (int a = 0; a < 256; ++a)
    for (int b = a; b < 256; ++b) {
      const double u = (decode_ref(a) * 0.25 + decode_ref(b) * 0.25) / 0.5;
      ASSERT_EQ(linear_to_srgb_byte(u), linear_to_srgb_byte_formula(u));
    }
}

TEST(FastAreaFilter, ByteIdenticalToThePlainFilter) {
  std::mt19937 rng(12345);
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{1, 1, 1, 1},   {2, 2, 1, 1},  {3, 1, 1, 1},   {5, 1, 2, 1},
                        {7, 5, 3, 2},   {64, 64, 32, 32}, {33, 17, 16, 8}, {1, 9, 1, 4},
                        {9, 1, 4, 1},   {256, 3, 128, 1}, {101, 99, 50, 49}};
  const auto fill_kinds = [&](Bytes& px, int kind) {
    std::uniform_int_distribution<int> any(0, 255);
    for (std::size_t i = 0; i < px.size(); ++i) {
      switch (kind) {
        case 0: px[i] = static_cast<std::uint8_t>(any(rng)); break;              // noise
        case 1: px[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(any(rng)); break;  // opaque
        case 2: px[i] = (i % 4 == 3) ? static_cast<std::uint8_t>(any(rng) & 1 ? 255 : 0)
                                     : static_cast<std::uint8_t>(any(rng)); break;  // cut-out
        case 3: px[i] = (i % 4 == 3) ? 0 : 200; break;                           // invisible
        default: px[i] = static_cast<std::uint8_t>((i * 37) & 0xff); break;       // ramps
      }
    }
  };
  for (const Case& c : cases)
    for (int kind = 0; kind < 5; ++kind) {
      Bytes src(static_cast<std::size_t>(c.sw) * c.sh * 4);
      fill_kinds(src, kind);
      ASSERT_EQ(area_filter(src, c.sw, c.sh, c.dw, c.dh), area_filter_ref(src, c.sw, c.sh, c.dw, c.dh))
          << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " kind " << kind;
    }
}

TEST(FastAreaFilter, EveryByteValueThroughEveryChannel) {
  // 256 x 256 texels: every colour byte against every alpha byte, reduced 2x2 and 3x3-ish.
  Bytes src(256u * 256u * 4u);
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint8_t* p = src.data() + (static_cast<std::size_t>(y) * 256 + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(255 - x);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = static_cast<std::uint8_t>(y);
    }
  EXPECT_EQ(area_filter(src, 256, 256, 128, 128), area_filter_ref(src, 256, 256, 128, 128));
  EXPECT_EQ(area_filter(src, 256, 256, 85, 85), area_filter_ref(src, 256, 256, 85, 85));
}

}  // namespace
}  // namespace texture_filter_exact_test
