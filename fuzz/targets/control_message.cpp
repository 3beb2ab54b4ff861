// Control messages: a message either decodes to a value that encodes back to the same bytes, or
// is refused with a typed error.
#include <algorithm>

#include "sl_transport/control.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = sl_transport::ControlMessage::decode(fuzz::bytes(data, size));
  if (!message) return 0;
  FUZZ_CHECK(size <= sl_transport::MAX_CONTROL_MESSAGE);
  auto again = message->encode();
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == size);
  FUZZ_CHECK(std::equal(again->begin(), again->end(), data));
  return 0;
}
