/*
 * Checks texture sizing, content keys, mip chains, downscaling, sampler translation and the
 * sharing pool against values worked out by hand or recomputed here. Most pixel data goes through
 * a small helper that builds a texture and expects success, while refusal cases call the creating
 * function directly so they can compare the exact error. Colour expectations come from separately
 * written transfer formulas, and key expectations from a byte message assembled in the test and
 * hashed with SHA-256. The pool tests pass in decode callbacks, so they can count decodes and see
 * what a refusal leaves behind. No state passes from one test to another.
 */
#include "sl_client_gpu/texture_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sl_platform/crypto.hpp"

namespace texture_cache_test {
namespace {

using namespace sl_client_gpu;
using Bytes = std::vector<std::uint8_t>;

// The minifying filter decides whether a texture gets a mip chain, so this sampling makes a 2x2
// texture cost 16 + 4 = 20 bytes rather than 16.
constexpr Sampling MIPPED{true, MinFilter::LinearMipmapLinear, Wrap::Repeat, Wrap::Repeat};

// The byte bound of 1 << 20 is far above what these tests build, so it never causes a refusal
// here. EXPECT is used because the fatal ASSERT form works only in functions that return void.
Pixels make(std::uint32_t w, std::uint32_t h, Bytes rgba, Sampling s = MIPPED) {
  auto px = Pixels::create(w, h, std::move(rgba), s, 1 << 20);
  EXPECT_TRUE(px.has_value()) << (px ? "" : px.error().display());
  return std::move(*px);
}

// The sRGB formulas written out again, independently of the table and the encoder under test.
double decode_ref(int v) {
  const double s = v / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
// Clamping happens after encoding: a negative input takes the linear branch, stays negative and
// becomes 0. Adding 0.5 before the floor rounds halves up.
int encode_ref(double u) {
  double e = u <= 0.0031308 ? u * 12.92 : 1.055 * std::pow(u, 1 / 2.4) - 0.055;
  e = e < 0 ? 0 : (e > 1 ? 1 : e);
  return static_cast<int>(std::floor(e * 255.0 + 0.5));
}

// Each level halves both sides, rounding down but not below 1, until 1x1. For 5x3 the levels are
// 5x3, 2x1 and 1x1, so (15 + 2 + 1) * 4 = 72 bytes with mips and 60 without.
TEST(TextureBytes, RequiredBytesFollowTheChainDownToOnePixel) {
  struct Case {
    std::uint32_t w, h;
    bool mips;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {5, 3, true, 72},   {5, 3, false, 60}, {4, 1, true, 28},        {1, 1, true, 4},
      {1, 4, true, 28},   {256, 256, true, 349'524}, {2048, 2048, true, 22'369'620},
      {2048, 2048, false, 16'777'216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto got = Pixels::required_bytes(c.w, c.h, c.mips);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.bytes);
  }
  auto zero = Pixels::required_bytes(0, 7, true);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), Error(ErrorCode::InvalidAsset, "zero texture dimension"));
  // The pixel count of this size still fits in 64 bits; it is the factor of four bytes per pixel
  // that overflows.
  auto overflow = Pixels::required_bytes(0xFFFFFFFFu, 0xFFFFFFFFu, false);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), Error(ErrorCode::Capacity, "texture level size overflow"));
}

TEST(TextureKey, OnePixelWhiteSolidHashesTheEightyOneByteMessage) {
  auto px = make(1, 1, {255, 255, 255, 255}, Sampling::SOLID);
  Bytes message(TEXTURE_KEY_DOMAIN, TEXTURE_KEY_DOMAIN + 64);
  message.push_back(0);
  ASSERT_EQ(message.size(), 65u);
  // Width and height as little-endian 32-bit values, four sampling bytes that are all zero for
  // SOLID, then the pixel: 16 bytes, which with the 65 before them make 81.
  const Bytes tail = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  message.insert(message.end(), tail.begin(), tail.end());
  ASSERT_EQ(message.size(), 81u);
  EXPECT_EQ(px.key(), sl_platform::crypto::sha256(message));
  EXPECT_EQ(px.bytes(), 4u);
  EXPECT_EQ(px.mip_count(), 1u);
}

TEST(TextureKey, MipLevelsEnterTheMessageWithTheirSizes) {
  const Bytes base = {10, 20, 30, 255, 40, 50, 60, 255};
  auto px = make(2, 1, base, MIPPED);
  ASSERT_EQ(px.mip_count(), 2u);
  // Takes the 65th byte from the domain array itself, where the one-pixel test appends a zero by
  // hand.
  Bytes message(TEXTURE_KEY_DOMAIN, TEXTURE_KEY_DOMAIN + 65);
  // The last four bytes are the sampling: magnifying filter, minifying filter, wrap_s, wrap_t.
  // Changing these codes or their order would change the key of every texture that uses them.
  const Bytes head = {2, 0, 0, 0, 1, 0, 0, 0, 1, 5, 1, 1};
  message.insert(message.end(), head.begin(), head.end());
  message.insert(message.end(), base.begin(), base.end());
  const Bytes level = {1, 0, 0, 0, 1, 0, 0, 0};
  message.insert(message.end(), level.begin(), level.end());
  // The level's pixels come from the texture under test, so this checks the layout of the message
  // and not the filter's arithmetic.
  const auto mip = px.level(1).rgba;
  message.insert(message.end(), mip.begin(), mip.end());
  EXPECT_EQ(px.key(), sl_platform::crypto::sha256(message));

  // Sampling is part of the key: equal pixels with one different wrap mode must not share a key,
  // while an identical rebuild must.
  Sampling other = MIPPED;
  other.wrap_t = Wrap::Mirror;
  EXPECT_NE(make(2, 1, base, other).key(), px.key());
  EXPECT_EQ(make(2, 1, base, MIPPED).key(), px.key());
}

TEST(Pixels, ChainShapesAndCharges) {
  auto odd = make(5, 3, Bytes(60, 200), MIPPED);
  const auto levels = odd.levels();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[1].width, 2u);
  EXPECT_EQ(levels[1].height, 1u);
  EXPECT_EQ(levels[2].width, 1u);
  EXPECT_EQ(levels[2].height, 1u);
  EXPECT_EQ(odd.bytes(), 72u);

  Sampling linear_only = MIPPED;
  linear_only.min = MinFilter::Linear;
  auto flat = make(5, 3, Bytes(60, 200), linear_only);
  EXPECT_EQ(flat.mip_count(), 1u);
  EXPECT_EQ(flat.bytes(), 60u);

  // A side that has reached 1 stays there while the other keeps halving: 1x4, 1x2, 1x1.
  auto column = make(1, 4, Bytes(16, 1), MIPPED);
  const auto col_levels = column.levels();
  ASSERT_EQ(col_levels.size(), 3u);
  EXPECT_EQ(col_levels[1].width, 1u);
  EXPECT_EQ(col_levels[1].height, 2u);
  EXPECT_EQ(col_levels[2].height, 1u);
}

TEST(Pixels, RefusalsComeInOrder) {
  auto short_rgba = Pixels::create(2, 2, Bytes(15, 0), MIPPED, 1 << 20);
  ASSERT_FALSE(short_rgba.has_value());
  EXPECT_EQ(short_rgba.error(), Error(ErrorCode::InvalidAsset, "RGBA size mismatch"));
  // The byte bound comes first even when the buffer is also wrong.
  auto over = Pixels::create(2, 2, Bytes(15, 0), MIPPED, 19);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            Error(ErrorCode::Capacity, "texture including mip levels exceeds byte bound"));
  // A bound exactly equal to the 20 bytes of the chain is accepted; the bound of 19 above is one
  // short.
  EXPECT_TRUE(Pixels::create(2, 2, Bytes(16, 0), MIPPED, 20).has_value());
  auto zero = Pixels::create(0, 2, {}, MIPPED, 1 << 20);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), Error(ErrorCode::InvalidAsset, "zero texture dimension"));
}

TEST(AreaFilter, TransferTableAndEncoderMatchTheFormulas) {
  for (int v = 0; v < 256; ++v) {
    // The doubles are compared exactly, without tolerance, so the table must hold the very values
    // the formula yields.
    EXPECT_EQ(srgb_to_linear(static_cast<std::uint8_t>(v)), decode_ref(v));
    EXPECT_EQ(linear_to_srgb_byte(decode_ref(v)), v);
  }
  EXPECT_EQ(linear_to_srgb_byte(-1.0), 0);
  EXPECT_EQ(linear_to_srgb_byte(2.0), 255);
}

TEST(AreaFilter, ReductionsWeighTheOverlap) {
  // 3 -> 1: equal thirds in linear light.
  const Bytes three = {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255};
  const auto one = area_filter(three, 3, 1, 1, 1);
  // Averaging happens on decoded values: 0, 128 and 255 give about 0.405, which encodes to 171,
  // whereas averaging the bytes themselves would give 128.
  const double mean = (decode_ref(0) + decode_ref(128) + decode_ref(255)) / 3.0;
  EXPECT_EQ(one[0], encode_ref(mean));
  EXPECT_EQ(one[3], 255);

  // 5 -> 2: the first target takes pixels 0 and 1 whole and half of pixel 2.
  const Bytes five = {0,   0, 0, 255, 50,  0, 0, 255, 100, 0, 0, 255,
                      150, 0, 0, 255, 200, 0, 0, 255};
  const auto two = area_filter(five, 5, 1, 2, 1);
  // Each target pixel spans 5 / 2 = 2.5 source pixels, hence the divisor; pixel 2 is split evenly
  // between the two targets.
  const double first = (decode_ref(0) + decode_ref(50) + 0.5 * decode_ref(100)) / 2.5;
  const double second = (0.5 * decode_ref(100) + decode_ref(150) + decode_ref(200)) / 2.5;
  EXPECT_EQ(two[0], encode_ref(first));
  EXPECT_EQ(two[4], encode_ref(second));
}

TEST(AreaFilter, AlphaWeightsColourAndTransparencyNeverBleeds) {
  // Opaque white over transparent red: white with alpha 127.5 rounded up.
  const Bytes half = {255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0};
  EXPECT_EQ(area_filter(half, 2, 2, 1, 1), (Bytes{255, 255, 255, 128}));
  // With no coverage at all there is no weight to divide by, so the result is zero in every
  // channel and the hidden colours are dropped.
  const Bytes clear = {9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1, 0, 255, 255, 255, 0};
  EXPECT_EQ(area_filter(clear, 2, 2, 1, 1), (Bytes{0, 0, 0, 0}));
  // A quarter-opaque red beside opaque blue: colour is coverage-weighted.
  const Bytes mixed = {255, 0, 0, 64, 0, 0, 255, 255};
  const auto m = area_filter(mixed, 2, 1, 1, 1);
  const double a0 = 64 / 255.0;
  // Red's share is 0.251 / 1.251, about 0.2, because colour is divided by the summed alpha; alpha
  // itself is divided by the pixel count.
  EXPECT_EQ(m[0], encode_ref(decode_ref(255) * a0 / (a0 + 1.0)));
  EXPECT_EQ(m[2], encode_ref(decode_ref(255) * 1.0 / (a0 + 1.0)));
  EXPECT_EQ(m[3], static_cast<int>(std::floor((a0 + 1.0) / 2.0 * 255.0 + 0.5)));
}

TEST(Sampling, FromGltfDefaultsAndCodes) {
  const Sampling none = Sampling::from_gltf(nullptr);
  EXPECT_EQ(none, (Sampling{true, MinFilter::Linear, Wrap::Repeat, Wrap::Repeat}));
  GltfSamplerFields fields;
  fields.mag_filter = gltf_sampler::NEAREST;
  fields.min_filter = gltf_sampler::NEAREST_MIPMAP_LINEAR;
  fields.wrap_s = gltf_sampler::CLAMP_TO_EDGE;
  fields.wrap_t = gltf_sampler::MIRRORED_REPEAT;
  EXPECT_EQ(Sampling::from_gltf(&fields),
            (Sampling{false, MinFilter::NearestMipmapLinear, Wrap::Clamp, Wrap::Mirror}));
  // Only the magnifying filter is set here, leaving the other fields at their defaults.
  GltfSamplerFields mag_linear;
  mag_linear.mag_filter = gltf_sampler::LINEAR;
  EXPECT_TRUE(Sampling::from_gltf(&mag_linear).linear_mag);
  EXPECT_EQ(Sampling::SOLID, (Sampling{false, MinFilter::Nearest, Wrap::Clamp, Wrap::Clamp}));
  EXPECT_TRUE(uses_mips(MinFilter::NearestMipmapNearest));
  EXPECT_FALSE(uses_mips(MinFilter::Linear));
  // The two predicates are independent: linear asks about filtering within a level, linear_mips
  // about blending between levels.
  EXPECT_TRUE(linear(MinFilter::LinearMipmapNearest));
  EXPECT_FALSE(linear_mips(MinFilter::LinearMipmapNearest));
  EXPECT_TRUE(linear_mips(MinFilter::NearestMipmapLinear));
}

TEST(TexturePool, SharesEqualContentAndChargesOnce) {
  TexturePool pool;
  int decodes = 0;
  auto decode_white = [&] {
    ++decodes;
    return Pixels::create(2, 2, Bytes(16, 255), MIPPED, 1 << 20);
  };
  auto a = pool.intern({"source-a", MIPPED}, 1000, decode_white);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(pool.bytes(), 20u);
  // A new source has to be decoded before its content can be recognised, so the count reaches 2
  // even though nothing new is stored.
  auto b = pool.intern({"source-b", MIPPED}, 0, decode_white);  // equal content: remaining unused
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(pool.bytes(), 20u);
  EXPECT_EQ(pool.texture_count(), 1u);
  EXPECT_EQ(decodes, 2);
  // This source and sampling pair is now known, so the pool answers without calling the decoder.
  auto again = pool.intern({"source-b", MIPPED}, 0, decode_white);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(again->get(), a->get());

  // The same source under another sampling is another texture.
  Sampling flat = MIPPED;
  flat.min = MinFilter::Linear;
  // The same pixels without a mip chain add 16 bytes to the 20 already held, giving 36.
  auto c = pool.intern({"source-a", flat}, 1000,
                       [] { return Pixels::create(2, 2, Bytes(16, 255), Sampling{true, MinFilter::Linear, Wrap::Repeat, Wrap::Repeat}, 1 << 20); });
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->get()->key(), a->get()->key());
  EXPECT_EQ(pool.texture_count(), 2u);
  EXPECT_EQ(pool.bytes(), 36u);
}

TEST(TexturePool, RefusalsLeaveThePoolUnchanged) {
  TexturePool pool;
  // The decoder's own bound is generous, so the refusal comes from the pool: the chain needs 20
  // bytes and 19 remain.
  auto over = pool.intern({"big", MIPPED}, 19,
                          [] { return Pixels::create(2, 2, Bytes(16, 1), MIPPED, 1 << 20); });
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error(ErrorCode::Capacity, "unique decoded texture residency bound"));
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(pool.source_count(), 0u);

  auto failed = pool.intern({"bad", MIPPED}, 1000, []() -> Result<Pixels> {
    return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG: broken"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error(ErrorCode::InvalidAsset, "PNG: broken"));
  // A failed source is not remembered, and the decoder's error reaches the caller unchanged.
  EXPECT_EQ(pool.source_count(), 0u);

  // A copied pool keeps its own accounts: interning into the copy must not show in the pool it was
  // copied from.
  TexturePool copy = pool;
  ASSERT_TRUE(copy.intern({"ok", MIPPED}, 1000, [] {
                    return Pixels::create(1, 1, Bytes(4, 1), MIPPED, 1 << 20);
                  }).has_value());
  EXPECT_EQ(copy.bytes(), 4u);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(pool.texture_count(), 0u);
}

}  // namespace
}  // namespace texture_cache_test
