// The public green ground admitted against the pins of the content release this build ships.
#include <tessary/release_pins.hpp>

#include "sl_content/ground_source/component.hpp"

namespace sl_content {

// Hands out one set of pins for the life of the process, so a caller may keep the reference.
// Because the function is noexcept, a failed allocation while the strings are first built ends the
// program instead of reaching the caller.
const PublicGreenPins& product_public_green_pins() noexcept {
  namespace release = tessary::release_pins;
  static const PublicGreenPins pins{
      .manifest_sha256 = std::string(release::STANDARD_PACK_MANIFEST_SHA256),
      .layout_sha256 = std::string(release::WORLD_LAYOUT_SHA256),
      .cook = {release::GREEN_COOK.bytes, std::string(release::GREEN_COOK.sha256)},
      .town = {release::GREEN_TOWN.bytes, std::string(release::GREEN_TOWN.sha256)},
      .region = {release::GREEN_REGION.bytes, std::string(release::GREEN_REGION.sha256)},
      .route_recipe = {release::GREEN_ROUTE_RECIPE.bytes, std::string(release::GREEN_ROUTE_RECIPE.sha256)},
  };
  return pins;
}

// Moves its inputs on to the overload that takes the pins as a fifth argument. A caller of this
// form cannot choose the pins; admitting against other values takes the five-argument form.
std::expected<PublicGreenComponent, GroundSourceError> PublicGreenComponent::admit(AdmittedPack pack,
                                                                                   AdmittedWorld world,
                                                                                   AdmittedScene scene,
                                                                                   PublicGreenInputs inputs) {
  return admit(std::move(pack), std::move(world), std::move(scene), std::move(inputs), product_public_green_pins());
}

}  // namespace sl_content
