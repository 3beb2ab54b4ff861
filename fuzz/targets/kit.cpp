// Server kit text: a kit whose endpoint, identity and timing are usable, or a typed refusal with
// a display text.
#include <algorithm>

#include "sl_transport/kit.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto kit = sl_transport::ServerKit::parse(fuzz::text(data, size));
  if (!kit) {
    (void)kit.error().display();
    return 0;
  }
  FUZZ_CHECK(kit->tick_period_ns > 0 && kit->ticks_per_emit > 0);
  FUZZ_CHECK(std::is_sorted(kit->defs.begin(), kit->defs.end()));
  return 0;
}
