/*
 * Holds a shared ground component together with its rules, frame and digests, and answers height
 * queries between two runtime points by mapping both into the component's own coordinates.
 */
#include "sl_content/public_green_context.hpp"

#include "sl_content/ground_source/component.hpp"

namespace sl_content {

// The identity is read through component_ because the parameter has already been moved from.
// component_ must therefore stay declared before component_identity_ in the class.
PublicGreenContext::PublicGreenContext(std::shared_ptr<const PublicGreenComponent> component,
                                       std::shared_ptr<const ContentPack> rules,
                                       ground_source::GroundFrame ground_frame, const Digest32& frame_digest,
                                       const Digest32& execution_digest, bool shared_muster)
    : component_(std::move(component)),
      rules_(std::move(rules)),
      ground_frame_(ground_frame),
      component_identity_(component_ != nullptr ? component_->identity() : Digest32{}),
      frame_digest_(frame_digest),
      execution_digest_(execution_digest),
      shared_muster_(shared_muster) {}

std::expected<std::int32_t, GroundError> PublicGreenContext::render_height(RuntimeGroundMm from,
                                                                           RuntimeGroundMm to) const noexcept {
  // Both points are located before the component is looked at, so a point off the frame gives
  // Outside even when there is no component. The frame takes east and north and answers in east
  // and south.
  auto a = ground_frame_.locate(from.east_mm, from.north_mm);
  auto b = ground_frame_.locate(to.east_mm, to.north_mm);
  if (!a || !b) return std::unexpected(GroundError::Outside);
  if (component_ == nullptr) return std::unexpected(GroundError::NoGround);
  auto height = component_->ground_height_mm({a->east, a->south}, {b->east, b->south});
  // Whatever the component's own reason for refusing, the caller sees NoGround.
  if (!height) return std::unexpected(GroundError::NoGround);
  return *height;
}

}  // namespace sl_content
