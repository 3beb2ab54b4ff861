// The browser sign-in callback's query: the code of a query whose state matches, or a typed
// refusal; percent-decoding never grows the text.
#include "sl_account/player_signin.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto query = fuzz::text(data, size);
  (void)sl_account::player_signin::parse_query(query, "state0123456789abcdef");
  if (auto decoded = sl_account::player_signin::percent_decode(query)) FUZZ_CHECK(decoded->size() <= size);
  return 0;
}
