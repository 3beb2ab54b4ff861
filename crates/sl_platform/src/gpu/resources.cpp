// Buffers (with read mapping), textures and their views, samplers, bind-group layouts, bind groups
// and pipeline layouts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/internal.hpp"

namespace sl_platform::gpu {

using detail::cat;
using detail::DeviceCore;
using detail::num;
using detail::quoted;
using detail::refuse;
using detail::report_vk;

namespace {

// Usage bits outside this mask make buffer_rule refuse the descriptor, so a new usage flag has to
// be added here as well as translated in allocate_buffer.
constexpr std::uint32_t KNOWN_BUFFER_USAGE = buffer_usage::MAP_READ | buffer_usage::COPY_SRC |
                                             buffer_usage::COPY_DST | buffer_usage::INDEX |
                                             buffer_usage::VERTEX | buffer_usage::UNIFORM;
// The same gate for textures, checked in texture_rule. A bit added here also needs a translation
// in create_texture and a thought about resting_layout.
constexpr std::uint32_t KNOWN_TEXTURE_USAGE = texture_usage::COPY_SRC | texture_usage::COPY_DST |
                                              texture_usage::TEXTURE_BINDING |
                                              texture_usage::RENDER_ATTACHMENT;

// A null handle counts as belonging to no device. Vulkan handles must not be mixed between
// devices, so the bind-group and pipeline-layout code checks this before it reads a raw handle.
template <class T>
bool same_device(const std::shared_ptr<T>& object, const DeviceCore& core) {
  return object && object->core.get() == &core;
}

// Allocates and binds memory for a buffer or an image.
VkResult bind_memory(DeviceCore& core, const VkMemoryRequirements& needs,
                     VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred,
                     VkDeviceMemory& memory, VkMemoryPropertyFlags* properties) {
  // The type must be one that the resource allows in memoryTypeBits and must have the required
  // flags. The preferred flags are a wish and do not by themselves cause a failure here.
  auto type = core.memory_type(needs.memoryTypeBits, required, preferred);
  // Having no usable memory type is reported as a Vulkan error, so callers handle it on the same
  // path as a failed allocation.
  if (!type) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = *type;
  // Callers that do not care about the chosen memory's properties pass null, as create_texture
  // does.
  if (properties != nullptr) *properties = core.memory.memoryTypes[*type].propertyFlags;
  VkResult r = vkAllocateMemory(core.device, &alloc, nullptr, &memory);
  // Callers test the memory handle to decide whether there is anything to free, so it must be null
  // after a failure.
  if (r != VK_SUCCESS) memory = VK_NULL_HANDLE;
  return r;
}

// Returns the reason for a refusal, or an empty string when the descriptor is acceptable. A size
// of 0 passes; allocate_buffer still gives such a buffer 4 bytes.
std::string buffer_rule(const BufferDescriptor& d, const Limits& limits) {
  if (d.usage == 0) return "usage is empty";
  if ((d.usage & ~KNOWN_BUFFER_USAGE) != 0) return "usage has unknown bits";
  // A mappable buffer lives in host-visible memory and serves only as a copy target for reading
  // back. MAP_READ with COPY_DST passes, while MAP_READ with UNIFORM is refused.
  if ((d.usage & buffer_usage::MAP_READ) != 0 &&
      (d.usage & ~(buffer_usage::MAP_READ | buffer_usage::COPY_DST)) != 0) {
    return "MAP_READ may only be combined with COPY_DST";
  }
  if (d.size > limits.max_buffer_size) {
    return cat({"size ", num(d.size), " exceeds max_buffer_size ", num(limits.max_buffer_size)});
  }
  return {};
}

// Creates the Vulkan buffer and its memory; on failure the buffer stays invalid.
void allocate_buffer(DeviceCore& core, Buffer::Impl& b) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Rounds up to a multiple of 4 with a floor of 4, because Vulkan refuses buffers of size 0. A
  // size of 5 gives 8 and a size of 0 gives 4, while b.size keeps the number the caller asked for.
  info.size = std::max<std::uint64_t>((b.size + 3) / 4 * 4, 4);
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;  // initial contents are copied in
  if ((b.usage & buffer_usage::COPY_SRC) != 0) info.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if ((b.usage & buffer_usage::INDEX) != 0) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if ((b.usage & buffer_usage::VERTEX) != 0) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if ((b.usage & buffer_usage::UNIFORM) != 0) info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkResult r = vkCreateBuffer(core.device, &info, nullptr, &buffer);
  if (r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating buffer ", quoted(b.label)}));
    return;
  }
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(core.device, buffer, &needs);
  bool host = (b.usage & buffer_usage::MAP_READ) != 0;
  VkMemoryPropertyFlags properties = 0;
  // Readback buffers must be visible to the host, and cached memory is preferred because CPU reads
  // from uncached memory are slow. Other buffers accept any allowed type but prefer device-local
  // memory.
  r = host
          ? bind_memory(core, needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT, b.memory, &properties)
          : bind_memory(core, needs, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, b.memory, &properties);
  // From here on each step runs only if r still holds success, so the single check below covers
  // allocation, binding and mapping.
  if (r == VK_SUCCESS) r = vkBindBufferMemory(core.device, buffer, b.memory, 0);
  void* mapped = nullptr;
  // Host buffers are mapped once, in full, and stay mapped until the destructor. map_async and
  // unmap only change the bookkeeping and never call vkMapMemory or vkUnmapMemory.
  if (r == VK_SUCCESS && host) r = vkMapMemory(core.device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
  // The local buffer handle was never stored in b, so it has to be destroyed here. Memory is reset
  // to null after it is freed, or the destructor would free it a second time.
  if (r != VK_SUCCESS) {
    vkDestroyBuffer(core.device, buffer, nullptr);
    if (b.memory != VK_NULL_HANDLE) vkFreeMemory(core.device, b.memory, nullptr);
    b.memory = VK_NULL_HANDLE;
    report_vk(core, r, cat({"allocating buffer ", quoted(b.label)}));
    return;
  }
  // Stays null for buffers without MAP_READ, which is how the destructor knows whether there is a
  // mapping to undo.
  b.host = static_cast<std::byte*>(mapped);
  // Host memory that is not coherent must be invalidated before the CPU can see what the device
  // wrote, so the property of the chosen memory type is remembered.
  b.coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  // Stored last, because valid() looks only at this handle. A buffer whose memory is missing or
  // unbound therefore never counts as valid.
  b.buffer = buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers

Buffer::Impl::~Impl() {
  // A caller still waiting for a map request gets its answer even when the buffer goes away first.
  // In the mapped state there is nobody left to tell.
  if (map_state == MapState::Pending && map_callback) map_callback(MapStatus::Aborted);
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) {
    if (host != nullptr) vkUnmapMemory(core->device, memory);
    vkFreeMemory(core->device, memory, nullptr);
  }
}

Buffer::Buffer(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Creation that fails on an existing device still returns an object with its label, size and
// usage, so this handle check is the way to tell success from failure.
bool Buffer::valid() const noexcept { return impl_ && impl_->buffer != VK_NULL_HANDLE; }
std::uint64_t Buffer::size() const noexcept { return impl_ ? impl_->size : 0; }
std::uint32_t Buffer::usage() const noexcept { return impl_ ? impl_->usage : 0; }

// Failures come back as an invalid Buffer, not as an exception or error code. The reason goes to
// refuse for a bad descriptor and to report_vk for a failing Vulkan call.
Buffer Device::create_buffer(const BufferDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto b = std::make_shared<Buffer::Impl>();
  b->core = impl_->core;
  b->label = descriptor.label;
  b->size = descriptor.size;
  b->usage = descriptor.usage;
  // On a lost device the invalid object is returned without a further report, and no Vulkan call
  // is made.
  if (core.is_lost()) return Buffer(b);
  if (std::string why = buffer_rule(descriptor, core.limits); !why.empty()) {
    refuse(core, "create_buffer", descriptor.label, why);
    return Buffer(b);
  }
  allocate_buffer(core, *b);
  return Buffer(b);
}

Buffer Device::create_buffer_init(const BufferInitDescriptor& descriptor) const {
  // The size is rounded up to a multiple of 4, and size() reports the rounded value. Contents of 5
  // bytes make a buffer of 8.
  std::uint64_t size = (std::uint64_t{descriptor.contents.size()} + 3) / 4 * 4;
  Buffer buffer = create_buffer({descriptor.label, size, descriptor.usage});
  // Empty contents still give a buffer of size 0; there is just nothing to stage or copy.
  if (!buffer.valid() || descriptor.contents.empty()) return buffer;
  DeviceCore& core = *impl_->core;
  // Collects work that must wait until the mutex is released. It is declared outside the locked
  // block so that it can be run after that block ends.
  detail::Deferred deferred;
  {
    // The staging space, the pending command buffer and the keep list are shared by users of the
    // device, so taking space, recording and registering the buffer happen under one lock.
    std::lock_guard lock(core.mutex);
    // The device may have been lost since create_buffer checked. Leaving here without running
    // deferred is fine, as nothing has been added to it yet.
    if (core.is_lost()) return buffer;
    auto staged = core.stage_locked(size, deferred);
    // Commands are requested only once staging space was found, and the copy is recorded only when
    // both are there.
    VkCommandBuffer cb = staged ? core.pending_commands_locked(deferred) : VK_NULL_HANDLE;
    if (cb != VK_NULL_HANDLE) {
      std::memcpy(staged->data, descriptor.contents.data(), descriptor.contents.size());
      // Fills the rounding gap so that no stale staging bytes reach the buffer. With 5 bytes of
      // contents and a size of 8, the last 3 bytes become zero.
      std::memset(staged->data + descriptor.contents.size(), 0, size - descriptor.contents.size());
      VkBufferCopy region{staged->offset, 0, size};
      vkCmdCopyBuffer(cb, staged->buffer, buffer.impl()->buffer, 1, &region);
      // The copy is only recorded at this point and runs later, so the buffer must outlive the
      // caller's handle. Its last use is noted under the same lock that guards the recording.
      core.pending_keep.push_back(buffer.impl());
      buffer.impl()->last_use = core.next_serial;
    }
  }
  // Runs after the lock's scope has closed, since the deferred work is meant to happen without the
  // mutex held.
  deferred.run(core);
  return buffer;
}

// Refusals call the callback before this method returns. An accepted request stores it and returns
// at once; the answer comes later, or as Aborted from unmap or the destructor.
void Buffer::map_async(MapMode, std::uint64_t offset, std::uint64_t size, MapCallback callback) {
  if (!impl_) {
    if (callback) callback(MapStatus::ValidationError);
    return;
  }
  DeviceCore& core = *impl_->core;
  if (core.is_lost()) {
    if (callback) callback(MapStatus::DeviceLost);
    return;
  }
  // WHOLE_SIZE means the rest of the buffer: offset 16 in a buffer of 64 bytes gives 48. An offset
  // past the end gives 0 instead of wrapping around, and the checks below then refuse that offset.
  if (size == WHOLE_SIZE) size = offset <= impl_->size ? impl_->size - offset : 0;
  // Filled in under the lock but reported after it, so neither refuse nor the callback runs with
  // the mutex held.
  std::string why;
  {
    std::lock_guard lock(core.mutex);
    if (impl_->buffer == VK_NULL_HANDLE) {
      why = "the buffer is invalid";
    } else if ((impl_->usage & buffer_usage::MAP_READ) == 0) {
      why = "the buffer lacks MAP_READ usage";
    } else if (impl_->map_state != Impl::MapState::Unmapped) {
      // Only one mapping can exist at a time, because the state, range and callback are single
      // fields. The caller has to unmap first, even to map a different range.
      why = "the buffer is already mapped or being mapped";
    } else if (offset % 8 != 0 || size % 4 != 0) {
      // This applies after WHOLE_SIZE is resolved, so a buffer of 10 bytes mapped from offset 0 is
      // refused here because 10 is not a multiple of 4.
      why = "offset must be a multiple of 8 and size a multiple of 4";
    } else if (offset > impl_->size || size > impl_->size - offset) {
      // The check compares size with what remains after offset, not offset plus size with the
      // total, because that sum could overflow. The subtraction cannot wrap, as offset was tested
      // first.
      why = cat({"range ", num(offset), "+", num(size), " exceeds the buffer's ", num(impl_->size),
                 " bytes"});
    } else {
      // State, range and callback change together under the mutex, so whoever works through
      // core.mappings sees a complete request.
      impl_->map_state = Impl::MapState::Pending;
      impl_->map_offset = offset;
      impl_->map_size = size;
      impl_->map_callback = std::move(callback);
      core.mappings.push_back(impl_);
      return;
    }
  }
  refuse(core, "map_async", impl_->label, why);
  // The callback is moved away only on the accepted path, which has already returned, so it is
  // still intact here.
  if (callback) callback(MapStatus::ValidationError);
}

// The offset counts from the start of the buffer, not from the start of the mapped range. No bytes
// are copied: the span points straight into the mapped memory, so it must not outlive the mapping.
std::expected<std::span<const std::byte>, Error> Buffer::mapped_range(std::uint64_t offset,
                                                                      std::uint64_t size) const {
  // Builds the error with the buffer's label. It also copes with a missing impl_, because the
  // first check below uses it in that case.
  auto refusal = [&](std::string why) {
    return std::unexpected(
        Error{ErrorCode::Validation,
              cat({"mapped_range ", quoted(impl_ ? impl_->label : ""), ": ", why})});
  };
  if (!impl_) return refusal("no buffer");
  std::lock_guard lock(impl_->core->mutex);
  // A request that is still pending is refused too, since the data may not have arrived yet.
  if (impl_->map_state != Impl::MapState::Mapped) return refusal("the buffer is not mapped");
  std::uint64_t end = impl_->map_offset + impl_->map_size;
  // WHOLE_SIZE runs to the end of the mapped range, not of the buffer. With 32 bytes mapped from
  // offset 16, end is 48, and asking from offset 24 gives 24 bytes.
  if (size == WHOLE_SIZE) size = offset <= end ? end - offset : 0;
  // The order matters: offset is known to be at most end before end - offset is computed, so the
  // unsigned subtraction cannot wrap. An empty range exactly at the end is accepted.
  if (offset < impl_->map_offset || offset > end || size > end - offset) {
    return refusal(cat({"range ", num(offset), "+", num(size), " lies outside the mapped range ",
                        num(impl_->map_offset), "+", num(impl_->map_size)}));
  }
  // host points to the first byte of the buffer, since the whole memory was mapped from 0 and the
  // buffer was bound at 0. That is why the mapped offset is not added again.
  return std::span<const std::byte>(impl_->host + offset, static_cast<std::size_t>(size));
}

void Buffer::unmap() {
  if (!impl_) return;
  // The callback is taken out under the lock and called after it, so it can itself call methods of
  // this buffer that take the mutex.
  MapCallback aborted;
  {
    std::lock_guard lock(impl_->core->mutex);
    // Only a pending request still owes an answer. Unmapping a mapped or an unmapped buffer calls
    // nothing.
    if (impl_->map_state == Impl::MapState::Pending) aborted = std::move(impl_->map_callback);
    impl_->map_callback = nullptr;
    impl_->map_state = Impl::MapState::Unmapped;
  }
  if (aborted) aborted(MapStatus::Aborted);
}

// ---------------------------------------------------------------------------------------------
// Textures and views

Texture::Impl::~Impl() {
  // With an owner set, the image and memory are not this object's to release, so the destructor
  // leaves them alone.
  if (owner) return;
  if (image != VK_NULL_HANDLE) vkDestroyImage(core->device, image, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

Texture::Texture(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool Texture::valid() const noexcept { return impl_ && impl_->image != VK_NULL_HANDLE; }
std::uint32_t Texture::width() const noexcept { return impl_ ? impl_->width : 0; }
std::uint32_t Texture::height() const noexcept { return impl_ ? impl_->height : 0; }
std::uint32_t Texture::mip_level_count() const noexcept { return impl_ ? impl_->mips : 0; }
// Without an impl_ the format is only a filler value, so check valid() before relying on it.
TextureFormat Texture::format() const noexcept {
  return impl_ ? impl_->format : TextureFormat::Rgba8Unorm;
}
std::uint32_t Texture::usage() const noexcept { return impl_ ? impl_->usage : 0; }

namespace {

// Works like buffer_rule: an empty string means the descriptor passed. The size is checked before
// the mip count, whose upper limit is derived from it.
std::string texture_rule(const TextureDescriptor& d, const Limits& limits) {
  const Extent3d& size = d.size;
  std::uint32_t max = limits.max_texture_dimension_2d;
  if (size.width == 0 || size.height == 0 || size.width > max || size.height > max) {
    return cat({"size ", num(size.width), "x", num(size.height), " lies outside 1 to ", num(max)});
  }
  if (size.depth_or_array_layers != 1) return "textures have exactly one layer";
  // The full chain halves the larger side until it reaches 1, which takes as many levels as that
  // side has binary digits. For 800x600 the larger side needs 10 bits, so 1 to 10 levels are
  // allowed.
  std::uint32_t full_chain =
      static_cast<std::uint32_t>(std::bit_width(std::max(size.width, size.height)));
  if (d.mip_level_count == 0 || d.mip_level_count > full_chain) {
    return cat(
        {"mip_level_count ", num(d.mip_level_count), " lies outside 1 to ", num(full_chain)});
  }
  if (d.usage == 0) return "usage is empty";
  if ((d.usage & ~KNOWN_TEXTURE_USAGE) != 0) return "usage has unknown bits";
  // The usage must be exactly RENDER_ATTACHMENT. Depth textures can thus never be sampled or
  // copied, which is what lets resting_layout give them a single layout.
  if (is_depth(d.format) && d.usage != texture_usage::RENDER_ATTACHMENT) {
    return "depth textures may only be render attachments";
  }
  return {};
}

// Picks the layout a texture is left in after creation. The order of the tests decides for mixed
// usage: a texture that is both sampled and rendered to rests in the shader-read layout.
VkImageLayout resting_layout(TextureFormat format, std::uint32_t usage) {
  if (is_depth(format)) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // Must agree with bind_entry, which writes this same layout into descriptors for sampled
  // textures. Changing one without the other would make the descriptors name the wrong layout.
  if ((usage & texture_usage::TEXTURE_BINDING) != 0)
    return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  if ((usage & texture_usage::RENDER_ATTACHMENT) != 0)
    return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Reached by colour textures used only for copies, which have no attachment or sampling layout
  // to prefer.
  return VK_IMAGE_LAYOUT_GENERAL;
}

}  // namespace

// Follows the pattern of create_buffer: the returned object describes what was asked for, and its
// image stays null unless creation, allocation and binding all succeed.
Texture Device::create_texture(const TextureDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto t = std::make_shared<Texture::Impl>();
  t->core = impl_->core;
  t->label = descriptor.label;
  t->width = descriptor.size.width;
  t->height = descriptor.size.height;
  t->mips = descriptor.mip_level_count;
  t->format = descriptor.format;
  t->usage = descriptor.usage;
  t->resting = resting_layout(descriptor.format, descriptor.usage);
  if (core.is_lost()) return Texture(t);
  if (std::string why = texture_rule(descriptor, core.limits); !why.empty()) {
    refuse(core, "create_texture", descriptor.label, why);
    return Texture(t);
  }
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = detail::vk_format(descriptor.format);
  info.extent = {t->width, t->height, 1};
  info.mipLevels = t->mips;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // cleared at creation
  if ((t->usage & texture_usage::COPY_SRC) != 0) info.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if ((t->usage & texture_usage::TEXTURE_BINDING) != 0) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if ((t->usage & texture_usage::RENDER_ATTACHMENT) != 0) {
    info.usage |= is_depth(t->format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // A new image has no contents to preserve, and the clear below gives it defined ones.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  VkResult r = vkCreateImage(core.device, &info, nullptr, &image);
  if (r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating texture ", quoted(t->label)}));
    return Texture(t);
  }
  VkMemoryRequirements needs{};
  vkGetImageMemoryRequirements(core.device, image, &needs);
  r = bind_memory(core, needs, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, t->memory, nullptr);
  if (r == VK_SUCCESS) r = vkBindImageMemory(core.device, image, t->memory, 0);
  // The image is still held only in the local variable, so it is destroyed here. The memory handle
  // goes back to null to keep the destructor from freeing it again.
  if (r != VK_SUCCESS) {
    vkDestroyImage(core.device, image, nullptr);
    if (t->memory != VK_NULL_HANDLE) vkFreeMemory(core.device, t->memory, nullptr);
    t->memory = VK_NULL_HANDLE;
    report_vk(core, r, cat({"allocating texture ", quoted(t->label)}));
    return Texture(t);
  }
  // Set once the memory is bound, which makes the texture valid and hands the image to the
  // destructor.
  t->image = image;

  // Every texture starts as zeros (depth 0) in its resting layout, ahead of any use.
  detail::Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    VkCommandBuffer cb = core.is_lost() ? VK_NULL_HANDLE : core.pending_commands_locked(deferred);
    if (cb != VK_NULL_HANDLE) {
      VkImageAspectFlags aspect = detail::aspect_of(t->format);
      // Covers all mip levels of the single layer, so that no level is left with undefined
      // contents.
      VkImageSubresourceRange all{aspect, 0, t->mips, 0, 1};
      // The clear commands need a suitable layout, so the image first moves from undefined to
      // transfer destination. The second barrier then moves it on to its resting layout.
      detail::image_barrier(cb, image, aspect, 0, t->mips, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      // Vulkan has separate clear commands for colour and depth images, and neither accepts the
      // other kind.
      if (is_depth(t->format)) {
        VkClearDepthStencilValue zero{0.0f, 0};
        vkCmdClearDepthStencilImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                    &all);
      } else {
        VkClearColorValue zero{};
        vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
      }
      detail::image_barrier(cb, image, aspect, 0, t->mips, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            t->resting);
      // The clear has been recorded but not yet executed, so the texture has to stay alive even if
      // the caller drops it straight away.
      core.pending_keep.push_back(t);
    }
  }
  deferred.run(core);
  return Texture(t);
}

TextureView::Impl::~Impl() {
  // The device is reached through the texture, so a view needs its texture for as long as it
  // lives.
  if (view != VK_NULL_HANDLE) vkDestroyImageView(texture->core->device, view, nullptr);
}

TextureView::TextureView(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool TextureView::valid() const noexcept { return impl_ && impl_->view != VK_NULL_HANDLE; }

TextureView Texture::create_view(const TextureViewDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto v = std::make_shared<TextureView::Impl>();
  // Shares ownership of the texture. A view stays usable after the caller has let go of its
  // Texture handle.
  v->texture = impl_;
  v->label = descriptor.label;
  v->base_mip = descriptor.base_mip_level;
  v->mips = descriptor.mip_level_count;
  if (core.is_lost()) return TextureView(v);
  if (impl_->image == VK_NULL_HANDLE) {
    refuse(core, "create_view", descriptor.label,
           cat({"texture ", quoted(impl_->label), " is invalid"}));
    return TextureView(v);
  }
  // Must come before the subtractions below, which would wrap around for a base level beyond the
  // texture's last one.
  if (v->base_mip >= impl_->mips) {
    refuse(core, "create_view", descriptor.label,
           cat({"base_mip_level ", num(v->base_mip), " lies beyond the texture's ",
                num(impl_->mips), " levels"}));
    return TextureView(v);
  }
  // A count of 0 stands for all remaining levels. With 5 levels and a base of 2 the view gets 3,
  // and v->mips stores that resolved number.
  if (v->mips == 0) v->mips = impl_->mips - v->base_mip;
  // Subtracting on the right avoids the overflow that adding base and count could cause. With 5
  // levels and a base of 2, a count of 4 is refused because only 3 remain.
  if (v->mips > impl_->mips - v->base_mip) {
    refuse(core, "create_view", descriptor.label,
           cat({"mip levels ", num(v->base_mip), "+", num(v->mips), " exceed the texture's ",
                num(impl_->mips)}));
    return TextureView(v);
  }
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = impl_->image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = detail::vk_format(impl_->format);
  info.subresourceRange = {detail::aspect_of(impl_->format), v->base_mip, v->mips, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (VkResult r = vkCreateImageView(core.device, &info, nullptr, &view); r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating texture view ", quoted(v->label)}));
    return TextureView(v);
  }
  v->view = view;
  return TextureView(v);
}

// ---------------------------------------------------------------------------------------------
// Samplers

Sampler::Impl::~Impl() {
  if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

Sampler::Sampler(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool Sampler::valid() const noexcept { return impl_ && impl_->sampler != VK_NULL_HANDLE; }

namespace {

VkSamplerAddressMode vk_address(AddressMode mode) {
  switch (mode) {
    case AddressMode::ClampToEdge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
  // Reached only for a value outside the enum, as the switch handles the listed modes.
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkFilter vk_filter(FilterMode mode) {
  return mode == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

}  // namespace

Sampler Device::create_sampler(const SamplerDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto s = std::make_shared<Sampler::Impl>();
  s->core = impl_->core;
  s->label = descriptor.label;
  if (core.is_lost()) return Sampler(s);
  float lo = descriptor.lod_min_clamp;
  float hi = descriptor.lod_max_clamp;
  // NaN and infinity are caught first, because comparisons with NaN are false and would let it
  // through. Equal limits are allowed and pin sampling to one level of detail.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo < 0.0f || hi < lo) {
    refuse(core, "create_sampler", descriptor.label,
           "the level-of-detail clamp must satisfy 0 <= lod_min_clamp <= lod_max_clamp");
    return Sampler(s);
  }
  // The fields not set below stay zero, which leaves anisotropic filtering and depth comparison
  // off.
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = vk_filter(descriptor.mag_filter);
  info.minFilter = vk_filter(descriptor.min_filter);
  info.mipmapMode = descriptor.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                   : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = vk_address(descriptor.address_mode_u);
  info.addressModeV = vk_address(descriptor.address_mode_v);
  info.addressModeW = vk_address(descriptor.address_mode_w);
  info.minLod = lo;
  info.maxLod = hi;
  // None of the address modes that vk_address can return samples the border, so this colour has no
  // visible effect.
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  VkSampler sampler = VK_NULL_HANDLE;
  if (VkResult r = vkCreateSampler(core.device, &info, nullptr, &sampler); r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating sampler ", quoted(s->label)}));
    return Sampler(s);
  }
  s->sampler = sampler;
  return Sampler(s);
}

// ---------------------------------------------------------------------------------------------
// Bind-group layouts, bind groups, pipeline layouts

BindGroupLayout::Impl::~Impl() {
  if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

BindGroupLayout::BindGroupLayout(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool BindGroupLayout::valid() const noexcept { return impl_ && impl_->layout != VK_NULL_HANDLE; }

namespace {

VkDescriptorType vk_descriptor(BindingType type) {
  switch (type) {
    case BindingType::UniformBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingType::FilteringSampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingType::FloatTexture2d: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  }
  return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// Translates only the two known stages and drops other bits silently. create_bind_group_layout
// refuses such bits before calling it.
VkShaderStageFlags vk_stages(std::uint32_t visibility) {
  VkShaderStageFlags flags = 0;
  if ((visibility & shader_stage::VERTEX) != 0) flags |= VK_SHADER_STAGE_VERTEX_BIT;
  if ((visibility & shader_stage::FRAGMENT) != 0) flags |= VK_SHADER_STAGE_FRAGMENT_BIT;
  return flags;
}

}  // namespace

BindGroupLayout Device::create_bind_group_layout(
    const BindGroupLayoutDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto l = std::make_shared<BindGroupLayout::Impl>();
  l->core = impl_->core;
  l->label = descriptor.label;
  l->entries = descriptor.entries;
  // Sorting puts equal binding numbers next to each other, so the duplicate check below needs to
  // look only at the previous entry. Bindings 2, 0, 2 become 0, 2, 2, and the third entry is
  // refused.
  std::sort(l->entries.begin(), l->entries.end(),
            [](const BindGroupLayoutEntry& a, const BindGroupLayoutEntry& b) {
              return a.binding < b.binding;
            });
  if (core.is_lost()) return BindGroupLayout(l);
  for (std::size_t i = 0; i < l->entries.size(); ++i) {
    const BindGroupLayoutEntry& e = l->entries[i];
    std::string why;
    if (i > 0 && l->entries[i - 1].binding == e.binding) {
      why = cat({"binding ", num(e.binding), " appears twice"});
    } else if (e.visibility == 0 ||
               (e.visibility & ~(shader_stage::VERTEX | shader_stage::FRAGMENT)) != 0) {
      // Covers both an empty visibility and one with bits other than VERTEX and FRAGMENT.
      why = cat({"binding ", num(e.binding), " has no valid visibility"});
    } else if (e.type != BindingType::UniformBuffer && e.min_binding_size != 0) {
      // A minimum size has a meaning only for uniform buffers, where bind_entry compares it with
      // the bound range.
      why = cat({"binding ", num(e.binding), " is not a buffer but has a minimum size"});
    }
    if (!why.empty()) {
      refuse(core, "create_bind_group_layout", descriptor.label, why);
      return BindGroupLayout(l);
    }
  }
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const BindGroupLayoutEntry& e : l->entries) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = e.binding;
    b.descriptorType = vk_descriptor(e.type);
    // Each binding holds a single descriptor and not an array, which matches the single write per
    // entry in create_bind_group.
    b.descriptorCount = 1;
    b.stageFlags = vk_stages(e.visibility);
    bindings.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (VkResult r = vkCreateDescriptorSetLayout(core.device, &info, nullptr, &layout);
      r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating bind group layout ", quoted(l->label)}));
    return BindGroupLayout(l);
  }
  l->layout = layout;
  return BindGroupLayout(l);
}

BindGroup::Impl::~Impl() {
  // Destroying the pool frees the set.
  if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

BindGroup::BindGroup(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool BindGroup::valid() const noexcept { return impl_ && impl_->set != VK_NULL_HANDLE; }

namespace {

// Checks one entry against its layout entry and fills the descriptor it writes.
std::string bind_entry(const DeviceCore& core, const BindGroupLayoutEntry& slot,
                       const BindGroupEntry& entry, BindGroup::Impl& group,
                       VkDescriptorBufferInfo& buffer_info, VkDescriptorImageInfo& image_info) {
  // Prefix for the messages below, so that a refusal names the binding at fault.
  std::string where = cat({"binding ", num(entry.binding), ": "});
  switch (slot.type) {
    case BindingType::UniformBuffer: {
      // get_if gives null when the entry holds another kind of resource, which turns a type
      // mismatch into a message instead of an exception.
      const auto* binding = std::get_if<BufferBinding>(&entry.resource);
      if (binding == nullptr) return where + "expects a buffer";
      const auto& b = binding->buffer.impl();
      if (!same_device(b, core) || b->buffer == VK_NULL_HANDLE)
        return where + "the buffer is invalid";
      if ((b->usage & buffer_usage::UNIFORM) == 0) {
        return cat({where, "buffer ", quoted(b->label), " lacks UNIFORM usage"});
      }
      // The offset test also protects the subtractions below from wrapping. An offset equal to the
      // buffer's size gets through here but leaves 0 bytes, so the next check refuses it.
      if (binding->offset % UNIFORM_OFFSET_ALIGNMENT != 0 || binding->offset > b->size) {
        return cat({where, "offset ", num(binding->offset),
                    " is not a multiple of 256 inside the buffer"});
      }
      // WHOLE_SIZE is resolved before the limit checks, so they see real numbers. A buffer of 1024
      // bytes bound from offset 256 gives a range of 768.
      std::uint64_t size = binding->size == WHOLE_SIZE ? b->size - binding->offset : binding->size;
      if (size == 0 || size > b->size - binding->offset) {
        return cat({where, "range ", num(binding->offset), "+", num(size), " does not fit buffer ",
                    quoted(b->label), " of ", num(b->size), " bytes"});
      }
      // This also applies to WHOLE_SIZE, so a large buffer may need an explicit size to be bound.
      if (size > core.limits.max_uniform_buffer_binding_size) {
        return cat({where, "size ", num(size), " exceeds max_uniform_buffer_binding_size"});
      }
      if (size < slot.min_binding_size) {
        return cat({where, "size ", num(size), " is below the layout's minimum of ",
                    num(slot.min_binding_size)});
      }
      buffer_info = {b->buffer, binding->offset, size};
      // The shared pointer keeps the buffer alive as long as the group. Uniform buffers are also
      // listed separately in buffers, while samplers and views go only into resources.
      group.resources.push_back(b);
      group.buffers.push_back(b);
      return {};
    }
    case BindingType::FilteringSampler: {
      const auto* sampler = std::get_if<Sampler>(&entry.resource);
      if (sampler == nullptr) return where + "expects a sampler";
      const auto& s = sampler->impl();
      if (!same_device(s, core) || s->sampler == VK_NULL_HANDLE)
        return where + "the sampler is invalid";
      // Only the sampler is filled in, as Vulkan ignores the image view and layout for this
      // descriptor type.
      image_info.sampler = s->sampler;
      group.resources.push_back(s);
      return {};
    }
    case BindingType::FloatTexture2d: {
      const auto* view = std::get_if<TextureView>(&entry.resource);
      if (view == nullptr) return where + "expects a texture view";
      const auto& v = view->impl();
      // The device is checked through the view's texture, so v itself must be tested for null
      // first.
      if (!v || !same_device(v->texture, core) || v->view == VK_NULL_HANDLE) {
        return where + "the texture view is invalid";
      }
      // This also rules out depth textures, because texture_rule never lets them have
      // TEXTURE_BINDING.
      if ((v->texture->usage & texture_usage::TEXTURE_BINDING) == 0) {
        return cat({where, "texture ", quoted(v->texture->label), " lacks TEXTURE_BINDING usage"});
      }
      image_info.imageView = v->view;
      // Sampled textures rest in this layout, as chosen by resting_layout.
      image_info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      // Holding the view is enough to keep its texture alive too, since the view shares ownership
      // of it.
      group.resources.push_back(v);
      return {};
    }
  }
  return where + "unknown binding type";
}

}  // namespace

BindGroup Device::create_bind_group(const BindGroupDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto g = std::make_shared<BindGroup::Impl>();
  g->core = impl_->core;
  g->label = descriptor.label;
  g->layout = descriptor.layout.impl();
  if (core.is_lost()) return BindGroup(g);
  const auto& layout = g->layout;
  if (!same_device(layout, core) || layout->layout == VK_NULL_HANDLE) {
    refuse(core, "create_bind_group", descriptor.label, "the layout is invalid");
    return BindGroup(g);
  }
  // With equal counts, no unknown bindings and no duplicates, the entries must fill the layout's
  // slots exactly once each. That is why no later check looks for missing bindings.
  if (descriptor.entries.size() != layout->entries.size()) {
    refuse(core, "create_bind_group", descriptor.label,
           cat({num(descriptor.entries.size()), " entries given, the layout has ",
                num(layout->entries.size())}));
    return BindGroup(g);
  }
  // These vectors get their final size here because the writes store pointers to their elements.
  // Growing them later could move the elements and leave those pointers dangling.
  std::vector<VkDescriptorBufferInfo> buffers(layout->entries.size());
  std::vector<VkDescriptorImageInfo> images(layout->entries.size());
  std::vector<VkWriteDescriptorSet> writes(layout->entries.size());
  std::vector<bool> seen(layout->entries.size(), false);
  for (const BindGroupEntry& entry : descriptor.entries) {
    // Entries may come in any order. They are matched by binding number, and the position found in
    // the layout is used as the index into all the arrays.
    auto slot =
        std::find_if(layout->entries.begin(), layout->entries.end(),
                     [&](const BindGroupLayoutEntry& e) { return e.binding == entry.binding; });
    std::string why;
    // For a binding that is not found this equals the number of entries. It is used as an index
    // only in the branches where the slot exists.
    std::size_t index = static_cast<std::size_t>(slot - layout->entries.begin());
    if (slot == layout->entries.end()) {
      why = cat({"binding ", num(entry.binding), " is not in the layout"});
    } else if (seen[index]) {
      why = cat({"binding ", num(entry.binding), " is given twice"});
    } else {
      seen[index] = true;
      why = bind_entry(core, *slot, entry, *g, buffers[index], images[index]);
    }
    if (!why.empty()) {
      refuse(core, "create_bind_group", descriptor.label, why);
      // Earlier entries may already have been added, so the lists are emptied to keep a refused
      // group from holding on to their resources.
      g->resources.clear();
      g->buffers.clear();
      return BindGroup(g);
    }
    // The target set is left out for now, since it is allocated only after the entries have
    // passed.
    VkWriteDescriptorSet& w = writes[index];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = entry.binding;
    w.descriptorCount = 1;
    w.descriptorType = vk_descriptor(slot->type);
    if (slot->type == BindingType::UniformBuffer) {
      // Points into the vectors declared above, so they have to live until vkUpdateDescriptorSets
      // has read them.
      w.pBufferInfo = &buffers[index];
    } else {
      w.pImageInfo = &images[index];
    }
  }

  // The pool is sized to exactly what this one set needs. A layout with two uniform buffers and
  // one sampler gives two sizes, with counts 2 and 1.
  std::array<VkDescriptorPoolSize, 3> sizes{};
  std::uint32_t size_count = 0;
  for (BindingType type :
       {BindingType::UniformBuffer, BindingType::FilteringSampler, BindingType::FloatTexture2d}) {
    auto count = static_cast<std::uint32_t>(
        std::count_if(layout->entries.begin(), layout->entries.end(),
                      [&](const BindGroupLayoutEntry& e) { return e.type == type; }));
    // Types that do not occur are skipped, because Vulkan requires the descriptor count in a pool
    // size to be above 0.
    if (count > 0) sizes[size_count++] = {vk_descriptor(type), count};
  }
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Each group has a pool of its own, so destroying the group releases its set without touching
  // other groups.
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = size_count;
  pool_info.pPoolSizes = sizes.data();
  VkResult r = vkCreateDescriptorPool(core.device, &pool_info, nullptr, &g->pool);
  if (r == VK_SUCCESS) {
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = g->pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout->layout;
    r = vkAllocateDescriptorSets(core.device, &alloc, &g->set);
  } else {
    // The handle was passed directly to the failed call, so it is reset to keep the destructor
    // from destroying something that was not created.
    g->pool = VK_NULL_HANDLE;
  }
  if (r != VK_SUCCESS) {
    // If the pool exists but the set could not be allocated, the pool stays in g and the
    // destructor releases it. The null set makes valid() return false.
    g->set = VK_NULL_HANDLE;
    g->resources.clear();
    g->buffers.clear();
    report_vk(core, r, cat({"creating bind group ", quoted(g->label)}));
    return BindGroup(g);
  }
  for (VkWriteDescriptorSet& w : writes) w.dstSet = g->set;
  // A layout without entries is allowed and gives a valid set with nothing to write.
  if (!writes.empty()) {
    vkUpdateDescriptorSets(core.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                           nullptr);
  }
  // Added only on success, so resources then holds the layout together with the bound objects.
  g->resources.push_back(layout);
  return BindGroup(g);
}

PipelineLayout::Impl::~Impl() {
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

PipelineLayout::PipelineLayout(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool PipelineLayout::valid() const noexcept { return impl_ && impl_->layout != VK_NULL_HANDLE; }

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto p = std::make_shared<PipelineLayout::Impl>();
  p->core = impl_->core;
  p->label = descriptor.label;
  if (core.is_lost()) return PipelineLayout(p);
  // The device limit is checked first, before any of the layouts is looked at.
  if (descriptor.bind_group_layouts.size() > core.limits.max_bind_groups) {
    refuse(core, "create_pipeline_layout", descriptor.label,
           cat({num(descriptor.bind_group_layouts.size()), " bind groups exceed max_bind_groups ",
                num(core.limits.max_bind_groups)}));
    return PipelineLayout(p);
  }
  std::vector<VkDescriptorSetLayout> sets;
  for (std::size_t i = 0; i < descriptor.bind_group_layouts.size(); ++i) {
    const auto& group = descriptor.bind_group_layouts[i].impl();
    // A layout that failed to be created, or that belongs to another device, is reported by its
    // position in the list.
    if (!same_device(group, core) || group->layout == VK_NULL_HANDLE) {
      refuse(core, "create_pipeline_layout", descriptor.label,
             cat({"bind group layout ", num(i), " is invalid"}));
      return PipelineLayout(p);
    }
    // The position in this list becomes the set number that shaders use, so the order given by the
    // caller is kept and the layouts are not sorted.
    sets.push_back(group->layout);
    // Shares ownership of the bind-group layouts, in the same order as the set numbers.
    p->groups.push_back(group);
  }
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = static_cast<std::uint32_t>(sets.size());
  info.pSetLayouts = sets.data();
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (VkResult r = vkCreatePipelineLayout(core.device, &info, nullptr, &layout); r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating pipeline layout ", quoted(p->label)}));
    // The failed object lets go of the bind-group layouts it had collected.
    p->groups.clear();
    return PipelineLayout(p);
  }
  p->layout = layout;
  return PipelineLayout(p);
}

}  // namespace sl_platform::gpu
