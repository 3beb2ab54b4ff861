#pragma once
// What the public green ground attaches to a row movement context: its admitted component, the
// frame digest and the execution digest. The row movement context reads these three for its
// identity; the public green ground completes both records with the rest of its state.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace sl_content {

using Digest32 = std::array<std::uint8_t, 32>;

// The admitted public green ground component.
class PublicGreenComponent {
 public:
  explicit PublicGreenComponent(const Digest32& identity) noexcept : identity_(identity) {}
  // The component's 32-byte SHA-256 identity.
  Digest32 identity() const noexcept { return identity_; }

 private:
  Digest32 identity_;
};

class PublicGreenContext {
 public:
  PublicGreenContext(std::shared_ptr<const PublicGreenComponent> component, const Digest32& frame_digest,
                     const Digest32& execution_digest) noexcept
      : component_(std::move(component)), frame_digest_(frame_digest), execution_digest_(execution_digest) {}

  const PublicGreenComponent& component() const noexcept { return *component_; }
  Digest32 frame_digest() const noexcept { return frame_digest_; }
  Digest32 execution_digest() const noexcept { return execution_digest_; }

 private:
  std::shared_ptr<const PublicGreenComponent> component_;
  Digest32 frame_digest_;
  Digest32 execution_digest_;
};

}  // namespace sl_content
