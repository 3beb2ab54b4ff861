// The public green ground source's cook document: a document or a refusal with a position.
#include "sl_content/ground_source/public_green.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cook = sl_content::ground_source::public_green::read_cook(fuzz::bytes(data, size));
  if (!cook) (void)cook.error().to_string();
  return 0;
}
