// Keyframe records: a keyframe that encodes to a record reading back as the same keyframe, or
// nothing.
#include "sl_client_core/ring.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keyframe = sl_client_core::decode_keyframe(fuzz::bytes(data, size));
  if (!keyframe) return 0;
  const auto record = sl_client_core::encode_keyframe(*keyframe);
  auto again = sl_client_core::decode_keyframe(record);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *keyframe);
  FUZZ_CHECK(sl_client_core::encode_keyframe(*again) == record);
  return 0;
}
