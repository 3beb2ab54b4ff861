// Drop frames: a validated frame's ids read back, and the head and ids encode to the same bytes.
#include <algorithm>
#include <vector>

#include "sl_intent/replication.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  auto ids = sl_intent::decode_drop_ids(input);
  auto head = sl_intent::decode_drop_frame(input);
  if (!head) return 0;
  FUZZ_CHECK(ids.has_value());
  std::vector<std::uint16_t> list;
  for (auto id : *ids) list.push_back(id);
  std::vector<std::uint8_t> out(size + 64);
  auto n = sl_intent::encode_drop_frame(*head, list, out);
  FUZZ_CHECK(n.has_value());
  FUZZ_CHECK(*n == size);
  FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n), data));
  return 0;
}
