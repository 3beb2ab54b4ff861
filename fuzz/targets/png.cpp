// PNG files: the platform decoder within an image bound, through the end chunk, and the texture
// path's decode_png. Nothing larger than the bound is ever allocated, and a decoded image has the
// bound's size. Decoded pixels written again by the encoder (as evidence sanitising does) give the
// same bytes every time and read back as the same pixels.
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_platform/png.hpp"
#include "support.hpp"

namespace png = sl_platform::png;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  const png::ImageBound bound{256, 256, 256 * 256 * 4};
  auto decoder = png::Decoder::open(input, 1 << 20, bound);
  if (decoder) {
    FUZZ_CHECK(decoder->header().width <= bound.max_width && decoder->header().height <= bound.max_height);
    auto n = decoder->output_bytes();
    FUZZ_CHECK(n.has_value() && *n <= bound.max_output_bytes);
    FUZZ_CHECK(*n == std::size_t{decoder->header().width} * decoder->header().height * 4);
    std::vector<std::uint8_t> out(*n);
    if (decoder->decode(out) && decoder->finish()) {
      const png::Header header = decoder->header();
      const auto layout = png::expanded_layout(header, decoder->has_transparency());
      out.resize(png::narrow_rgba8(out, std::size_t{header.width} * header.height, layout));
      auto again = png::encode_layout(header.width, header.height, layout, out, 1 << 24);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*png::encode_layout(header.width, header.height, layout, out, 1 << 24) == *again);
      auto reread = png::Decoder::open(*again, 1 << 20, bound);
      FUZZ_CHECK(reread.has_value() && *reread->output_bytes() == *n);
      std::vector<std::uint8_t> back(*n);
      FUZZ_CHECK(reread->decode(back).has_value() && reread->finish().has_value());
      back.resize(png::narrow_rgba8(back, std::size_t{header.width} * header.height, layout));
      FUZZ_CHECK(back == out);
    }
  }
  auto pixels = sl_client_gpu::decode_png(input, 256, 1 << 20, sl_client_gpu::Sampling::SOLID);
  if (pixels) FUZZ_CHECK(pixels->width() <= 256 && pixels->height() <= 256);
  return 0;
}
