#pragma once
// actor_preview: the pinned preview actor drawn for the Trinity presentations.
//
//   actor_preview::matches(asset, mesh_bytes, actor_preview::product_pin())  // exact or not
//
// The pin (the mesh payload's length and SHA-256) is set by the build for the content release
// the program ships with; tests pass pins of their own content.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sl_content/pack_manifest.hpp"

namespace sl_client_gpu::actor_preview {

// The preview actor's asset id and its one material.
inline constexpr std::string_view ASSET = "preview.trinity.bare-rabbit-ae2a";
inline constexpr std::string_view MATERIAL = "preview.rabbit.chestnut";

// The pinned length and SHA-256 (64 lower-case hexadecimal digits) of the preview actor's mesh.
struct PreviewPin {
  std::uint64_t length = 0;
  std::string sha256;
};

// The pin of the content release this build ships with.
PreviewPin product_pin();

// matches
//   True only when, in this order: the asset has one LOD and one material; its id is ASSET; it
//   depends on nothing; the LOD is level 0 at distance 0 with the one slot MATERIAL; the material
//   is MATERIAL, pbr_metallic_roughness, opaque, cutoff 500, metallic 0, roughness 1000, single
//   sided and untextured; the bytes have the pinned length; their SHA-256 is the pinned digest.
bool matches(const sl_content::PackAsset& asset, std::span<const std::uint8_t> bytes,
             const PreviewPin& pin);

}  // namespace sl_client_gpu::actor_preview
