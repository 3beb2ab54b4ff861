// Downstream frames: a value or a typed refusal, and the debug form of any value.
#include "sl_intent/downstream.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = sl_intent::decode_downstream(fuzz::bytes(data, size));
  if (frame) {
    (void)sl_intent::debug_form(*frame);
    (void)sl_intent::variant_name(*frame);
  }
  return 0;
}
