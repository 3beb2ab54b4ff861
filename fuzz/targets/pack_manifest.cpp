// The pack manifest: a parsed manifest that validates or is refused, or a typed refusal.
#include "sl_content/pack_manifest.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = sl_content::parse_manifest(fuzz::bytes(data, size));
  if (!manifest) {
    (void)manifest.error().to_string();
    return 0;
  }
  auto valid = sl_content::validate_manifest(*manifest);
  if (!valid) (void)valid.error().to_string();
  return 0;
}
