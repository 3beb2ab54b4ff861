// Upstream intent frames: a frame either decodes to a value that encodes back to the same bytes,
// or is refused.
#include <algorithm>
#include <array>

#include "sl_intent/codec.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = sl_intent::decode_intent_frame(fuzz::bytes(data, size));
  if (!frame) return 0;
  (void)sl_intent::debug_form(*frame);
  std::array<std::uint8_t, 256> out{};
  auto n = sl_intent::encode_intent_frame(*frame, out);
  FUZZ_CHECK(n.has_value());
  FUZZ_CHECK(*n == size);
  FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n), data));
  return 0;
}
