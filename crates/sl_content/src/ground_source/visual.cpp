/*
 * Decides whether a visual pack matches an authority pack closely enough to be used with it. Both
 * manifests must agree on schema, content id and coordinates, and the visual one must have the
 * Standard profile. Then each id in VISUAL_MESH_IDS is looked up in both, and its asset record and
 * the payload records it names must compare equal. The first failure ends the check: E::Reference
 * for an id that one side lacks, E::Pin for a value that is not as required.
 */
#include "sl_content/ground_source/visual.hpp"

#include <string>
#include <vector>

#include "sl_content/pack_manifest.hpp"

namespace sl_content::ground_source {
namespace {

using E = GroundSourceError;

std::unexpected<GroundSourceError> fail(GroundSourceError e) noexcept { return std::unexpected(e); }

template <class T>
const T* first_with_id(const std::vector<T>& items, std::string_view id) noexcept {
  for (const T& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

GroundResult<void> check_visual_instances(const AdmittedPack& authority, const AdmittedPack& visual) {
  const DesktopPackManifest& a = authority.manifest();
  const DesktopPackManifest& v = visual.manifest();
  if (v.schema != a.schema) return fail(E::Pin);
  if (v.profile != AssetProfile::Standard) return fail(E::Pin);
  if (v.content_id != a.content_id) return fail(E::Pin);
  if (v.coordinates != a.coordinates) return fail(E::Pin);
  for (std::string_view id : VISUAL_MESH_IDS) {
    const PackAsset* asset_a = first_with_id(a.assets, id);
    if (asset_a == nullptr) return fail(E::Reference);
    const PackAsset* asset_v = first_with_id(v.assets, id);
    if (asset_v == nullptr) return fail(E::Reference);
    if (!(*asset_a == *asset_v)) return fail(E::Pin);
    if (!asset_a->depends_on.empty()) return fail(E::Pin);
    // Holds pointers to strings inside asset_a, so the authority manifest must outlive the loop
    // below. A material without a base colour texture adds no name.
    std::vector<const std::string*> names;
    for (const PackLod& lod : asset_a->lods) names.push_back(&lod.mesh);
    for (const PackMaterial& material : asset_a->materials) {
      if (material.base_color_texture) names.push_back(&*material.base_color_texture);
    }
    names.push_back(&asset_a->collision.payload);
    names.push_back(&asset_a->interaction.payload);
    for (const std::string* name : names) {
      const PackPayload* payload_a = first_with_id(a.payloads, *name);
      if (payload_a == nullptr) return fail(E::Reference);
      const PackPayload* payload_v = first_with_id(v.payloads, *name);
      if (payload_v == nullptr) return fail(E::Reference);
      if (!(*payload_a == *payload_v)) return fail(E::Pin);
    }
  }
  return {};
}

}  // namespace sl_content::ground_source
