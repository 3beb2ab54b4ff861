#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_sim/census.hpp"
#include "support/fixtures.hpp"

namespace assets_texture_test {
namespace {

using namespace sl_client_gpu;
using namespace test_support;

constexpr Sampling LINEAR{true, MinFilter::Linear, Wrap::Repeat, Wrap::Repeat};
// Differs from LINEAR only in the minification filter, which is what makes the decoder build and
// charge a mip chain.
constexpr Sampling MIPPED{true, MinFilter::LinearMipmapLinear, Wrap::Repeat, Wrap::Repeat};

// Encodes and decodes in one step. The default ceiling is 128 MiB, far above the 16 MiB of a 2048
// x 2048 RGBA image, so with the defaults the side limit is met first.
Result<Pixels> png(const PngImage& image, Sampling s = LINEAR, std::uint32_t dim = 2048,
                   std::uint64_t max = 134'217'728) {
  return decode_png(write_png(image), dim, max, s);
}

// Copies the bytes into a vector so that they compare, and print on failure, as a whole.
std::vector<std::uint8_t> base(const Pixels& p) { return {p.rgba().begin(), p.rgba().end()}; }

// Nested twice, this gives the glTF form {"baseColorTexture": {"index": n}}.
json::Value object_with(std::string_view key, json::Value v) {
  json::Value o = json::Value::object();
  o.insert(std::string(key), std::move(v));
  return o;
}

TEST(DecodePng, ExpandsEveryLayoutToStraightRgba) {
  PngImage sixteen;  // 16-bit RGB: the high byte of each sample, alpha 255
  sixteen.width = 2;
  sixteen.bit_depth = 16;
  sixteen.color_type = 2;
  // Samples are big-endian pairs: 0x12FF, 0x3480, 0xAB01 for the first pixel. The low byte is
  // dropped and not rounded, so 0x12FF must give 0x12; rounding would give 0x13.
  sixteen.rows = {0x12, 0xFF, 0x34, 0x80, 0xAB, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0x7F};
  auto a = png(sixteen);
  ASSERT_TRUE(a.has_value()) << a.error().debug();
  EXPECT_EQ(base(*a), (std::vector<std::uint8_t>{0x12, 0x34, 0xAB, 255, 0xFF, 0x00, 0x7F, 255}));

  PngImage grey;  // 2-bit grey: 0, 1, 2, 3 scaled to 0, 85, 170, 255
  grey.width = 4;
  grey.bit_depth = 2;
  grey.color_type = 0;
  // The leftmost pixel sits in the highest bits, so the byte reads 00, 01, 10, 11, and each value
  // is multiplied by 85.
  grey.rows = {0b00011011};
  auto g = png(grey);
  ASSERT_TRUE(g.has_value()) << g.error().debug();
  EXPECT_EQ(base(*g), (std::vector<std::uint8_t>{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));

  PngImage palette;  // palette with a transparency chunk shorter than the palette
  palette.width = 3;
  palette.color_type = 3;
  palette.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // Entry 2 has no transparency value and so becomes opaque. The rows use index 2 first, which
  // puts that case in the first pixel.
  palette.trns = {0, 128};
  palette.rows = {2, 0, 1};
  auto p = png(palette);
  ASSERT_TRUE(p.has_value()) << p.error().debug();
  EXPECT_EQ(base(*p), (std::vector<std::uint8_t>{70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128}));

  PngImage gamma;  // a gamma chunk changes nothing
  gamma.width = 2;
  gamma.rows = {1, 64, 128, 200, 250, 30, 7, 255};
  gamma.gamma = 45455;
  auto c = png(gamma);
  ASSERT_TRUE(c.has_value());
  // The first pixel has alpha 200 and keeps its colours 1, 64, 128, which also shows that colour
  // is not multiplied by alpha.
  EXPECT_EQ(base(*c), gamma.rows);
  EXPECT_EQ(c->sampling(), LINEAR);
}

TEST(DecodePng, BoundsComeBeforeThePixelBuffer) {
  PngImage wide;
  // One bit per pixel keeps the encoded image small, 256 bytes a row, while the decoded size is
  // still the full 16 MiB.
  wide.bit_depth = 1;
  wide.color_type = 0;
  wide.width = 2048;
  wide.height = 2048;
  auto at_limit = png(wide);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().debug();
  EXPECT_EQ(at_limit->width(), 2048u);
  // A 2049 x 1 image is only 8196 bytes decoded, so the byte ceiling cannot be the reason for the
  // refusal; each side is tried alone to show that both are checked.
  for (auto [w, h] : {std::pair{2049u, 1u}, std::pair{1u, 2049u}}) {
    PngImage over = wide;
    over.width = w;
    over.height = h;
    auto refused = png(over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
  }
  // The chain with mip levels counts against the byte ceiling: 4x4 is 64 bytes alone, 84 with mips.
  PngImage four;
  four.width = 4;
  four.height = 4;
  four.rows.assign(64, 7);
  // Exactly 64 bytes allowed for 64 needed: the ceiling is inclusive.
  EXPECT_TRUE(png(four, LINEAR, 2048, 64).has_value());
  // The levels are 4x4, 2x2 and 1x1, so 64 + 16 + 4 = 84 bytes, and 83 is one short.
  auto mips = png(four, MIPPED, 2048, 83);
  ASSERT_FALSE(mips.has_value());
  EXPECT_EQ(mips.error(), Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
  EXPECT_TRUE(png(four, MIPPED, 2048, 84).has_value());
}

TEST(DecodePng, DecoderTextsCarryTheirPrefixes) {
  Bytes bad_header = solid_png(2, 2, 1, 2, 3);
  // Byte 1 is the P of the PNG signature, so decoding stops before any chunk is read.
  bad_header[1] = 'X';
  auto header = decode_png(bad_header, 2048, 1 << 20, LINEAR);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().code, ErrorCode::InvalidAsset);
  EXPECT_TRUE(header.error().detail.starts_with("PNG: ")) << header.error().detail;

  // A corrupted adler32 of the image data passes the header and fails the frame.
  Bytes bad_frame = solid_png(2, 2, 1, 2, 3);
  const std::string text(bad_frame.begin(), bad_frame.end());
  // Counting back from the IEND type: four bytes of its length, four of the IDAT CRC, then the
  // adler32. So iend - 8 is where the CRC starts and iend - 9 is the last checksum byte.
  const std::size_t iend = text.find("IEND");
  bad_frame[iend - 9] ^= 0xFF;  // last byte of the adler32, just before IDAT's CRC
  // Keep the chunk CRC consistent so that only the zlib stream is wrong.
  {
    const std::size_t idat = text.find("IDAT");
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = idat; i < iend - 8; ++i) {
      crc ^= bad_frame[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    // PNG stores the CRC with its highest byte first.
    for (int k = 0; k < 4; ++k) bad_frame[iend - 8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  }
  auto frame = decode_png(bad_frame, 2048, 1 << 20, LINEAR);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().code, ErrorCode::InvalidAsset);
  EXPECT_TRUE(frame.error().detail.starts_with("PNG frame: ")) << frame.error().detail;
}

TEST(DecodePng, AHeaderClaimingAHugeImageIsRefusedBeforeAllocating) {
  // A 1x1 file whose header claims 100000 x 100000: refused from the header alone.
  Bytes claimed = solid_png(1, 1, 1, 2, 3);
  // Writes a big-endian 32-bit value, as PNG stores sizes and CRCs.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) claimed[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // Width is at 16 and height at 20: 8 signature bytes, 4 of chunk length and 4 of chunk type come
  // first.
  put(16, 100000);
  put(20, 100000);
  std::uint32_t crc = 0xFFFFFFFFu;
  // Bytes 12 to 28 are the IHDR type and its 13 data bytes, and the CRC follows at 29. It is
  // recomputed so that the claimed size, and not a bad checksum, is what gets refused.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= claimed[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  put(29, crc ^ 0xFFFFFFFFu);
  const auto before = sl_sim::census_snapshot();
  // The claim amounts to 40,000,000,000 bytes of RGBA, which does not fit in 32 bits, so the size
  // check must hold for such products too.
  auto r = decode_png(claimed, Limits{}.texture_dimension, 1u << 30, LINEAR);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
  // The census may grow by less than 1 MiB across the call, far below what even a small share of
  // the claimed image would take.
  EXPECT_EQ(sl_sim::census_snapshot().bytes - before.bytes < (1u << 20), true);
}

TEST(DecodePng, HostileBytesNeverCrash) {
  const Bytes good = solid_png(3, 2, 9, 8, 7, 6);
  const auto whole = decode_png(good, 2048, 1 << 20, LINEAR);
  ASSERT_TRUE(whole.has_value());
  // A truncation is refused, unless only the trailer after complete image data is missing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = decode_png(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), 2048, 1 << 20, LINEAR);
    if (r) {
      // The last 16 bytes are the IDAT CRC (4) and the IEND chunk (12). A cut there leaves the
      // compressed data whole, so success is allowed, but only with the same pixels.
      EXPECT_GE(n, good.size() - 16);
      EXPECT_EQ(base(*r), base(*whole));
    }
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // XOR with a non-zero value changes the byte at every position. Some changes may still decode,
    // so only the code of a refusal is checked; the mipped sampling takes surviving images through
    // the mip chain as well.
    bad[i] ^= 0x5A;
    auto r = decode_png(bad, 2048, 1 << 20, MIPPED);
    if (!r) {
      EXPECT_TRUE(r.error().code == ErrorCode::InvalidAsset || r.error().code == ErrorCode::Capacity);
    }
  }
}

// A GLB whose material 0 has a base colour texture from an embedded PNG with `sampler`.
GlbBuilder embedded(const Bytes& png_bytes, json::Value sampler) {
  GlbBuilder b = triangle_builder();
  const auto image = b.add_image(png_bytes, "image/png");
  const auto s = b.add_sampler(std::move(sampler));
  const auto texture = b.add_texture(image, s);
  set(b.material(0), "pbrMetallicRoughness", object_with("baseColorTexture", object_with("index", texture)));
  return b;
}

// Only the minification filter is given; the wrap modes are left to the glTF default, which is
// repeat.
json::Value sampler_of(std::uint32_t min_filter) {
  json::Value s = json::Value::object();
  s.insert("minFilter", min_filter);
  return s;
}

TEST(TextureSources, ManifestTextureWinsAndTheGltfSamplerChooses) {
  const Bytes blue = solid_png(2, 2, 0, 0, 255);
  // The embedded image is 2 x 2 and blue while tex.red is 4 x 4 and red, so width and first byte
  // both tell which source was used.
  GlbBuilder b = embedded(blue, sampler_of(gltf_sampler::NEAREST_MIPMAP_LINEAR));
  auto asset = simple_asset("asset.t", "mesh.t");
  asset.materials[0].base_color_texture = "tex.red";
  auto decoded = decode(b.build(), asset);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  const Pixels& px = *decoded->primitives[0].pixels;
  EXPECT_EQ(px.width(), 4u);
  EXPECT_EQ(px.rgba()[0], 255);
  // The filter comes from the GLB's sampler although the pixels come from the pack: the two are
  // chosen separately.
  EXPECT_EQ(px.sampling(), (Sampling{true, MinFilter::NearestMipmapLinear, Wrap::Repeat, Wrap::Repeat}));
  EXPECT_EQ(px.mip_count(), 3u);
  // Geometry of 156 bytes plus the red texture's three levels, 64 + 16 + 4.
  EXPECT_EQ(decoded->bytes, 156u + 84u);

  // Without the manifest texture the embedded PNG is used, keyed by its digest.
  auto own = decode(b.build());
  ASSERT_TRUE(own.has_value()) << own.error().debug();
  EXPECT_EQ(own->primitives[0].pixels->rgba()[2], 255);
  EXPECT_EQ(own->primitives[0].pixels->width(), 2u);
}

TEST(TextureSources, EqualSourcesShareAndSamplingsSplit) {
  // Two primitives with materials that name the same pack texture, sampled alike, then apart.
  auto two_primitives = [](std::optional<std::uint32_t> second_min) {
    GlbBuilder b = triangle_builder();
    const Bytes any = solid_png(1, 1, 0, 0, 0);
    const auto image = b.add_image(any, "image/png");
    const auto s0 = b.add_sampler(sampler_of(gltf_sampler::LINEAR));
    // Even in the equal case the second material has its own sampler and texture entry, so sharing
    // has to come from equal settings and not from equal indices.
    const auto s1 = b.add_sampler(second_min ? sampler_of(*second_min) : sampler_of(gltf_sampler::LINEAR));
    const auto t0 = b.add_texture(image, s0);
    const auto t1 = b.add_texture(image, s1);
    set(b.material(0), "pbrMetallicRoughness", object_with("baseColorTexture", object_with("index", t0)));
    b.add_material(t1);
    // A copy of the first primitive, taken before the push, so both use the same geometry and
    // differ only in material.
    json::Value second = b.primitive(0);
    set(second, "material", 1);
    for (json::Member& m : array_member(b.doc(), "meshes").as_array()[0].as_object())
      if (m.key == "primitives") m.value.push(std::move(second));
    return b.build();
  };
  auto asset = simple_asset("asset.t", "mesh.t", 2);
  asset.materials[0].base_color_texture = "tex.red";
  // Both materials name tex.red, so the 1 x 1 embedded image serves only to complete the GLB and
  // is not what the byte counts below measure.
  asset.materials[1].base_color_texture = "tex.red";
  TexturePool pool;
  auto same = decode(two_primitives(std::nullopt), asset, Limits{}, false, &pool);
  ASSERT_TRUE(same.has_value()) << same.error().debug();
  // Comparing pointers shows one shared object, not two equal ones.
  EXPECT_EQ(same->primitives[0].pixels.get(), same->primitives[1].pixels.get());
  EXPECT_EQ(pool.texture_count(), 1u);
  EXPECT_EQ(pool.bytes(), 64u);
  // Geometry is charged for each primitive, the shared texture once: 312 + 64 = 376.
  EXPECT_EQ(same->bytes, 2 * 156u + 64u);

  TexturePool split_pool;
  auto split = decode(two_primitives(gltf_sampler::LINEAR_MIPMAP_LINEAR), asset, Limits{}, false, &split_pool);
  ASSERT_TRUE(split.has_value()) << split.error().debug();
  EXPECT_NE(split->primitives[0].pixels->key(), split->primitives[1].pixels->key());
  EXPECT_EQ(split_pool.texture_count(), 2u);
  // A different sampling is a separate entry with its own base level, so the red pixels are
  // counted twice, once alone and once with their mips.
  EXPECT_EQ(split_pool.bytes(), 64u + 84u);
}

TEST(TextureSources, UntexturedPrimitivesShareOneWhitePixel) {
  TexturePool pool;
  auto a = decode(triangle_glb(), simple_asset("asset.t", "mesh.t"), Limits{}, false, &pool);
  // The second decode uses the same pool, so sharing is shown across assets and not just within
  // one.
  auto b = decode(triangle_glb(), simple_asset("asset.t", "mesh.t"), Limits{}, false, &pool);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->primitives[0].pixels.get(), b->primitives[0].pixels.get());
  EXPECT_EQ(pool.texture_count(), 1u);
  EXPECT_EQ(a->primitives[0].pixels->sampling(), Sampling::SOLID);
  EXPECT_EQ(base(*a->primitives[0].pixels), (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST(TextureSources, RefusalsOfResolution) {
  auto missing = simple_asset("asset.t", "mesh.t");
  missing.materials[0].base_color_texture = "tex.none";
  auto none = decode(triangle_glb(), missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error(ErrorCode::InvalidAsset, "texture payload"));

  auto large = simple_asset("asset.t", "mesh.t");
  large.materials[0].base_color_texture = "tex.large";
  Limits l;
  // The bound is exactly the size of the GLB, so the mesh still passes and only the larger texture
  // file can exceed it.
  l.source_bytes = triangle_glb().size();
  auto bound = decode(triangle_glb(), large, l);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), Error(ErrorCode::Capacity, "PNG source bound"));

  // The 4x4 red texture (64 bytes) does not fit beside the geometry in 156 + 63 bytes.
  auto red = simple_asset("asset.t", "mesh.t");
  red.materials[0].base_color_texture = "tex.red";
  Limits tight;
  // 219 bytes are one short of the 156 + 64 needed; the retry with 220 shows that an exact fit is
  // accepted.
  tight.decoded_bytes = 156 + 63;
  auto over = decode(triangle_glb(), red, tight);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error(ErrorCode::Capacity, "unique decoded texture residency bound"));
  tight.decoded_bytes = 156 + 64;
  EXPECT_TRUE(decode(triangle_glb(), red, tight).has_value());

  GlbBuilder no_source = triangle_builder();
  // The texture entry has no image and the asset names no pack texture, so there is nothing to
  // fall back on.
  const auto texture = no_source.add_texture(std::nullopt, std::nullopt);
  set(no_source.material(0), "pbrMetallicRoughness", object_with("baseColorTexture", object_with("index", texture)));
  auto sourceless = decode(no_source.build());
  ASSERT_FALSE(sourceless.has_value());
  EXPECT_EQ(sourceless.error(), Error(ErrorCode::UnsupportedAsset, "embedded PNG texture required"));

  Bytes broken = solid_png(2, 2, 1, 1, 1);
  broken[12] = 'X';  // the IHDR chunk type
  auto bad = decode(embedded(broken, json::Value::object()).build());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().detail.starts_with("PNG: ")) << bad.error().detail;
}

TEST(MissingMarker, ShapeColourAndBytes) {
  const DecodedAsset marker = missing_marker();
  ASSERT_EQ(marker.primitives.size(), 1u);
  const Primitive& p = marker.primitives[0];
  ASSERT_EQ(p.vertices.size(), 24u);
  ASSERT_EQ(p.indices.size(), 24u);
  // Indices simply count up: no vertex is shared, which lets each of the eight triangles have its
  // own flat normal.
  for (std::uint32_t i = 0; i < 24; ++i) EXPECT_EQ(p.indices[i], i);
  for (std::size_t t = 0; t < 8; ++t) {
    // The triangle's centre minus the marker's middle at height 0.9 points outward, so a positive
    // dot product means the normal does too.
    glm::vec3 centre(0.0f);
    for (std::size_t k = 0; k < 3; ++k) centre += p.vertices[3 * t + k].position;
    centre /= 3.0f;
    for (std::size_t k = 0; k < 3; ++k) {
      const Vertex& v = p.vertices[3 * t + k];
      EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-6f);
      EXPECT_GT(glm::dot(v.normal, centre - glm::vec3(0, 0.9f, 0)), 0.0f);
      EXPECT_EQ(v.color, glm::vec4(1.0f, 0.05f, 0.7f, 1.0f));
      EXPECT_EQ(v.uv, glm::vec2(0.0f));
    }
  }
  // The top point is at 1.8, twice the height of the middle, which places the marker on the
  // ground.
  EXPECT_EQ(p.vertices[0].position, glm::vec3(0, 1.8f, 0));
  EXPECT_EQ(p.material.id, "missing.marker");
  EXPECT_EQ(p.material.model, sl_content::MaterialModel::Unlit);
  EXPECT_TRUE(p.material.double_sided);
  EXPECT_EQ(p.material.alpha_cutoff_permille, 500);
  EXPECT_EQ(p.material.roughness_permille, 1000);
  EXPECT_EQ(p.pixels->bytes(), 4u);
  EXPECT_EQ(p.pixels->sampling(), Sampling::SOLID);
  // 24 vertices of 48 bytes, 24 indices of 4 and one RGBA texel: 1152 + 96 + 4.
  EXPECT_EQ(marker.bytes, 1252u);
  EXPECT_FALSE(marker.has_idle());
}

}  // namespace
}  // namespace assets_texture_test
