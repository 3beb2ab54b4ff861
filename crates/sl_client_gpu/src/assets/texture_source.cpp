#include "assets/texture_source.hpp"

#include <algorithm>
#include <cmath>

#include "sl_platform/crypto.hpp"
#include "sl_platform/png.hpp"

namespace sl_client_gpu {

// ---------------------------------------------------------------------------------------------
// PNG decoding

Result<Pixels> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_dimension,
                          std::uint64_t max_bytes, Sampling sampling) {
  namespace png = sl_platform::png;
  // The limit is 64-bit but the decoder takes a size_t, so it is clamped first; a plain cast on a
  // 32-bit target could wrap a large limit to a tiny one.
  const std::size_t memory_limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
  // The image bound refuses an oversized header before anything is allocated for the image.
  auto decoder = png::Decoder::open(bytes, memory_limit, {max_dimension, max_dimension, max_bytes});
  if (!decoder) {
    // Breaking a size bound counts as Capacity, while other open failures mean the asset itself is
    // invalid, so callers can tell the two apart.
    if (decoder.error() == png::DIMENSIONS_OVER_BOUND || decoder.error() == png::BYTES_OVER_BOUND)
      return std::unexpected(Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
    return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG: " + decoder.error()));
  }
  const std::uint32_t width = decoder->header().width;
  const std::uint32_t height = decoder->header().height;
  if (width == 0 || height == 0 || width > max_dimension || height > max_dimension)
    return std::unexpected(Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
  // The decoder's bound covers the image alone. This check also accounts for mips when the
  // minifying filter uses them, so an image that fits by itself can still be refused here.
  auto required = Pixels::required_bytes(width, height, uses_mips(sampling.min));
  if (!required || *required > max_bytes)
    return std::unexpected(Error(ErrorCode::Capacity, "decoded PNG dimensions/bytes"));
  // Widening before the multiply matters: 65536 x 65536 in 32 bits would wrap to 0. A 3 x 2 image
  // gives 24.
  const std::uint64_t rgba_size = static_cast<std::uint64_t>(width) * height * 4;

  // The decoder's output can differ in size from the RGBA result, so it gets its own check before
  // the buffer is allocated. A 3 x 2 RGB image decodes to 18 bytes and expands to 24.
  auto output = decoder->output_bytes();
  if (!output) return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG output size overflow"));
  if (*output > max_bytes) return std::unexpected(Error(ErrorCode::Capacity, "PNG output bytes"));
  std::vector<std::uint8_t> buffer(*output);
  auto layout = decoder->decode(buffer);
  if (!layout) return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG frame: " + layout.error()));

  std::vector<std::uint8_t> rgba;
  switch (*layout) {
    case png::Layout::Rgba8:
      rgba = std::move(buffer);
      break;
    case png::Layout::Rgb8:
      // Three bytes become four, so 18 bytes reserve 18 / 3 * 4 = 24. The loop condition stops
      // before a partial trailing pixel, which keeps the reads in range.
      rgba.reserve(buffer.size() / 3 * 4);
      for (std::size_t i = 0; i + 3 <= buffer.size(); i += 3)
        rgba.insert(rgba.end(), {buffer[i], buffer[i + 1], buffer[i + 2], 255});
      break;
    case png::Layout::Grey8:
      rgba.reserve(buffer.size() * 4);
      for (std::uint8_t v : buffer) rgba.insert(rgba.end(), {v, v, v, 255});
      break;
    case png::Layout::GreyAlpha8:
      rgba.reserve(buffer.size() * 2);
      for (std::size_t i = 0; i + 2 <= buffer.size(); i += 2)
        rgba.insert(rgba.end(), {buffer[i], buffer[i], buffer[i], buffer[i + 1]});
      break;
    // Palette output holds indices rather than colors, so it is refused instead of being read as
    // grey.
    case png::Layout::Palette8:
      return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG palette was not expanded"));
  }
  // Catches a short or long decode from any layout before the pixels are paired with the header's
  // width and height.
  if (rgba.size() != rgba_size) return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG decoded size"));
  return Pixels::create(width, height, std::move(rgba), sampling, max_bytes);
}

// ---------------------------------------------------------------------------------------------
// Missing-content marker

DecodedAsset missing_marker() {
  // An octahedron 1.8 high standing on y = 0, with its four middle corners 0.4 out at y = 0.9. The
  // triangles are wound so that the cross product below points outward; swapping two indices would
  // flip that face's normal.
  static constexpr glm::vec3 POINTS[6] = {{0.0f, 1.8f, 0.0f},  {0.0f, 0.0f, 0.0f},  {-0.4f, 0.9f, 0.0f},
                                          {0.4f, 0.9f, 0.0f},  {0.0f, 0.9f, -0.4f}, {0.0f, 0.9f, 0.4f}};
  static constexpr int TRIANGLES[8][3] = {{0, 2, 5}, {0, 5, 3}, {0, 3, 4}, {0, 4, 2},
                                          {1, 5, 2}, {1, 3, 5}, {1, 4, 3}, {1, 2, 4}};
  Primitive prim;
  for (const auto& tri : TRIANGLES) {
    const glm::vec3 a = POINTS[tri[0]];
    const glm::vec3 b = POINTS[tri[1]];
    const glm::vec3 c = POINTS[tri[2]];
    const glm::vec3 n = glm::cross(b - a, c - a);
    const float len = glm::length(n);
    // A zero-length or non-finite cross product falls back to straight up, so the division can't
    // put NaN into the vertices.
    const glm::vec3 normal = (std::isfinite(len) && len > 0.0f) ? n / len : glm::vec3(0.0f, 1.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
      Vertex v;
      v.position = POINTS[tri[k]];
      v.normal = normal;
      v.uv = glm::vec2(0.0f);
      v.color = glm::vec4(1.0f, 0.05f, 0.7f, 1.0f);
      // The index is taken before the push, so it names the vertex about to be added. Corners are
      // not shared between faces, which keeps each face flat shaded: 8 triangles give 24 vertices
      // and indices 0 to 23.
      prim.indices.push_back(static_cast<std::uint32_t>(prim.vertices.size()));
      prim.vertices.push_back(v);
    }
  }
  // One RGBA pixel takes 1 x 1 x 4 = 4 bytes, exactly the limit passed. White leaves the pink
  // vertex color to set the look.
  auto white = Pixels::create(1, 1, {255, 255, 255, 255}, Sampling::SOLID, 4);
  prim.pixels = std::make_shared<const Pixels>(std::move(*white));
  prim.material.id = "missing.marker";
  prim.material.model = sl_content::MaterialModel::Unlit;
  prim.material.alpha_mode = sl_content::AlphaMode::Opaque;
  prim.material.alpha_cutoff_permille = 500;
  prim.material.metallic_permille = 0;
  prim.material.roughness_permille = 1000;
  prim.material.double_sided = true;
  prim.material.base_color_texture.reset();
  DecodedAsset asset;
  asset.primitives.push_back(std::move(prim));
  // The extra 4 accounts for the single white pixel.
  asset.bytes = geometry_bytes(asset) + 4;
  return asset;
}

// ---------------------------------------------------------------------------------------------
// Texture resolution

namespace detail {

// The order of the branches is the priority: a texture named by the material wins even when a glTF
// texture is present. A failure in a chosen branch is returned and does not fall through to the
// next one.
Result<PixelsHandle> resolve_texture(const TextureRequest& r) {
  if (r.material.base_color_texture) {
    const std::string& id = *r.material.base_color_texture;
    const auto& payloads = r.pack.manifest().payloads;
    const auto payload = std::find_if(payloads.begin(), payloads.end(),
                                      [&](const sl_content::PackPayload& p) { return p.id == id; });
    if (payload == payloads.end()) return std::unexpected(Error(ErrorCode::InvalidAsset, "texture payload"));
    // Tests the size declared in the manifest, so an oversized source is refused before the
    // payload is read.
    if (payload->bytes > r.source_bytes) return std::unexpected(Error(ErrorCode::Capacity, "PNG source bound"));
    // The key joins the manifest's digest with the sampling, so the same image under two samplings
    // has two keys. Reading and decoding sit in the callback and happen only if the pool invokes
    // it.
    return r.pool.intern(SourceKey{payload->sha256, r.sampling}, r.budget, [&]() -> Result<Pixels> {
      auto bytes = r.pack.read_payload(id);
      if (!bytes) return std::unexpected(from_admission(bytes.error()));
      return decode_png(*bytes, r.texture_dimension, r.texture_decode_bytes, r.sampling);
    });
  }
  if (r.gltf_texture) {
    const gltf::Texture& texture = r.document.textures[r.gltf_texture->index];
    // A texture may have no source, which leaves the pointer null. Only PNG images stored in a
    // buffer view are accepted, so an image without a view is refused.
    const gltf::Image* image = texture.source ? &r.document.images[*texture.source] : nullptr;
    if (image == nullptr || !image->buffer_view || image->mime_type != "image/png")
      return std::unexpected(Error(ErrorCode::UnsupportedAsset, "embedded PNG texture required"));
    const gltf::BufferView& view = r.document.buffer_views[*image->buffer_view];
    std::uint64_t end = 0;
    // Without this check a sum could wrap and pass the range test below: offset 2^64 - 8 with
    // length 16 would give an end of 8.
    if (__builtin_add_overflow(view.byte_offset, view.byte_length, &end))
      return std::unexpected(Error(ErrorCode::InvalidAsset, "image range overflow"));
    // An end equal to the BIN size is allowed. Passing this test also means the offset and length
    // fit in size_t, so the casts below lose nothing.
    if (!r.bin || end > r.bin->size())
      return std::unexpected(Error(ErrorCode::InvalidAsset, "image outside BIN"));
    const auto png = r.bin->subspan(static_cast<std::size_t>(view.byte_offset),
                                    static_cast<std::size_t>(view.byte_length));
    // No digest comes with an embedded image, so its bytes are hashed on each call to form the
    // key. The span is a view into the BIN data, which must stay alive while the callback can run.
    const std::string digest = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(png));
    return r.pool.intern(SourceKey{digest, r.sampling}, r.budget, [&]() -> Result<Pixels> {
      return decode_png(png, r.texture_dimension, r.texture_decode_bytes, r.sampling);
    });
  }
  // A fixed source name stands in for a digest, so untextured requests with equal sampling use the
  // same key.
  return r.pool.intern(SourceKey{std::string(SOLID_WHITE_SOURCE), r.sampling}, r.budget, [&] {
    return Pixels::create(1, 1, {255, 255, 255, 255}, r.sampling, r.texture_decode_bytes);
  });
}

}  // namespace detail
}  // namespace sl_client_gpu
