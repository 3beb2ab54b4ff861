// The world layout document, admitted against a pin of its own digest: a world or a typed
// refusal.
#include "sl_content/world_import.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  (void)sl_content::prescan_layout(input);
  sl_content::WorldPin pin;
  pin.layout_sha256 = sl_content::sha256(input);
  auto world = sl_content::admit_world(input, pin);
  if (world) FUZZ_CHECK(sl_content::apply_layout_rules(world->layout()).has_value());
  return 0;
}
