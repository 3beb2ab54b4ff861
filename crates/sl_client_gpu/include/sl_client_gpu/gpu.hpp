#pragma once
// gpu: the renderer that owns the GPU device and every object of the scene drawing, and the
// offscreen captures taken through it.
//
//   auto renderer = Renderer::create(gpu::instance(), nullptr, Limits{});   // offscreen
//   renderer->preload(library, ids);            // the loading phase: all uploads, one commit
//   auto frame = prepare(core.scene(), bindings, scenery, ground, Limits{}, {1280, 720});
//   auto still = renderer->capture(*frame, 1280, 720);   // RGBA rows, top row first
//
// Uploads happen only in `preload`, a transaction with the asset library: a refused batch leaves
// the library and the renderer's caches as they were. Drawing opens no payload. A lost device or
// any GPU error outside an error scope puts the renderer into a refusing state for good: every
// later operation fails with Device, and the only recovery is to drop the renderer, create a new
// one and preload again from the asset library, which survives.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>

#include "sl_client_core/camera.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/texture_cache.hpp"
#include "sl_platform/gpu.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu {

namespace gpu {
// The GPU instance every renderer (and window surface) of the program comes from.
sl_platform::gpu::Instance instance();
}  // namespace gpu

inline constexpr sl_platform::gpu::TextureFormat DEPTH_FORMAT = sl_platform::gpu::TextureFormat::Depth32Float;
// The colour format of a renderer without a surface.
inline constexpr sl_platform::gpu::TextureFormat CAPTURE_FORMAT = sl_platform::gpu::TextureFormat::Rgba8UnormSrgb;
// The clear colour, linear; an sRGB target stores its encoding.
inline constexpr sl_platform::gpu::Color CLEAR{0.025, 0.045, 0.065, 1.0};

// The largest target dimension a renderer accepts, whatever the adapter offers.
inline constexpr std::uint32_t MAX_TARGET_DIMENSION = 4096;
// Renderer configuration bounds on Limits::instances and Limits::assets.
inline constexpr std::size_t MAX_RENDERER_INSTANCES = 65'536;
inline constexpr std::size_t MAX_RENDERER_ASSETS = 1024;
// The largest window still.
inline constexpr std::uint32_t MAX_STILL_WIDTH = 1920;
inline constexpr std::uint32_t MAX_STILL_HEIGHT = 1080;

// CameraUniform: the 80-byte camera block: view-projection column by column, then the eye
// position and 1.0.
struct CameraUniform {
  float view_projection[16];
  float eye[4];

  static CameraUniform create(const glm::mat4& view_projection, glm::vec3 eye) noexcept;
};
static_assert(sizeof(CameraUniform) == 80);

// Instance: the 112-byte per-instance record: the model matrix column by column, then columns
// 0 to 2 of its inverse transpose, four floats each.
struct Instance {
  float model[16];
  float normals[12];

  // `transform` must be invertible (render checks it first).
  static Instance create(const glm::mat4& transform) noexcept;
};
static_assert(sizeof(Instance) == 112);

// MaterialParams: the 32-byte material block: metallic, roughness, alpha cutoff (each per
// thousand / 1000), unlit flag; then the mask flag and three zeros.
struct MaterialParams {
  float pbr[4];
  float flags[4];

  static MaterialParams create(const sl_content::PackMaterial& material) noexcept;
};
static_assert(sizeof(MaterialParams) == 32);

// GpuStats: the counters of one draw. Logical allocations, not driver memory.
struct GpuStats {
  std::size_t logical_resident_bytes = 0;
  std::size_t asset_entries = 0;       // the missing-content marker included
  std::size_t texture_entries = 0;
  std::size_t texture_uploads = 0;     // since the renderer was created
  std::size_t instance_upload_bytes = 0;  // 112 per draw of this frame
  std::size_t draw_calls = 0;             // indexed draw commands of this frame

  friend bool operator==(const GpuStats&, const GpuStats&) = default;
};

// GpuPrimitive: one uploaded primitive.
struct GpuPrimitive {
  sl_platform::gpu::Buffer vertices;
  sl_platform::gpu::Buffer indices;
  std::uint32_t index_count = 0;
  sl_platform::gpu::Buffer material;
  sl_platform::gpu::BindGroup bind;
  bool transparent = false;  // alpha mode blend
  bool double_sided = false;
};

// GpuAsset: one uploaded asset; `idle` is held only when the asset carries an Idle clip.
struct GpuAsset {
  std::vector<GpuPrimitive> primitives;
  AssetHandle idle;
};

// GpuTexture: one uploaded texture with its own sampler.
struct GpuTexture {
  sl_platform::gpu::Texture texture;
  sl_platform::gpu::TextureView view;
  sl_platform::gpu::Sampler sampler;
  std::uint64_t bytes = 0;  // every mip level
};

// Pixels read back from a still: width x height x 4 bytes, red first, top row first, no padding.
struct Captured {
  std::vector<std::uint8_t> pixels;
  GpuStats stats;
};

class Renderer;

// PendingCapture
//   One still in flight: its readback buffer, the outcome channel of the mapping request and the
//   statistics of the draw. Discarding it releases the buffer; a mapping outcome that arrives
//   afterwards is dropped.
class PendingCapture {
 public:
  PendingCapture(PendingCapture&&) noexcept = default;
  PendingCapture& operator=(PendingCapture&&) noexcept = default;

  // poll
  //   Never blocks: none while the copy is still running, else the pixels or Capture "local
  //   still capture unavailable" (a failed device poll or mapping, a closed channel). The caller
  //   discards the pending capture once it delivered pixels or an error.
  Result<std::optional<Captured>> poll(const Renderer& renderer);
  // wait: consumes it; the mapping outcome is awaited for at most 2 s.
  Result<Captured> wait(const Renderer& renderer) &&;

  const GpuStats& stats() const noexcept { return stats_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t padded_row_bytes() const noexcept { return padded_row_bytes_; }

 private:
  friend class Renderer;
  PendingCapture(sl_platform::thread::Receiver<sl_platform::gpu::MapStatus> receiver,
                 sl_platform::gpu::Buffer buffer, GpuStats stats, std::uint32_t width, std::uint32_t height,
                 std::uint32_t padded_row_bytes, bool bgra);

  Result<Captured> finish(const Renderer& renderer);

  sl_platform::thread::Receiver<sl_platform::gpu::MapStatus> receiver_;
  sl_platform::gpu::Buffer buffer_;
  GpuStats stats_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t padded_row_bytes_ = 0;
  bool bgra_ = false;
};

// Renderer
//   The GPU device state of the scene drawing. Used from one thread at a time; its only shared
//   state is the lost and faulted flags that the device's callbacks set.
class Renderer : public sl_client_core::DeclaresRigRanges {
 public:
  // Ordering of the asset cache by (manifest digest, asset id); also finds a key given as two
  // texts without building one.
  struct AssetKeyLess {
    using is_transparent = void;
    bool operator()(const AssetKey& a, const AssetKey& b) const noexcept { return a < b; }
    bool operator()(const AssetKey& a, const std::pair<std::string_view, std::string_view>& b) const noexcept;
    bool operator()(const std::pair<std::string_view, std::string_view>& a, const AssetKey& b) const noexcept;
  };
  using AssetCache = std::map<AssetKey, std::shared_ptr<const GpuAsset>, AssetKeyLess>;
  using TextureCache = std::map<TextureKey, std::shared_ptr<const GpuTexture>>;

  // create
  //   Blocks until the device exists. Without a surface the renderer draws offscreen in
  //   CAPTURE_FORMAT; with one, in the first sRGB format the surface offers. In this order:
  //   AdapterUnavailable (the platform's text); Surface "surface has no sRGB format"; Device
  //   (the platform's text); Capacity "renderer configuration bounds" (instances outside 1 to
  //   65,536, assets outside 1 to 1024); Device with the text of a validation error raised while
  //   building layouts, the shader or the pipelines.
  static Result<Renderer> create(const sl_platform::gpu::Instance& instance,
                                 const sl_platform::gpu::Surface* surface, Limits limits);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) noexcept = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() override;

  const sl_platform::gpu::Device& device() const noexcept { return device_; }
  const sl_platform::gpu::Queue& queue() const noexcept { return queue_; }
  const sl_platform::gpu::Adapter& adapter() const noexcept { return adapter_; }
  sl_platform::gpu::TextureFormat format() const noexcept { return format_; }
  const Limits& limits() const noexcept { return limits_; }

  // Whether the device was lost (a recorded GPU fault alone does not count).
  bool device_lost() const noexcept;
  // Device "device lost or GPU validation failed; recreate renderer from admitted bytes" once the
  // device was lost or an uncaptured GPU error occurred.
  Result<void> check_device() const;

  // preload
  //   The loading phase: stages `ids` in `library`, uploads what the caches lack (and the
  //   missing-content marker), then commits library and caches together. Caches are kept and
  //   extended under the same manifest; another manifest, or an id whose Idle status changed,
  //   replaces the whole scene. Errors, in this order: Device (check_device); Capacity "GPU asset
  //   request count"; the library's staging refusals; MissingAsset "staged asset"; Capacity "GPU
  //   asset cache bound; entire batch retained or refused"; Capacity "texture exceeds device
  //   dimension limit"; Capacity "GPU allocation size overflow"; Capacity "GPU byte bound
  //   including staged replacement and mip levels"; Device "staged upload refused: {error}";
  //   Device (check_device again). A refusal changes neither the renderer nor the library.
  Result<void> preload(AssetLibrary& library, std::span<const std::string> ids);

  // set_presentation_time
  //   Poses every resident Idle asset at `elapsed` and writes the pose over its first
  //   primitive's vertices. Reads no file and allocates nothing.
  Result<void> set_presentation_time(std::chrono::nanoseconds elapsed);

  // The largest target width or height: the device's 2D texture limit, at most 4096.
  std::uint32_t target_dimension_limit() const noexcept;

  // render
  //   Draws `frame` into `target` (whose real size is width x height) in one pass: the target is
  //   cleared to CLEAR, opaque primitives are drawn instanced per (asset, primitive), then
  //   transparent ones one instance at a time, farthest first. Every check runs before anything
  //   is written to the GPU: Device; Capacity "GPU target dimensions outside configured/device
  //   limit"; Capacity "frame instance bound"; MissingCamera "nonfinite frame camera"; per draw
  //   InvalidAsset "nonfinite/singular draw transform" (|determinant| below 1e-8) and
  //   MissingAsset "not preloaded: {asset id}".
  Result<GpuStats> render(const sl_platform::gpu::TextureView& target, std::uint32_t width,
                          std::uint32_t height, const Frame& frame);

  // capture
  //   Blocking still of an offscreen renderer. Errors: Capture "capture requires offscreen RGBA
  //   sRGB renderer"; those of start_capture; Capture with the text of a device wait that failed
  //   or took more than 10 s; those of wait.
  Result<Captured> capture(const Frame& frame, std::uint32_t width, std::uint32_t height);
  // start_capture: draws `frame` into a still target, copies it into a readback buffer and
  // requests the mapping. Refusals of ensure_depth and render come back unchanged.
  Result<PendingCapture> start_capture(const Frame& frame, std::uint32_t width, std::uint32_t height);
  // start_local_still: a window still of at most 1920 x 1080 of an 8-bit RGBA or BGRA target;
  // otherwise Capture "local still capture unavailable" before any GPU work.
  Result<PendingCapture> start_local_still(const Frame& frame, std::uint32_t width, std::uint32_t height);

  // The committed caches and counters.
  const AssetCache& cache() const noexcept { return cache_; }
  const TextureCache& textures() const noexcept { return textures_; }
  std::size_t texture_uploads() const noexcept { return texture_uploads_; }
  std::uint64_t resident_bytes() const noexcept { return resident_bytes_; }
  const std::string& active_manifest() const noexcept { return active_manifest_; }
  std::size_t posed_vertex_count() const noexcept { return posed_vertices_.size(); }

  // frame preparation's rig_ranges().
  sl_client_core::RigRanges declared_rig_ranges() const override;

 private:
  Renderer() = default;

  Result<void> ensure_depth(std::uint32_t width, std::uint32_t height);
  std::shared_ptr<const GpuTexture> upload_texture(const Pixels& pixels) const;
  std::shared_ptr<const GpuAsset> upload_asset(const AssetHandle& asset, const TextureCache& textures) const;
  GpuStats stats() const noexcept;

  struct Depth {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    sl_platform::gpu::Texture texture;
    sl_platform::gpu::TextureView view;
  };

  // Scratch of one render, kept to reuse its capacity.
  struct DrawRef {
    const GpuAsset* asset;
    std::string_view asset_id;
    std::uint32_t draw;  // index in the frame
  };
  struct TransparentEntry {
    std::int32_t distance_key;  // squared distance, ordered as the IEEE 754 total order
    std::uint32_t sequence;     // order of discovery
    const GpuPrimitive* primitive;
    std::uint32_t instance;
  };

  sl_platform::gpu::Adapter adapter_;
  sl_platform::gpu::Device device_;
  sl_platform::gpu::Queue queue_;
  sl_platform::gpu::TextureFormat format_ = CAPTURE_FORMAT;
  Limits limits_;
  sl_platform::gpu::Buffer camera_buffer_;
  sl_platform::gpu::BindGroup camera_bind_;
  sl_platform::gpu::BindGroupLayout material_layout_;
  std::vector<sl_platform::gpu::RenderPipeline> pipelines_;  // transparent x 2 + double-sided
  sl_platform::gpu::Buffer instances_;
  AssetCache cache_;
  TextureCache textures_;
  std::size_t texture_uploads_ = 0;
  std::uint64_t resident_bytes_ = 0;
  std::string active_manifest_;
  std::vector<Vertex> posed_vertices_;
  std::shared_ptr<std::atomic<bool>> faulted_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::optional<Depth> depth_;

  std::vector<DrawRef> draw_refs_;
  std::vector<Instance> instance_data_;
  std::vector<TransparentEntry> transparent_;
};

}  // namespace sl_client_gpu
