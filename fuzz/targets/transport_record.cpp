// Sealed records after a fixed key schedule. The first byte chooses the form of the rest:
//   even: one datagram as received, opened by the client;
//   odd:  a script of records the server seals (kind, counter step, length, data) and the client
//         opens in that order, checked against a model of the replay window.
#include <array>
#include <set>

#include "sl_transport/session.hpp"
#include "support.hpp"

namespace {

using namespace sl_transport;

DirectionKeys fixed_keys() {
  std::array<std::uint8_t, 32> shared{};
  shared.fill(0x11);
  ClientRandom random{};
  random.fill(0x22);
  return derive_keys(SecretBytes<32>(std::span<const std::uint8_t, 32>(shared)), random);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DirectionKeys keys = fixed_keys();
  SessionKeys client(keys, 0, SessionKeys::Role::Client);
  std::array<std::uint8_t, MAX_PACKET> scratch{};
  if (data[0] % 2 == 0) {
    auto opened = client.open_record(fuzz::bytes(data + 1, size - 1), scratch);
    if (opened) FUZZ_CHECK(opened->data.size() <= MAX_RECORD_DATA);
    return 0;
  }
  std::set<std::uint64_t> seen;
  std::uint64_t counter = 0;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const auto kind = static_cast<RecordKind>(data[at] % 3);
    const std::uint8_t step = data[at + 1];
    std::size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const auto payload = fuzz::bytes(data + at, length);
    at += length;
    // Steps above 200 go back in time, the rest forward.
    counter = step > 200 ? (counter >= step - 200u ? counter - (step - 200u) : 0) : counter + step;
    SessionKeys sealer(keys, 0, SessionKeys::Role::Server);
    sealer.advance_send_counter(counter);
    std::array<std::uint8_t, MAX_PACKET> datagram{};
    auto sealed = sealer.seal_record(kind, payload, datagram);
    FUZZ_CHECK(sealed.has_value());
    const std::uint64_t highest = client.replay_window().highest();
    const bool fresh = !seen.contains(counter) && (seen.empty() || counter > highest || highest - counter < 64);
    auto opened = client.open_record(std::span(datagram).first(*sealed), scratch);
    if (fresh) {
      seen.insert(counter);
      FUZZ_CHECK(opened.has_value());
      {
        FUZZ_CHECK(opened->kind == static_cast<std::uint8_t>(kind));
        FUZZ_CHECK(opened->data.size() == payload.size());
        FUZZ_CHECK(std::equal(payload.begin(), payload.end(), opened->data.begin()));
      }
    } else {
      FUZZ_CHECK(!opened.has_value());
    }
  }
  return 0;
}
