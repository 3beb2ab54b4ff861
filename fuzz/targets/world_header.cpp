// The content document read by WorldHeader::load: a document or a refusal whose text can be shown.
#include "sl_content/world.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("world.json", data, size);
  auto document = sl_content::WorldHeader::load(path);
  if (!document) (void)document.error().to_string();
  return 0;
}
