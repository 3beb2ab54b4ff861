// Expanded layouts and the layout encoder: PNG re-encoding with nothing but the pixels.
#include <spng.h>

#include <cstring>

#include "sl_platform/png.hpp"

namespace sl_platform::png {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct Sink {
  std::vector<std::uint8_t> bytes;
  std::size_t max_bytes = 0;
  bool full = false;
};

// Appends all bytes or none: a write that would cross the bound is refused whole.
int write_sink(spng_ctx*, void* user, void* src, std::size_t length) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t total = 0;
  if (__builtin_add_overflow(sink->bytes.size(), length, &total) || total > sink->max_bytes) {
    sink->full = true;
    return SPNG_IO_ERROR;
  }
  const auto* p = static_cast<const std::uint8_t*>(src);
  sink->bytes.insert(sink->bytes.end(), p, p + length);
  return 0;
}

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

}  // namespace

bool has_animation_control(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), SIGNATURE, 8) != 0) return false;
  std::size_t pos = 8;
  while (bytes.size() - pos >= 8) {
    const std::uint32_t length = read_be32(bytes.data() + pos);
    const auto* type = bytes.data() + pos + 4;
    if (std::memcmp(type, "acTL", 4) == 0) return true;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return false;
    const std::uint64_t next = std::uint64_t{pos} + 12 + length;
    if (next > bytes.size()) return false;
    pos = static_cast<std::size_t>(next);
  }
  return false;
}

Layout expanded_layout(const Header& header, bool transparency) noexcept {
  switch (header.color_type) {
    case ColorType::Grey: return transparency ? Layout::GreyAlpha8 : Layout::Grey8;
    case ColorType::GreyAlpha: return Layout::GreyAlpha8;
    case ColorType::Rgb:
    case ColorType::Palette: return transparency ? Layout::Rgba8 : Layout::Rgb8;
    case ColorType::Rgba: return Layout::Rgba8;
  }
  return Layout::Rgba8;
}

std::size_t layout_channels(Layout layout) noexcept {
  switch (layout) {
    case Layout::Rgba8: return 4;
    case Layout::Rgb8: return 3;
    case Layout::GreyAlpha8: return 2;
    case Layout::Grey8:
    case Layout::Palette8: return 1;
  }
  return 4;
}

std::size_t narrow_rgba8(std::span<std::uint8_t> pixels, std::size_t pixel_count, Layout layout) noexcept {
  const std::size_t channels = layout_channels(layout);
  if (pixel_count > pixels.size() / 4) pixel_count = pixels.size() / 4;
  if (layout == Layout::Rgba8) return pixel_count * 4;
  // Front to back in place: the write position never passes the read position.
  for (std::size_t i = 0; i < pixel_count; ++i) {
    const std::uint8_t* src = pixels.data() + i * 4;
    std::uint8_t* dst = pixels.data() + i * channels;
    const std::uint8_t r = src[0], g = src[1], b = src[2], a = src[3];
    switch (layout) {
      case Layout::Rgb8: dst[0] = r; dst[1] = g; dst[2] = b; break;
      case Layout::GreyAlpha8: dst[0] = r; dst[1] = a; break;
      case Layout::Grey8:
      case Layout::Palette8: dst[0] = r; break;
      case Layout::Rgba8: break;
    }
  }
  return pixel_count * channels;
}

std::expected<std::vector<std::uint8_t>, EncodeFailure> encode_layout(
    std::uint32_t width, std::uint32_t height, Layout layout, std::span<const std::uint8_t> pixels,
    std::size_t max_bytes) {
  auto refuse = [](std::string text) { return std::unexpected(EncodeFailure{false, std::move(text)}); };
  std::uint8_t color = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  switch (layout) {
    case Layout::Rgba8: color = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
    case Layout::Rgb8: color = SPNG_COLOR_TYPE_TRUECOLOR; break;
    case Layout::GreyAlpha8: color = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA; break;
    case Layout::Grey8: color = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case Layout::Palette8: return refuse("palette pixels need a palette");
  }
  if (width == 0 || height == 0) return refuse("zero image dimension");
  std::size_t expected_len = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &expected_len) ||
      __builtin_mul_overflow(expected_len, layout_channels(layout), &expected_len) || expected_len != pixels.size())
    return refuse("pixel length mismatch");

  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return refuse(spng_strerror(SPNG_EMEM));
  Sink sink;
  sink.max_bytes = max_bytes;
  auto fail = [&](int rc) {
    return std::unexpected(EncodeFailure{sink.full, sink.full ? "encoded PNG exceeds byte bound" : spng_strerror(rc)});
  };
  if (int rc = spng_set_png_stream(ctx.get(), write_sink, &sink); rc != 0) return fail(rc);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = color;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return fail(rc);
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      rc != 0)
    return fail(rc);
  if (sink.full) return fail(SPNG_IO_ERROR);
  return std::move(sink.bytes);
}

}  // namespace sl_platform::png
