/*
 * Decides whether an asset and its payload are the one pinned preview actor. matches compares the
 * descriptor field by field first and hashes the bytes last, against the length and SHA-256 that
 * product_pin takes from the release pins.
 */
#include "sl_client_gpu/actor_preview.hpp"

#include <tessary/release_pins.hpp>

#include "sl_platform/crypto.hpp"

namespace sl_client_gpu::actor_preview {

PreviewPin product_pin() {
  return PreviewPin{tessary::release_pins::PREVIEW_ACTOR_GLB_BYTES,
                    std::string(tessary::release_pins::PREVIEW_ACTOR_GLB_SHA256)};
}

bool matches(const sl_content::PackAsset& asset, std::span<const std::uint8_t> bytes,
             const PreviewPin& pin) {
  if (asset.lods.size() != 1 || asset.materials.size() != 1) return false;
  if (asset.id != ASSET) return false;
  if (!asset.depends_on.empty()) return false;
  const sl_content::PackLod& lod = asset.lods.front();
  if (lod.level != 0 || lod.min_distance_mm != 0 || lod.materials.size() != 1 ||
      lod.materials.front() != MATERIAL)
    return false;
  const sl_content::PackMaterial& m = asset.materials.front();
  // These are exact comparisons, so a roughness of 999 instead of 1000 is already refused.
  if (m.id != MATERIAL || m.model != sl_content::MaterialModel::PbrMetallicRoughness ||
      m.alpha_mode != sl_content::AlphaMode::Opaque || m.alpha_cutoff_permille != 500 ||
      m.metallic_permille != 0 || m.roughness_permille != 1000 || m.double_sided ||
      m.base_color_texture.has_value())
    return false;
  // The cheap length test spares hashing a payload of the wrong size.
  if (bytes.size() != pin.length) return false;
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes)) == pin.sha256;
}

}  // namespace sl_client_gpu::actor_preview
