// Surfaces: what the window host will present through. Only ownership is built so far;
// configure, acquire and present report that presentation is not available yet.
#include "gpu/internal.hpp"

namespace sl_platform::gpu {

Surface::Impl::~Impl() {
  if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

Surface::Surface(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

bool Surface::valid() const noexcept { return impl_ && impl_->surface != VK_NULL_HANDLE; }

SurfaceCapabilities Surface::capabilities(const Adapter&) const { return {}; }

std::expected<void, Error> Surface::configure(const Device&, const SurfaceConfiguration&) {
  return std::unexpected(Error{ErrorCode::Unsupported, "surface presentation is not available"});
}

SurfaceTexture Surface::acquire() { return {Texture(), SurfaceStatus::Lost}; }

SurfaceStatus Surface::present() { return SurfaceStatus::Lost; }

}  // namespace sl_platform::gpu
