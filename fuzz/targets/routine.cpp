// The content document read by RoutineDoc::load: a document or a refusal whose text can be shown.
#include "sl_content/routine.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("dawn.json", data, size);
  auto document = sl_content::RoutineDoc::load(path);
  if (!document) (void)document.error().to_string();
  return 0;
}
