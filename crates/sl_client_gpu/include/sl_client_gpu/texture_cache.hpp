#pragma once
// texture_cache: immutable base-colour textures with area-filtered mip chains, their content
// keys, and the pool that shares equal textures.
//
//   auto px = Pixels::create(1, 1, {255, 255, 255, 255}, Sampling::SOLID, 4);
//   px->bytes() == 4; px->mip_count() == 1
//   Pixels::required_bytes(5, 3, true) == 72     // levels 5x3, 2x1, 1x1
//
// Texels are RGBA8, sRGB-encoded colour with straight alpha, rows top first, tightly packed. Mip
// levels are filtered in linear light and weighted by coverage, one level from the one above.
#include <array>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sl_client_gpu/lib.hpp"

namespace sl_client_gpu {

// Wrap: the addressing of one texture axis; the value is its one-byte code.
enum class Wrap : std::uint8_t { Clamp = 0, Repeat = 1, Mirror = 2 };

// MinFilter: the minification filter; the value is its one-byte code.
enum class MinFilter : std::uint8_t {
  Nearest = 0,
  Linear = 1,
  NearestMipmapNearest = 2,
  LinearMipmapNearest = 3,
  NearestMipmapLinear = 4,
  LinearMipmapLinear = 5,
};

// True for every filter but Nearest and Linear.
constexpr bool uses_mips(MinFilter f) noexcept {
  return f != MinFilter::Nearest && f != MinFilter::Linear;
}
// Bilinear filtering within one level.
constexpr bool linear(MinFilter f) noexcept {
  return f == MinFilter::Linear || f == MinFilter::LinearMipmapNearest ||
         f == MinFilter::LinearMipmapLinear;
}
// Linear filtering between levels.
constexpr bool linear_mips(MinFilter f) noexcept {
  return f == MinFilter::NearestMipmapLinear || f == MinFilter::LinearMipmapLinear;
}

// The numeric sampler enumerants of glTF 2.0.
namespace gltf_sampler {
inline constexpr std::uint32_t NEAREST = 9728;
inline constexpr std::uint32_t LINEAR = 9729;
inline constexpr std::uint32_t NEAREST_MIPMAP_NEAREST = 9984;
inline constexpr std::uint32_t LINEAR_MIPMAP_NEAREST = 9985;
inline constexpr std::uint32_t NEAREST_MIPMAP_LINEAR = 9986;
inline constexpr std::uint32_t LINEAR_MIPMAP_LINEAR = 9987;
inline constexpr std::uint32_t CLAMP_TO_EDGE = 33071;
inline constexpr std::uint32_t MIRRORED_REPEAT = 33648;
inline constexpr std::uint32_t REPEAT = 10497;
}  // namespace gltf_sampler

// A glTF wrapping mode as Wrap; empty for a value glTF does not define.
std::optional<Wrap> wrap_from_gltf(std::uint32_t mode) noexcept;
// A glTF minification filter as MinFilter; empty for a value glTF does not define.
std::optional<MinFilter> min_filter_from_gltf(std::uint32_t filter) noexcept;

// The sampler fields of a glTF document as authored (absent members empty). The glTF reader
// accepts only the enumerants above.
struct GltfSamplerFields {
  std::optional<std::uint32_t> mag_filter;
  std::optional<std::uint32_t> min_filter;
  std::optional<std::uint32_t> wrap_s;
  std::optional<std::uint32_t> wrap_t;
};

// Sampling: how a texture is sampled; ordered field by field.
struct Sampling {
  bool linear_mag = false;
  MinFilter min = MinFilter::Nearest;
  Wrap wrap_s = Wrap::Clamp;
  Wrap wrap_t = Wrap::Clamp;

  // Nearest magnification, Nearest minification, Clamp on both axes.
  static const Sampling SOLID;

  // from_gltf
  //   The sampling a glTF sampler describes: magnification is linear unless NEAREST is stated,
  //   an absent minification filter is Linear (no mip chain), an absent wrap is Repeat. A
  //   texture without a sampler (nullptr) takes every default. Unknown enumerants take the
  //   defaults too; the glTF reader never lets them through.
  static Sampling from_gltf(const GltfSamplerFields* sampler) noexcept;

  friend auto operator<=>(const Sampling&, const Sampling&) = default;
};

inline constexpr Sampling Sampling::SOLID{false, MinFilter::Nearest, Wrap::Clamp, Wrap::Clamp};

// TextureKey: the 32-byte SHA-256 content identity of a texture; ordered bytewise.
using TextureKey = std::array<std::uint8_t, 32>;

// The domain text that opens every key message (64 characters, hashed with a zero byte after it).
inline constexpr char TEXTURE_KEY_DOMAIN[] =
    "tessary/base-color/rgba8-srgb/straight-alpha/area-linear-mips/v1";

// One level of a texture: its size and its tightly packed RGBA8 bytes.
struct LevelView {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};

// Pixels
//   An immutable decoded texture with its mip chain (when its minification filter uses mips), its
//   key and its byte charge. Shared through std::shared_ptr<const Pixels>.
class Pixels {
 public:
  // required_bytes
  //   The bytes of every level Pixels would hold: width x height x 4 alone, or summed over the
  //   chain down to 1x1 when `mips` is set.
  //   Errors: InvalidAsset "zero texture dimension"; Capacity "texture level size overflow".
  static Result<std::uint64_t> required_bytes(std::uint32_t width, std::uint32_t height, bool mips);

  // create
  //   Takes `rgba` (width x height x 4 bytes), builds the mip chain and the key.
  //   Errors, in this order: those of required_bytes; Capacity "texture including mip levels
  //   exceeds byte bound" when the chain exceeds `max_bytes`; InvalidAsset "RGBA size mismatch".
  static Result<Pixels> create(std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint8_t> rgba, Sampling sampling,
                               std::uint64_t max_bytes);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  // The base level's bytes.
  std::span<const std::uint8_t> rgba() const noexcept { return rgba_; }
  const Sampling& sampling() const noexcept { return sampling_; }
  const TextureKey& key() const noexcept { return key_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  // 1 plus the number of mip levels.
  std::uint32_t mip_count() const noexcept { return static_cast<std::uint32_t>(1 + mips_.size()); }
  // Every level, base first.
  std::vector<LevelView> levels() const;
  // Level `i` (0 is the base); i must be below mip_count().
  LevelView level(std::uint32_t i) const noexcept;

 private:
  struct MipLevel {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba;
  };

  Pixels() = default;

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> rgba_;
  Sampling sampling_;
  std::vector<MipLevel> mips_;
  TextureKey key_{};
  std::uint64_t bytes_ = 0;
};

using PixelsHandle = std::shared_ptr<const Pixels>;

// The area filter: one level of `dst_width` x `dst_height` from a source level. Exposed for tests
// and benchmarks of the filter alone.
std::vector<std::uint8_t> area_filter(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                      std::uint32_t src_height, std::uint32_t dst_width,
                                      std::uint32_t dst_height);

// The exact sRGB decoding of a byte (a 256-entry table of the formula in double precision).
double srgb_to_linear(std::uint8_t v) noexcept;
// The sRGB encoding of a linear value, clamped, scaled to 255 and rounded half away from zero.
// Answered from a table of the 255 points where the byte steps up; byte for byte the formula.
std::uint8_t linear_to_srgb_byte(double u) noexcept;
// The same encoding computed with the formula (the reference of the table).
std::uint8_t linear_to_srgb_byte_formula(double u) noexcept;
// The least double whose encoding is at least `b` (0 for b = 0).
double srgb_encode_threshold(std::uint8_t b) noexcept;

// SourceKey: what a texture was decoded from, ordered by sha256 then sampling.
struct SourceKey {
  std::string sha256;
  Sampling sampling;

  friend auto operator<=>(const SourceKey&, const SourceKey&) = default;
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

// TextureDecodeCache
//   Textures decoded ahead of a stage by worker threads, handed to the stage that admits them in
//   its own order. Decoding is a function of the source alone, so a texture taken from the cache
//   is the one the stage would have decoded itself. Only successes are kept: a source that fails
//   is decoded again by the stage, which so reports the decoder's own refusal. Textures kept and
//   not yet taken by the stage are bounded by `byte_cap`; one that does not fit is dropped and
//   decoded again when needed. Thread-safe.
class TextureDecodeCache {
 public:
  using Decode = std::function<Result<Pixels>()>;

  explicit TextureDecodeCache(std::uint64_t byte_cap) : cap_(byte_cap) {}

  // The worker side: the cached texture of `source`, or `decode()` kept for the stage. Waits while
  // another worker decodes the same source.
  Result<PixelsHandle> decode_ahead(const SourceKey& source, const Decode& decode);
  // The stage side: the texture a worker decoded for `source`, waiting for a worker still
  // decoding it; otherwise `decode()` here.
  Result<PixelsHandle> take(const SourceKey& source, const Decode& decode);

  std::uint64_t held_bytes() const;

  // Called by `take` (on the stage's thread) before it decodes a source no worker has claimed:
  // waits until the worker of the current mesh has decoded what it will.
  void set_wait_ahead(std::function<void()> wait) { wait_ahead_ = std::move(wait); }

 private:
  struct Slot {
    bool busy = false;
    bool taken = false;  // handed to the stage: no longer counted as held here
    PixelsHandle pixels;
  };
  // Waits until `source` is not being decoded; the lock is held on return.
  std::map<SourceKey, Slot>::iterator settle(std::unique_lock<std::mutex>& lock, const SourceKey& source);

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::map<SourceKey, Slot> slots_;
  std::uint64_t held_ = 0;
  std::uint64_t cap_;
  std::function<void()> wait_ahead_;
};

// TexturePool
//   The textures of one library stage. Copying copies the maps and shares the Pixels values.
class TexturePool {
 public:
  // intern
  //   The texture of `source`: the held one when `source` is known (nothing decoded or charged);
  //   otherwise `decode()` runs and its value is shared with an equal held texture (charged
  //   nothing) or, when new, admitted against `remaining`.
  //   Errors: those of decode; Capacity "unique decoded texture residency bound". A refusal
  //   leaves the pool unchanged.
  template <class Decode>
  Result<PixelsHandle> intern(const SourceKey& source, std::uint64_t remaining, Decode&& decode);

  // Textures the pool does not hold are taken from `cache` (nullptr: decoded here), or, with
  // `ahead`, decoded into it for a stage to take later. The pool does not own the cache; it is
  // set for the life of one stage and cleared after it.
  void set_decode_cache(TextureDecodeCache* cache, bool ahead = false) noexcept {
    cache_ = cache;
    ahead_ = ahead;
  }

  // The sum of the bytes of every distinct texture held.
  std::uint64_t bytes() const noexcept { return bytes_; }
  std::size_t texture_count() const noexcept { return pixels_.size(); }
  std::size_t source_count() const noexcept { return sources_.size(); }

 private:
  Result<PixelsHandle> admit(const SourceKey& source, std::uint64_t remaining, PixelsHandle decoded);

  std::map<SourceKey, TextureKey> sources_;
  TextureDecodeCache* cache_ = nullptr;
  bool ahead_ = false;
  std::map<TextureKey, PixelsHandle> pixels_;
  std::uint64_t bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Implementation details

template <class Decode>
Result<PixelsHandle> TexturePool::intern(const SourceKey& source, std::uint64_t remaining,
                                         Decode&& decode) {
  if (auto found = sources_.find(source); found != sources_.end())
    return pixels_.at(found->second);
  if (cache_ != nullptr) {
    Result<PixelsHandle> taken = ahead_ ? cache_->decode_ahead(source, std::forward<Decode>(decode))
                                        : cache_->take(source, std::forward<Decode>(decode));
    if (!taken) return std::unexpected(std::move(taken.error()));
    return admit(source, remaining, std::move(*taken));
  }
  Result<Pixels> decoded = std::forward<Decode>(decode)();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return admit(source, remaining, std::make_shared<const Pixels>(std::move(*decoded)));
}

}  // namespace sl_client_gpu
