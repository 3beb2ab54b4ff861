// State frames: a validated frame's rows iterate without a refusal, and the head and rows encode
// back to the same bytes.
#include <algorithm>
#include <array>
#include <vector>

#include "sl_intent/replication.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  auto head = sl_intent::decode_state_frame(input);
  if (!head) return 0;
  (void)sl_intent::debug_form(*head);
  auto records = sl_intent::StateRecords::create(input);
  FUZZ_CHECK(records.has_value());
  FUZZ_CHECK(records->head() == *head);
  std::vector<sl_intent::StateRecord> rows;
  while (auto row = records->next()) {
    (void)sl_intent::debug_form(*row);
    rows.push_back(*row);
  }
  FUZZ_CHECK(rows.size() == head->records);
  std::vector<std::uint8_t> out(size + 64);
  auto n = sl_intent::encode_state_frame(*head, rows, out);
  FUZZ_CHECK(n.has_value());
  FUZZ_CHECK(*n == size);
  FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n), data));
  return 0;
}
