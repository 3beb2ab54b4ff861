// The content document read by admit_zone_assets: a document or a refusal whose text can be shown.
#include "sl_content/asset.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("green.json", data, size);
  auto document = sl_content::admit_zone_assets(path);
  if (!document) (void)document.error().to_string();
  return 0;
}
