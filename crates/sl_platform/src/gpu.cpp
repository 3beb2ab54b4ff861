// Instance, adapter and device of the GPU layer, and the device core: error scopes, submissions
// with their fences, staging memory, mappings and device loss.
#include "sl_platform/gpu.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "gpu/internal.hpp"
#include "sl_platform/signals.hpp"

namespace sl_platform::gpu {

namespace {

// Size of a standard staging chunk: 4 shifted left by 20 is 4,194,304 bytes, or 4 MiB. A write
// larger than this gets a chunk of its own exact size, and free_chunk_locked recycles only chunks
// of this size.
constexpr VkDeviceSize STAGING_CHUNK = VkDeviceSize{4} << 20;
// With 4 MiB chunks this caps idle staging memory at 16 MiB; further chunks are destroyed when
// they are released.
constexpr std::size_t SPARE_STAGING_CHUNKS = 4;
// Offsets handed out within a chunk are multiples of this many bytes.
constexpr VkDeviceSize STAGING_ALIGNMENT = 256;
// Compared with the bytes used by pending writes, not with the chunk sizes behind them. The test
// runs before a new write is added, so one batch can end up above 64 MiB by the size of its last
// write.
constexpr VkDeviceSize PENDING_STAGING_FLUSH = VkDeviceSize{64} << 20;

// Pool exhaustion, fragmentation and too many objects count as memory shortage too, so they reach
// OutOfMemory error scopes instead of Internal ones.
bool is_out_of_memory(VkResult result) {
  return result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
         result == VK_ERROR_TOO_MANY_OBJECTS || result == VK_ERROR_OUT_OF_POOL_MEMORY ||
         result == VK_ERROR_FRAGMENTED_POOL || result == VK_ERROR_FRAGMENTATION;
}

std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string_view error_code_name(ErrorCode code) noexcept {
  // There is no default case, which lets a compiler warn when an enumerator is added without a
  // name here. A value outside the enumeration falls through to the last return.
  switch (code) {
    case ErrorCode::AdapterUnavailable: return "AdapterUnavailable";
    case ErrorCode::DeviceRequest: return "DeviceRequest";
    case ErrorCode::Validation: return "Validation";
    case ErrorCode::OutOfMemory: return "OutOfMemory";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::DeviceLost: return "DeviceLost";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::Unsupported: return "Unsupported";
  }
  return "Internal";
}

bool is_depth(TextureFormat format) noexcept { return format == TextureFormat::Depth32Float; }

bool is_srgb(TextureFormat format) noexcept {
  return format == TextureFormat::Rgba8UnormSrgb || format == TextureFormat::Bgra8UnormSrgb;
}

std::string_view texture_format_name(TextureFormat format) noexcept {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
    case TextureFormat::Depth32Float: return "Depth32Float";
  }
  return "Rgba8Unorm";
}

// The argument is ignored because Vulkan is the one backend this layer reports.
std::string_view backend_name(Backend) noexcept { return "Vulkan"; }

std::string_view device_type_name(DeviceType type) noexcept {
  switch (type) {
    case DeviceType::Other: return "Other";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
  }
  return "Other";
}

namespace detail {

VkFormat vk_format(TextureFormat format) noexcept {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::Depth32Float: return VK_FORMAT_D32_SFLOAT;
  }
  // Reached only for a value outside the enumeration. VK_FORMAT_UNDEFINED also marks a missing
  // depth attachment in render_pass_locked.
  return VK_FORMAT_UNDEFINED;
}

VkImageAspectFlags aspect_of(TextureFormat format) noexcept {
  return is_depth(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// The views point at string literals, so they stay valid for the whole program. Results not listed
// share one generic text, which means a message built from it does not carry the numeric code.
std::string_view vk_result_name(VkResult result) noexcept {
  switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    default: return "VkResult error";
  }
}

// One global memory barrier that makes all earlier work on the queue finish and its writes visible
// to whatever follows. It has to be recorded outside a render pass, since the passes from
// render_pass_locked declare no self-dependency.
void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // Host reads are included, together with the host stage below, so that data written by the GPU
  // can be read through a mapping once the fence has signalled.
  barrier.dstAccessMask =
      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                       &barrier, 0, nullptr, 0, nullptr);
}

// Moves mip levels base to base + count - 1 of the first array layer from one layout to another,
// with the same wide ordering as full_barrier. Passing VK_IMAGE_LAYOUT_UNDEFINED as the old layout
// allows the driver to discard the contents.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, std::uint32_t base,
                   std::uint32_t count, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  // Both families are ignored because this is a layout change, not a transfer of ownership between
  // queues.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, base, count, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// The parts are views, so temporaries such as the result of num stay alive just long enough when
// written directly in the call.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string num(std::uint64_t value) { return std::to_string(value); }

std::string quoted(std::string_view label) {
  if (label.empty()) return "(unlabelled)";
  return cat({"\"", label, "\""});
}

// ---------------------------------------------------------------------------------------------
// Device core

void Deferred::run(const DeviceCore& core) {
  for (auto& [callback, status] : maps) {
    if (callback) callback(status);
  }
  maps.clear();
  if (lost && core.on_lost) core.on_lost(lost_reason, lost_message);
  lost = false;
  for (const Error& error : uncaptured) {
    if (core.on_uncaptured) core.on_uncaptured(error);
  }
  uncaptured.clear();
  // Dropping these references may destroy the last owner of a resource, which is why it waits
  // until no lock is held and the callbacks are done.
  garbage.clear();
}

// Takes the mutex itself. Code that already holds it uses report_locked with its own Deferred
// instead.
void DeviceCore::report(ErrorCode code, std::string message) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex);
    report_locked(code, std::move(message), deferred);
  }
  deferred.run(*this);
}

// Routes an error to the innermost open scope with a matching filter, or queues it for the
// uncaptured callback when there is none. For example, with Validation pushed first and
// OutOfMemory second, a validation error skips the inner scope and lands in the outer one.
void DeviceCore::report_locked(ErrorCode code, std::string message, Deferred& deferred) {
  // After device loss, errors are dropped; the loss itself has been announced once through
  // mark_lost_locked.
  if (is_lost()) return;
  // Every code other than Validation and OutOfMemory is matched as Internal.
  ErrorFilter filter = ErrorFilter::Internal;
  if (code == ErrorCode::Validation) filter = ErrorFilter::Validation;
  if (code == ErrorCode::OutOfMemory) filter = ErrorFilter::OutOfMemory;
  for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
    if (scope->filter != filter) continue;
    // A scope keeps its first error. Later matching ones are swallowed here, not passed to an
    // outer scope or to the callback.
    if (!scope->error) scope->error = Error{code, std::move(message)};
    return;
  }
  deferred.uncaptured.push_back(Error{code, std::move(message)});
}

// Sorts a failed Vulkan call into one of three paths. A lost device is not reported as an error
// but changes the state of the whole core, which drains all submissions before this returns.
void DeviceCore::report_vk_locked(VkResult result, std::string_view what, Deferred& deferred) {
  std::string message = cat({what, ": ", vk_result_name(result)});
  if (result == VK_ERROR_DEVICE_LOST) {
    mark_lost_locked(DeviceLostReason::Unknown, std::move(message), deferred);
  } else if (is_out_of_memory(result)) {
    report_locked(ErrorCode::OutOfMemory, std::move(message), deferred);
  } else {
    report_locked(ErrorCode::Internal, std::move(message), deferred);
  }
}

// Reports a rejected call as a validation error, for example: create_buffer "vertices": size is
// zero.
void refuse(DeviceCore& core, std::string_view call, std::string_view label, std::string_view why) {
  core.report(ErrorCode::Validation, cat({call, " ", quoted(label), ": ", why}));
}

// The locking counterpart of report_vk_locked, for callers that do not hold the mutex.
void report_vk(DeviceCore& core, VkResult result, std::string_view what) {
  Deferred deferred;
  {
    std::lock_guard lock(core.mutex);
    core.report_vk_locked(result, what, deferred);
  }
  deferred.run(core);
}

// Looks for a memory type twice: first with the required and preferred flags together, then with
// the required ones alone. Returns nothing when no permitted type has the required flags.
std::optional<std::uint32_t> DeviceCore::memory_type(std::uint32_t type_bits,
                                                     VkMemoryPropertyFlags required,
                                                     VkMemoryPropertyFlags preferred) const {
  for (VkMemoryPropertyFlags wanted : {required | preferred, required}) {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      // Bit i of type_bits permits memory type i. With type_bits 0b101, types 0 and 2 are
      // candidates, and type 2 is chosen if type 0 lacks a wanted flag.
      if ((type_bits & (1u << i)) != 0 &&
          (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
        return i;
      }
    }
  }
  return std::nullopt;
}

// Returns the command buffer that collects queue writes until the next submission, starting it on
// first use. The result is null when it could not be made; the error is already in deferred then,
// so callers only have to stop.
VkCommandBuffer DeviceCore::pending_commands_locked(Deferred& deferred) {
  if (pending != VK_NULL_HANDLE) return pending;
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = command_pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateCommandBuffers(device, &info, &cb); r != VK_SUCCESS) {
    report_vk_locked(r, "allocating a command buffer", deferred);
    return VK_NULL_HANDLE;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(cb, &begin); r != VK_SUCCESS) {
    vkFreeCommandBuffers(device, command_pool, 1, &cb);
    report_vk_locked(r, "beginning a command buffer", deferred);
    return VK_NULL_HANDLE;
  }
  // Earlier submissions may still read what these writes overwrite.
  full_barrier(cb);
  // Stored only once recording has begun, so a non-null pending is always open for recording.
  pending = cb;
  return pending;
}

// Hands out mapped staging memory for one write. It tries the tail of the newest pending chunk,
// then a spare chunk, then a new allocation. Call it before pending_commands_locked, not after:
// the flush below may submit the open command buffer, and a handle taken earlier would no longer
// be recordable.
std::optional<DeviceCore::Staged> DeviceCore::stage_locked(VkDeviceSize size, Deferred& deferred) {
  // Large batches of writes go to the queue early, so their staging memory can be reused.
  VkDeviceSize held = 0;
  for (const StagingChunk& chunk : pending_staging) held += chunk.used;
  if (held >= PENDING_STAGING_FLUSH) flush_pending_locked(deferred);
  if (!pending_staging.empty()) {
    StagingChunk& chunk = pending_staging.back();
    // Rounds the end of the last write up to the alignment. With 300 bytes used, (300 + 255) / 256
    // * 256 gives 512.
    VkDeviceSize offset =
        (chunk.used + STAGING_ALIGNMENT - 1) / STAGING_ALIGNMENT * STAGING_ALIGNMENT;
    // The first test keeps the unsigned subtraction from wrapping. A dedicated chunk of 4 MiB +
    // 100 bytes that is full rounds up to 4 MiB + 256, past its own end.
    if (offset <= chunk.size && chunk.size - offset >= size) {
      chunk.used = offset + size;
      return Staged{chunk.buffer, offset, chunk.mapped + offset};
    }
  }
  StagingChunk chunk;
  // Spare chunks all have the standard size, so they are considered only for writes that fit in
  // one.
  if (size <= STAGING_CHUNK && !spare_staging.empty()) {
    chunk = spare_staging.back();
    spare_staging.pop_back();
  } else {
    chunk.size = std::max(size, STAGING_CHUNK);
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = chunk.size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device, &info, nullptr, &chunk.buffer); r != VK_SUCCESS) {
      report_vk_locked(r, "creating staging memory", deferred);
      return std::nullopt;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, chunk.buffer, &needs);
    auto type =
        memory_type(needs.memoryTypeBits,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    // Stands as the result when no memory type fits, so that case takes the same cleanup path as a
    // failed allocation.
    VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (type) {
      VkMemoryAllocateInfo alloc{};
      alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      alloc.allocationSize = needs.size;
      alloc.memoryTypeIndex = *type;
      r = vkAllocateMemory(device, &alloc, nullptr, &chunk.memory);
    }
    void* mapped = nullptr;
    // Each step runs only if the one before succeeded, and r keeps the first failure.
    if (r == VK_SUCCESS) r = vkBindBufferMemory(device, chunk.buffer, chunk.memory, 0);
    if (r == VK_SUCCESS) r = vkMapMemory(device, chunk.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
      // A null mapping makes free_chunk_locked destroy the chunk instead of recycling it.
      // destroy_chunk then skips whichever handles were never created.
      chunk.mapped = nullptr;
      free_chunk_locked(chunk);
      report_vk_locked(r, "allocating staging memory", deferred);
      return std::nullopt;
    }
    // The mapping is kept for the life of the chunk, including its time in the spare list. The
    // memory is host coherent, so writes need no explicit flush.
    chunk.mapped = static_cast<std::byte*>(mapped);
  }
  chunk.used = size;
  pending_staging.push_back(chunk);
  return Staged{chunk.buffer, 0, chunk.mapped};
}

namespace {

// Accepts a partly built chunk, and unmaps before the memory is freed.
void destroy_chunk(VkDevice device, const StagingChunk& chunk) {
  if (chunk.mapped != nullptr) vkUnmapMemory(device, chunk.memory);
  if (chunk.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, chunk.buffer, nullptr);
  if (chunk.memory != VK_NULL_HANDLE) vkFreeMemory(device, chunk.memory, nullptr);
}

}  // namespace

// Gives a chunk back once the GPU no longer reads it. A standard, mapped chunk goes to the spare
// list while there is room; oversized or incomplete ones are destroyed. Callers must first have
// seen the fence signal, waited for idle, or never submitted the chunk.
void DeviceCore::free_chunk_locked(StagingChunk chunk) {
  if (chunk.size == STAGING_CHUNK && chunk.mapped != nullptr &&
      spare_staging.size() < SPARE_STAGING_CHUNKS) {
    chunk.used = 0;
    spare_staging.push_back(chunk);
    return;
  }
  destroy_chunk(device, chunk);
}

// Ends the pending writes, puts them ahead of the given command buffers and submits all of it with
// one fence. On success the submission owns the command buffers, the kept objects and the staging
// chunks until complete releases them. On false the caller's command buffers have not been freed
// here. With nothing to submit it returns true without using a fence.
bool DeviceCore::submit_locked(std::span<const VkCommandBuffer> command_buffers, KeepAlive keep,
                               Deferred& deferred) {
  // Release what finished submissions held, so hosts that never poll do not accumulate them.
  retire_locked(deferred);
  if (is_lost()) {
    // The references go to the garbage list, so they are dropped after the mutex is released.
    deferred.garbage.push_back(std::move(keep));
    return false;
  }
  std::vector<VkCommandBuffer> list;
  // One extra slot for the command buffer of queue writes.
  list.reserve(command_buffers.size() + 1);
  VkCommandBuffer writes = pending;
  // Detached before anything can fail, so that later writes start a fresh command buffer instead
  // of recording into this one.
  pending = VK_NULL_HANDLE;
  if (writes != VK_NULL_HANDLE) {
    // Make the writes visible to everything that follows on the queue.
    full_barrier(writes);
    if (VkResult r = vkEndCommandBuffer(writes); r != VK_SUCCESS) {
      vkFreeCommandBuffers(device, command_pool, 1, &writes);
      writes = VK_NULL_HANDLE;
      report_vk_locked(r, "ending queue writes", deferred);
    } else {
      list.push_back(writes);
    }
  }
  // The writes come first in the list, so the caller's commands see the data written before this
  // submission.
  list.insert(list.end(), command_buffers.begin(), command_buffers.end());
  KeepAlive writes_keep = std::move(pending_keep);
  pending_keep.clear();
  std::vector<StagingChunk> staging = std::move(pending_staging);
  pending_staging.clear();
  // With no command buffer to execute, the GPU will not read the staging chunks and they can be
  // reused at once.
  if (list.empty()) {
    for (const StagingChunk& chunk : staging) free_chunk_locked(chunk);
    deferred.garbage.push_back(std::move(writes_keep));
    return true;
  }

  VkFence fence = VK_NULL_HANDLE;
  VkResult r = VK_SUCCESS;
  // Spare fences are unsignalled: complete resets each one before it puts it back.
  if (!spare_fences.empty()) {
    fence = spare_fences.back();
    spare_fences.pop_back();
  } else {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = vkCreateFence(device, &info, nullptr, &fence);
  }
  if (r == VK_SUCCESS) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = static_cast<std::uint32_t>(list.size());
    submit.pCommandBuffers = list.data();
    r = vkQueueSubmit(queue, 1, &submit, fence);
    // A fence from a failed submission was not signalled, so it can be used again as it is.
    if (r != VK_SUCCESS) spare_fences.push_back(fence);
  }
  if (r != VK_SUCCESS) {
    // Only the internal command buffer is freed here. This happens before the report below,
    // because a lost device makes that report drain the core.
    if (writes != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &writes);
    for (const StagingChunk& chunk : staging) free_chunk_locked(chunk);
    deferred.garbage.push_back(std::move(writes_keep));
    deferred.garbage.push_back(std::move(keep));
    report_vk_locked(r, "submitting to the queue", deferred);
    return false;
  }
  Submission submission;
  // Serials rise in submission order, and resolve_mappings_locked compares them with the last use
  // of a buffer.
  submission.serial = next_serial++;
  submission.fence = fence;
  submission.command_buffers = std::move(list);
  submission.keep = std::move(keep);
  // The targets of queue writes must live as long as the submission that copies into them, so they
  // join the same keep list.
  submission.keep.insert(submission.keep.end(), std::make_move_iterator(writes_keep.begin()),
                         std::make_move_iterator(writes_keep.end()));
  submission.staging = std::move(staging);
  in_flight.push_back(std::move(submission));
  return true;
}

void DeviceCore::flush_pending_locked(Deferred& deferred) {
  // Staging memory without a command buffer is left where it is, as there is nothing to submit.
  // The two empty arguments make submit_locked send just the writes.
  if (pending != VK_NULL_HANDLE) submit_locked({}, {}, deferred);
}

namespace {

// Releases everything a finished submission held: its fence, command buffers, staging chunks and
// kept objects. It does not check the fence, so the caller must know the work is over. Removing
// the submission from in_flight is also left to the caller.
void complete(DeviceCore& core, Submission& submission, Deferred& deferred) {
  core.completed_serial = std::max(core.completed_serial, submission.serial);
  // A fence that cannot be reset would look signalled to its next submission, so it is destroyed
  // instead of reused.
  if (vkResetFences(core.device, 1, &submission.fence) == VK_SUCCESS) {
    core.spare_fences.push_back(submission.fence);
  } else {
    vkDestroyFence(core.device, submission.fence, nullptr);
  }
  if (!submission.command_buffers.empty()) {
    vkFreeCommandBuffers(core.device, core.command_pool,
                         static_cast<std::uint32_t>(submission.command_buffers.size()),
                         submission.command_buffers.data());
  }
  for (const StagingChunk& chunk : submission.staging) core.free_chunk_locked(chunk);
  deferred.garbage.push_back(std::move(submission.keep));
}

}  // namespace

// Completes finished submissions from the oldest on and stops at the first one still running, so
// completed_serial never runs ahead of unfinished work. This does not wait.
void DeviceCore::retire_locked(Deferred& deferred) {
  while (!in_flight.empty()) {
    VkResult r = vkGetFenceStatus(device, in_flight.front().fence);
    if (r == VK_NOT_READY) return;
    if (r != VK_SUCCESS) {
      // Any status other than ready or not ready is treated as device loss. Marking the loss
      // drains and empties in_flight, which is why the loop must end here.
      mark_lost_locked(DeviceLostReason::Unknown,
                       cat({"waiting for a submission: ", vk_result_name(r)}), deferred);
      return;
    }
    complete(*this, in_flight.front(), deferred);
    in_flight.pop_front();
  }
}

// Settles pending buffer mappings and removes settled entries from the list. An entry stays only
// while the GPU may still use its buffer. It relies on completed_serial, so retire_locked should
// run first to let fresh completions count.
void DeviceCore::resolve_mappings_locked(Deferred& deferred) {
  std::erase_if(mappings, [&](const std::weak_ptr<Buffer::Impl>& weak) {
    std::shared_ptr<Buffer::Impl> buffer = weak.lock();
    // The list holds weak references, so a buffer released by its owners simply drops out; the
    // next test drops one whose mapping is no longer pending.
    if (!buffer) return true;
    if (buffer->map_state != Buffer::Impl::MapState::Pending) return true;
    MapStatus status = MapStatus::Success;
    if (is_lost()) {
      status = MapStatus::DeviceLost;
      buffer->map_state = Buffer::Impl::MapState::Unmapped;
    } else if (buffer->last_use <= completed_serial) {
      if (!buffer->coherent) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = buffer->memory;
        range.offset = 0;
        range.size = VK_WHOLE_SIZE;
        // Memory that is not host coherent needs this before the CPU can see what the GPU wrote.
        vkInvalidateMappedMemoryRanges(device, 1, &range);
      }
      buffer->map_state = Buffer::Impl::MapState::Mapped;
    } else {
      return false;
    }
    deferred.maps.emplace_back(std::move(buffer->map_callback), status);
    buffer->map_callback = nullptr;
    // The locked reference is handed on, so that if it turns out to be the last one the buffer is
    // destroyed after the mutex is released.
    deferred.garbage.push_back(KeepAlive{buffer});
    return true;
  });
}

// Waits for the GPU and releases everything held by submissions and unsent writes. Pending writes
// are discarded, not submitted.
void DeviceCore::drain_locked(Deferred& deferred) {
  // The result is ignored because a lost device also has to be cleaned up. In-flight work is then
  // completed without looking at its fences.
  vkDeviceWaitIdle(device);
  for (Submission& submission : in_flight) complete(*this, submission, deferred);
  in_flight.clear();
  if (pending != VK_NULL_HANDLE) {
    vkFreeCommandBuffers(device, command_pool, 1, &pending);
    pending = VK_NULL_HANDLE;
  }
  for (const StagingChunk& chunk : pending_staging) free_chunk_locked(chunk);
  pending_staging.clear();
  deferred.garbage.push_back(std::move(pending_keep));
  pending_keep.clear();
}

void DeviceCore::mark_lost_locked(DeviceLostReason reason, std::string message,
                                  Deferred& deferred) {
  // The exchange lets just the first caller through, so the loss callback is queued once and its
  // reason is the first one given.
  if (lost.exchange(true, std::memory_order_acq_rel)) return;
  deferred.lost = true;
  deferred.lost_reason = reason;
  deferred.lost_message = std::move(message);
  // The drain comes before the mappings. The flag is already set by now, so each mapping still
  // pending resolves as DeviceLost, even if its GPU work has finished.
  drain_locked(deferred);
  resolve_mappings_locked(deferred);
}

// Finds or creates the render pass for a key. Passes are cached until the core is destroyed, so
// callers must not destroy them. A failed creation is reported and not cached, so the next call
// with that key tries again.
VkRenderPass DeviceCore::render_pass_locked(const RenderPassKey& key, Deferred& deferred) {
  if (auto found = render_passes.find(key); found != render_passes.end()) return found->second;
  std::vector<VkAttachmentDescription> attachments;
  std::vector<VkAttachmentReference> color_refs;
  auto describe = [&](const AttachmentKey& a) {
    VkAttachmentDescription d{};
    d.format = a.format;
    d.samples = VK_SAMPLE_COUNT_1_BIT;
    d.loadOp = a.load;
    d.storeOp = a.store;
    // The depth format in use has no stencil part, so its stencil contents do not matter.
    d.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    d.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    d.initialLayout = a.initial;
    d.finalLayout = a.final_layout;
    attachments.push_back(d);
  };
  for (std::uint32_t i = 0; i < key.color_count; ++i) {
    // The reference is made before describe appends the attachment, so the current size is the
    // index it will get.
    color_refs.push_back(
        {static_cast<std::uint32_t>(attachments.size()), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
    describe(key.colors[i]);
  }
  // Depth comes after the colours: with two colour attachments at 0 and 1, this index is 2. The
  // reference is passed on only when the key has a depth format.
  VkAttachmentReference depth_ref{static_cast<std::uint32_t>(attachments.size()),
                                  VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  bool has_depth = key.depth.format != VK_FORMAT_UNDEFINED;
  if (has_depth) describe(key.depth);

  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = key.color_count;
  subpass.pColorAttachments = color_refs.data();
  subpass.pDepthStencilAttachment = has_depth ? &depth_ref : nullptr;

  // Order the pass against everything before and after it on the queue.
  std::array<VkSubpassDependency, 2> dependencies{};
  for (VkSubpassDependency& dep : dependencies) {
    dep.srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    dep.dstStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    dep.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    dep.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  }
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  // The side of a dependency that lies inside the subpass may name only graphics stages, so the
  // wide mask from the loop is narrowed here and, for the second dependency, on the source side.
  dependencies[0].dstStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[1].srcStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;

  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = static_cast<std::uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = static_cast<std::uint32_t>(dependencies.size());
  info.pDependencies = dependencies.data();
  VkRenderPass pass = VK_NULL_HANDLE;
  if (VkResult r = vkCreateRenderPass(device, &info, nullptr, &pass); r != VK_SUCCESS) {
    report_vk_locked(r, "creating a render pass", deferred);
    return VK_NULL_HANDLE;
  }
  render_passes.emplace(key, pass);
  return pass;
}

// Runs without the mutex, as nobody else can hold the core any more. The device is destroyed last
// because every other handle here was made from it.
DeviceCore::~DeviceCore() {
  // A core whose vkCreateDevice call failed has nothing to release.
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  // Submissions keep objects that hold this core, so none can be left at this point; the loops
  // only make the release complete.
  for (Submission& submission : in_flight) {
    vkDestroyFence(device, submission.fence, nullptr);
    for (const StagingChunk& chunk : submission.staging) destroy_chunk(device, chunk);
  }
  for (const StagingChunk& chunk : pending_staging) destroy_chunk(device, chunk);
  for (const StagingChunk& chunk : spare_staging) destroy_chunk(device, chunk);
  for (VkFence fence : spare_fences) vkDestroyFence(device, fence, nullptr);
  for (auto& [key, pass] : render_passes) vkDestroyRenderPass(device, pass, nullptr);
  // Destroying the pool frees every command buffer still allocated from it.
  if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
  vkDestroyDevice(device, nullptr);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Instance

Instance::Impl::~Impl() {
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

Instance::Instance(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

// The Vulkan loader's implicit layers may open a connection to the display in $DISPLAY while an
// instance is made or its devices are listed (Mesa's device selection layer does, to find the
// display's own GPU), on the calling thread: a display that closes it at once would end the
// program by SIGPIPE at libxcb's first write. Both hold SIGPIPE; the layer goes on without the
// connection. The instance's guard is a precaution: with today's loader and Mesa, making an
// instance opens no connection (the layer connects while devices are listed), so no test meets it.
Instance create_instance() {
  const signals::SigpipeGuard guard;
  auto impl = std::make_shared<Instance::Impl>();
  // The version is capped at 1.2: a 1.3 loader gives an api_version of 1.2, and a 1.1 loader gives
  // 1.1.
  std::uint32_t loader_version = VK_API_VERSION_1_0;
  if (vkEnumerateInstanceVersion(&loader_version) != VK_SUCCESS ||
      loader_version < VK_API_VERSION_1_1) {
    impl->failure = "the Vulkan loader offers no Vulkan 1.1";
    return Instance(impl);
  }
  impl->api_version =
      loader_version >= VK_API_VERSION_1_2 ? VK_API_VERSION_1_2 : VK_API_VERSION_1_1;

  // Surface extensions are enabled when present, so a window can be given a surface later.
  std::uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
  // The second call may return fewer entries than the first announced, so the list is cut to what
  // was filled in.
  available.resize(count);
  std::vector<const char*> extensions;
  for (const char* wanted : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface"}) {
    for (const VkExtensionProperties& e : available) {
      if (std::strcmp(e.extensionName, wanted) == 0) extensions.push_back(wanted);
    }
  }

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pEngineName = "sl_platform gpu";
  app.apiVersion = impl->api_version;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateInstance(&info, nullptr, &impl->instance); r != VK_SUCCESS) {
    // The null handle is what request_adapter and the destructor test for a failed instance.
    impl->instance = VK_NULL_HANDLE;
    impl->failure = detail::cat({"no Vulkan instance: ", detail::vk_result_name(r)});
  }
  return Instance(impl);
}

namespace {

DeviceType device_type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
  }
}

// Lower is better. The preference only swaps the first two places: LowPower ranks integrated
// before discrete, anything else discrete before integrated. Virtual, CPU and other devices follow
// in that order.
int preference_rank(DeviceType type, PowerPreference preference) {
  switch (type) {
    case DeviceType::IntegratedGpu: return preference == PowerPreference::LowPower ? 0 : 1;
    case DeviceType::DiscreteGpu: return preference == PowerPreference::LowPower ? 1 : 0;
    case DeviceType::VirtualGpu: return 2;
    case DeviceType::Cpu: return 3;
    case DeviceType::Other: return 4;
  }
  return 4;
}

// All the needed bits must be present, and only for optimal tiling.
bool has_format_features(VkPhysicalDevice physical, VkFormat format, VkFormatFeatureFlags needed) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, format, &props);
  return (props.optimalTilingFeatures & needed) == needed;
}

// Why a physical device cannot serve, or nothing when it can.
std::optional<std::string> unsuitable(VkPhysicalDevice physical,
                                      const VkPhysicalDeviceProperties& props,
                                      std::uint32_t& queue_family) {
  // The checks run from cheap to detailed and the first failure is returned. The texts complete a
  // sentence that begins with the device name. queue_family is written only when a graphics queue
  // is found.
  if (props.apiVersion < VK_API_VERSION_1_1) return "offers no Vulkan 1.1";
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  bool found = false;
  // Takes the first family with graphics. Vulkan guarantees that such a queue can also do
  // transfers, so one queue serves for drawing and copying.
  for (std::uint32_t i = 0; i < count && !found; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && families[i].queueCount > 0) {
      queue_family = i;
      found = true;
    }
  }
  if (!found) return "has no graphics queue";
  // Every colour format must work as a blended render target, a linearly filtered texture and both
  // ends of a copy, so code using them needs no check per format.
  const VkFormatFeatureFlags color =
      VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB,
                          VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}) {
    if (!has_format_features(physical, format, color)) return "lacks 8-bit colour formats";
  }
  if (!has_format_features(physical, VK_FORMAT_D32_SFLOAT,
                           VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
    return "lacks a 32-bit float depth format";
  }
  return std::nullopt;
}

bool has_swapchain(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data());
  // Bounded by the vector as well as the count, so a count changed by the second call cannot lead
  // past the end.
  for (std::uint32_t i = 0; i < count && i < extensions.size(); ++i) {
    if (std::strcmp(extensions[i].extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) return true;
  }
  return false;
}

bool presents_to(VkPhysicalDevice physical, std::uint32_t family, const Surface& surface) {
  // Without the swapchain extension the device cannot present, whatever the surface query would
  // say.
  if (!surface.valid() || !has_swapchain(physical)) return false;
  VkBool32 supported = VK_FALSE;
  return vkGetPhysicalDeviceSurfaceSupportKHR(physical, family, surface.impl()->surface, &supported) == VK_SUCCESS &&
         supported == VK_TRUE;
}

}  // namespace

// Filters out devices that cannot serve, picks the best ranked of the rest and records its
// properties in the adapter. If none is left, the error lists the reason for every device.
std::expected<Adapter, Error> Instance::request_adapter(
    const RequestAdapterOptions& options) const {
  const signals::SigpipeGuard guard;  // see create_instance
  if (!impl_ || impl_->instance == VK_NULL_HANDLE) {
    return fail(ErrorCode::AdapterUnavailable,
                impl_ ? impl_->failure : std::string("no Vulkan instance"));
  }
  std::uint32_t count = 0;
  VkResult r = vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  if (r == VK_SUCCESS && count > 0)
    r = vkEnumeratePhysicalDevices(impl_->instance, &count, physicals.data());
  // VK_INCOMPLETE means a device appeared between the two calls. The partial list is still usable.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    return fail(ErrorCode::AdapterUnavailable,
                detail::cat({"enumerating Vulkan devices: ", detail::vk_result_name(r)}));
  }
  physicals.resize(count);
  if (physicals.empty()) return fail(ErrorCode::AdapterUnavailable, "no Vulkan device found");

  std::string reasons;
  VkPhysicalDevice best = VK_NULL_HANDLE;
  std::uint32_t best_family = 0;
  int best_rank = std::numeric_limits<int>::max();
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    DeviceType type = device_type_of(props.deviceType);
    std::uint32_t family = 0;
    std::optional<std::string> why = unsuitable(physical, props, family);
    // Each further condition is tested only while no reason was found, so the message carries the
    // first one.
    if (!why && options.force_fallback_adapter && type != DeviceType::Cpu)
      why = "is not a CPU device";
    // A null or invalid surface sets no condition.
    if (!why && options.compatible_surface != nullptr && options.compatible_surface->valid() &&
        !presents_to(physical, family, *options.compatible_surface))
      why = "cannot present to the window surface";
    if (why) {
      // Builds a list such as: A has no graphics queue; B offers no Vulkan 1.1.
      reasons += detail::cat({reasons.empty() ? "" : "; ", props.deviceName, " ", *why});
      continue;
    }
    int rank = preference_rank(type, options.power_preference);
    // The strict comparison keeps the first device listed when two have the same rank.
    if (rank < best_rank) {
      best = physical;
      best_family = family;
      best_rank = rank;
    }
  }
  if (best == VK_NULL_HANDLE) {
    return fail(ErrorCode::AdapterUnavailable, detail::cat({"no usable Vulkan device: ", reasons}));
  }

  auto adapter = std::make_shared<Adapter::Impl>();
  adapter->instance = impl_;
  adapter->physical = best;
  adapter->queue_family = best_family;

  VkPhysicalDeviceProperties base{};
  vkGetPhysicalDeviceProperties(best, &base);
  VkPhysicalDeviceMaintenance3Properties maintenance3{};
  maintenance3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 props2{};
  props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props2.pNext = &maintenance3;
  // The driver properties structure is core from Vulkan 1.2 on, so it is chained only if both the
  // instance and the device reach that version. Otherwise the driver fields of the info keep their
  // defaults.
  bool has_driver =
      impl_->api_version >= VK_API_VERSION_1_2 && base.apiVersion >= VK_API_VERSION_1_2;
  if (has_driver) maintenance3.pNext = &driver;
  vkGetPhysicalDeviceProperties2(best, &props2);

  AdapterInfo& info = adapter->info;
  info.name = props2.properties.deviceName;
  info.vendor = props2.properties.vendorID;
  info.device = props2.properties.deviceID;
  info.device_type = device_type_of(props2.properties.deviceType);
  info.backend = Backend::Vulkan;
  if (has_driver) {
    info.driver = driver.driverName;
    info.driver_info = driver.driverInfo;
  }

  const VkPhysicalDeviceLimits& vk = props2.properties.limits;
  Limits& limits = adapter->limits;
  limits.max_texture_dimension_2d = vk.maxImageDimension2D;
  limits.max_bind_groups = vk.maxBoundDescriptorSets;
  limits.max_vertex_buffers = vk.maxVertexInputBindings;
  limits.max_vertex_attributes = vk.maxVertexInputAttributes;
  limits.max_vertex_buffer_array_stride = vk.maxVertexInputBindingStride;
  // The largest single memory allocation serves as the bound for buffers, since Vulkan 1.1 has no
  // separate limit for buffer size.
  limits.max_buffer_size = maintenance3.maxMemoryAllocationSize;
  limits.max_uniform_buffer_binding_size = vk.maxUniformBufferRange;

  vkGetPhysicalDeviceMemoryProperties(best, &adapter->memory);
  VkPhysicalDeviceFeatures features{};
  vkGetPhysicalDeviceFeatures(best, &features);
  adapter->robust_buffer_access = features.robustBufferAccess == VK_TRUE;
  std::uint32_t ext_count = 0;
  vkEnumerateDeviceExtensionProperties(best, nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> extensions(ext_count);
  vkEnumerateDeviceExtensionProperties(best, nullptr, &ext_count, extensions.data());
  for (std::uint32_t i = 0; i < ext_count && i < extensions.size(); ++i) {
    if (std::strcmp(extensions[i].extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) {
      adapter->swapchain = true;
    }
  }
  return Adapter(adapter);
}

// ---------------------------------------------------------------------------------------------
// Adapter

Adapter::Adapter(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

const AdapterInfo& Adapter::info() const noexcept {
  // A handle without an implementation yields defaults. The static object keeps the returned
  // reference valid after the call.
  static const AdapterInfo none;
  return impl_ ? impl_->info : none;
}

const Limits& Adapter::limits() const noexcept {
  static const Limits none;
  return impl_ ? impl_->limits : none;
}

namespace {

// The first limit asked for beyond what the adapter allows.
std::optional<std::string> limit_beyond(const Limits& wanted, const Limits& allowed) {
  // Equal values pass. Asking for 16384 where 8192 is allowed gives: required limit
  // max_texture_dimension_2d 16384 exceeds the adapter's 8192.
  auto check = [](std::string_view name, std::uint64_t want,
                  std::uint64_t have) -> std::optional<std::string> {
    if (want <= have) return std::nullopt;
    return detail::cat({"required limit ", name, " ", detail::num(want), " exceeds the adapter's ",
                        detail::num(have)});
  };
  if (auto e = check("max_texture_dimension_2d", wanted.max_texture_dimension_2d,
                     allowed.max_texture_dimension_2d))
    return e;
  if (auto e = check("max_bind_groups", wanted.max_bind_groups, allowed.max_bind_groups)) return e;
  if (auto e = check("max_vertex_buffers", wanted.max_vertex_buffers, allowed.max_vertex_buffers))
    return e;
  if (auto e = check("max_vertex_attributes", wanted.max_vertex_attributes,
                     allowed.max_vertex_attributes))
    return e;
  if (auto e = check("max_vertex_buffer_array_stride", wanted.max_vertex_buffer_array_stride,
                     allowed.max_vertex_buffer_array_stride))
    return e;
  if (auto e = check("max_buffer_size", wanted.max_buffer_size, allowed.max_buffer_size)) return e;
  return check("max_uniform_buffer_binding_size", wanted.max_uniform_buffer_binding_size,
               allowed.max_uniform_buffer_binding_size);
}

}  // namespace

// Checks the limits, then creates the logical device, its one queue and the command pool. On an
// early return the core's destructor releases whatever was made so far.
std::expected<Device, Error> Adapter::request_device(const DeviceDescriptor& descriptor) const {
  if (!impl_) return fail(ErrorCode::DeviceRequest, "no adapter");
  if (auto beyond = limit_beyond(descriptor.required_limits, impl_->limits)) {
    return fail(ErrorCode::DeviceRequest, *beyond);
  }
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = impl_->queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures features{};
  // Out-of-range vertex and index fetches read zeros instead of stray memory.
  features.robustBufferAccess = impl_->robust_buffer_access ? VK_TRUE : VK_FALSE;
  std::vector<const char*> extensions;
  if (impl_->swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.pEnabledFeatures = &features;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  auto core = std::make_shared<detail::DeviceCore>();
  if (VkResult r = vkCreateDevice(impl_->physical, &info, nullptr, &core->device);
      r != VK_SUCCESS) {
    // Nulled so that the destructor of the core does not touch a device that was never created.
    core->device = VK_NULL_HANDLE;
    return fail(ErrorCode::DeviceRequest,
                detail::cat({"creating the Vulkan device: ", detail::vk_result_name(r)}));
  }
  core->adapter = impl_;
  core->queue_family = impl_->queue_family;
  // The device records the limits that were asked for, not the possibly higher ones of the
  // adapter.
  core->limits = descriptor.required_limits;
  core->label = descriptor.label;
  core->memory = impl_->memory;
  core->on_lost = descriptor.device_lost;
  core->on_uncaptured = descriptor.uncaptured_error;
  vkGetDeviceQueue(core->device, core->queue_family, 0, &core->queue);
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Command buffers are short-lived and freed after use. The pool lacks the flag for resetting
  // them one by one, so they must not be recorded again.
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = core->queue_family;
  if (VkResult r = vkCreateCommandPool(core->device, &pool, nullptr, &core->command_pool);
      r != VK_SUCCESS) {
    // With a null pool the core's destructor skips the pool but still destroys the device.
    core->command_pool = VK_NULL_HANDLE;
    return fail(ErrorCode::DeviceRequest,
                detail::cat({"creating a command pool: ", detail::vk_result_name(r)}));
  }
  auto anchor = std::make_shared<Device::Impl>();
  anchor->core = std::move(core);
  return Device(anchor);
}

// ---------------------------------------------------------------------------------------------
// Device

Device::Impl::~Impl() {
  if (!core) return;
  detail::Deferred deferred;
  {
    std::lock_guard lock(core->mutex);
    // The drain comes first, so the GPU has finished with the buffers before their mappings are
    // aborted.
    core->drain_locked(deferred);
    for (const std::weak_ptr<Buffer::Impl>& weak : core->mappings) {
      std::shared_ptr<Buffer::Impl> buffer = weak.lock();
      if (!buffer || buffer->map_state != Buffer::Impl::MapState::Pending) continue;
      buffer->map_state = Buffer::Impl::MapState::Unmapped;
      deferred.maps.emplace_back(std::move(buffer->map_callback), MapStatus::Aborted);
      buffer->map_callback = nullptr;
      deferred.garbage.push_back(detail::KeepAlive{buffer});
    }
    core->mappings.clear();
  }
  // The core member is released only after this body, so callbacks and garbage still find it
  // alive.
  deferred.run(*core);
}

Device::Device(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

const Limits& Device::limits() const noexcept {
  static const Limits none;
  return impl_ ? impl_->core->limits : none;
}

// The queue shares the device's implementation, so it keeps the device from shutting down while it
// exists.
Queue Device::queue() const { return Queue(impl_); }

void Device::push_error_scope(ErrorFilter filter) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->core->mutex);
  impl_->core->scopes.push_back({filter, std::nullopt});
}

// Closes the innermost scope and returns the error it caught, or nothing if there was none. A call
// without a device or an open scope gets a validation error as its return value, which is not sent
// to any scope.
std::optional<Error> Device::pop_error_scope() const {
  if (!impl_) return Error{ErrorCode::Validation, "pop_error_scope: no device"};
  std::lock_guard lock(impl_->core->mutex);
  auto& scopes = impl_->core->scopes;
  if (scopes.empty())
    return Error{ErrorCode::Validation, "pop_error_scope: no error scope is open"};
  std::optional<Error> error = std::move(scopes.back().error);
  scopes.pop_back();
  return error;
}

namespace {

// Flushes pending writes, optionally waits for the last submission, retires what finished and
// runs the callbacks of mappings that became ready.
std::expected<PollStatus, Error> poll_device(detail::DeviceCore& core,
                                             std::optional<std::chrono::nanoseconds> wait) {
  // Results gather here under the mutex and are delivered after it is released, so a callback can
  // call the device again.
  detail::Deferred deferred;
  std::expected<PollStatus, Error> result = PollStatus::QueueEmpty;
  {
    std::lock_guard lock(core.mutex);
    if (!core.is_lost()) {
      core.flush_pending_locked(deferred);
      // Without a timeout value nothing waits; a timeout of zero only checks the fence.
      if (wait && !core.in_flight.empty()) {
        // Waiting for the newest fence is enough, since retire_locked then goes through all
        // submissions in order.
        VkFence last = core.in_flight.back().fence;
        // A negative timeout counts as zero, as the cast to unsigned would turn it into an
        // enormous one.
        auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(wait->count(), 0));
        VkResult r = vkWaitForFences(core.device, 1, &last, VK_TRUE, nanoseconds);
        if (r == VK_TIMEOUT) {
          result =
              fail(ErrorCode::Timeout, detail::cat({"GPU work did not finish within ",
                                                    detail::num(nanoseconds / 1000000), " ms"}));
        } else if (r != VK_SUCCESS) {
          core.report_vk_locked(r, "waiting for the device", deferred);
        }
      }
      // Also runs after a timeout, so submissions that did finish are released. The order matters:
      // retiring advances completed_serial, which the mappings are tested against.
      core.retire_locked(deferred);
      core.resolve_mappings_locked(deferred);
      // A timeout stays in the result and is not overwritten by Pending.
      if (result && !core.in_flight.empty()) result = PollStatus::Pending;
    }
    // Tested again because the flush, the wait or the retiring may have found the device lost.
    // Loss takes precedence over every other result.
    if (core.is_lost()) result = fail(ErrorCode::DeviceLost, "the device is lost");
  }
  deferred.run(core);
  return result;
}

}  // namespace

std::expected<PollStatus, Error> Device::poll() const {
  if (!impl_) return fail(ErrorCode::DeviceLost, "no device");
  return poll_device(*impl_->core, std::nullopt);
}

std::expected<PollStatus, Error> Device::poll_wait(std::chrono::nanoseconds timeout) const {
  if (!impl_) return fail(ErrorCode::DeviceLost, "no device");
  return poll_device(*impl_->core, timeout);
}

// A handle without a device counts as lost.
bool Device::is_lost() const noexcept { return !impl_ || impl_->core->is_lost(); }

// Uses the same path as a real loss, with reason Destroyed: work is drained and pending mappings
// resolve as DeviceLost. A second call does nothing. The Vulkan device itself goes later, with the
// core.
void Device::destroy() const {
  if (!impl_) return;
  detail::Deferred deferred;
  {
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->mark_lost_locked(DeviceLostReason::Destroyed, "the device was destroyed",
                                  deferred);
  }
  deferred.run(*impl_->core);
}

}  // namespace sl_platform::gpu
