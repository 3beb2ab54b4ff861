#include "sl_client_gpu/texture_cache.hpp"

#include <algorithm>
#include <cmath>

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

std::uint8_t round_byte(double scaled) noexcept {
  const double r = std::round(scaled);
  if (!(r > 0.0)) return 0;
  if (r >= 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

double srgb_to_linear(std::uint8_t v) noexcept { return srgb_table().value[v]; }

std::uint8_t linear_to_srgb_byte(double u) noexcept {
  double e = u <= 0.0031308 ? u * 12.92 : 1.055 * std::pow(u, 1.0 / 2.4) - 0.055;
  e = std::clamp(e, 0.0, 1.0);
  return round_byte(e * 255.0);
}

// ---------------------------------------------------------------------------------------------
// Area filter

namespace {

// The source span [first, last) and the edges of one target cell along one axis.
struct Span {
  std::uint32_t first;
  std::uint32_t last;
  double lo;
  double hi;
};

std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  const double s = static_cast<double>(src);
  const double d = static_cast<double>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double lo = static_cast<double>(i) * s / d;
    const double hi = static_cast<double>(i + 1) * s / d;
    const double first = std::floor(lo);
    const double last = std::min(std::ceil(hi), s);
    out[i] = Span{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), lo, hi};
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> area_filter(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                      std::uint32_t src_height, std::uint32_t dst_width,
                                      std::uint32_t dst_height) {
  const auto& lin = srgb_table().value;
  const std::vector<Span> cols = spans(src_width, dst_width);
  const std::vector<Span> rows = spans(src_height, dst_height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_width) * dst_height * 4);
  std::size_t o = 0;
  for (const Span& row : rows) {
    for (const Span& col : cols) {
      double sum_r = 0.0, sum_g = 0.0, sum_b = 0.0, sum_a = 0.0, area = 0.0;
      for (std::uint32_t sy = row.first; sy < row.last; ++sy) {
        const double wy = std::min(row.hi, static_cast<double>(sy) + 1.0) -
                          std::max(row.lo, static_cast<double>(sy));
        const std::uint8_t* line = src.data() + static_cast<std::size_t>(sy) * src_width * 4;
        for (std::uint32_t sx = col.first; sx < col.last; ++sx) {
          const double wx = std::min(col.hi, static_cast<double>(sx) + 1.0) -
                            std::max(col.lo, static_cast<double>(sx));
          const double weight = wy * wx;
          const std::uint8_t* p = line + static_cast<std::size_t>(sx) * 4;
          const double a = (p[3] / 255.0) * weight;
          sum_r += lin[p[0]] * a;
          sum_g += lin[p[1]] * a;
          sum_b += lin[p[2]] * a;
          sum_a += a;
          area += weight;
        }
      }
      if (sum_a > 0.0) {
        out[o + 0] = linear_to_srgb_byte(sum_r / sum_a);
        out[o + 1] = linear_to_srgb_byte(sum_g / sum_a);
        out[o + 2] = linear_to_srgb_byte(sum_b / sum_a);
      } else {
        out[o + 0] = out[o + 1] = out[o + 2] = 0;
      }
      out[o + 3] = area > 0.0 ? round_byte(sum_a / area * 255.0) : 0;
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
                                        Pixels&& decoded) {
  if (auto held = pixels_.find(decoded.key()); held != pixels_.end()) {
    sources_.emplace(source, held->first);
    return held->second;
  }
  if (decoded.bytes() > remaining)
    return std::unexpected(Error(ErrorCode::Capacity, "unique decoded texture residency bound"));
  const std::uint64_t charge = decoded.bytes();
  const TextureKey key = decoded.key();
  auto handle = std::make_shared<const Pixels>(std::move(decoded));
  pixels_.emplace(key, handle);
  sources_.emplace(source, key);
  bytes_ = (charge > UINT64_MAX - bytes_) ? UINT64_MAX : bytes_ + charge;
  return handle;
}

}  // namespace sl_client_gpu
