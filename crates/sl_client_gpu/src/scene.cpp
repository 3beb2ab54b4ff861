/*
 * Turns admitted placements into a PublicScene: an asset library built from the pack, plus a list
 * of asset ids with float matrices. Both factories check their inputs and the instance limit
 * first, then collect pointers to the wanted placements and hand them to load, which loads the
 * assets and computes the matrices. The pointers borrow from the caller's scene and are used only
 * during that call. A caller finally takes the library and placements out with into_parts, which
 * uses the scene up.
 */
#include "sl_client_gpu/scene.hpp"

#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

namespace sl_client_gpu {

glm::mat4 placement_transform(const sl_content::Placement& placement) {
  // The inputs are integers in thousandths, so 1500 permille becomes 1.5, 90000 millidegrees
  // become 90 degrees and 2500 mm become 2.5 m.
  const glm::vec3 scale(static_cast<float>(placement.scale_permille[0]) * 0.001f,
                        static_cast<float>(placement.scale_permille[1]) * 0.001f,
                        static_cast<float>(placement.scale_permille[2]) * 0.001f);
  const float degrees = static_cast<float>(placement.yaw_millideg) * 0.001f;
  const float radians = degrees * (glm::pi<float>() / 180.0f);
  const glm::quat rotation = glm::angleAxis(radians, glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::vec3 translation(static_cast<float>(placement.position_mm[0]) * 0.001f,
                              static_cast<float>(placement.position_mm[1]) * 0.001f,
                              static_cast<float>(placement.position_mm[2]) * 0.001f);
  // Applied right to left: scale, then yaw about +Y, then translation. With scale 1.5, yaw 90
  // degrees and x = 2.5 m, the point (1, 0, 0) goes to (1.5, 0, 0), (0, 0, -1.5) and finally (2.5,
  // 0, -1.5).
  return glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(rotation) *
         glm::scale(glm::mat4(1.0f), scale);
}

Result<PublicScene> PublicScene::load(sl_content::AdmittedPack pack,
                                      std::span<const sl_content::Placement* const> selection, const Limits& limits,
                                      actor_preview::PreviewPin pin, std::string revision, std::int32_t datum_mm) {
  AssetLibrary library(std::move(pack), limits, std::move(pin));
  std::vector<StaticPlacement> placements;
  placements.reserve(selection.size());
  for (const sl_content::Placement* placement : selection) {
    // The first asset that fails ends the whole load, so a scene never comes back with some of its
    // placements left out.
    if (auto loaded = library.load(placement->asset_id); !loaded) return std::unexpected(std::move(loaded.error()));
    placements.push_back(StaticPlacement{AssetId(placement->asset_id), placement_transform(*placement)});
  }
  return PublicScene(std::move(library), std::move(placements), limits, std::move(revision), datum_mm);
}

Result<PublicScene> PublicScene::create(sl_content::AdmittedPack pack, const sl_content::AdmittedScene& scene,
                                        const Limits& limits, actor_preview::PreviewPin pin) {
  // Must run before the pack is moved into load below.
  if (pack.manifest().content_revision != scene.content_revision())
    return std::unexpected(Error(ErrorCode::Admission, "scene/pack semantic revision differs"));
  if (scene.placements().size() > limits.instances)
    return std::unexpected(Error(ErrorCode::Capacity, "public scene instance count"));
  std::vector<const sl_content::Placement*> selection;
  selection.reserve(scene.placements().size());
  for (const sl_content::Placement& placement : scene.placements()) selection.push_back(&placement);
  return load(std::move(pack), selection, limits, std::move(pin), scene.content_revision(), scene.datum_mm());
}

Result<PublicScene> PublicScene::selected_public_green(sl_content::AdmittedPack pack,
                                                       const sl_content::AdmittedScene& visual,
                                                       const sl_content::AdmittedScene& component,
                                                       const Limits& limits, actor_preview::PreviewPin pin) {
  const auto v = visual.placements();
  const auto c = component.placements();
  // Placements are compared in order, so the same set in another order is refused, as are lists of
  // different length.
  if (pack.manifest().content_revision != visual.content_revision() ||
      visual.layout_revision() != component.layout_revision() || visual.datum_mm() != component.datum_mm() ||
      !std::equal(v.begin(), v.end(), c.begin(), c.end()))
    return std::unexpected(Error(ErrorCode::Admission, "public Green whole scene differs"));
  // The limit applies to the selected ids, not to the size of the whole scene.
  if (limits.instances < PUBLIC_GREEN_IDS.size())
    return std::unexpected(Error(ErrorCode::Capacity, "public Green instance count"));
  std::vector<const sl_content::Placement*> selection;
  selection.reserve(PUBLIC_GREEN_IDS.size());
  for (std::string_view id : PUBLIC_GREEN_IDS) {
    // Results follow the order of PUBLIC_GREEN_IDS, and the first placement with a matching id is
    // taken.
    const auto found = std::find_if(v.begin(), v.end(), [&](const sl_content::Placement& p) { return p.id == id; });
    if (found == v.end()) return std::unexpected(Error(ErrorCode::Admission, "public Green selection absent"));
    selection.push_back(&*found);
  }
  return load(std::move(pack), selection, limits, std::move(pin), visual.content_revision(), visual.datum_mm());
}

std::pair<AssetLibrary, std::vector<StaticPlacement>> PublicScene::into_parts() && {
  return {std::move(library_), std::move(placements_)};
}

}  // namespace sl_client_gpu
