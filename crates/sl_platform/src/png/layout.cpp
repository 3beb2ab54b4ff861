// Expanded layouts: what decoding with expansion gives, and narrowing RGBA to it.
#include <cstring>

#include "sl_platform/png.hpp"

namespace sl_platform::png {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  // Each byte is widened first, since it would otherwise promote to int, where 0x80 << 24 does not
  // fit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

// Hops from chunk header to chunk header, checking no CRC. The search ends at IDAT because an acTL
// counts only ahead of the image data; bad signatures and cut-off chunks give false.
bool has_animation_control(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), SIGNATURE, 8) != 0) return false;
  std::size_t pos = 8;
  // `pos` never passes the size, so the subtraction cannot wrap.
  while (bytes.size() - pos >= 8) {
    const std::uint32_t length = read_be32(bytes.data() + pos);
    const auto* type = bytes.data() + pos + 4;
    if (std::memcmp(type, "acTL", 4) == 0) return true;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return false;
    // The 12 covers length, type and CRC: an IHDR of 13 bytes at 8 leads to 33. In 64 bits a
    // length near 2^32 cannot wrap and send the walk backwards.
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
  // Reached only by a value outside the enumerators.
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

// Returns the bytes now in use at the front; the span keeps its size and old bytes beyond them.
// Grey is taken from red alone, and dropped alpha is not blended in.
std::size_t narrow_rgba8(std::span<std::uint8_t> pixels, std::size_t pixel_count, Layout layout) noexcept {
  const std::size_t channels = layout_channels(layout);
  if (pixel_count > pixels.size() / 4) pixel_count = pixels.size() / 4;
  if (layout == Layout::Rgba8) return pixel_count * 4;
  // Front to back in place: the write position never passes the read position.
  for (std::size_t i = 0; i < pixel_count; ++i) {
    const std::uint8_t* src = pixels.data() + i * 4;
    std::uint8_t* dst = pixels.data() + i * channels;
    // Copied out before writing, as source and target overlap: for Rgb8, pixel 1 is read from 4 to
    // 7 and written to 3 to 5.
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

}  // namespace sl_platform::png
