/*
 * Assembles a PNG in memory: signature, IHDR, the optional chunks, one IDAT and IEND. write_png()
 * packs the rows behind filter bytes, zlib_stored() wraps them without compressing, and chunk()
 * frames each part with its length and CRC. The two convenience functions only prepare RGBA
 * samples and end in write_png().
 */
#include "support/png_writer.hpp"

#include <algorithm>
#include <array>

namespace test_support {
namespace {

// Lookup table for the bit-reflected CRC-32, built on the first call. Each entry is its index
// after eight shift steps, so chunk() can process a byte at a time.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts the data alone, while the CRC covers type and data; hence the start position
// is taken after the length is written. An empty IEND has length 0 and a CRC over its four type
// letters.
void chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = start; i < out.size(); ++i) crc = crc_table()[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
  put_be32(out, crc ^ 0xFFFFFFFFu);
}

std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t pos = 0;
  // A stored block holds at most 65535 bytes: 70000 bytes become one block of 65535 with flag 0
  // and one of 4465 with flag 1. The loop tests at its end so that empty data still gets a final
  // block.
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    // The length is followed by its one's complement, both low byte first.
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  // Adler-32 over the uncompressed data, stored big-endian unlike the block lengths. Reducing at
  // every byte keeps both sums below 65521.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

std::uint32_t channels(std::uint8_t color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
  }
}

}  // namespace

std::vector<std::uint8_t> write_png(const PngImage& image) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, image.width);
  put_be32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {image.bit_depth, image.color_type, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (image.gamma != 0) {
    std::vector<std::uint8_t> gama;
    put_be32(gama, image.gamma);
    chunk(out, "gAMA", gama);
  }
  // PNG requires the palette before tRNS, and both before the image data.
  if (!image.palette.empty()) chunk(out, "PLTE", image.palette);
  if (!image.trns.empty()) chunk(out, "tRNS", image.trns);
  // Rows round up to whole bytes: five 2-bit palette samples are 10 bits, giving (10 + 7) / 8 = 2
  // bytes.
  const std::size_t row_bytes =
      (static_cast<std::size_t>(image.width) * channels(image.color_type) * image.bit_depth + 7) / 8;
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const std::size_t at = y * row_bytes;
    // Missing samples are written as zero and surplus ones ignored, so the image data always has
    // the size the header implies.
    for (std::size_t i = 0; i < row_bytes; ++i) raw.push_back(at + i < image.rows.size() ? image.rows[at + i] : 0);
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", {});
  return out;
}

std::vector<std::uint8_t> rgba_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.rows = rgba;
  return write_png(image);
}

std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                    std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) rgba.insert(rgba.end(), {r, g, b, a});
  return rgba_png(width, height, rgba);
}

}  // namespace test_support
