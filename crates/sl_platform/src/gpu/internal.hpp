#pragma once
// The objects behind the handles of sl_platform/gpu.hpp, and the device core that every object
// of one device shares: error scopes, the queue's submissions with their fences, staging memory
// for queue writes, pending mappings and the render-pass cache.
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <compare>
#include <deque>
#include <map>
#include <mutex>

#include "sl_platform/gpu.hpp"

namespace sl_platform::gpu::detail {

struct DeviceCore;

// Objects a submission keeps alive until its fence has signalled.
using KeepAlive = std::vector<std::shared_ptr<const void>>;

// Host-visible memory that queue writes are copied through.
struct StagingChunk {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  VkDeviceSize size = 0;
  VkDeviceSize used = 0;
};

struct Submission {
  std::uint64_t serial = 0;
  VkFence fence = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> command_buffers;
  KeepAlive keep;
  std::vector<StagingChunk> staging;
};

// Work a call leaves for after the device lock is released: user callbacks never run under the
// lock, and objects whose release may run a callback are dropped outside it.
struct Deferred {
  std::vector<std::pair<MapCallback, MapStatus>> maps;
  std::vector<Error> uncaptured;
  bool lost = false;
  DeviceLostReason lost_reason = DeviceLostReason::Unknown;
  std::string lost_message;
  std::vector<KeepAlive> garbage;
  void run(const DeviceCore& core);
};

struct AttachmentKey {
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  VkAttachmentStoreOp store = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  VkImageLayout initial = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageLayout final_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  auto operator<=>(const AttachmentKey&) const = default;
};

inline constexpr std::size_t MAX_COLOR_ATTACHMENTS = 4;

struct RenderPassKey {
  std::array<AttachmentKey, MAX_COLOR_ATTACHMENTS> colors{};
  std::uint32_t color_count = 0;
  AttachmentKey depth{};  // format VK_FORMAT_UNDEFINED: none
  auto operator<=>(const RenderPassKey&) const = default;
};

struct ErrorScope {
  ErrorFilter filter;
  std::optional<Error> error;
};

struct DeviceCore {
  std::shared_ptr<Adapter::Impl> adapter;  // keeps the instance alive
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  Limits limits;
  std::string label;
  VkPhysicalDeviceMemoryProperties memory{};
  DeviceLostCallback on_lost;
  UncapturedErrorCallback on_uncaptured;
  std::atomic<bool> lost{false};

  std::mutex mutex;  // guards every member below
  std::vector<ErrorScope> scopes;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::uint64_t next_serial = 1;  // the serial the next submission gets
  std::uint64_t completed_serial = 0;
  std::deque<Submission> in_flight;
  std::vector<VkFence> spare_fences;
  // Queue writes and layout initialisation recorded since the last submission; they go ahead of
  // the next submission's command buffers.
  VkCommandBuffer pending = VK_NULL_HANDLE;
  KeepAlive pending_keep;
  std::vector<StagingChunk> pending_staging;
  std::vector<StagingChunk> spare_staging;
  std::vector<std::weak_ptr<Buffer::Impl>> mappings;  // buffers with a pending map request
  std::map<RenderPassKey, VkRenderPass> render_passes;

  DeviceCore() = default;
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore();

  bool is_lost() const noexcept { return lost.load(std::memory_order_acquire); }

  // Routes an error to the innermost matching scope, else to the uncaptured-error callback.
  // Errors on a lost device are dropped.
  void report(ErrorCode code, std::string message);
  void report_locked(ErrorCode code, std::string message, Deferred& deferred);
  // Reports a failed Vulkan call: out-of-memory results as OutOfMemory, a lost device as a loss,
  // anything else as Internal.
  void report_vk_locked(VkResult result, std::string_view what, Deferred& deferred);

  // --- under the lock ---
  std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const;
  // The command buffer of pending work, begun on first use. Take it after stage_locked, which
  // may submit the pending work.
  VkCommandBuffer pending_commands_locked(Deferred& deferred);
  struct Staged {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    std::byte* data = nullptr;
  };
  std::optional<Staged> stage_locked(VkDeviceSize size, Deferred& deferred);
  // Submits the pending work followed by `command_buffers` with one fence.
  bool submit_locked(std::span<const VkCommandBuffer> command_buffers, KeepAlive keep,
                     Deferred& deferred);
  void flush_pending_locked(Deferred& deferred);
  void retire_locked(Deferred& deferred);
  void resolve_mappings_locked(Deferred& deferred);
  void mark_lost_locked(DeviceLostReason reason, std::string message, Deferred& deferred);
  // Waits for the queue to drain and releases every submission (device shutdown and loss).
  void drain_locked(Deferred& deferred);
  VkRenderPass render_pass_locked(const RenderPassKey& key, Deferred& deferred);
  void free_chunk_locked(StagingChunk chunk);
};

// Reports a broken rule of a call: "<call> \"<label>\": <why>".
void refuse(DeviceCore& core, std::string_view call, std::string_view label, std::string_view why);
// report_vk_locked, taking the lock.
void report_vk(DeviceCore& core, VkResult result, std::string_view what);

// Vulkan translations and helpers shared by the units.
VkFormat vk_format(TextureFormat format) noexcept;
VkImageAspectFlags aspect_of(TextureFormat format) noexcept;
std::string_view vk_result_name(VkResult result) noexcept;
// A full pipeline barrier (every stage and access on both sides, host reads included).
void full_barrier(VkCommandBuffer cb);
// A full barrier that also moves mip levels [base, base + count) of an image between layouts.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, std::uint32_t base,
                   std::uint32_t count, VkImageLayout from, VkImageLayout to);
// std::format-free message building.
std::string cat(std::initializer_list<std::string_view> parts);
std::string num(std::uint64_t value);
std::string quoted(std::string_view label);  // "\"label\"" or "(unlabelled)"

}  // namespace sl_platform::gpu::detail

namespace sl_platform::gpu {

struct Instance::Impl {
  VkInstance instance = VK_NULL_HANDLE;
  std::uint32_t api_version = VK_API_VERSION_1_1;
  std::string failure;  // why there is no instance
  ~Impl();
};

struct Adapter::Impl {
  std::shared_ptr<Instance::Impl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  Limits limits;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  bool robust_buffer_access = false;
  bool swapchain = false;
};

// The anchor of the public Device and Queue handles: when the last of them goes, the device
// finishes its work and releases what its submissions held; objects still held elsewhere keep
// the core (and so the Vulkan device) alive.
struct Device::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  ~Impl();
};

struct Buffer::Impl {
  enum class MapState : std::uint8_t { Unmapped, Pending, Mapped };
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* host = nullptr;  // persistent mapping of MAP_READ buffers
  bool coherent = true;
  // Guarded by the core's mutex.
  std::uint64_t last_use = 0;  // serial of the last submission that used the buffer
  MapState map_state = MapState::Unmapped;
  std::uint64_t map_offset = 0;
  std::uint64_t map_size = 0;
  MapCallback map_callback;
  ~Impl();
};

struct Texture::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mips = 0;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t usage = 0;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The layout the image is left in between operations; every operation moves it out and back.
  VkImageLayout resting = VK_IMAGE_LAYOUT_GENERAL;
  // Set for an image the texture does not own (a swapchain image): what keeps that image alive.
  // The texture then destroys neither the image nor its memory.
  std::shared_ptr<const void> owner;
  ~Impl();
};

struct TextureView::Impl {
  std::shared_ptr<Texture::Impl> texture;
  std::string label;
  VkImageView view = VK_NULL_HANDLE;
  std::uint32_t base_mip = 0;
  std::uint32_t mips = 0;
  ~Impl();
};

struct Sampler::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  VkSampler sampler = VK_NULL_HANDLE;
  ~Impl();
};

struct BindGroupLayout::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  // ordered by binding
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ~Impl();
};

struct BindGroup::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::shared_ptr<BindGroupLayout::Impl> layout;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  detail::KeepAlive resources;
  std::vector<std::shared_ptr<Buffer::Impl>> buffers;
  ~Impl();
};

struct PipelineLayout::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::vector<std::shared_ptr<BindGroupLayout::Impl>> groups;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ~Impl();
};

struct ShaderModule::Impl {
  struct EntryPoint {
    std::uint32_t model = 0;  // SPIR-V execution model: 0 vertex, 4 fragment
    std::string name;
  };
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::vector<EntryPoint> entry_points;
  VkShaderModule module = VK_NULL_HANDLE;
  ~Impl();
};

struct RenderPipeline::Impl {
  struct Slot {
    std::uint64_t stride = 0;
    std::uint64_t last_stride = 0;  // bytes the last element reads: max(offset + size)
    VertexStepMode step = VertexStepMode::Vertex;
  };
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  std::shared_ptr<PipelineLayout::Impl> layout;
  std::vector<Slot> slots;
  std::vector<TextureFormat> color_formats;
  std::optional<TextureFormat> depth_format;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ~Impl();
};

struct CommandEncoder::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  std::string error;  // the first rule a recorded call broke
  bool pass_open = false;
  bool finished = false;
  detail::KeepAlive keep;
  std::vector<std::shared_ptr<Buffer::Impl>> buffers;  // every buffer the commands use
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
  ~Impl();
};

struct RenderPassEncoder::Impl {
  struct VertexBinding {
    std::shared_ptr<Buffer::Impl> buffer;
    std::uint64_t size = 0;
  };
  std::shared_ptr<CommandEncoder::Impl> encoder;
  bool ended = false;
  bool recording = false;  // the pass began in Vulkan (no error at begin)
  bool native = false;     // handed to native commands: the layer records nothing more
  VkRenderPass render_pass = VK_NULL_HANDLE;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<TextureFormat> color_formats;
  std::optional<TextureFormat> depth_format;
  std::shared_ptr<RenderPipeline::Impl> pipeline;
  std::vector<std::shared_ptr<BindGroup::Impl>> groups;
  std::vector<VertexBinding> vertex_buffers;
  std::shared_ptr<Buffer::Impl> index_buffer;
  IndexFormat index_format = IndexFormat::Uint32;
  std::uint64_t index_size = 0;
  // What is bound in Vulkan, so draws rebind only what changed.
  VkPipelineLayout bound_layout = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> bound_sets;
};

struct CommandBuffer::Impl {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  bool submitted = false;
  detail::KeepAlive keep;
  std::vector<std::shared_ptr<Buffer::Impl>> buffers;
  ~Impl();
};

namespace detail {

// A swapchain and the textures over its images. Textures handed out by Surface::acquire hold it,
// so the images outlive every view and submission that uses them.
struct Swapchain {
  std::shared_ptr<DeviceCore> core;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<std::weak_ptr<Texture::Impl>> textures;
  std::vector<VkSemaphore> rendered;  // one per image: signalled after the work before a present
  VkFence acquired = VK_NULL_HANDLE;
  TextureFormat format = TextureFormat::Bgra8UnormSrgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<VkImage> images;
  Swapchain() = default;
  Swapchain(const Swapchain&) = delete;
  Swapchain& operator=(const Swapchain&) = delete;
  ~Swapchain();
};

}  // namespace detail

struct Surface::Impl {
  std::shared_ptr<Instance::Impl> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::shared_ptr<detail::Swapchain> swapchain;
  std::optional<std::uint32_t> acquired_index;  // the image acquired and not yet presented
  ~Impl();
};

}  // namespace sl_platform::gpu
