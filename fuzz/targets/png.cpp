// PNG files: the platform decoder within an image bound, through the end chunk, and the texture
// path's decode_png. Nothing larger than the bound is ever allocated, and a decoded image has the
// bound's size.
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
    if (decoder->decode(out)) (void)decoder->finish();
  }
  auto pixels = sl_client_gpu::decode_png(input, 256, 1 << 20, sl_client_gpu::Sampling::SOLID);
  if (pixels) FUZZ_CHECK(pixels->width() <= 256 && pixels->height() <= 256);
  return 0;
}
