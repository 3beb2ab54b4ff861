// First-flight replies (Retry and Accept): a reply of the one exact length of its type, or a
// typed refusal.
#include "sl_transport/session.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = sl_transport::check_reply(fuzz::bytes(data, size));
  if (!reply) return 0;
  if (std::holds_alternative<sl_transport::RetryReply>(*reply)) {
    FUZZ_CHECK(size == 43);
  } else {
    FUZZ_CHECK(size == 99);
  }
  return 0;
}
