#include "sl_client_gpu/texture_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sl_platform/crypto.hpp"

namespace sl_client_gpu {

// ---------------------------------------------------------------------------------------------
// Sampling

std::optional<Wrap> wrap_from_gltf(std::uint32_t mode) noexcept {
  switch (mode) {
    case gltf_sampler::CLAMP_TO_EDGE: return Wrap::Clamp;
    case gltf_sampler::REPEAT: return Wrap::Repeat;
    case gltf_sampler::MIRRORED_REPEAT: return Wrap::Mirror;
    default: return std::nullopt;
  }
}

std::optional<MinFilter> min_filter_from_gltf(std::uint32_t filter) noexcept {
  switch (filter) {
    case gltf_sampler::NEAREST: return MinFilter::Nearest;
    case gltf_sampler::LINEAR: return MinFilter::Linear;
    case gltf_sampler::NEAREST_MIPMAP_NEAREST: return MinFilter::NearestMipmapNearest;
    case gltf_sampler::LINEAR_MIPMAP_NEAREST: return MinFilter::LinearMipmapNearest;
    case gltf_sampler::NEAREST_MIPMAP_LINEAR: return MinFilter::NearestMipmapLinear;
    case gltf_sampler::LINEAR_MIPMAP_LINEAR: return MinFilter::LinearMipmapLinear;
    default: return std::nullopt;
  }
}

Sampling Sampling::from_gltf(const GltfSamplerFields* sampler) noexcept {
  Sampling s{true, MinFilter::Linear, Wrap::Repeat, Wrap::Repeat};
  if (sampler == nullptr) return s;
  s.linear_mag = !(sampler->mag_filter && *sampler->mag_filter == gltf_sampler::NEAREST);
  if (sampler->min_filter) s.min = min_filter_from_gltf(*sampler->min_filter).value_or(MinFilter::Linear);
  if (sampler->wrap_s) s.wrap_s = wrap_from_gltf(*sampler->wrap_s).value_or(Wrap::Repeat);
  if (sampler->wrap_t) s.wrap_t = wrap_from_gltf(*sampler->wrap_t).value_or(Wrap::Repeat);
  return s;
}

// ---------------------------------------------------------------------------------------------
// sRGB transfer

namespace {

double srgb_decode(double s) noexcept {
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

struct SrgbTable {
  std::array<double, 256> value{};
  SrgbTable() noexcept {
    for (int v = 0; v < 256; ++v) value[static_cast<std::size_t>(v)] = srgb_decode(v / 255.0);
  }
};

const SrgbTable& srgb_table() noexcept {
  static const SrgbTable table;
  return table;
}

// A scaled value rounded half away from zero and clamped to a byte: std::round written so that it
// inlines (below 2^52 the fraction x - trunc(x) is exact).
inline std::uint8_t round_byte(double scaled) noexcept {
  if (!(scaled > 0.0)) return 0;  // NaN, zero and negatives
  if (scaled >= 254.5) return 255;
  const auto whole = static_cast<std::uint32_t>(scaled);
  return static_cast<std::uint8_t>(whole + (scaled - whole >= 0.5 ? 1 : 0));
}

// The encoding is monotone in u, so it is a step function: byte b is the answer from the least
// double whose encoding is b up to the next threshold. The thresholds are found once with the
// formula itself, by bisection over the ordered bit patterns of the doubles in [0, 1], so the
// lookup answers exactly what the formula answers (the tests check every neighbourhood of every
// threshold).
struct SrgbThresholds {
  static constexpr std::size_t BUCKETS = 4096;
  // first[b - 1]: the least double u >= 0 with linear_to_srgb_byte_formula(u) >= b; two
  // infinities after the last so that a search step never leaves the array.
  std::array<double, 257> first{};
  // below[i]: the number of thresholds at or below i / BUCKETS, where the search for u starts.
  // The curve is steepest at 0 with about 0.8 steps per bucket, so one bucket holds at most two
  // thresholds (checked when the table is built) and two branch-free steps finish the search.
  std::array<std::uint8_t, BUCKETS> below{};

  SrgbThresholds() noexcept {
    const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
    for (int b = 1; b <= 255; ++b) {
      std::uint64_t lo = 0;
      std::uint64_t hi = one;  // the formula gives 255 at 1.0
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (linear_to_srgb_byte_formula(std::bit_cast<double>(mid)) >= b)
          hi = mid;
        else
          lo = mid + 1;
      }
      first[static_cast<std::size_t>(b - 1)] = std::bit_cast<double>(lo);
    }
    first[255] = first[256] = std::numeric_limits<double>::infinity();
    std::size_t b = 0;
    for (std::size_t i = 0; i < BUCKETS; ++i) {
      const double u = static_cast<double>(i) / BUCKETS;
      while (first[b] <= u) ++b;
      below[i] = static_cast<std::uint8_t>(b);
    }
    for (std::size_t i = 0; i + 1 < BUCKETS; ++i)
      if (below[i + 1] - below[i] > 2) std::abort();  // the two-step search would be wrong
  }

  // The byte for u: the number of thresholds at or below u. NaN and negatives give 0, values
  // from 1 up give 255, as the formula does.
  std::uint8_t encode(double u) const noexcept {
    if (!(u >= first[0])) return 0;
    if (u >= 1.0) return 255;
    // u * BUCKETS is exact (a power of two), so the bucket's start is at or below u.
    std::size_t b = below[static_cast<std::size_t>(u * BUCKETS)];
    b += first[b] <= u;
    b += first[b] <= u;
    return static_cast<std::uint8_t>(b);
  }
};

const SrgbThresholds& srgb_thresholds() noexcept {
  static const SrgbThresholds thresholds;
  return thresholds;
}

}  // namespace

double srgb_to_linear(std::uint8_t v) noexcept { return srgb_table().value[v]; }

std::uint8_t linear_to_srgb_byte_formula(double u) noexcept {
  double e = u <= 0.0031308 ? u * 12.92 : 1.055 * std::pow(u, 1.0 / 2.4) - 0.055;
  e = std::clamp(e, 0.0, 1.0);
  const double r = std::round(e * 255.0);
  if (!(r > 0.0)) return 0;
  if (r >= 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

std::uint8_t linear_to_srgb_byte(double u) noexcept {
  return srgb_thresholds().encode(u);
}

double srgb_encode_threshold(std::uint8_t b) noexcept {
  return b == 0 ? 0.0 : srgb_thresholds().first[static_cast<std::size_t>(b - 1)];
}

// ---------------------------------------------------------------------------------------------
// Area filter

namespace {

// The source texels [first, first + weights.size()) that one target cell covers along one axis,
// with the covered length of each.
struct Span {
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t weight_at;  // index of the first weight in the axis' weight list
};

struct Axis {
  std::vector<Span> spans;
  std::vector<double> weights;
};

Axis axis(std::uint32_t src, std::uint32_t dst) {
  Axis out;
  out.spans.resize(dst);
  const double s = static_cast<double>(src);
  const double d = static_cast<double>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double lo = static_cast<double>(i) * s / d;
    const double hi = static_cast<double>(i + 1) * s / d;
    const auto first = static_cast<std::uint32_t>(std::floor(lo));
    const auto last = static_cast<std::uint32_t>(std::min(std::ceil(hi), s));
    out.spans[i] = Span{first, last - first, static_cast<std::uint32_t>(out.weights.size())};
    for (std::uint32_t t = first; t < last; ++t)
      out.weights.push_back(std::min(hi, static_cast<double>(t) + 1.0) -
                            std::max(lo, static_cast<double>(t)));
  }
  return out;
}

struct AlphaTable {
  std::array<double, 256> value{};
  AlphaTable() noexcept {
    for (int v = 0; v < 256; ++v) value[static_cast<std::size_t>(v)] = v / 255.0;
  }
};

const AlphaTable& alpha_table() noexcept {
  static const AlphaTable table;
  return table;
}

// One target texel from its sums: colour un-premultiplied and encoded, alpha as the covered
// share of the area (nothing covered: transparent black).
inline void store_texel(std::uint8_t* o, const SrgbThresholds& encoder, double sum_r, double sum_g, double sum_b,
                        double sum_a, double area) noexcept {
  if (sum_a > 0.0) {
    o[0] = encoder.encode(sum_r / sum_a);
    o[1] = encoder.encode(sum_g / sum_a);
    o[2] = encoder.encode(sum_b / sum_a);
  } else {
    o[0] = o[1] = o[2] = 0;
  }
  o[3] = area > 0.0 ? round_byte(sum_a / area * 255.0) : 0;
}

// The exact halving of both axes: each target texel covers 2 x 2 whole source texels, every
// weight is 1, and the sums below are the general filter's sums term for term (a product with
// a weight of 1 is exact).
std::vector<std::uint8_t> halve(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                std::uint32_t dst_width, std::uint32_t dst_height) {
  const auto& lin = srgb_table().value;
  const auto& alpha = alpha_table().value;
  const SrgbThresholds& encoder = srgb_thresholds();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_width) * dst_height * 4);
  std::uint8_t* o = out.data();
  const std::size_t stride = static_cast<std::size_t>(src_width) * 4;
  for (std::uint32_t y = 0; y < dst_height; ++y) {
    const std::uint8_t* top = src.data() + 2 * y * stride;
    const std::uint8_t* bottom = top + stride;
    for (std::uint32_t x = 0; x < dst_width; ++x, top += 8, bottom += 8, o += 4) {
      const std::uint8_t* p[4] = {top, top + 4, bottom, bottom + 4};
      double sum_r = 0.0, sum_g = 0.0, sum_b = 0.0, sum_a = 0.0;
      for (const std::uint8_t* q : p) {
        const double a = alpha[q[3]];
        sum_r += lin[q[0]] * a;
        sum_g += lin[q[1]] * a;
        sum_b += lin[q[2]] * a;
        sum_a += a;
      }
      store_texel(o, encoder, sum_r, sum_g, sum_b, sum_a, 4.0);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> area_filter(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                      std::uint32_t src_height, std::uint32_t dst_width,
                                      std::uint32_t dst_height) {
  // Each target texel is the coverage-weighted mean of the source texels under it, colour in
  // linear light weighted by alpha. Sums run rows first, then columns, in source order.
  const auto& lin = srgb_table().value;
  const auto& alpha = alpha_table().value;
  const SrgbThresholds& encoder = srgb_thresholds();
  if (src_width == 2 * dst_width && src_height == 2 * dst_height)
    return halve(src, src_width, dst_width, dst_height);
  const Axis cols = axis(src_width, dst_width);
  const Axis rows = axis(src_height, dst_height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_width) * dst_height * 4);
  std::uint8_t* o = out.data();
  for (const Span& row : rows.spans) {
    for (const Span& col : cols.spans) {
      double sum_r = 0.0, sum_g = 0.0, sum_b = 0.0, sum_a = 0.0, area = 0.0;
      for (std::uint32_t j = 0; j < row.count; ++j) {
        const double wy = rows.weights[row.weight_at + j];
        const std::uint8_t* p =
            src.data() + (static_cast<std::size_t>(row.first + j) * src_width + col.first) * 4;
        const double* wx = cols.weights.data() + col.weight_at;
        for (std::uint32_t i = 0; i < col.count; ++i, p += 4) {
          const double weight = wy * wx[i];
          const double a = alpha[p[3]] * weight;
          sum_r += lin[p[0]] * a;
          sum_g += lin[p[1]] * a;
          sum_b += lin[p[2]] * a;
          sum_a += a;
          area += weight;
        }
      }
      store_texel(o, encoder, sum_r, sum_g, sum_b, sum_a, area);
      o += 4;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pixels

Result<std::uint64_t> Pixels::required_bytes(std::uint32_t width, std::uint32_t height, bool mips) {
  if (width == 0 || height == 0) return std::unexpected(Error(ErrorCode::InvalidAsset, "zero texture dimension"));
  std::uint64_t total = 0;
  std::uint32_t w = width;
  std::uint32_t h = height;
  for (;;) {
    std::uint64_t level = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), &level) ||
        __builtin_mul_overflow(level, std::uint64_t{4}, &level) ||
        level > static_cast<std::uint64_t>(SIZE_MAX) || __builtin_add_overflow(total, level, &total))
      return std::unexpected(Error(ErrorCode::Capacity, "texture level size overflow"));
    if (!mips || (w == 1 && h == 1)) return total;
    w = std::max<std::uint32_t>(w / 2, 1);
    h = std::max<std::uint32_t>(h / 2, 1);
  }
}

namespace {

void put_u32(sl_platform::crypto::Sha256& hasher, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  hasher.update(std::span<const std::uint8_t>(b, 4));
}

}  // namespace

Result<Pixels> Pixels::create(std::uint32_t width, std::uint32_t height,
                              std::vector<std::uint8_t> rgba, Sampling sampling,
                              std::uint64_t max_bytes) {
  auto bytes = required_bytes(width, height, uses_mips(sampling.min));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes > max_bytes)
    return std::unexpected(
        Error(ErrorCode::Capacity, "texture including mip levels exceeds byte bound"));
  auto base = required_bytes(width, height, false);
  if (!base) return std::unexpected(std::move(base.error()));
  if (*base != rgba.size()) return std::unexpected(Error(ErrorCode::InvalidAsset, "RGBA size mismatch"));

  Pixels px;
  px.width_ = width;
  px.height_ = height;
  px.rgba_ = std::move(rgba);
  px.sampling_ = sampling;
  px.bytes_ = *bytes;
  if (uses_mips(sampling.min)) {
    std::uint32_t w = width;
    std::uint32_t h = height;
    while (w > 1 || h > 1) {
      const std::uint32_t nw = std::max<std::uint32_t>(w / 2, 1);
      const std::uint32_t nh = std::max<std::uint32_t>(h / 2, 1);
      const std::span<const std::uint8_t> prev =
          px.mips_.empty() ? std::span<const std::uint8_t>(px.rgba_)
                           : std::span<const std::uint8_t>(px.mips_.back().rgba);
      std::vector<std::uint8_t> next = area_filter(prev, w, h, nw, nh);
      px.mips_.push_back(MipLevel{nw, nh, std::move(next)});
      w = nw;
      h = nh;
    }
  }

  sl_platform::crypto::Sha256 hasher;
  hasher.update(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(TEXTURE_KEY_DOMAIN), sizeof(TEXTURE_KEY_DOMAIN)));
  put_u32(hasher, width);
  put_u32(hasher, height);
  const std::uint8_t sampling_bytes[4] = {
      static_cast<std::uint8_t>(sampling.linear_mag ? 1 : 0), static_cast<std::uint8_t>(sampling.min),
      static_cast<std::uint8_t>(sampling.wrap_s), static_cast<std::uint8_t>(sampling.wrap_t)};
  hasher.update(std::span<const std::uint8_t>(sampling_bytes, 4));
  hasher.update(px.rgba_);
  for (const MipLevel& m : px.mips_) {
    put_u32(hasher, m.width);
    put_u32(hasher, m.height);
    hasher.update(m.rgba);
  }
  px.key_ = hasher.finish();
  return px;
}

LevelView Pixels::level(std::uint32_t i) const noexcept {
  if (i == 0) return LevelView{width_, height_, rgba_};
  const MipLevel& m = mips_[i - 1];
  return LevelView{m.width, m.height, m.rgba};
}

std::vector<LevelView> Pixels::levels() const {
  std::vector<LevelView> out;
  out.reserve(mip_count());
  for (std::uint32_t i = 0; i < mip_count(); ++i) out.push_back(level(i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// TexturePool

Result<PixelsHandle> TexturePool::admit(const SourceKey& source, std::uint64_t remaining,
                                        PixelsHandle decoded) {
  if (auto held = pixels_.find(decoded->key()); held != pixels_.end()) {
    sources_.emplace(source, held->first);
    return held->second;
  }
  if (decoded->bytes() > remaining)
    return std::unexpected(Error(ErrorCode::Capacity, "unique decoded texture residency bound"));
  const std::uint64_t charge = decoded->bytes();
  const TextureKey key = decoded->key();
  pixels_.emplace(key, decoded);
  sources_.emplace(source, key);
  bytes_ = (charge > UINT64_MAX - bytes_) ? UINT64_MAX : bytes_ + charge;
  return decoded;
}

// ---------------------------------------------------------------------------------------------
// TextureDecodeCache

std::map<SourceKey, TextureDecodeCache::Slot>::iterator TextureDecodeCache::settle(
    std::unique_lock<std::mutex>& lock, const SourceKey& source) {
  for (;;) {
    auto slot = slots_.find(source);
    if (slot == slots_.end() || !slot->second.busy) return slot;
    settled_.wait(lock);
  }
}

Result<PixelsHandle> TextureDecodeCache::decode_ahead(const SourceKey& source, const Decode& decode) {
  std::unique_lock lock(mutex_);
  auto slot = settle(lock, source);
  if (slot != slots_.end() && slot->second.pixels) return slot->second.pixels;
  const bool claimed = slot == slots_.end();
  if (claimed) slots_[source].busy = true;
  lock.unlock();
  Result<Pixels> decoded = decode();
  PixelsHandle pixels = decoded ? std::make_shared<const Pixels>(std::move(*decoded)) : nullptr;
  lock.lock();
  if (claimed) {
    Slot& mine = slots_[source];
    mine.busy = false;
    if (pixels && pixels->bytes() <= cap_ - held_) {
      mine.pixels = pixels;
      held_ += pixels->bytes();
    }
    settled_.notify_all();
  }
  if (!pixels) return std::unexpected(std::move(decoded.error()));
  return pixels;
}

Result<PixelsHandle> TextureDecodeCache::take(const SourceKey& source, const Decode& decode) {
  const auto taken = [&](std::unique_lock<std::mutex>& lock) -> PixelsHandle {
    auto slot = settle(lock, source);
    if (slot == slots_.end() || !slot->second.pixels) return nullptr;
    // The stage holds it from now on; the slot keeps sharing it, so that workers reaching the
    // same source later find it instead of decoding it again.
    if (!slot->second.taken) {
      slot->second.taken = true;
      held_ -= slot->second.pixels->bytes();
    }
    return slot->second.pixels;
  };
  {
    std::unique_lock lock(mutex_);
    if (PixelsHandle pixels = taken(lock)) return pixels;
    const bool unclaimed = slots_.find(source) == slots_.end();
    if (unclaimed && wait_ahead_) {
      // A worker may still be about to claim it: wait for the worker of the current mesh.
      lock.unlock();
      wait_ahead_();
      lock.lock();
      if (PixelsHandle pixels = taken(lock)) return pixels;
    }
  }
  Result<Pixels> decoded = decode();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::make_shared<const Pixels>(std::move(*decoded));
}

std::uint64_t TextureDecodeCache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace sl_client_gpu
