#pragma once
// assets: decoded meshes and the asset library of one admitted pack.
//
//   AssetLibrary library(std::move(pack), Limits{});
//   auto asset = library.load("fixture.glider");        // Result<AssetHandle>, decoded once
//   library.decoded_bytes();                            // geometry + distinct textures charged
//   auto staged = library.stage(ids);                   // all or nothing, committed untouched
//   library.commit(std::move(*staged));
//
// Mesh payloads are glTF binary containers decoded by decode_glb: node transforms are baked into
// the vertices, each primitive keeps its manifest material and a shared base-colour texture
// (a pack PNG, a PNG embedded in the GLB, or one white pixel). Every count and byte bound is
// checked before what it guards is read or allocated, and refusals are values.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>

#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/texture_cache.hpp"
#include "sl_content/pack_manifest.hpp"

namespace sl_client_gpu {

class Idle;

// Vertex: 48 bytes of twelve floats, uploaded as it is.
struct Vertex {
  glm::vec3 position{0.0f};  // object space, metres, node transforms applied
  glm::vec3 normal{0.0f};    // unit length
  glm::vec2 uv{0.0f};        // TEXCOORD_0
  glm::vec4 color{1.0f};     // linear RGBA multiplier: vertex colour x base colour factor
};
static_assert(sizeof(Vertex) == 48);
static_assert(offsetof(Vertex, position) == 0);
static_assert(offsetof(Vertex, normal) == 12);
static_assert(offsetof(Vertex, uv) == 24);
static_assert(offsetof(Vertex, color) == 32);

// Primitive: one drawable triangle list.
struct Primitive {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
  PixelsHandle pixels;
  sl_content::PackMaterial material;
};

// DecodedAsset: immutable once built; shared through AssetHandle.
struct DecodedAsset {
  std::vector<Primitive> primitives;
  // Geometry plus the distinct textures of the primitives, plus the Idle reserve when a clip is
  // attached. Informational: residency is charged by the library.
  std::uint64_t bytes = 0;
  std::shared_ptr<const Idle> idle;

  bool has_idle() const noexcept { return idle != nullptr; }

  // sample_idle
  //   Poses the first primitive's vertices at `elapsed` into `out` through the Idle clip.
  //   Errors: UnsupportedAsset "asset has no admitted Idle" (out untouched); those of
  //   Idle::sample.
  Result<void> sample_idle(std::chrono::nanoseconds elapsed, std::span<Vertex> out) const;
};

using AssetHandle = std::shared_ptr<const DecodedAsset>;

// 48 x vertices + 4 x indices, summed over the primitives.
std::uint64_t geometry_bytes(const DecodedAsset& asset) noexcept;

// The byte charge of an attached Idle clip.
inline constexpr std::uint64_t IDLE_CPU_BYTES = 262'144;

// cpu_bytes: geometry_bytes plus the Idle reserve when a clip is attached.
std::uint64_t cpu_bytes(const DecodedAsset& asset) noexcept;

// ---------------------------------------------------------------------------------------------
// Decoding

// Largest JSON chunk a mesh payload may carry, and the node bounds of one decode.
inline constexpr std::uint64_t GLB_JSON_CHUNK_BOUND = 1'048'576;
inline constexpr std::size_t GLB_MAX_NODES = 4096;
inline constexpr std::size_t GLB_MAX_NODE_VISITS = 4096;
inline constexpr std::size_t GLB_MAX_NODE_DEPTH = 64;

// decode_glb
//   Decodes one admitted mesh payload. `limits.decoded_bytes` is the budget still free for this
//   asset; `texture_decode_bytes` bounds any single texture decode; new textures are interned
//   into `pool` (which may hold some of them after a refusal: the caller discards it). With
//   `exact_bind_pose`, skins and animations are accepted and the mesh decodes in bind pose.
Result<DecodedAsset> decode_glb(std::span<const std::uint8_t> bytes, const sl_content::PackAsset& asset,
                                const sl_content::AdmittedPack& pack, const Limits& limits,
                                std::uint64_t texture_decode_bytes, TexturePool& pool,
                                bool exact_bind_pose);

// decode_png
//   A PNG as RGBA8 Pixels with `sampling`. Dimensions, the byte size with mip levels and the
//   decoder's output size are checked against `max_dimension` and `max_bytes` before the pixel
//   buffer exists. No colour management.
Result<Pixels> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_dimension,
                          std::uint64_t max_bytes, Sampling sampling);

// The source key text of the one-pixel white texture.
inline constexpr std::string_view SOLID_WHITE_SOURCE = "solid-white-rgba8-v1";

// missing_marker
//   A fresh magenta double pyramid, 1.8 m tall, standing on the origin: 24 vertices, 24 indices,
//   an unlit double-sided material "missing.marker" and a white 1x1 texture; 1252 bytes.
DecodedAsset missing_marker();

// ---------------------------------------------------------------------------------------------
// Asset library

// AssetKey: the manifest digest and the asset id, ordered in that order.
struct AssetKey {
  std::string manifest_sha256;
  std::string asset_id;

  friend auto operator<=>(const AssetKey&, const AssetKey&) = default;
  friend bool operator==(const AssetKey&, const AssetKey&) = default;
};

// LibraryStage: one complete residency state. Copying shares the decoded assets and textures.
struct LibraryStage {
  std::map<std::string, AssetHandle, std::less<>> cache;
  TexturePool textures;
  std::uint64_t bytes = 0;

  // The handle cached under `id`, or nullptr.
  AssetHandle asset(std::string_view id) const;
};

// AssetLibrary
//   The decoded assets of one admitted pack under Limits: batches are admitted whole or not at
//   all. Holds no GPU object. Used by one thread at a time.
class AssetLibrary {
 public:
  // An empty library with both exact preview modes off, matching the preview actor against the
  // pin this build ships with.
  AssetLibrary(sl_content::AdmittedPack pack, Limits limits);
  // The same with the preview actor matched against `pin`.
  AssetLibrary(sl_content::AdmittedPack pack, Limits limits, actor_preview::PreviewPin pin);

  const sl_content::AdmittedPack& pack() const noexcept { return pack_; }
  const Limits& limits() const noexcept { return limits_; }
  // The committed stage.
  const LibraryStage& committed() const noexcept { return state_; }
  AssetKey key(std::string_view id) const;
  // Bytes charged by the committed stage.
  std::uint64_t decoded_bytes() const noexcept { return state_.bytes; }

  // load
  //   The cached asset, or a one-id stage that is committed when it succeeds.
  Result<AssetHandle> load(std::string_view id);

  // stage
  //   A new stage holding every committed asset and every requested one, loaded in order. Only
  //   reads the library. Errors: Capacity "asset request count" (more ids than
  //   Limits::instances, checked first); the first refusal of a member.
  Result<LibraryStage> stage(std::span<const std::string> ids) const;

  // commit: replaces the committed stage. Cannot fail.
  void commit(LibraryStage stage) noexcept;

  // with_trinity_bind_pose / with_trinity_idle
  //   Consume the library and return it with the preview actor loaded in the exact bind-pose
  //   mode (and with its Idle clip); on a refusal the library is released. Errors:
  //   UnsupportedAsset "preview actor must not be preloaded as scenery" / "Idle actor must not be
  //   preloaded as scenery" when it is cached already; the refusals of load.
  static Result<AssetLibrary> with_trinity_bind_pose(AssetLibrary library);
  static Result<AssetLibrary> with_trinity_idle(AssetLibrary library);

  bool exact_trinity_bind_pose() const noexcept { return exact_trinity_bind_pose_; }
  bool exact_trinity_idle() const noexcept { return exact_trinity_idle_; }

  // The threads that decode a stage's payloads and textures ahead of it (default: the processor
  // count, at most MAX_DECODE_WORKERS). With 1 the stage decodes everything itself, in order.
  // Either way a stage admits, charges and refuses exactly alike.
  static constexpr std::size_t MAX_DECODE_WORKERS = 8;
  void set_decode_workers(std::size_t workers) noexcept { decode_workers_ = std::max<std::size_t>(workers, 1); }
  std::size_t decode_workers() const noexcept { return decode_workers_; }

 private:
  struct Prefetch;
  Result<void> load_into(LibraryStage& stage, std::string_view id, Prefetch* prefetch = nullptr,
                         std::size_t index = 0) const;
  Result<LibraryStage> stage_ahead(std::span<const std::string> ids) const;

  sl_content::AdmittedPack pack_;
  Limits limits_;
  actor_preview::PreviewPin pin_;
  LibraryStage state_;
  bool exact_trinity_bind_pose_ = false;
  bool exact_trinity_idle_ = false;
  std::size_t decode_workers_;
};

}  // namespace sl_client_gpu
