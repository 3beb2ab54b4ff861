#pragma once
// Resolution of a primitive's base-colour texture from the pack, the GLB or a white pixel.
#include <cstdint>
#include <optional>
#include <span>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/assets/gltf.hpp"

namespace sl_client_gpu::detail {

struct TextureRequest {
  const sl_content::PackMaterial& material;
  // The glTF material's base-colour texture, when it has one.
  std::optional<gltf::TextureInfo> gltf_texture;
  const gltf::Document& document;
  std::optional<std::span<const std::uint8_t>> bin;
  const sl_content::AdmittedPack& pack;
  TexturePool& pool;
  std::uint64_t budget;
  Sampling sampling;
  std::uint64_t source_bytes;
  std::uint32_t texture_dimension;
  std::uint64_t texture_decode_bytes;
};

Result<PixelsHandle> resolve_texture(const TextureRequest& request);

}  // namespace sl_client_gpu::detail
