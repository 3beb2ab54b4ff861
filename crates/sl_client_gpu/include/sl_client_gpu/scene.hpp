#pragma once
// scene: an admitted public scene decoded into static placements over one asset library.
//
//   auto scene = PublicScene::create(std::move(pack), admitted_scene, Limits{});
//   auto [library, placements] = std::move(*scene).into_parts();
//
// Every asset a placement names is decoded (once per distinct id) before anything is shown; the
// scene creates no GPU object. Positions are absolute, +Y-up millimetres: east, up and south
// become render x, y and z metres unchanged, and no datum is added.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_content/scene_manifest.hpp"

namespace sl_client_gpu {

// The twelve placements of the town's public Green, in selection order.
inline constexpr std::array<std::string_view, 12> PUBLIC_GREEN_IDS = {
    "thistlecombe.object.thistlecombe.ground.0.0.instance.0.d5ba89d71aac",
    "thistlecombe.object.thistlecombe.ground.n16.0.instance.0.077e419073a8",
    "thistlecombe.object.thistlecombe.notice_board.green.0.426c1387192b",
    "thistlecombe.object.thistlecombe.ground.0.16.instance.0.51065306e719",
    "thistlecombe.object.thistlecombe.ground.n16.16.instance.0.827b22b8f488",
    "thistlecombe.object.thistlecombe.ground.0.n16.instance.0.aaea251549ba",
    "thistlecombe.object.thistlecombe.ground.n16.n16.instance.0.af0bf21f5e12",
    "thistlecombe.object.thistlecombe.temple.main.0.5bf6df5e2b4f",
    "thistlecombe.object.thistlecombe.oak_tree.green_west.0.92faab523aa4",
    "thistlecombe.object.thistlecombe.prop.bay1.market_bay.0.de5bfa6f361c",
    "thistlecombe.object.thistlecombe.prop.bay2.market_bay.0.4e3b70c8ca69",
    "thistlecombe.object.thistlecombe.prop.bay3.market_bay.0.3d82b5a74597",
};

// placement_transform
//   translation x yaw rotation about +Y x scale, in single precision: scale permille x 0.001;
//   yaw millidegrees x 0.001 degrees (a positive yaw turns +X toward -Z); position mm x 0.001.
glm::mat4 placement_transform(const sl_content::Placement& placement);

class PublicScene {
 public:
  // create
  //   Every placement in document order. Errors, in this order: Admission "scene/pack semantic
  //   revision differs"; Capacity "public scene instance count" (more than Limits::instances);
  //   the first refusal of loading a placement's asset.
  //   The library matches the preview actor against `pin` (the shipped pin by default).
  static Result<PublicScene> create(sl_content::AdmittedPack pack, const sl_content::AdmittedScene& scene,
                                    const Limits& limits, actor_preview::PreviewPin pin = actor_preview::product_pin());

  // selected_public_green
  //   The twelve PUBLIC_GREEN_IDS placements of `visual`, which must equal `component` placement
  //   for placement. Errors, in this order: Admission "public Green whole scene differs";
  //   Capacity "public Green instance count" (Limits::instances below 12); Admission "public
  //   Green selection absent"; the first refusal of loading an asset.
  static Result<PublicScene> selected_public_green(sl_content::AdmittedPack pack,
                                                   const sl_content::AdmittedScene& visual,
                                                   const sl_content::AdmittedScene& component,
                                                   const Limits& limits,
                                                   actor_preview::PreviewPin pin = actor_preview::product_pin());

  const AssetLibrary& library() const noexcept { return library_; }
  std::span<const StaticPlacement> placements() const noexcept { return placements_; }
  const std::string& content_revision() const noexcept { return content_revision_; }
  std::int32_t datum_mm() const noexcept { return datum_mm_; }
  const Limits& limits() const noexcept { return limits_; }

  // The library and the placements, moved out.
  std::pair<AssetLibrary, std::vector<StaticPlacement>> into_parts() &&;

 private:
  PublicScene(AssetLibrary library, std::vector<StaticPlacement> placements, Limits limits, std::string revision,
              std::int32_t datum_mm)
      : library_(std::move(library)),
        placements_(std::move(placements)),
        limits_(limits),
        content_revision_(std::move(revision)),
        datum_mm_(datum_mm) {}

  static Result<PublicScene> load(sl_content::AdmittedPack pack,
                                  std::span<const sl_content::Placement* const> selection, const Limits& limits,
                                  actor_preview::PreviewPin pin, std::string revision, std::int32_t datum_mm);

  AssetLibrary library_;
  std::vector<StaticPlacement> placements_;
  Limits limits_;
  std::string content_revision_;
  std::int32_t datum_mm_ = 0;
};

}  // namespace sl_client_gpu
