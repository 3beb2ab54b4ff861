// The public green ground source's collision document: a document or a refusal with a position.
#include "sl_content/ground_source/public_green.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto collision = sl_content::ground_source::public_green::read_collision(fuzz::bytes(data, size));
  if (!collision) (void)collision.error().to_string();
  return 0;
}
