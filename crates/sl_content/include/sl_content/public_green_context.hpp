#pragma once
// What the public green ground attaches to a row movement context and to its frame: the admitted
// component, the rules pack, the two-cell ground frame, the frame and execution digests. Copies
// share the component and the rules.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "sl_content/ground_source/frame.hpp"

namespace sl_content {

using Digest32 = std::array<std::uint8_t, 32>;

class PublicGreenComponent;
struct ContentPack;

// A ground point of the runtime plane: east and north in millimetres.
struct RuntimeGroundMm {
  std::int32_t east_mm = 0;
  std::int32_t north_mm = 0;
  friend constexpr bool operator==(const RuntimeGroundMm&, const RuntimeGroundMm&) = default;
};

// The refusal of a ground query.
enum class GroundError : std::uint8_t {
  InvalidFrame = 0,
  Outside = 1,     // outside the ground frame
  NoGround = 2,    // inside the frame but not on the green
  Overflow = 3,    // a coordinate that cannot be negated
};

class PublicGreenContext {
 public:
  PublicGreenContext(std::shared_ptr<const PublicGreenComponent> component, std::shared_ptr<const ContentPack> rules,
                     ground_source::GroundFrame ground_frame, const Digest32& frame_digest,
                     const Digest32& execution_digest, bool shared_muster);

  const PublicGreenComponent& component() const noexcept { return *component_; }
  const std::shared_ptr<const PublicGreenComponent>& shared_component() const noexcept { return component_; }
  const ContentPack& rules() const noexcept { return *rules_; }
  ground_source::GroundFrame ground_frame() const noexcept { return ground_frame_; }
  // The component's identity, kept at construction.
  Digest32 component_identity() const noexcept { return component_identity_; }
  Digest32 frame_digest() const noexcept { return frame_digest_; }
  Digest32 execution_digest() const noexcept { return execution_digest_; }
  std::int32_t half_extent_mm() const noexcept { return ground_frame_.half_extent_mm(); }
  bool shared_muster() const noexcept { return shared_muster_; }

  // Both points located in the ground frame (Outside for any refusal), then the component's
  // height of the run between them (NoGround when it leaves the green). Allocates nothing.
  std::expected<std::int32_t, GroundError> render_height(RuntimeGroundMm from, RuntimeGroundMm to) const noexcept;

 private:
  std::shared_ptr<const PublicGreenComponent> component_;
  std::shared_ptr<const ContentPack> rules_;
  ground_source::GroundFrame ground_frame_;
  Digest32 component_identity_{};
  Digest32 frame_digest_;
  Digest32 execution_digest_;
  bool shared_muster_ = false;
};

}  // namespace sl_content
