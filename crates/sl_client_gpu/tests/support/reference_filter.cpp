/*
 * Shrinks an RGBA image by averaging, for each target texel, the source area it covers. Colours
 * are decoded to linear light, weighted by coverage and alpha, and encoded again with the
 * library's formula function; alpha is averaged directly. Everything runs in double precision,
 * with decode_ref() supplying a table built once.
 */
#include "support/reference_filter.hpp"

#include <algorithm>
#include <cmath>

#include "sl_client_gpu/texture_cache.hpp"

namespace test_support {

using sl_client_gpu::linear_to_srgb_byte_formula;

// Byte 10 is about 0.0392 and takes the linear branch; byte 11 is about 0.0431 and takes the power
// curve.
double decode_ref(int v) {
  const double s = v / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

std::vector<std::uint8_t> area_filter_ref(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                      std::uint32_t dw, std::uint32_t dh) {
  static const std::vector<double> decoded = [] {
    std::vector<double> table(256);
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = decode_ref(v);
    return table;
  }();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  std::size_t o = 0;
  const auto round_byte = [](double scaled) -> std::uint8_t {
    const double r = std::round(scaled);
    // The negated test also sends NaN to 0, before the cast could meet it.
    if (!(r > 0.0)) return 0;
    if (r >= 255.0) return 255;
    return static_cast<std::uint8_t>(r);
  };
  for (std::uint32_t ty = 0; ty < dh; ++ty) {
    const double ylo = static_cast<double>(ty) * sh / dh;
    const double yhi = static_cast<double>(ty + 1) * sh / dh;
    for (std::uint32_t tx = 0; tx < dw; ++tx) {
      // Going from 3 texels to 2, target 0 spans 0 to 1.5 and so weighs source 0 by 1 and source 1
      // by 0.5.
      const double xlo = static_cast<double>(tx) * sw / dw;
      const double xhi = static_cast<double>(tx + 1) * sw / dw;
      double r = 0, g = 0, b = 0, a_sum = 0, area = 0;
      // Capping at the source size keeps a rounded-up edge from reading past the last row or
      // column.
      const auto y_end = static_cast<std::uint32_t>(std::min(std::ceil(yhi), double(sh)));
      const auto x_end = static_cast<std::uint32_t>(std::min(std::ceil(xhi), double(sw)));
      for (auto sy = static_cast<std::uint32_t>(std::floor(ylo)); sy < y_end; ++sy) {
        const double wy = std::min(yhi, sy + 1.0) - std::max(ylo, double(sy));
        for (auto sx = static_cast<std::uint32_t>(std::floor(xlo)); sx < x_end; ++sx) {
          const double wx = std::min(xhi, sx + 1.0) - std::max(xlo, double(sx));
          const double weight = wy * wx;
          const std::uint8_t* p = src.data() + (static_cast<std::size_t>(sy) * sw + sx) * 4;
          // Weighting colour by alpha stops transparent texels from tinting their neighbours.
          const double a = (p[3] / 255.0) * weight;
          r += decoded[p[0]] * a;
          g += decoded[p[1]] * a;
          b += decoded[p[2]] * a;
          a_sum += a;
          area += weight;
        }
      }
      // With no alpha at all the colour bytes keep their initial zero, which also avoids dividing
      // by zero.
      if (a_sum > 0) {
        out[o + 0] = linear_to_srgb_byte_formula(r / a_sum);
        out[o + 1] = linear_to_srgb_byte_formula(g / a_sum);
        out[o + 2] = linear_to_srgb_byte_formula(b / a_sum);
      }
      out[o + 3] = area > 0 ? round_byte(a_sum / area * 255.0) : 0;
      o += 4;
    }
  }
  return out;
}

}  // namespace test_support
