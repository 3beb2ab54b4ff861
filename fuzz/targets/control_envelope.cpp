// Control envelopes through the reassembly: items of (sequence step, length, message) arrive in
// input order; what is released comes out once, in sequence order, with the bytes it arrived with.
#include <map>
#include <algorithm>
#include <vector>

#include "sl_transport/session.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sl_transport::ControlReassembly reassembly;
  std::map<std::uint32_t, std::vector<std::uint8_t>> first_copy;
  std::uint32_t released_up_to = 0;
  std::size_t at = 0;
  while (at + 4 <= size) {
    // The sequence is next() plus a signed step, so both sides of the window are reached.
    const int step = static_cast<std::int8_t>(data[at]);
    std::size_t length = static_cast<std::size_t>(data[at + 1]) | (static_cast<std::size_t>(data[at + 2] & 0x07) << 8);
    const bool wild = data[at + 3] == 0xFF;
    at += 4;
    if (length > size - at) length = size - at;
    const auto message = fuzz::bytes(data + at, length);
    at += length;
    const std::uint32_t sequence = wild ? 0xFFFFFFFFu : reassembly.next() + static_cast<std::uint32_t>(step);
    if (sequence >= reassembly.next() && sequence != 0xFFFFFFFFu && message.size() <= 1024 &&
        sequence - reassembly.next() < sl_transport::REASSEMBLY_SLOTS)
      first_copy.try_emplace(sequence, message.begin(), message.end());
    auto released = reassembly.accept(sequence, message);
    if (!released) continue;
    for (std::size_t i = 0; i < released->size(); ++i) {
      const std::uint32_t s = released->first_sequence() + static_cast<std::uint32_t>(i);
      FUZZ_CHECK(s == released_up_to);
      const auto found = first_copy.find(s);
      FUZZ_CHECK(found != first_copy.end());
      const auto view = (*released)[i];
      FUZZ_CHECK(view.size() == found->second.size());
      FUZZ_CHECK(std::equal(view.begin(), view.end(), found->second.begin()));
      first_copy.erase(found);
      ++released_up_to;
    }
    FUZZ_CHECK(reassembly.next() == released_up_to);
    FUZZ_CHECK(reassembly.held() <= sl_transport::REASSEMBLY_SLOTS);
  }
  return 0;
}
