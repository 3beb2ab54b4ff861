// Command encoders, render passes, texture-to-buffer copies and the queue (writes and submits).
#include <algorithm>
#include <cstring>

#include "gpu/internal.hpp"

namespace sl_platform::gpu {

using detail::cat;
using detail::DeviceCore;
using detail::num;
using detail::quoted;

namespace {

// A framebuffer lives as long as the submission that draws into it.
struct FramebufferOwner {
  // This reference holds the device core until the destructor body has run, so core->device is
  // still there when the framebuffer is destroyed, even if the submission's keep list is the last
  // owner.
  std::shared_ptr<DeviceCore> core;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  FramebufferOwner(std::shared_ptr<DeviceCore> c, VkFramebuffer f)
      : core(std::move(c)), framebuffer(f) {}
  // A copy would destroy the same VkFramebuffer a second time, so the owner is shared through a
  // shared_ptr in the keep list instead.
  FramebufferOwner(const FramebufferOwner&) = delete;
  FramebufferOwner& operator=(const FramebufferOwner&) = delete;
  ~FramebufferOwner() { vkDestroyFramebuffer(core->device, framebuffer, nullptr); }
};

// Passes when the object exists and was created on this very device. Callers still have to check
// the Vulkan handle themselves, because an object can exist while its handle is null.
template <class T>
bool usable(const std::shared_ptr<T>& object, const DeviceCore& core) {
  return object && object->core.get() == &core;
}

// Size of one dimension at a mip level, halved per level, rounded down and held at 1 or more. For
// a base of 100, level 2 gives 25; for a base of 5, level 3 shifts to 0 and becomes 1. The level
// must be below 32, the width of the shifted type.
std::uint32_t mip_extent(std::uint32_t base, std::uint32_t level) {
  return std::max<std::uint32_t>(base >> level, 1);
}

// Checks that a region of one mip level lies inside a colour texture.
std::string region_rule(const Texture::Impl& t, std::uint32_t mip, const Origin3d& origin,
                        const Extent3d& size) {
  // An empty string means the region is accepted; other results are the text of the error. Regions
  // of zero width or height pass here, so the callers test for them before they record a copy.
  if (is_depth(t.format)) return "depth textures cannot be copied";
  // This has to come before mip_extent, which shifts by the level and relies on it being in range.
  if (mip >= t.mips) return cat({"mip level ", num(mip), " is beyond the texture's ", num(t.mips)});
  if (size.depth_or_array_layers != 1 || origin.z != 0) return "copies cover exactly one layer";
  std::uint64_t w = mip_extent(t.width, mip);
  std::uint64_t h = mip_extent(t.height, mip);
  // The sums are taken in 64 bits so that a huge origin cannot wrap round and look small. On a 25
  // texel wide level, origin 20 with width 5 fits exactly, while width 6 gives 26 and is refused.
  if (std::uint64_t{origin.x} + size.width > w || std::uint64_t{origin.y} + size.height > h) {
    return cat({"region ", num(origin.x), ",", num(origin.y), " + ", num(size.width), "x",
                num(size.height), " exceeds mip level ", num(mip), " of ", num(w), "x", num(h)});
  }
  return {};
}

// Checks that a buffer holds `height` rows of `row` bytes at `bytes_per_row` from `offset`.
std::string rows_rule(const TexelCopyBufferLayout& layout, std::uint32_t width,
                      std::uint32_t height, std::uint64_t available) {
  // Rows are measured at 4 bytes per texel, so a format with another texel size would need changes
  // here and in both copy functions. The height must be at least 1, since height - 1 is computed
  // below; both callers skip this check for empty regions.
  std::uint64_t row = std::uint64_t{width} * 4;
  // The stride matters from the second row on, so a single row may come with any bytes_per_row,
  // even 0.
  if (height > 1 && layout.bytes_per_row < row) {
    return cat({"bytes_per_row ", num(layout.bytes_per_row), " is less than a row of ", num(row),
                " bytes"});
  }
  if (layout.rows_per_image != 0 && layout.rows_per_image < height) {
    return cat(
        {"rows_per_image ", num(layout.rows_per_image), " is less than the height ", num(height)});
  }
  // The last row counts with its texels alone, not with its padding. For width 10, height 3 and
  // bytes_per_row 256 the span is 2 * 256 + 40 = 552 bytes, not 768.
  std::uint64_t span = std::uint64_t{height - 1} * layout.bytes_per_row + row;
  // Testing the offset first keeps available - offset from wrapping below zero, and the
  // subtraction avoids an offset + span that could overflow.
  if (layout.offset > available || span > available - layout.offset) {
    return cat({"the region needs ", num(span), " bytes from offset ", num(layout.offset), ", but ",
                num(available), " bytes are there"});
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command encoders

CommandEncoder::Impl::~Impl() {
  // After a successful finish() the handle belongs to the CommandBuffer and is null here, so this
  // frees command buffers that were abandoned or refused. The body runs before the members are
  // destroyed, so the command buffer goes before the framebuffers and views in keep.
  if (cb == VK_NULL_HANDLE) return;
  // Vulkan wants access to a command pool synchronised by the application, and this pool is shared
  // by the whole device, so freeing takes the core's mutex. The last reference must therefore not
  // be dropped by code that already holds that mutex.
  std::lock_guard lock(core->mutex);
  vkFreeCommandBuffers(core->device, core->command_pool, 1, &cb);
}

CommandBuffer::Impl::~Impl() {
  // Once submitted, the command buffer is freed along with its submission. One that was finished
  // but not submitted, or whose submission failed, is freed here.
  if (cb == VK_NULL_HANDLE || submitted) return;
  std::lock_guard lock(core->mutex);
  vkFreeCommandBuffers(core->device, core->command_pool, 1, &cb);
}

CommandEncoder::CommandEncoder(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CommandBuffer::CommandBuffer(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// False for a default handle, for the result of a failed finish() and after submission, which are
// the cases that submit() refuses.
bool CommandBuffer::valid() const noexcept {
  return impl_ && impl_->cb != VK_NULL_HANDLE && !impl_->submitted;
}

CommandEncoder Device::create_command_encoder(std::string_view label) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto e = std::make_shared<CommandEncoder::Impl>();
  e->core = impl_->core;
  e->label = label;
  // On a lost device the encoder has no command buffer. Later calls see the null handle and return
  // quietly, so callers need no special path for device loss.
  if (core.is_lost()) return CommandEncoder(e);
  // Declared outside the locked block and run after it, so that whatever the locked calls put off
  // happens without the core's mutex held. The queue functions below follow the same pattern.
  detail::Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = core.command_pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(core.device, &info, &e->cb);
    if (r == VK_SUCCESS) {
      VkCommandBufferBeginInfo begin{};
      begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
      // Matches the rule in submit() that a command buffer is accepted once and refused after
      // that.
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      r = vkBeginCommandBuffer(e->cb, &begin);
      if (r != VK_SUCCESS) vkFreeCommandBuffers(core.device, core.command_pool, 1, &e->cb);
    }
    if (r != VK_SUCCESS) {
      // Clears the handle after either failure, so that the destructor does not free a command
      // buffer that was already freed above or was not allocated.
      e->cb = VK_NULL_HANDLE;
      core.report_vk_locked(r, cat({"creating command encoder ", quoted(e->label)}), deferred);
    }
  }
  deferred.run(core);
  return CommandEncoder(e);
}

RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& descriptor) {
  auto pass = std::make_shared<RenderPassEncoder::Impl>();
  pass->encoder = impl_;
  if (!impl_) return RenderPassEncoder(pass);
  Impl& e = *impl_;
  // A finished encoder has already had its errors read by finish(), so misuse is reported at once.
  // With another pass open the encoder is still alive, and the error is kept on it until finish().
  if (e.finished || e.pass_open) {
    if (e.finished) {
      detail::refuse(*e.core, "begin_render_pass", descriptor.label, "the encoder is finished");
    } else {
      e.fail("begin_render_pass: another render pass is open");
    }
    pass->encoder = nullptr;  // ending this pass must not close the open one
    return RenderPassEncoder(pass);
  }
  // Set before the checks, so a pass that is refused below still counts as open until its end() is
  // called. Calls made in between meet the same rules as in a good pass.
  e.pass_open = true;
  if (e.cb == VK_NULL_HANDLE) return RenderPassEncoder(pass);
  DeviceCore& core = *e.core;

  // A refused pass keeps its encoder but leaves recording false. Its draws and state changes are
  // then ignored, and end() clears pass_open without recording vkCmdEndRenderPass, which would
  // have no matching begin.
  auto refusal = [&](std::string_view why) {
    e.fail(cat({"begin_render_pass ", quoted(descriptor.label), ": ", why}));
    return RenderPassEncoder(pass);
  };
  std::size_t colors = descriptor.color_attachments.size();
  if (colors > detail::MAX_COLOR_ATTACHMENTS) return refusal("too many colour attachments");
  if (colors == 0 && !descriptor.depth_stencil_attachment)
    return refusal("the pass has no attachment");

  detail::RenderPassKey key;
  // views and clears run in parallel and in the attachment order of the render pass: colours
  // first, depth last. Vulkan matches both arrays to the attachments by index.
  std::vector<VkImageView> views;
  std::vector<VkClearValue> clears;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Checks one attachment and notes its size; the first one sets the pass size.
  auto attach = [&](const TextureView& view, bool depth, std::string_view what) -> std::string {
    const auto& v = view.impl();
    if (!v || !usable(v->texture, core) || v->view == VK_NULL_HANDLE)
      return cat({what, " is invalid"});
    const Texture::Impl& t = *v->texture;
    if ((t.usage & texture_usage::RENDER_ATTACHMENT) == 0) {
      return cat({what, ": texture ", quoted(t.label), " lacks RENDER_ATTACHMENT usage"});
    }
    if (is_depth(t.format) != depth) return cat({what, " has the wrong kind of format"});
    // A framebuffer attachment has to be a single mip level, and the pass size below is taken from
    // the view's base level.
    if (v->mips != 1) return cat({what, " must view exactly one mip level"});
    std::uint32_t w = mip_extent(t.width, v->base_mip);
    std::uint32_t h = mip_extent(t.height, v->base_mip);
    // An empty views list marks the first attachment. In a pass without colours the depth
    // attachment is the first and sets the size.
    if (views.empty()) {
      width = w;
      height = h;
    } else if (w != width || h != height) {
      return cat(
          {what, " is ", num(w), "x", num(h), " but the pass is ", num(width), "x", num(height)});
    }
    views.push_back(v->view);
    // The command buffer refers to the view until the GPU is done, so the reference travels from
    // the encoder to the command buffer and on to the submission.
    e.keep.push_back(v);
    return {};
  };
  for (std::size_t i = 0; i < colors; ++i) {
    const RenderPassColorAttachment& a = descriptor.color_attachments[i];
    if (std::string why = attach(a.view, false, cat({"colour attachment ", num(i)}));
        !why.empty()) {
      return refusal(why);
    }
    const Texture::Impl& t = *a.view.impl()->texture;
    // Clearing starts from UNDEFINED, which lets the driver drop the old contents, while loading
    // has to name the layout the image is really in. Both end in the texture's resting layout, the
    // state from which the copy functions start their barriers and to which they return.
    key.colors[key.color_count++] = {
        detail::vk_format(t.format),
        a.load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD,
        a.store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                     : VK_ATTACHMENT_STORE_OP_DONT_CARE,
        a.load_op == LoadOp::Clear ? VK_IMAGE_LAYOUT_UNDEFINED : t.resting, t.resting};
    VkClearValue clear{};
    clear.color.float32[0] = static_cast<float>(a.clear_value.r);
    clear.color.float32[1] = static_cast<float>(a.clear_value.g);
    clear.color.float32[2] = static_cast<float>(a.clear_value.b);
    clear.color.float32[3] = static_cast<float>(a.clear_value.a);
    // Pushed even when the attachment is loaded. Vulkan ignores the value then, but leaving it out
    // would shift the values of later attachments, such as depth, to the wrong index.
    clears.push_back(clear);
    pass->color_formats.push_back(t.format);
  }
  if (descriptor.depth_stencil_attachment) {
    const RenderPassDepthStencilAttachment& a = *descriptor.depth_stencil_attachment;
    if (std::string why = attach(a.view, true, "the depth attachment"); !why.empty())
      return refusal(why);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well. It applies even when depth is loaded rather than cleared.
    if (!(a.depth_clear_value >= 0.0f && a.depth_clear_value <= 1.0f)) {
      return refusal("depth_clear_value lies outside 0 to 1");
    }
    const Texture::Impl& t = *a.view.impl()->texture;
    key.depth = {
        detail::vk_format(t.format),
        a.depth_load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD,
        a.depth_store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                           : VK_ATTACHMENT_STORE_OP_DONT_CARE,
        a.depth_load_op == LoadOp::Clear ? VK_IMAGE_LAYOUT_UNDEFINED : t.resting, t.resting};
    VkClearValue clear{};
    clear.depthStencil = {a.depth_clear_value, 0};
    clears.push_back(clear);
    pass->depth_format = t.format;
  }

  detail::Deferred deferred;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  {
    std::lock_guard lock(core.mutex);
    render_pass = core.render_pass_locked(key, deferred);
  }
  deferred.run(core);
  if (render_pass == VK_NULL_HANDLE) return refusal("no render pass could be created");
  VkFramebufferCreateInfo fb_info{};
  fb_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fb_info.renderPass = render_pass;
  fb_info.attachmentCount = static_cast<std::uint32_t>(views.size());
  fb_info.pAttachments = views.data();
  fb_info.width = width;
  fb_info.height = height;
  fb_info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (VkResult r = vkCreateFramebuffer(core.device, &fb_info, nullptr, &framebuffer);
      r != VK_SUCCESS) {
    detail::report_vk(core, r, "creating a framebuffer");
    return refusal("no framebuffer could be created");
  }
  // From here the keep list owns the framebuffer, so it is destroyed whether the encoder is
  // dropped, the submit fails or the submission completes.
  e.keep.push_back(std::make_shared<FramebufferOwner>(e.core, framebuffer));

  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = render_pass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{0, 0}, {width, height}};
  begin.clearValueCount = static_cast<std::uint32_t>(clears.size());
  begin.pClearValues = clears.data();
  vkCmdBeginRenderPass(e.cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
  // Row 0 at the top, +Y up in clip space, counter-clockwise still front-facing.
  VkViewport viewport{0.0f,
                      static_cast<float>(height),
                      static_cast<float>(width),
                      -static_cast<float>(height),
                      0.0f,
                      1.0f};
  // The viewport starts at y = height and has a negative height. For a height of 600, clip y = +1
  // lands on 0, the top row, and y = -1 on 600. Pipelines rely on this flip for their winding
  // order.
  vkCmdSetViewport(e.cb, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, {width, height}};
  vkCmdSetScissor(e.cb, 0, 1, &scissor);
  // Set after vkCmdBeginRenderPass has been recorded, because end() uses this flag to decide
  // whether there is a native pass to end.
  pass->recording = true;
  pass->render_pass = render_pass;
  pass->width = width;
  pass->height = height;
  return RenderPassEncoder(pass);
}

void CommandEncoder::copy_texture_to_buffer(const TexelCopyTextureInfo& source,
                                            const TexelCopyBufferInfo& destination, Extent3d size) {
  if (!impl_) return;
  Impl& e = *impl_;
  if (e.finished) {
    detail::refuse(*e.core, "copy_texture_to_buffer", e.label, "the encoder is finished");
    return;
  }
  if (e.pass_open) {
    e.fail("copy_texture_to_buffer: a render pass is open");
    return;
  }
  // Without a command buffer, creation has failed or the device was lost, so there is nothing to
  // record and no further error is raised.
  if (e.cb == VK_NULL_HANDLE) return;
  DeviceCore& core = *e.core;
  const auto& t = source.texture.impl();
  const auto& b = destination.buffer.impl();
  const TexelCopyBufferLayout& layout = destination.layout;
  // The checks run as one chain and the first failure gives the message. The order matters: t and
  // b are shown to be usable before their usage flags, labels and sizes are read.
  std::string why;
  if (!usable(t, core) || t->image == VK_NULL_HANDLE) {
    why = "the source texture is invalid";
  } else if (!usable(b, core) || b->buffer == VK_NULL_HANDLE) {
    why = "the destination buffer is invalid";
  } else if ((t->usage & texture_usage::COPY_SRC) == 0) {
    why = cat({"texture ", quoted(t->label), " lacks COPY_SRC usage"});
  } else if ((b->usage & buffer_usage::COPY_DST) == 0) {
    why = cat({"buffer ", quoted(b->label), " lacks COPY_DST usage"});
  } else if (layout.bytes_per_row % COPY_BYTES_PER_ROW_ALIGNMENT != 0) {
    why = cat({"bytes_per_row ", num(layout.bytes_per_row), " is not a multiple of 256"});
  } else if (layout.offset % 4 != 0) {
    why = "the buffer offset is not a multiple of 4";
  } else if (why = region_rule(*t, source.mip_level, source.origin, size);
             why.empty() && size.width > 0 && size.height > 0) {
    // Stricter than rows_rule, which lets a single row have any stride. Here bytes_per_row becomes
    // bufferRowLength, which Vulkan wants to be 0 or at least the copy width, and 0 would silently
    // mean tightly packed rows.
    if (layout.bytes_per_row < std::uint64_t{size.width} * 4) {
      why = cat({"bytes_per_row ", num(layout.bytes_per_row), " is less than a row of ",
                 num(std::uint64_t{size.width} * 4), " bytes"});
    } else {
      why = rows_rule(layout, size.width, size.height, b->size);
    }
  }
  if (!why.empty()) {
    e.fail(cat({"copy_texture_to_buffer: ", why}));
    return;
  }
  e.keep.push_back(t);
  e.keep.push_back(b);
  // Besides being kept alive, the buffer is listed so that submit() can refuse it while mapped and
  // stamp its last use. This comes before the exit for empty sizes, so an empty copy is held to
  // the same rule.
  e.buffers.push_back(b);
  if (size.width == 0 || size.height == 0) return;
  VkImageAspectFlags aspect = detail::aspect_of(t->format);
  // Moves just the copied mip level out of its resting layout. The second barrier below must bring
  // it back, since later passes and copies take the resting layout for granted.
  detail::image_barrier(e.cb, t->image, aspect, source.mip_level, 1, t->resting,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy region{};
  region.bufferOffset = layout.offset;
  // Vulkan counts the row length in texels, not bytes: 256 bytes per row become 64 texels.
  region.bufferRowLength = layout.bytes_per_row / 4;
  // Zero means that the image height equals the copied height, which is enough because copies
  // cover a single layer.
  region.bufferImageHeight = 0;
  region.imageSubresource = {aspect, source.mip_level, 0, 1};
  region.imageOffset = {static_cast<std::int32_t>(source.origin.x),
                        static_cast<std::int32_t>(source.origin.y), 0};
  region.imageExtent = {size.width, size.height, 1};
  vkCmdCopyImageToBuffer(e.cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b->buffer, 1,
                         &region);
  detail::image_barrier(e.cb, t->image, aspect, source.mip_level, 1,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->resting);
  detail::full_barrier(e.cb);  // the copy's writes become visible to later work and to the host
}

CommandBuffer CommandEncoder::finish() {
  if (!impl_) return {};
  Impl& e = *impl_;
  DeviceCore& core = *e.core;
  if (e.finished) {
    detail::refuse(core, "finish", e.label, "the encoder is already finished");
    return {};
  }
  e.finished = true;
  // Must come before the error check below. The refusal leaves the command buffer with the encoder
  // and not yet ended, so a later end() on the open pass still has a valid handle to record into.
  if (e.pass_open) e.fail("a render pass is still open");
  auto out = std::make_shared<CommandBuffer::Impl>();
  out->core = e.core;
  out->label = e.label;
  if (e.cb == VK_NULL_HANDLE || core.is_lost()) return CommandBuffer(out);
  // Errors gathered while recording surface here as one report. The caller still gets a
  // CommandBuffer, but without a handle, so submit() will call it invalid.
  if (!e.error.empty()) {
    detail::refuse(core, "command encoder", e.label, e.error);
    return CommandBuffer(out);
  }
  // On failure the handle stays with the encoder, whose destructor frees it.
  if (VkResult r = vkEndCommandBuffer(e.cb); r != VK_SUCCESS) {
    detail::report_vk(core, r, cat({"finishing command encoder ", quoted(e.label)}));
    return CommandBuffer(out);
  }
  // Ownership passes over here: clearing the encoder's handle prevents a double free, and the keep
  // list moves along so that the recorded objects outlive the commands that use them.
  out->cb = e.cb;
  e.cb = VK_NULL_HANDLE;
  out->keep = std::move(e.keep);
  out->buffers = std::move(e.buffers);
  return CommandBuffer(out);
}

// ---------------------------------------------------------------------------------------------
// Render passes

RenderPassEncoder::RenderPassEncoder(std::shared_ptr<Impl> impl) noexcept
    : impl_(std::move(impl)) {}

// Ending on destruction closes a pass that the caller merely let go out of scope. After an
// explicit end() or a move this does nothing.
RenderPassEncoder::~RenderPassEncoder() { end(); }

RenderPassEncoder& RenderPassEncoder::operator=(RenderPassEncoder&& other) noexcept {
  if (this != &other) {
    // The pass being replaced has to be ended first. Otherwise its encoder would keep pass_open
    // set and refuse further passes and copies.
    end();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

namespace {

// The encoder of a pass that still records, else nothing.
CommandEncoder::Impl* recording(const std::shared_ptr<RenderPassEncoder::Impl>& pass) {
  // Gate for the pass methods that record. A null result means ignore the call: the pass has ended
  // or was refused, and an error, where one was due, has been raised elsewhere.
  if (!pass || pass->ended || !pass->recording || !pass->encoder) return nullptr;
  // Native commands may have changed the bindings tracked here, so mixing the two is an error on
  // the encoder.
  if (pass->native) {
    pass->encoder->fail("the render pass was handed to native commands");
    return nullptr;
  }
  return pass->encoder.get();
}

// Builds text for the mismatch message, for example "[a, b] depth none" for two colour formats a
// and b without depth.
std::string formats_text(const std::vector<TextureFormat>& colors,
                         std::optional<TextureFormat> depth) {
  std::string out = "[";
  for (std::size_t i = 0; i < colors.size(); ++i) {
    out += cat({i > 0 ? ", " : "", texture_format_name(colors[i])});
  }
  out += cat({"] depth ", depth ? texture_format_name(*depth) : "none"});
  return out;
}

// Checks the state a draw needs and binds the bind groups that changed.
std::string prepare_draw(RenderPassEncoder::Impl& pass, bool indexed, std::uint32_t count,
                         std::uint32_t instance_count, std::uint32_t first,
                         std::uint32_t first_instance) {
  if (!pass.pipeline) return "no pipeline is set";
  const RenderPipeline::Impl& pipeline = *pass.pipeline;
  const PipelineLayout::Impl& layout = *pipeline.layout;
  // Group i of the pass must be set for each group of the pipeline layout. Extra groups set beyond
  // the layout are neither checked nor bound.
  for (std::size_t i = 0; i < layout.groups.size(); ++i) {
    if (i >= pass.groups.size() || !pass.groups[i])
      return cat({"bind group ", num(i), " is not set"});
    // Compares the contents of the layouts rather than their identity, so a bind group made from a
    // separate layout with equal entries is accepted.
    if (pass.groups[i]->layout->entries != layout.groups[i]->entries) {
      return cat({"bind group ", num(i), " does not match the pipeline layout"});
    }
  }
  for (std::size_t slot = 0; slot < pipeline.slots.size(); ++slot) {
    const RenderPipeline::Impl::Slot& s = pipeline.slots[slot];
    if (slot >= pass.vertex_buffers.size() || !pass.vertex_buffers[slot].buffer) {
      return cat({"vertex buffer slot ", num(slot), " is not set"});
    }
    // Number of elements the draw reads from this slot, counted from the start of the bound range.
    // For an indexed draw the vertex range depends on the index values, so per-vertex slots stay
    // at 0 and merely have to be set.
    std::uint64_t elements = 0;
    if (s.step == VertexStepMode::Instance) {
      elements = std::uint64_t{first_instance} + instance_count;
    } else if (!indexed) {
      elements = std::uint64_t{first} + count;
    }
    // A draw of no vertices or no instances reads nothing, even if first or first_instance is
    // large.
    if (elements == 0 || (s.step == VertexStepMode::Instance ? instance_count : count) == 0)
      continue;
    // The last element needs last_stride bytes instead of a full stride. With 4 elements, stride
    // 16 and last_stride 12, the draw needs 3 * 16 + 12 = 60 bytes rather than 64.
    std::uint64_t needed = (elements - 1) * s.stride + s.last_stride;
    if (needed > pass.vertex_buffers[slot].size) {
      return cat({"vertex buffer slot ", num(slot), " needs ", num(needed), " bytes but ",
                  num(pass.vertex_buffers[slot].size), " are bound"});
    }
  }
  if (indexed) {
    if (!pass.index_buffer) return "no index buffer is set";
    std::uint64_t index_bytes = pass.index_format == IndexFormat::Uint16 ? 2 : 4;
    // Adding in 64 bits keeps first + count from wrapping. Index 6 plus 6 Uint16 indices needs 24
    // bytes of the bound range.
    std::uint64_t needed = (std::uint64_t{first} + count) * index_bytes;
    if (needed > pass.index_size) {
      return cat({"indices ", num(first), "+", num(count), " exceed the ",
                  num(pass.index_size / index_bytes), " bound indices"});
    }
  }
  VkCommandBuffer cb = pass.encoder->cb;
  // Sets bound under another layout may not carry over, so a new layout forgets them and the loop
  // below binds them afresh. Nulls work as markers because set_bind_group refuses null sets.
  if (pass.bound_layout != layout.layout) {
    pass.bound_layout = layout.layout;
    pass.bound_sets.assign(layout.groups.size(), VK_NULL_HANDLE);
  }
  if (pass.bound_sets.size() < layout.groups.size()) pass.bound_sets.resize(layout.groups.size());
  for (std::size_t i = 0; i < layout.groups.size(); ++i) {
    VkDescriptorSet set = pass.groups[i]->set;
    // Repeated draws with the same groups record no new bind commands.
    if (pass.bound_sets[i] == set) continue;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout.layout,
                            static_cast<std::uint32_t>(i), 1, &set, 0, nullptr);
    pass.bound_sets[i] = set;
  }
  return {};
}

}  // namespace

void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  const auto& p = pipeline.impl();
  if (!usable(p, *e->core) || p->pipeline == VK_NULL_HANDLE) {
    e->fail("set_pipeline: the pipeline is invalid");
    return;
  }
  // Vulkan requires pipeline and render pass to be compatible. Comparing the format lists, order
  // included, catches a mismatch before it is recorded.
  if (p->color_formats != impl_->color_formats || p->depth_format != impl_->depth_format) {
    e->fail(cat({"set_pipeline: pipeline ", quoted(p->label), " targets ",
                 formats_text(p->color_formats, p->depth_format), " but the pass has ",
                 formats_text(impl_->color_formats, impl_->depth_format)}));
    return;
  }
  vkCmdBindPipeline(e->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
  // Bind groups are left alone here; prepare_draw compares them with the new pipeline's layout at
  // the next draw.
  impl_->pipeline = p;
  e->keep.push_back(p);
}

void RenderPassEncoder::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                         std::uint32_t height) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  const std::uint32_t pass_w = impl_->width;
  const std::uint32_t pass_h = impl_->height;
  // The rectangle is clamped to the pass instead of refused. In a pass 800 wide, x = 700 with
  // width 200 gives 100, and x = 900 is moved to 800 with width 0, which draws nothing. The 64-bit
  // sum keeps x0 + width from wrapping.
  const std::uint32_t x0 = std::min(x, pass_w);
  const std::uint32_t y0 = std::min(y, pass_h);
  const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x0} + width, pass_w) - x0);
  const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{y0} + height, pass_h) - y0);
  VkRect2D scissor{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)}, {w, h}};
  vkCmdSetScissor(e->cb, 0, 1, &scissor);
}

void RenderPassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  const auto& g = group.impl();
  if (index >= e->core->limits.max_bind_groups) {
    e->fail(cat({"set_bind_group: index ", num(index), " exceeds max_bind_groups"}));
    return;
  }
  if (!usable(g, *e->core) || g->set == VK_NULL_HANDLE) {
    e->fail(cat({"set_bind_group ", num(index), ": the bind group is invalid"}));
    return;
  }
  // Stores the group without recording a command, since binding needs a pipeline layout that may
  // not be set yet. Groups can therefore be set before or after the pipeline.
  if (impl_->groups.size() <= index) impl_->groups.resize(index + 1);
  impl_->groups[index] = g;
  e->keep.push_back(g);
  // The buffers inside the group count as used by this command buffer, so submit() checks that
  // they are unmapped and updates their last use.
  e->buffers.insert(e->buffers.end(), g->buffers.begin(), g->buffers.end());
}

void RenderPassEncoder::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer,
                                          std::uint64_t offset, std::uint64_t size) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  const auto& b = buffer.impl();
  std::string why;
  if (slot >= e->core->limits.max_vertex_buffers) {
    why = "the slot exceeds max_vertex_buffers";
  } else if (!usable(b, *e->core) || b->buffer == VK_NULL_HANDLE) {
    why = "the buffer is invalid";
  } else if ((b->usage & buffer_usage::VERTEX) == 0) {
    why = cat({"buffer ", quoted(b->label), " lacks VERTEX usage"});
  } else if (offset % 4 != 0 || offset > b->size) {
    why = "the offset is not a multiple of 4 inside the buffer";
  } else if (size != WHOLE_SIZE && size > b->size - offset) {
    why = cat(
        {"range ", num(offset), "+", num(size), " exceeds the buffer's ", num(b->size), " bytes"});
  }
  if (!why.empty()) {
    e->fail(cat({"set_vertex_buffer ", num(slot), ": ", why}));
    return;
  }
  if (impl_->vertex_buffers.size() <= slot) impl_->vertex_buffers.resize(slot + 1);
  // Keeps the bytes available from the offset on, which is what prepare_draw compares against.
  // With WHOLE_SIZE, a 1024 byte buffer bound at offset 256 records 768. The subtraction cannot
  // wrap because offset was checked against the size above.
  impl_->vertex_buffers[slot] = {b, size == WHOLE_SIZE ? b->size - offset : size};
  VkDeviceSize vk_offset = offset;
  vkCmdBindVertexBuffers(e->cb, slot, 1, &b->buffer, &vk_offset);
  e->keep.push_back(b);
  e->buffers.push_back(b);
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format,
                                         std::uint64_t offset, std::uint64_t size) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  const auto& b = buffer.impl();
  // Two or four bytes per index. The offset must be a multiple of this, as Vulkan demands for
  // index buffers.
  std::uint64_t index_bytes = format == IndexFormat::Uint16 ? 2 : 4;
  std::string why;
  if (!usable(b, *e->core) || b->buffer == VK_NULL_HANDLE) {
    why = "the buffer is invalid";
  } else if ((b->usage & buffer_usage::INDEX) == 0) {
    why = cat({"buffer ", quoted(b->label), " lacks INDEX usage"});
  } else if (offset % index_bytes != 0 || offset > b->size) {
    why = "the offset is not aligned to the index size inside the buffer";
  } else if (size != WHOLE_SIZE && size > b->size - offset) {
    why = cat(
        {"range ", num(offset), "+", num(size), " exceeds the buffer's ", num(b->size), " bytes"});
  }
  if (!why.empty()) {
    e->fail(cat({"set_index_buffer: ", why}));
    return;
  }
  impl_->index_buffer = b;
  impl_->index_format = format;
  impl_->index_size = size == WHOLE_SIZE ? b->size - offset : size;
  vkCmdBindIndexBuffer(e->cb, b->buffer, offset,
                       format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  e->keep.push_back(b);
  e->buffers.push_back(b);
}

void RenderPassEncoder::draw(std::uint32_t vertex_count, std::uint32_t instance_count,
                             std::uint32_t first_vertex, std::uint32_t first_instance) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  // prepare_draw also records the pending descriptor set binds, so it has to run directly before
  // the draw, and its error must stop the draw.
  if (std::string why =
          prepare_draw(*impl_, false, vertex_count, instance_count, first_vertex, first_instance);
      !why.empty()) {
    e->fail(cat({"draw: ", why}));
    return;
  }
  vkCmdDraw(e->cb, vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPassEncoder::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                                     std::uint32_t first_index, std::int32_t base_vertex,
                                     std::uint32_t first_instance) {
  CommandEncoder::Impl* e = recording(impl_);
  if (e == nullptr) return;
  if (std::string why =
          prepare_draw(*impl_, true, index_count, instance_count, first_index, first_instance);
      !why.empty()) {
    e->fail(cat({"draw_indexed: ", why}));
    return;
  }
  vkCmdDrawIndexed(e->cb, index_count, instance_count, first_index, base_vertex, first_instance);
}

void RenderPassEncoder::end() {
  if (!impl_ || impl_->ended) return;
  // Marked first, so that the explicit call, the destructor and a move assignment together end the
  // pass once.
  impl_->ended = true;
  // A null encoder belongs to a pass refused because another was open or the encoder was finished.
  // Clearing pass_open for it would wrongly close the other pass.
  if (!impl_->encoder) return;
  if (impl_->recording) vkCmdEndRenderPass(impl_->encoder->cb);
  impl_->encoder->pass_open = false;
  // Drops the references used for draw checks. Objects already recorded stay alive through the
  // encoder's keep list.
  impl_->pipeline = nullptr;
  impl_->groups.clear();
  impl_->vertex_buffers.clear();
  impl_->index_buffer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Queue

Queue::Queue(std::shared_ptr<Device::Impl> device) noexcept : impl_(std::move(device)) {}

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::byte> data) const {
  if (!impl_) return;
  DeviceCore& core = *impl_->core;
  const auto& b = buffer.impl();
  detail::Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    if (core.is_lost()) return;
    std::uint64_t size = data.size();
    std::string why;
    if (!usable(b, core) || b->buffer == VK_NULL_HANDLE) {
      why = "the buffer is invalid";
    } else if ((b->usage & buffer_usage::COPY_DST) == 0) {
      why = "the buffer lacks COPY_DST usage";
    } else if (offset % 4 != 0 || size % 4 != 0) {
      why = cat({"offset ", num(offset), " and size ", num(size), " must be multiples of 4"});
    } else if (offset > b->size || size > b->size - offset) {
      why = cat({num(size), " bytes at offset ", num(offset), " exceed the buffer's ", num(b->size),
                 " bytes"});
    } else if (b->map_state != Buffer::Impl::MapState::Unmapped) {
      why = "the buffer is mapped or being mapped";
    }
    if (!why.empty()) {
      core.report_locked(ErrorCode::Validation,
                         cat({"write_buffer ", quoted(b ? b->label : ""), ": ", why}), deferred);
    } else if (size > 0) {
      // The bytes go through staging memory, so the caller may reuse data as soon as this returns.
      // The copy itself runs on the GPU with the pending commands. An empty write records nothing.
      auto staged = core.stage_locked(size, deferred);
      VkCommandBuffer cb = staged ? core.pending_commands_locked(deferred) : VK_NULL_HANDLE;
      if (cb != VK_NULL_HANDLE) {
        std::memcpy(staged->data, data.data(), data.size());
        detail::full_barrier(cb);  // in order with earlier writes of the same range
        VkBufferCopy region{staged->offset, offset, size};
        vkCmdCopyBuffer(cb, staged->buffer, b->buffer, 1, &region);
        core.pending_keep.push_back(b);
        // The pending copy is expected to go out under the next serial, so the buffer counts as in
        // use until that submission is done.
        b->last_use = core.next_serial;
      }
    }
  }
  deferred.run(core);
}

void Queue::write_texture(const TexelCopyTextureInfo& destination, std::span<const std::byte> data,
                          const TexelCopyBufferLayout& layout, Extent3d size) const {
  if (!impl_) return;
  DeviceCore& core = *impl_->core;
  const auto& t = destination.texture.impl();
  detail::Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    if (core.is_lost()) return;
    std::string why;
    if (!usable(t, core) || t->image == VK_NULL_HANDLE) {
      why = "the texture is invalid";
    } else if ((t->usage & texture_usage::COPY_DST) == 0) {
      why = "the texture lacks COPY_DST usage";
    } else if (why = region_rule(*t, destination.mip_level, destination.origin, size);
               why.empty() && size.width > 0 && size.height > 0) {
      // Here the layout describes the caller's data, so its offset and stride are checked against
      // data.size(). No 256 byte alignment is asked for, because the rows are repacked below.
      why = rows_rule(layout, size.width, size.height, data.size());
    }
    if (!why.empty()) {
      core.report_locked(ErrorCode::Validation,
                         cat({"write_texture ", quoted(t ? t->label : ""), ": ", why}), deferred);
    } else if (size.width > 0 && size.height > 0) {
      std::uint64_t row = std::uint64_t{size.width} * 4;
      // For a single row the stride was not checked and may be 0; the row size stands in for it.
      std::uint64_t pitch = size.height > 1 ? layout.bytes_per_row : row;
      auto staged = core.stage_locked(row * size.height, deferred);
      VkCommandBuffer cb = staged ? core.pending_commands_locked(deferred) : VK_NULL_HANDLE;
      if (cb != VK_NULL_HANDLE) {
        for (std::uint64_t y = 0; y < size.height; ++y) {
          // Drops the padding between rows. For width 10, height 3 and bytes_per_row 256, row 2 is
          // read at offset + 512 and written at 80, and the staging block takes 120 bytes instead
          // of 552.
          std::memcpy(staged->data + y * row, data.data() + layout.offset + y * pitch, row);
        }
        VkImageAspectFlags aspect = detail::aspect_of(t->format);
        detail::image_barrier(cb, t->image, aspect, destination.mip_level, 1, t->resting,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        // The row length is left at 0, which tells Vulkan that the rows are tightly packed,
        // matching the repacking above.
        region.bufferOffset = staged->offset;
        region.imageSubresource = {aspect, destination.mip_level, 0, 1};
        region.imageOffset = {static_cast<std::int32_t>(destination.origin.x),
                              static_cast<std::int32_t>(destination.origin.y), 0};
        region.imageExtent = {size.width, size.height, 1};
        vkCmdCopyBufferToImage(cb, staged->buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               1, &region);
        detail::image_barrier(cb, t->image, aspect, destination.mip_level, 1,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t->resting);
        core.pending_keep.push_back(t);
      }
    }
  }
  deferred.run(core);
}

void Queue::submit(CommandBuffer command_buffer) const {
  // The span covers the by-value parameter, so the reset at the end of the other overload clears
  // this local handle.
  submit(std::span<CommandBuffer>(&command_buffer, 1));
}

void Queue::submit(std::span<CommandBuffer> command_buffers) const {
  if (!impl_) return;
  DeviceCore& core = *impl_->core;
  detail::Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    std::string why;
    // The whole list is checked before anything is submitted, so one bad command buffer holds back
    // the entire batch. The loop stops at the first problem.
    for (std::size_t i = 0; i < command_buffers.size() && why.empty(); ++i) {
      const auto& c = command_buffers[i].impl();
      if (c && c->submitted) {
        why = cat({"command buffer ", num(i), " was already submitted"});
      } else if (!usable(c, core) || c->cb == VK_NULL_HANDLE) {
        why = cat({"command buffer ", num(i), " is invalid"});
      } else {
        for (const auto& b : c->buffers) {
          // Mapping can begin after recording, so this is tested at submit time rather than when
          // the commands were recorded.
          if (b->map_state != Buffer::Impl::MapState::Unmapped) {
            why = cat({"buffer ", quoted(b->label), " is mapped or being mapped"});
            break;
          }
        }
      }
    }
    if (core.is_lost()) {
      // Work on a lost device is dropped without an error.
    } else if (!why.empty()) {
      core.report_locked(ErrorCode::Validation, cat({"submit: ", why}), deferred);
    } else {
      std::vector<VkCommandBuffer> list;
      detail::KeepAlive keep;
      for (CommandBuffer& command_buffer : command_buffers) {
        const auto& c = command_buffer.impl();
        list.push_back(c->cb);
        // Copied, not moved: if the submission fails, the command buffers still own their objects
        // until their handles are freed.
        keep.insert(keep.end(), c->keep.begin(), c->keep.end());
      }
      if (core.submit_locked(list, std::move(keep), deferred)) {
        // The submission just made is the last one in flight. Its serial is stamped on the buffers
        // used, replacing any older last use.
        std::uint64_t serial = core.in_flight.back().serial;
        for (CommandBuffer& command_buffer : command_buffers) {
          const auto& c = command_buffer.impl();
          c->submitted = true;
          c->cb = VK_NULL_HANDLE;  // the submission frees it
          for (const auto& b : c->buffers) b->last_use = serial;
          // These references may be the last ones, and some destructors lock the core's mutex.
          // Moving them into deferred, which outlives the locked block, keeps them from being
          // dropped while it is held.
          deferred.garbage.push_back(std::move(c->keep));
          c->buffers.clear();
        }
      }
    }
  }
  deferred.run(core);
  // The caller's handles are cleared whatever the outcome. This must happen after the lock is
  // released, since dropping a command buffer that was not submitted locks the mutex to free it.
  for (CommandBuffer& command_buffer : command_buffers) command_buffer = CommandBuffer();
}

}  // namespace sl_platform::gpu
