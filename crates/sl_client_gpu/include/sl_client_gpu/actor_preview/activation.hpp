#pragma once
// actor_preview/activation: the Trinity presentations (warrior, priest, ranger) bound to the
// preview actor over a decoded public scene.
//
//   auto preview = TrinityBindPosePreview::activate_idle(std::move(scene), catalog);
//   auto [library, bindings, scenery] = std::move(*preview).into_parts();
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/scene.hpp"
#include "sl_content/presentation.hpp"

namespace sl_client_gpu {

namespace actor_preview {
// The scope text the public session reports for actors.
inline constexpr std::string_view IDLE_LABEL = "Bare-body authored Idle; gear and walking clips deferred";

// The Trinity definitions in order: id and semantic; each anchored at the feet.
struct TrinityDefinition {
  std::uint16_t id;
  std::string_view semantic;
};
inline constexpr std::array<TrinityDefinition, 3> TRINITY = {{{51, "warrior"}, {52, "priest"}, {53, "ranger"}}};
}  // namespace actor_preview

class TrinityBindPosePreview {
 public:
  // activate_idle
  //   In this order: Admission "preview requires Standard" (the scene library's pack profile);
  //   Admission "invalid preview presentation catalog"; Admission "Trinity definition differs"
  //   (a definition absent, or another semantic or anchor); the refusals of Bindings and of
  //   AssetLibrary::with_trinity_idle. The scene is consumed either way.
  static Result<TrinityBindPosePreview> activate_idle(PublicScene scene,
                                                      const sl_content::PresentationCatalog& catalog);

  const AssetLibrary& library() const noexcept { return library_; }
  const Bindings& bindings() const noexcept { return bindings_; }
  std::span<const StaticPlacement> scenery() const noexcept { return scenery_; }

  // The library, the bindings and the scenery, moved out in that order.
  std::tuple<AssetLibrary, Bindings, std::vector<StaticPlacement>> into_parts() &&;

 private:
  TrinityBindPosePreview(AssetLibrary library, std::vector<StaticPlacement> scenery, Bindings bindings)
      : library_(std::move(library)), scenery_(std::move(scenery)), bindings_(std::move(bindings)) {}

  AssetLibrary library_;
  std::vector<StaticPlacement> scenery_;
  Bindings bindings_;
};

}  // namespace sl_client_gpu
