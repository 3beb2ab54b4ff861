#pragma once
// Writes PNG files byte by byte for tests: any colour type and bit depth, optional PLTE, tRNS and
// gAMA chunks, image data in stored (uncompressed) deflate blocks with filter 0 on every row.
#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

struct PngImage {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t bit_depth = 8;
  std::uint8_t color_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::vector<std::uint8_t> rows;      // packed samples of all rows, without filter bytes
  std::vector<std::uint8_t> palette;   // RGB triples
  std::vector<std::uint8_t> trns;      // the tRNS chunk's data as written
  std::uint32_t gamma = 0;             // gAMA value (x 100000); 0 for none
};

std::vector<std::uint8_t> write_png(const PngImage& image);

// An 8-bit RGBA PNG of `rgba` (width x height x 4 bytes).
std::vector<std::uint8_t> rgba_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);
// An opaque RGBA PNG of one colour.
std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                    std::uint8_t b, std::uint8_t a = 255);

}  // namespace test_support
