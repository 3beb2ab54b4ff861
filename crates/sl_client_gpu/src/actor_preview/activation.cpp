/*
 * Turns a public scene and a presentation catalog into a preview that holds an asset library,
 * appearance bindings and static placements. activate_idle first checks the pack profile and the
 * catalog, then builds the bindings, and only then splits the scene and loads the idle actor into
 * its library; the first failure ends it with an error. into_parts hands the three pieces on.
 */
#include "sl_client_gpu/actor_preview/activation.hpp"

#include <algorithm>

namespace sl_client_gpu {

Result<TrinityBindPosePreview> TrinityBindPosePreview::activate_idle(PublicScene scene,
                                                                     const sl_content::PresentationCatalog& catalog) {
  if (scene.library().pack().manifest().profile != sl_content::AssetProfile::Standard)
    return std::unexpected(Error(ErrorCode::Admission, "preview requires Standard"));
  if (!catalog.validate()) return std::unexpected(Error(ErrorCode::Admission, "invalid preview presentation catalog"));
  const sl_intent::CatalogIdentity identity = catalog.identity();
  std::vector<Appearance> entries;
  // Each Trinity entry must match the catalog by id, semantic and feet anchor; one mismatch
  // refuses the whole preview. The entries all share one asset.
  for (const actor_preview::TrinityDefinition& trinity : actor_preview::TRINITY) {
    const auto found = std::find_if(catalog.definitions.begin(), catalog.definitions.end(),
                                    [&](const sl_content::PresentationDef& d) { return d.id == trinity.id; });
    const auto definition = sl_intent::PresentationDefId::from_raw(trinity.id);
    if (found == catalog.definitions.end() || found->semantic != trinity.semantic ||
        found->ground_anchor != sl_content::GroundAnchor::Feet || !definition)
      return std::unexpected(Error(ErrorCode::Admission, "Trinity definition differs"));
    entries.push_back(Appearance{identity, *definition, AssetId(actor_preview::ASSET)});
  }
  auto bindings = Bindings::create(std::move(entries));
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  auto [library, scenery] = std::move(scene).into_parts();
  auto idle = AssetLibrary::with_trinity_idle(std::move(library));
  if (!idle) return std::unexpected(std::move(idle.error()));
  return TrinityBindPosePreview(std::move(*idle), std::move(scenery), std::move(*bindings));
}

// Moves the members out, so the preview is spent afterwards.
std::tuple<AssetLibrary, Bindings, std::vector<StaticPlacement>> TrinityBindPosePreview::into_parts() && {
  return {std::move(library_), std::move(bindings_), std::move(scenery_)};
}

}  // namespace sl_client_gpu
