// Recording containers: a recording whose container reads back as the same recording, or a typed
// refusal.
#include "sl_client_core/ring.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto recording = sl_client_core::read_highlight_recording(fuzz::bytes(data, size));
  if (!recording) {
    (void)recording.error().message();
    return 0;
  }
  const auto bytes = sl_client_core::write_highlight_recording(*recording);
  auto again = sl_client_core::read_highlight_recording(bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *recording);
  FUZZ_CHECK(sl_client_core::write_highlight_recording(*again) == bytes);
  return 0;
}
