// Raw handles for the units that hand them to other libraries.
#include "sl_platform/gpu/native.hpp"

#include "gpu/internal.hpp"

namespace sl_platform::gpu::native {

// Reads raw Vulkan handles out of the wrapper objects so that other libraries can use them, and
// wraps a raw surface in the other direction. The getters answer VK_NULL_HANDLE, or 0 for the
// queue family, when the wrapper is empty. Asking a recording pass for its command buffer or
// render pass also marks that pass as native.
VkInstance instance(const Instance& instance) {
  return instance.impl() ? instance.impl()->instance : VK_NULL_HANDLE;
}

VkPhysicalDevice physical_device(const Adapter& adapter) {
  return adapter.impl() ? adapter.impl()->physical : VK_NULL_HANDLE;
}

VkDevice device(const Device& device) {
  return device.impl() ? device.impl()->core->device : VK_NULL_HANDLE;
}

VkQueue queue(const Device& device) {
  return device.impl() ? device.impl()->core->queue : VK_NULL_HANDLE;
}

std::uint32_t queue_family(const Device& device) {
  return device.impl() ? device.impl()->core->queue_family : 0;
}

namespace {

// A pass that has ended, or never began in Vulkan, is left unmarked and gives null.
RenderPassEncoder::Impl* native_pass(RenderPassEncoder& pass) {
  const auto& impl = pass.impl();
  if (!impl || impl->ended || !impl->recording || !impl->encoder) return nullptr;
  impl->native = true;
  return impl.get();
}

}  // namespace

VkCommandBuffer command_buffer(RenderPassEncoder& pass) {
  RenderPassEncoder::Impl* impl = native_pass(pass);
  return impl != nullptr ? impl->encoder->cb : VK_NULL_HANDLE;
}

VkRenderPass render_pass(RenderPassEncoder& pass) {
  RenderPassEncoder::Impl* impl = native_pass(pass);
  return impl != nullptr ? impl->render_pass : VK_NULL_HANDLE;
}

Surface adopt_surface(const Instance& instance, VkSurfaceKHR surface) {
  if (!instance.impl() || instance.impl()->instance == VK_NULL_HANDLE ||
      surface == VK_NULL_HANDLE) {
    return Surface();
  }
  auto impl = std::make_shared<Surface::Impl>();
  // Sharing ownership keeps the instance object alive for as long as the surface object exists.
  impl->instance = instance.impl();
  impl->surface = surface;
  return Surface(impl);
}

}  // namespace sl_platform::gpu::native
