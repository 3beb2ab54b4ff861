// The content document read by Ability::load: a document or a refusal whose text can be shown.
#include "sl_content/ability.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("fire.json", data, size);
  auto document = sl_content::Ability::load(path);
  if (!document) (void)document.error().to_string();
  return 0;
}
