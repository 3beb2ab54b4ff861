// Surfaces: a swapchain per configuration, its images as render-target textures, acquire and
// present with their outcomes.
#include <algorithm>
#include <limits>

#include "gpu/internal.hpp"

namespace sl_platform::gpu {

namespace {

// Turns a window surface into something that can be drawn to. Callers query capabilities, pick a
// configuration, then repeat acquire, draw and present. Configure builds a complete swapchain
// object and stores it in the surface's shared state, where acquire and present find it together
// with the index of the image in flight. That index is set by acquire and cleared by present or by
// a new configure, so a present without a prior acquire has nothing to show. Vulkan results are
// folded into a small status set, and device loss is recorded on the device core shared with the
// rest of the device.
std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Formats without a counterpart give nullopt, which makes capabilities leave them out, so
// configure rejects them as not offered.
std::optional<TextureFormat> format_of(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
    case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
    case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
    case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
    default: return std::nullopt;
  }
}

std::optional<PresentMode> mode_of(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_FIFO_KHR: return PresentMode::Fifo;
    case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::Mailbox;
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::Immediate;
    default: return std::nullopt;
  }
}

VkPresentModeKHR vk_mode(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo: return VK_PRESENT_MODE_FIFO_KHR;
    case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  // Reached only for a value outside the enumerators. FIFO is the fallback because Vulkan requires
  // surfaces to support it.
  return VK_PRESENT_MODE_FIFO_KHR;
}

// Whether the adapter's queue family can present to the surface.
bool can_present(const Adapter::Impl& adapter, VkSurfaceKHR surface) {
  if (!adapter.swapchain || surface == VK_NULL_HANDLE) return false;
  VkBool32 supported = VK_FALSE;
  // A failed query counts as "cannot present", so callers need to handle only one negative answer.
  if (vkGetPhysicalDeviceSurfaceSupportKHR(adapter.physical, adapter.queue_family, surface, &supported) !=
      VK_SUCCESS)
    return false;
  return supported == VK_TRUE;
}

// Shared by acquire and present. Results without a case of their own, such as
// VK_ERROR_SURFACE_LOST_KHR, end up as Lost.
SurfaceStatus status_of(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return SurfaceStatus::Optimal;
    case VK_SUBOPTIMAL_KHR: return SurfaceStatus::Suboptimal;
    case VK_TIMEOUT:
    case VK_NOT_READY: return SurfaceStatus::Timeout;
    case VK_ERROR_OUT_OF_DATE_KHR: return SurfaceStatus::Outdated;
    case VK_ERROR_DEVICE_LOST: return SurfaceStatus::DeviceLost;
    default: return SurfaceStatus::Lost;
  }
}

}  // namespace

// The views point at string literals, so they stay valid for the whole program.
std::string_view surface_status_name(SurfaceStatus status) noexcept {
  switch (status) {
    case SurfaceStatus::Optimal: return "Optimal";
    case SurfaceStatus::Suboptimal: return "Suboptimal";
    case SurfaceStatus::Timeout: return "Timeout";
    case SurfaceStatus::Outdated: return "Outdated";
    case SurfaceStatus::Lost: return "Lost";
    case SurfaceStatus::DeviceLost: return "DeviceLost";
  }
  return "Lost";
}

namespace detail {

// Also cleans up a half-built swapchain when configure returns early: handles that were never
// created are still null and skipped, and the semaphore list holds only those that were created.
// The shared core keeps the device object reachable until this has run.
Swapchain::~Swapchain() {
  if (!core || core->device == VK_NULL_HANDLE) return;
  for (VkSemaphore semaphore : rendered) vkDestroySemaphore(core->device, semaphore, nullptr);
  if (acquired != VK_NULL_HANDLE) vkDestroyFence(core->device, acquired, nullptr);
  if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
}

}  // namespace detail

Surface::Impl::~Impl() {
  if (swapchain) {
    if (swapchain->core && swapchain->core->device != VK_NULL_HANDLE) {
      // Vulkan requires that no other thread uses the device's queues during vkDeviceWaitIdle, so
      // the mutex that guards submission is held here.
      std::lock_guard lock(swapchain->core->mutex);
      vkDeviceWaitIdle(swapchain->core->device);
    }
    swapchain.reset();
  }
  if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

Surface::Surface(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

bool Surface::valid() const noexcept { return impl_ && impl_->surface != VK_NULL_HANDLE; }

// Gives the size the swapchain really has, which configure may have clamped away from the
// requested one, and 0 while there is no swapchain.
std::uint32_t Surface::width() const noexcept {
  return impl_ && impl_->swapchain ? impl_->swapchain->width : 0;
}

std::uint32_t Surface::height() const noexcept {
  return impl_ && impl_->swapchain ? impl_->swapchain->height : 0;
}

// Returns empty lists when the surface is invalid or the adapter cannot present to it, so empty
// lists double as the "unsupported" answer for default_configuration.
SurfaceCapabilities Surface::capabilities(const Adapter& adapter) const {
  SurfaceCapabilities caps;
  if (!valid() || !adapter.impl() || !can_present(*adapter.impl(), impl_->surface)) return caps;
  VkPhysicalDevice physical = adapter.impl()->physical;
  std::uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  if (count > 0) vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &count, formats.data());
  // The second call writes back how many entries it filled, which can be fewer than first
  // announced; trimming drops the unfilled ones.
  formats.resize(count);
  for (const VkSurfaceFormatKHR& f : formats) {
    // Configure creates swapchains in this colour space only, so a format offered solely with
    // another one must not be listed.
    if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
    std::optional<TextureFormat> format = format_of(f.format);
    // Keeps each format once and in the driver's order. The order matters because
    // default_configuration takes the first entry.
    if (format && std::find(caps.formats.begin(), caps.formats.end(), *format) == caps.formats.end())
      caps.formats.push_back(*format);
  }
  count = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, impl_->surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  if (count > 0) vkGetPhysicalDeviceSurfacePresentModesKHR(physical, impl_->surface, &count, modes.data());
  modes.resize(count);
  for (VkPresentModeKHR m : modes) {
    if (std::optional<PresentMode> mode = mode_of(m)) caps.present_modes.push_back(*mode);
  }
  return caps;
}

std::optional<SurfaceConfiguration> Surface::default_configuration(const Adapter& adapter, std::uint32_t width,
                                                                   std::uint32_t height) const {
  if (width == 0 || height == 0) return std::nullopt;
  SurfaceCapabilities caps = capabilities(adapter);
  // Also covers an adapter that cannot present, since capabilities then returns empty lists.
  if (caps.formats.empty() ||
      std::find(caps.present_modes.begin(), caps.present_modes.end(), PresentMode::Fifo) == caps.present_modes.end())
    return std::nullopt;
  SurfaceConfiguration config;
  config.format = caps.formats.front();
  config.width = width;
  config.height = height;
  config.present_mode = PresentMode::Fifo;
  return config;
}

// Everything up to taking the lock only checks and computes, so a failure there leaves the current
// swapchain usable. A failure after that leaves the surface with no swapchain, and acquire reports
// Outdated until a later configure succeeds.
std::expected<void, Error> Surface::configure(const Device& device, const SurfaceConfiguration& config) {
  if (!valid()) return fail(ErrorCode::Validation, "configure: the surface is invalid");
  if (!device.impl()) return fail(ErrorCode::Validation, "configure: no device");
  const std::shared_ptr<detail::DeviceCore>& core = device.impl()->core;
  if (core->is_lost()) return fail(ErrorCode::DeviceLost, "the device is lost");
  if (config.width == 0 || config.height == 0)
    return fail(ErrorCode::Validation, "configure: the surface size is zero");
  if (!can_present(*core->adapter, impl_->surface))
    return fail(ErrorCode::Validation, "configure: the device cannot present to this surface");
  const SurfaceCapabilities offered = capabilities(Adapter(core->adapter));
  if (std::find(offered.formats.begin(), offered.formats.end(), config.format) == offered.formats.end())
    return fail(ErrorCode::Validation, detail::cat({"configure: the surface does not offer format ",
                                                    texture_format_name(config.format)}));
  if (std::find(offered.present_modes.begin(), offered.present_modes.end(), config.present_mode) ==
      offered.present_modes.end())
    return fail(ErrorCode::Validation, "configure: the surface does not offer this presentation mode");

  VkSurfaceCapabilitiesKHR caps{};
  if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(core->adapter->physical, impl_->surface, &caps);
      r != VK_SUCCESS)
    return fail(r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal,
                detail::cat({"reading surface capabilities: ", detail::vk_result_name(r)}));
  VkExtent2D extent{config.width, config.height};
  // The surface's limits win over the request: asking for 5000 with a range of 1 to 4096 gives
  // 4096. The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
  extent.height =
      std::clamp(extent.height, caps.minImageExtent.height, std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
  // The request was non-zero, so a zero here comes from the surface's own maximum being zero, as
  // can happen with a minimised window.
  if (extent.width == 0 || extent.height == 0)
    return fail(ErrorCode::Validation, "configure: the surface has no drawable area");
  // One image more than the wanted latency, with a latency of 0 treated as 1. With latency 2 and a
  // surface minimum of 2 this gives max(2, 3) = 3.
  std::uint32_t images = std::max(caps.minImageCount, std::max(config.desired_maximum_frame_latency, 1u) + 1);
  // A maxImageCount of 0 means the surface sets no upper limit, so clamping to it would be wrong.
  if (caps.maxImageCount > 0) images = std::min(images, caps.maxImageCount);

  auto chain = std::make_shared<detail::Swapchain>();
  chain->core = core;
  chain->format = config.format;
  chain->width = extent.width;
  chain->height = extent.height;

  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = impl_->surface;
  info.minImageCount = images;
  info.imageFormat = detail::vk_format(config.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // Copying from the images is requested only where the surface supports it, because an
  // unsupported usage flag makes swapchain creation invalid.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Identity is preferred so that images are shown as rendered; otherwise the current transform is
  // used.
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Without opaque support, the first supported mode in the listed order is taken, as the creation
  // call accepts only a mode the surface reports.
  if ((caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) == 0) {
    for (VkCompositeAlphaFlagBitsKHR alpha : {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                                              VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
      if ((caps.supportedCompositeAlpha & alpha) != 0) {
        info.compositeAlpha = alpha;
        break;
      }
    }
  }
  info.presentMode = vk_mode(config.present_mode);
  info.clipped = VK_TRUE;

  // Held until return, so no submission made under this mutex can slip in between the idle wait
  // and the swap.
  std::lock_guard lock(core->mutex);
  // The old swapchain's images may still be read by the presentation engine or by submissions.
  vkDeviceWaitIdle(core->device);
  // The index refers to an image of the old swapchain and would select an unrelated one in the
  // new.
  impl_->acquired_index.reset();
  // The old handle may be passed on only if it was created by the same device. After a switch to
  // another device, the new swapchain starts without a predecessor.
  info.oldSwapchain =
      impl_->swapchain && impl_->swapchain->core == core ? impl_->swapchain->swapchain : VK_NULL_HANDLE;
  VkResult r = vkCreateSwapchainKHR(core->device, &info, nullptr, &chain->swapchain);
  // The old swapchain is retired either way; it goes with its last texture.
  impl_->swapchain.reset();
  if (r != VK_SUCCESS) {
    // Makes sure the destructor of the new object sees no handle to destroy.
    chain->swapchain = VK_NULL_HANDLE;
    return fail(r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal,
                detail::cat({"creating a swapchain: ", detail::vk_result_name(r)}));
  }
  // The requested count was only a minimum, so the driver may have made more images; the real
  // number sizes the per-image arrays below.
  std::uint32_t count = 0;
  vkGetSwapchainImagesKHR(core->device, chain->swapchain, &count, nullptr);
  chain->images.resize(count);
  vkGetSwapchainImagesKHR(core->device, chain->swapchain, &count, chain->images.data());
  chain->images.resize(count);
  // These slots are weak references, empty until acquire first wraps the image with the same
  // index.
  chain->textures.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore s = VK_NULL_HANDLE;
    // There is one semaphore per image, at the image's index, so present can pick it by the
    // acquired index. On failure the local object goes out of scope and releases the swapchain and
    // the semaphores made so far.
    if (vkCreateSemaphore(core->device, &semaphore, nullptr, &s) != VK_SUCCESS)
      return fail(ErrorCode::OutOfMemory, "creating a presentation semaphore");
    chain->rendered.push_back(s);
  }
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (vkCreateFence(core->device, &fence, nullptr, &chain->acquired) != VK_SUCCESS) {
    chain->acquired = VK_NULL_HANDLE;
    return fail(ErrorCode::OutOfMemory, "creating an acquire fence");
  }
  // Published only once images, semaphores and fence all exist, so acquire and present never meet
  // a partial swapchain.
  impl_->swapchain = std::move(chain);
  return {};
}

// Blocks the calling thread until an image is ready or the timeout runs out. A texture comes back
// only with Optimal or Suboptimal; with other statuses it is empty.
SurfaceTexture Surface::acquire(std::chrono::nanoseconds timeout) {
  if (!valid() || !impl_->swapchain) return {Texture(), SurfaceStatus::Outdated};
  detail::Swapchain& chain = *impl_->swapchain;
  detail::DeviceCore& core = *chain.core;
  if (core.is_lost()) return {Texture(), SurfaceStatus::DeviceLost};
  if (impl_->acquired_index) {
    // Acquired before and never presented: hand the same image out again.
    std::uint32_t index = *impl_->acquired_index;
    if (auto texture = chain.textures[index].lock()) return {Texture(texture), SurfaceStatus::Optimal};
  }
  // A negative timeout becomes 0, which polls instead of turning into a huge unsigned wait.
  const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  std::uint32_t index = 0;
  // A fence is signalled instead of a semaphore, so readiness is awaited on the CPU and later
  // rendering submissions need no wait semaphore for this image.
  VkResult r = vkAcquireNextImageKHR(core.device, chain.swapchain, wait, VK_NULL_HANDLE, chain.acquired, &index);
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
    // The fence gets the full timeout again, at least 1 ns, so a 5 ms timeout can block for about
    // 10 ms in total.
    VkResult waited = vkWaitForFences(core.device, 1, &chain.acquired, VK_TRUE, std::max<std::uint64_t>(wait, 1));
    // The next acquire needs an unsignalled fence, so it is reset as soon as the wait has
    // succeeded.
    if (waited == VK_SUCCESS) vkResetFences(core.device, 1, &chain.acquired);
    // A failed wait replaces the acquire result, so a VK_TIMEOUT here is reported as Timeout.
    if (waited != VK_SUCCESS) r = waited;
  }
  if (r == VK_ERROR_DEVICE_LOST) {
    // Work collected while marking the device lost runs after the inner block has released the
    // mutex, not under it.
    detail::Deferred deferred;
    {
      std::lock_guard lock(core.mutex);
      core.mark_lost_locked(DeviceLostReason::Unknown, "acquiring a surface texture: VK_ERROR_DEVICE_LOST", deferred);
    }
    deferred.run(core);
  }
  SurfaceStatus status = status_of(r);
  if (status != SurfaceStatus::Optimal && status != SurfaceStatus::Suboptimal) return {Texture(), status};
  if (index >= chain.images.size()) return {Texture(), SurfaceStatus::Lost};

  // While a caller still holds the texture of this image, that same object is reused, so an image
  // never has two live wrappers.
  std::shared_ptr<Texture::Impl> texture = chain.textures[index].lock();
  if (!texture) {
    texture = std::make_shared<Texture::Impl>();
    texture->core = chain.core;
    texture->label = "surface texture";
    texture->width = chain.width;
    texture->height = chain.height;
    texture->mips = 1;
    texture->format = chain.format;
    texture->usage = texture_usage::RENDER_ATTACHMENT | texture_usage::COPY_SRC;
    texture->image = chain.images[index];
    // Presentation requires the image to be in this layout.
    texture->resting = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // The texture keeps the swapchain, and so its image, alive even after a reconfigure. The
    // swapchain refers back only weakly, which avoids an ownership cycle.
    texture->owner = impl_->swapchain;
    chain.textures[index] = texture;
  }
  impl_->acquired_index = index;
  return {Texture(texture), status};
}

SurfaceStatus Surface::present() {
  if (!valid() || !impl_->swapchain || !impl_->acquired_index) return SurfaceStatus::Outdated;
  detail::Swapchain& chain = *impl_->swapchain;
  detail::DeviceCore& core = *chain.core;
  const std::uint32_t index = *impl_->acquired_index;
  // Cleared before anything can fail, so an acquired image is presented at most once and the
  // caller must acquire again whatever the outcome.
  impl_->acquired_index.reset();
  detail::Deferred deferred;
  VkResult r = VK_SUCCESS;
  {
    // One lock spans flush, signal and present, which keeps their order on the queue and meets
    // Vulkan's rule that a queue is used by one thread at a time.
    std::lock_guard lock(core.mutex);
    if (core.is_lost()) return SurfaceStatus::DeviceLost;
    // Pending work must reach the queue first, since the semaphore below covers only what was
    // submitted before it.
    core.flush_pending_locked(deferred);
    // An empty batch that signals once every earlier submission on the queue has finished.
    VkSemaphore rendered = chain.rendered[index];
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &rendered;
    r = vkQueueSubmit(core.queue, 1, &submit, VK_NULL_HANDLE);
    // If the submission failed, the semaphore would never be signalled and a present waiting on it
    // could not complete, so the present is skipped and the submit error is returned.
    if (r == VK_SUCCESS) {
      VkPresentInfoKHR info{};
      info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
      info.waitSemaphoreCount = 1;
      info.pWaitSemaphores = &rendered;
      info.swapchainCount = 1;
      info.pSwapchains = &chain.swapchain;
      info.pImageIndices = &index;
      r = vkQueuePresentKHR(core.queue, &info);
    }
    // Handles loss reported by either the submission or the present, as both store their result in
    // the same variable.
    if (r == VK_ERROR_DEVICE_LOST) core.mark_lost_locked(DeviceLostReason::Unknown, "presenting: VK_ERROR_DEVICE_LOST", deferred);
  }
  // Runs after the mutex is released, for the flush as well as for a device loss.
  deferred.run(core);
  return status_of(r);
}

}  // namespace sl_platform::gpu
