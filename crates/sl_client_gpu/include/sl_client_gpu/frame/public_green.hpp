#pragma once
// frame/public_green: frame preparation in the public green basis over the held public green frame.
// It is the only way to prepare a frame in that basis, and its ground is the frame's own: a ground
// point (first, second) is the runtime point (east first, north second), its height
// `render_height` in millimetres as a single-precision value times 0.001, and a refused height
// is unknown ground.
//
//   auto frame = prepare_public_green(core.scene(), bindings, scenery, *green_frame, limits, {w, h});
#include <span>

#include "sl_client_gpu/frame.hpp"
#include "sl_content/world_import/public_green.hpp"

namespace sl_client_gpu {

// The ground of the public green frame at a ground point, in render metres; none when refused.
std::optional<float> public_green_ground(const sl_content::PublicGreenFrame& context, GroundPoint point) noexcept;

// prepare_public_green
//   `prepare` in the public green basis, with `context` in place of the ground function. The
//   refusals are prepare's; a point where the frame refuses a height is MissingGround.
Result<Frame> prepare_public_green(const sl_client_core::SceneView& scene, const Bindings& bindings,
                                   std::span<const StaticPlacement> scenery,
                                   const sl_content::PublicGreenFrame& context, const Limits& limits,
                                   Dimensions dimensions);

}  // namespace sl_client_gpu
