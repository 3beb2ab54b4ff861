// The content document read by SpectateChannels::load_file: a document or a refusal whose text can be shown.
#include "sl_content/spectate.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("spectate.json", data, size);
  auto document = sl_content::SpectateChannels::load_file(path);
  if (!document) (void)document.error().to_string();
  return 0;
}
