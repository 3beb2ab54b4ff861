#pragma once
// A small WebGPU-style device layer over Vulkan.
//
// Objects are reference-counted handles: copying a handle shares the object, and the object lives
// until the last handle and the last GPU submission that uses it are gone. Creating an object never
// fails loudly: an invalid request (or one the device cannot hold) yields an invalid object and an
// error that goes to the innermost matching error scope, or else to the device's uncaptured-error
// callback. Using an invalid object raises a validation error in turn. Vulkan itself reports few
// errors, so the layer checks every call against its own rules before any Vulkan work.
//
// Conventions of the layer: clip space has +Y up and depth 0..1; a render pass draws with a
// negative-height viewport, so texture row 0 is the top of the image and counter-clockwise
// triangles stay front-facing. Texture-to-buffer copies use rows padded to 256 bytes.
//
// A device is used from one thread at a time. Callbacks run on the thread of the call that
// detects their event (a poll, a submit, destroy): keep them short (store a flag, send one
// message) and do not call back into the device from the device-lost or uncaptured-error callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sl_platform::gpu {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorCode : std::uint8_t {
  AdapterUnavailable,  // no usable Vulkan device (or no Vulkan at all)
  DeviceRequest,       // the device could not be created with what was asked for
  Validation,          // a call broke the layer's rules
  OutOfMemory,         // the device could not allocate an object
  Internal,            // Vulkan refused a call for another reason
  DeviceLost,          // the device was lost or destroyed
  Timeout,             // a wait ran out of time
  Unsupported,         // a facility this layer declares but does not offer yet
};

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};

// "Validation", "OutOfMemory", ...
std::string_view error_code_name(ErrorCode code) noexcept;

// Which errors an error scope captures.
enum class ErrorFilter : std::uint8_t { Validation, OutOfMemory, Internal };

enum class DeviceLostReason : std::uint8_t { Unknown, Destroyed };

using DeviceLostCallback = std::function<void(DeviceLostReason reason, std::string_view message)>;
using UncapturedErrorCallback = std::function<void(const Error& error)>;

// ---------------------------------------------------------------------------------------------
// Flags and plain values

namespace buffer_usage {
inline constexpr std::uint32_t MAP_READ = 1u << 0;
inline constexpr std::uint32_t COPY_SRC = 1u << 1;
inline constexpr std::uint32_t COPY_DST = 1u << 2;
inline constexpr std::uint32_t INDEX = 1u << 3;
inline constexpr std::uint32_t VERTEX = 1u << 4;
inline constexpr std::uint32_t UNIFORM = 1u << 5;
}  // namespace buffer_usage

namespace texture_usage {
inline constexpr std::uint32_t COPY_SRC = 1u << 0;
inline constexpr std::uint32_t COPY_DST = 1u << 1;
inline constexpr std::uint32_t TEXTURE_BINDING = 1u << 2;
inline constexpr std::uint32_t RENDER_ATTACHMENT = 1u << 3;
}  // namespace texture_usage

namespace shader_stage {
inline constexpr std::uint32_t VERTEX = 1u << 0;
inline constexpr std::uint32_t FRAGMENT = 1u << 1;
}  // namespace shader_stage

namespace color_write {
inline constexpr std::uint32_t RED = 1u << 0;
inline constexpr std::uint32_t GREEN = 1u << 1;
inline constexpr std::uint32_t BLUE = 1u << 2;
inline constexpr std::uint32_t ALPHA = 1u << 3;
inline constexpr std::uint32_t ALL = RED | GREEN | BLUE | ALPHA;
}  // namespace color_write

// A buffer binding or range that runs to the end of the buffer.
inline constexpr std::uint64_t WHOLE_SIZE = ~std::uint64_t{0};
// Row pitch alignment of texture-to-buffer copies.
inline constexpr std::uint32_t COPY_BYTES_PER_ROW_ALIGNMENT = 256;
// Offset alignment of uniform buffer bindings.
inline constexpr std::uint64_t UNIFORM_OFFSET_ALIGNMENT = 256;

// `unpadded` rounded up to COPY_BYTES_PER_ROW_ALIGNMENT.
constexpr std::uint64_t padded_bytes_per_row(std::uint64_t unpadded) noexcept {
  return (unpadded + COPY_BYTES_PER_ROW_ALIGNMENT - 1) / COPY_BYTES_PER_ROW_ALIGNMENT *
         COPY_BYTES_PER_ROW_ALIGNMENT;
}

enum class TextureFormat : std::uint8_t {
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  Depth32Float,
};
bool is_depth(TextureFormat format) noexcept;
bool is_srgb(TextureFormat format) noexcept;
std::string_view texture_format_name(TextureFormat format) noexcept;

struct Extent3d {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_array_layers = 1;  // textures are 2D with one layer: always 1
};

struct Origin3d {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
};

struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

// The limits a device enforces. The defaults are the conservative baseline every adapter offers.
struct Limits {
  std::uint32_t max_texture_dimension_2d = 2048;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_vertex_buffers = 8;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffer_array_stride = 2048;
  std::uint64_t max_buffer_size = std::uint64_t{1} << 28;
  std::uint32_t max_uniform_buffer_binding_size = 16384;
  bool operator==(const Limits&) const = default;
};

enum class Backend : std::uint8_t { Vulkan };
enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view backend_name(Backend backend) noexcept;      // "Vulkan"
std::string_view device_type_name(DeviceType type) noexcept;  // "Cpu", "DiscreteGpu", ...

// What an adapter says about itself (for receipts and logs).
struct AdapterInfo {
  std::string name;  // "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  DeviceType device_type = DeviceType::Other;
  Backend backend = Backend::Vulkan;
  std::string driver;       // "llvmpipe"; empty when the driver does not say
  std::string driver_info;  // "Mesa 22.3.6 (LLVM 15.0.6)"; empty when the driver does not say
};

// ---------------------------------------------------------------------------------------------
// Descriptors

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;  // buffer_usage bits
};

// A buffer created with its contents; its size is the contents' size rounded up to 4 bytes
// (zero-filled). It needs no COPY_DST usage.
struct BufferInitDescriptor {
  std::string label;
  std::span<const std::byte> contents;
  std::uint32_t usage = 0;
};

struct TextureDescriptor {
  std::string label;
  Extent3d size;
  std::uint32_t mip_level_count = 1;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t usage = 0;  // texture_usage bits
};

struct TextureViewDescriptor {
  std::string label;
  std::uint32_t base_mip_level = 0;
  std::uint32_t mip_level_count = 0;  // 0: every level from the base on
};

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : std::uint8_t { Nearest, Linear };

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
};

enum class BindingType : std::uint8_t {
  UniformBuffer,     // a uniform buffer, no dynamic offset
  FilteringSampler,  // a filtering sampler
  FloatTexture2d,    // a filterable floating-point 2D texture, single-sampled
};

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  std::uint32_t visibility = 0;  // shader_stage bits
  BindingType type = BindingType::UniformBuffer;
  std::uint64_t min_binding_size = 0;  // uniform buffers only; 0: no minimum
  bool operator==(const BindGroupLayoutEntry&) const = default;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

enum class IndexFormat : std::uint8_t { Uint16, Uint32 };
// Unorm8x4: four bytes read as 0..1 (a packed RGBA colour).
enum class VertexFormat : std::uint8_t { Float32, Float32x2, Float32x3, Float32x4, Unorm8x4 };
enum class VertexStepMode : std::uint8_t { Vertex, Instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x4;
  std::uint64_t offset = 0;
  std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  std::uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::Vertex;
  std::vector<VertexAttribute> attributes;
};

enum class PrimitiveTopology : std::uint8_t { TriangleList, TriangleStrip, LineList, PointList };
enum class FrontFace : std::uint8_t { Ccw, Cw };
enum class CullMode : std::uint8_t { None, Front, Back };

struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  FrontFace front_face = FrontFace::Ccw;
  CullMode cull_mode = CullMode::None;
};

enum class CompareFunction : std::uint8_t {
  Never,
  Less,
  Equal,
  LessEqual,
  Greater,
  NotEqual,
  GreaterEqual,
  Always
};

struct DepthStencilState {
  TextureFormat format = TextureFormat::Depth32Float;
  bool depth_write_enabled = true;
  CompareFunction depth_compare = CompareFunction::Less;
};

enum class BlendFactor : std::uint8_t {
  Zero,
  One,
  Src,
  OneMinusSrc,
  SrcAlpha,
  OneMinusSrcAlpha,
  Dst,
  OneMinusDst,
  DstAlpha,
  OneMinusDstAlpha
};
enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::One;
  BlendFactor dst_factor = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  // colour = src × src.a + dst × (1 − src.a); alpha = src.a + dst.a × (1 − src.a).
  static BlendState alpha_blending() noexcept {
    return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
  }
};

struct ColorTargetState {
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::optional<BlendState> blend;  // none: the output replaces the target
  std::uint32_t write_mask = color_write::ALL;
};

enum class LoadOp : std::uint8_t { Clear, Load };
enum class StoreOp : std::uint8_t { Store, Discard };

struct TexelCopyBufferLayout {
  std::uint64_t offset = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint32_t rows_per_image = 0;  // 0: the copy's height
};

enum class PowerPreference : std::uint8_t { LowPower, HighPerformance };

enum class MapMode : std::uint8_t { Read };
enum class MapStatus : std::uint8_t {
  Success,
  ValidationError,  // the request broke a rule (also reported as a validation error)
  Aborted,          // the buffer was unmapped or dropped before the mapping completed
  DeviceLost,
};
using MapCallback = std::function<void(MapStatus status)>;

enum class PollStatus : std::uint8_t {
  QueueEmpty,  // every submission has completed
  Pending,     // work is still running on the device
};

// ---------------------------------------------------------------------------------------------
// Objects

class Device;
class Instance;
class Queue;
class Surface;

class Buffer {
 public:
  struct Impl;
  Buffer() = default;
  explicit Buffer(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  std::uint64_t size() const noexcept;
  std::uint32_t usage() const noexcept;
  // Requests a read mapping of [offset, offset + size). The callback runs from a later
  // Device::poll or poll_wait once the device has finished every submission that used the buffer,
  // or with Aborted/DeviceLost when that can no longer happen.
  void map_async(MapMode mode, std::uint64_t offset, std::uint64_t size, MapCallback callback);
  // The mapped bytes of a range inside the mapped range.
  std::expected<std::span<const std::byte>, Error> mapped_range(
      std::uint64_t offset = 0, std::uint64_t size = WHOLE_SIZE) const;
  // Ends a mapping (or aborts a pending one).
  void unmap();
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class TextureView {
 public:
  struct Impl;
  TextureView() = default;
  explicit TextureView(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Texture {
 public:
  struct Impl;
  Texture() = default;
  explicit Texture(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  std::uint32_t mip_level_count() const noexcept;
  TextureFormat format() const noexcept;
  std::uint32_t usage() const noexcept;
  TextureView create_view(const TextureViewDescriptor& descriptor = {}) const;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Sampler {
 public:
  struct Impl;
  Sampler() = default;
  explicit Sampler(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class BindGroupLayout {
 public:
  struct Impl;
  BindGroupLayout() = default;
  explicit BindGroupLayout(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct BufferBinding {
  Buffer buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = WHOLE_SIZE;
};

struct BindGroupEntry {
  std::uint32_t binding = 0;
  std::variant<BufferBinding, Sampler, TextureView> resource;
};

struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

class BindGroup {
 public:
  struct Impl;
  BindGroup() = default;
  explicit BindGroup(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayout> bind_group_layouts;  // group 0 first
};

class PipelineLayout {
 public:
  struct Impl;
  PipelineLayout() = default;
  explicit PipelineLayout(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// SPIR-V words, for example an array generated by sl_shaders().
struct ShaderModuleDescriptor {
  std::string label;
  std::span<const std::uint32_t> spirv;
};

class ShaderModule {
 public:
  struct Impl;
  ShaderModule() = default;
  explicit ShaderModule(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct VertexState {
  ShaderModule module;
  std::string entry_point;                  // for example "vs_main"
  std::vector<VertexBufferLayout> buffers;  // slot 0 first
};

struct FragmentState {
  ShaderModule module;
  std::string entry_point;  // for example "fs_main"
  std::vector<ColorTargetState> targets;
};

struct RenderPipelineDescriptor {
  std::string label;
  PipelineLayout layout;
  VertexState vertex;
  PrimitiveState primitive;
  std::optional<DepthStencilState> depth_stencil;
  std::optional<FragmentState> fragment;
};

class RenderPipeline {
 public:
  struct Impl;
  RenderPipeline() = default;
  explicit RenderPipeline(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct RenderPassColorAttachment {
  TextureView view;
  LoadOp load_op = LoadOp::Clear;
  StoreOp store_op = StoreOp::Store;
  Color clear_value;
};

struct RenderPassDepthStencilAttachment {
  TextureView view;
  LoadOp depth_load_op = LoadOp::Clear;
  StoreOp depth_store_op = StoreOp::Store;
  float depth_clear_value = 1.0f;
};

struct RenderPassDescriptor {
  std::string label;
  std::vector<RenderPassColorAttachment> color_attachments;
  std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
};

struct TexelCopyTextureInfo {
  Texture texture;
  std::uint32_t mip_level = 0;
  Origin3d origin;
};

struct TexelCopyBufferInfo {
  Buffer buffer;
  TexelCopyBufferLayout layout;
};

// A finished command list, consumed by Queue::submit.
class CommandBuffer {
 public:
  struct Impl;
  CommandBuffer() = default;
  explicit CommandBuffer(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Records draws into one render pass. Errors found while recording make the whole command
// encoder invalid; they are reported when it is finished. end() closes the pass; a pass that is
// dropped open is ended then.
class RenderPassEncoder {
 public:
  struct Impl;
  RenderPassEncoder() = default;
  explicit RenderPassEncoder(std::shared_ptr<Impl> impl) noexcept;
  ~RenderPassEncoder();
  RenderPassEncoder(RenderPassEncoder&&) noexcept = default;
  RenderPassEncoder& operator=(RenderPassEncoder&& other) noexcept;
  RenderPassEncoder(const RenderPassEncoder&) = delete;
  RenderPassEncoder& operator=(const RenderPassEncoder&) = delete;

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0,
                         std::uint64_t size = WHOLE_SIZE);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0,
                        std::uint64_t size = WHOLE_SIZE);
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1,
            std::uint32_t first_vertex = 0, std::uint32_t first_instance = 0);
  // Limits later draws to the rectangle (pixels, top-left origin), clipped to the pass; a
  // rectangle wholly outside leaves an empty scissor. Each pass starts with the whole target.
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1,
                    std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                    std::uint32_t first_instance = 0);
  void end();
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class CommandEncoder {
 public:
  struct Impl;
  CommandEncoder() = default;
  explicit CommandEncoder(std::shared_ptr<Impl> impl) noexcept;
  // At most one pass is open at a time; it must be ended before the encoder is used again.
  RenderPassEncoder begin_render_pass(const RenderPassDescriptor& descriptor);
  // Copies texels into a buffer; layout.bytes_per_row must be a multiple of 256.
  void copy_texture_to_buffer(const TexelCopyTextureInfo& source,
                              const TexelCopyBufferInfo& destination, Extent3d size);
  // The recorded commands; an invalid command buffer (and a validation error) when a recorded
  // call broke a rule.
  CommandBuffer finish();
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct DeviceDescriptor {
  std::string label;
  Limits required_limits;  // each at most the adapter's
  DeviceLostCallback device_lost;
  UncapturedErrorCallback uncaptured_error;
};

class Device {
 public:
  struct Impl;
  Device() = default;
  explicit Device(std::shared_ptr<Impl> impl) noexcept;

  const Limits& limits() const noexcept;
  Queue queue() const;

  Buffer create_buffer(const BufferDescriptor& descriptor) const;
  Buffer create_buffer_init(const BufferInitDescriptor& descriptor) const;
  Texture create_texture(const TextureDescriptor& descriptor) const;
  Sampler create_sampler(const SamplerDescriptor& descriptor) const;
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const;
  BindGroup create_bind_group(const BindGroupDescriptor& descriptor) const;
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
  ShaderModule create_shader_module(const ShaderModuleDescriptor& descriptor) const;
  RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
  CommandEncoder create_command_encoder(std::string_view label = {}) const;

  // Error scopes: an error goes to the innermost scope whose filter matches it; a scope keeps the
  // first error it captured. Popping an empty stack yields a Validation error.
  void push_error_scope(ErrorFilter filter) const;
  std::optional<Error> pop_error_scope() const;

  // Submits pending queue writes, retires finished submissions and runs the callbacks of
  // mappings that are ready, without waiting. A lost device is an error.
  std::expected<PollStatus, Error> poll() const;
  // As poll(), but first waits at most `timeout` for every submission to finish; running out of
  // time is a Timeout error (callbacks that became ready still run).
  std::expected<PollStatus, Error> poll_wait(std::chrono::nanoseconds timeout) const;

  bool is_lost() const noexcept;
  // Waits for the device's work, then makes the device lost (reason Destroyed): pending mappings
  // fail, and every later call does nothing. Objects are released when their handles go.
  void destroy() const;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<Device::Impl> device) noexcept;
  // Writes take effect in queue order: before the command buffers of the next submit.
  void write_buffer(const Buffer& buffer, std::uint64_t offset,
                    std::span<const std::byte> data) const;
  // Writes one region of one mip level; rows of `data` are layout.bytes_per_row apart.
  void write_texture(const TexelCopyTextureInfo& destination, std::span<const std::byte> data,
                     const TexelCopyBufferLayout& layout, Extent3d size) const;
  // Submits the command buffers in order and consumes them (they are left empty). When one is
  // invalid or was already submitted, nothing is submitted and a validation error is raised.
  void submit(std::span<CommandBuffer> command_buffers) const;
  void submit(CommandBuffer command_buffer) const;
  const std::shared_ptr<Device::Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Device::Impl> impl_;
};

struct RequestAdapterOptions {
  PowerPreference power_preference = PowerPreference::LowPower;
  bool force_fallback_adapter = false;          // only a CPU device
  const Surface* compatible_surface = nullptr;  // when set, only adapters that can present to it
};

class Adapter {
 public:
  struct Impl;
  Adapter() = default;
  explicit Adapter(std::shared_ptr<Impl> impl) noexcept;
  const AdapterInfo& info() const noexcept;
  const Limits& limits() const noexcept;  // the most this adapter allows
  std::expected<Device, Error> request_device(const DeviceDescriptor& descriptor) const;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Instance {
 public:
  struct Impl;
  Instance() = default;
  explicit Instance(std::shared_ptr<Impl> impl) noexcept;
  // Chooses a device by preference (low power: integrated, discrete, virtual, then CPU; high
  // performance: discrete first). A device that lacks what the layer needs is passed over, so a
  // CPU device such as lavapipe serves when no other works. AdapterUnavailable when none does.
  std::expected<Adapter, Error> request_adapter(const RequestAdapterOptions& options = {}) const;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The Vulkan instance every device and surface of the program comes from. It never fails: without
// Vulkan, request_adapter reports AdapterUnavailable with the reason.
Instance create_instance();

// ---------------------------------------------------------------------------------------------
// Surfaces (window presentation)
//
//   auto config = surface.default_configuration(adapter, width, height);   // none: cannot present
//   config->format = renderer_format;
//   surface.configure(device, *config);
//   SurfaceTexture frame = surface.acquire();     // Optimal / Suboptimal: draw into frame.texture
//   ...render into frame.texture.create_view(), submit...
//   surface.present();                            // after every submission that drew the frame
//
// A surface texture is an ordinary render target (RENDER_ATTACHMENT | COPY_SRC) whose size is the
// configured size; it may be smaller or larger than the window by the time it is drawn. Acquire
// waits for the image on the host, so a submission may use it at once; present waits on the GPU
// for every submission made before it. A lost device found by acquire or present marks the device
// lost (its device-lost callback runs) and gives DeviceLost.

enum class PresentMode : std::uint8_t { Fifo, Mailbox, Immediate };

enum class SurfaceStatus : std::uint8_t {
  Optimal,     // a texture was acquired (or presented) and matches the surface
  Suboptimal,  // it was, but the surface should be configured again
  Timeout,     // no texture became available in time
  Outdated,    // the surface changed: configure it again
  Lost,        // the surface is gone: create it again
  DeviceLost,
};
// "Optimal", "Suboptimal", ...
std::string_view surface_status_name(SurfaceStatus status) noexcept;

struct SurfaceConfiguration {
  TextureFormat format = TextureFormat::Bgra8UnormSrgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PresentMode present_mode = PresentMode::Fifo;
  // Frames that may wait for presentation at once (the swapchain holds one image more).
  std::uint32_t desired_maximum_frame_latency = 2;
};

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;  // in the surface's order of preference
  std::vector<PresentMode> present_modes;
};

struct SurfaceTexture {
  Texture texture;  // valid only for Optimal and Suboptimal
  SurfaceStatus status = SurfaceStatus::Lost;
};

class Surface {
 public:
  struct Impl;
  Surface() = default;
  explicit Surface(std::shared_ptr<Impl> impl) noexcept;
  bool valid() const noexcept;
  // What the adapter can present to this surface; empty when it cannot present to it at all.
  SurfaceCapabilities capabilities(const Adapter& adapter) const;
  // The adapter's first format, FIFO and the given size; none when the adapter cannot present
  // to this surface or the size is zero.
  std::optional<SurfaceConfiguration> default_configuration(const Adapter& adapter, std::uint32_t width,
                                                            std::uint32_t height) const;
  // (Re)creates the swapchain on `device`. Validation: a zero size, a format or mode the surface
  // does not offer. A surface that is gone is a Lost-equivalent Internal error naming
  // VK_ERROR_SURFACE_LOST_KHR; a lost device is DeviceLost.
  std::expected<void, Error> configure(const Device& device, const SurfaceConfiguration& config);
  // The next texture to draw into. Unconfigured: Outdated. Waits at most `timeout`.
  SurfaceTexture acquire(std::chrono::nanoseconds timeout = std::chrono::seconds(2));
  // Presents the texture of the last acquire; Outdated when nothing was acquired.
  SurfaceStatus present();
  // The configured size (0 x 0 before configure).
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl_platform::gpu
