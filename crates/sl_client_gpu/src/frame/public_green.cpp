/*
 * Adapts a public-green frame to the shared frame preparation by wrapping its height lookup in a
 * ground callback and passing that, with the other inputs unchanged, to the basis code.
 */
#include "sl_client_gpu/frame/public_green.hpp"

#include "sl_client_gpu/frame/basis.hpp"

namespace sl_client_gpu {

std::optional<float> public_green_ground(const sl_content::PublicGreenFrame& context, GroundPoint point) noexcept {
  auto height = context.render_height(sl_content::RuntimeGroundMm{point.first, point.second});
  // A point without a height stays empty instead of becoming a ground level of zero.
  if (!height) return std::nullopt;
  // Scales by a thousandth, so 2500 becomes 2.5.
  return static_cast<float>(*height) * 0.001f;
}

Result<Frame> prepare_public_green(const sl_client_core::SceneView& scene, const Bindings& bindings,
                                   std::span<const StaticPlacement> scenery,
                                   const sl_content::PublicGreenFrame& context, const Limits& limits,
                                   Dimensions dimensions) {
  const auto ground = [&context](GroundPoint point) { return public_green_ground(context, point); };
  return basis::prepare_in_basis(scene, bindings, scenery, ground, limits, dimensions, basis::Basis::PublicGreen);
}

}  // namespace sl_client_gpu
