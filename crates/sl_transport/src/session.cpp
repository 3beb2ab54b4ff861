// [SECTION] index
//   handshake datagrams and reply checks
//   key schedule and verify_accept
//   sealed records and the replay window
//   control reassembly
//   original outcome check
#include "sl_transport/session.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "sl_intent/downstream.hpp"

namespace sl_transport {

using detail::load_u16;
using detail::load_u64;
using detail::store_u16;
using detail::store_u64;
namespace crypto = sl_platform::crypto;

// ---------------------------------------------------------------------------------------------
// [SECTION] handshake datagrams and reply checks
// ---------------------------------------------------------------------------------------------

void session_random(std::span<std::uint8_t, 8> out) noexcept { crypto::random_bytes(out); }
void session_random(std::span<std::uint8_t, 16> out) noexcept { crypto::random_bytes(out); }
void session_random(std::span<std::uint8_t, 32> out) noexcept { crypto::random_bytes(out); }

// The layout is type at 0, version at 1 to 2, public key at 3 to 34, client random at 35 to 42,
// cookie length at 43 and the cookie from 44. Only the first `size` bytes belong to the datagram.
InitialDatagram build_initial(const X25519Public& client_public, const ClientRandom& client_random,
                              const Cookie* cookie) noexcept {
  InitialDatagram d;
  d.bytes[0] = static_cast<std::uint8_t>(DatagramType::Initial);
  store_u16(&d.bytes[1], FRAMING_VERSION);
  std::copy(client_public.begin(), client_public.end(), d.bytes.begin() + 3);
  std::copy(client_random.begin(), client_random.end(), d.bytes.begin() + 35);
  if (cookie == nullptr) {
    // Without a cookie the length byte is still sent as 0, so a reader finds the field at the same
    // place in both forms.
    d.bytes[43] = 0;
    d.size = INITIAL_BYTES;
  } else {
    d.bytes[43] = static_cast<std::uint8_t>(COOKIE_BYTES);
    std::copy(cookie->begin(), cookie->end(), d.bytes.begin() + 44);
    d.size = INITIAL_WITH_COOKIE_BYTES;
  }
  return d;
}

Result<Reply> check_reply(std::span<const std::uint8_t> datagram) noexcept {
  const std::size_t n = datagram.size();
  // Guarantees that the type byte and both version bytes exist before they are read.
  if (n <= 2) return std::unexpected(ReducedError::malformed(phrase::SHORT_REPLY));
  const std::uint16_t version = load_u16(&datagram[1]);
  // The version is compared before the type, so a reply in another framing version is reported by
  // its version even if its type is unknown here.
  if (version != FRAMING_VERSION) return std::unexpected(ReducedError::unknown_version(version, FRAMING_VERSION));
  switch (datagram[0]) {
    case static_cast<std::uint8_t>(DatagramType::Retry): {
      // The length must match exactly, neither shorter nor with trailing bytes, which also keeps
      // the fixed-offset copy below in range.
      if (n != RETRY_BYTES) return std::unexpected(ReducedError::malformed(phrase::RETRY));
      RetryReply r;
      std::copy_n(datagram.begin() + 3, COOKIE_BYTES, r.cookie.begin());
      return Reply{r};
    }
    case static_cast<std::uint8_t>(DatagramType::Accept): {
      if (n != ACCEPT_BYTES) return std::unexpected(ReducedError::malformed(phrase::ACCEPT));
      AcceptReply a;
      std::copy_n(datagram.begin() + 3, 32, a.server_public.begin());
      // The signature starts at 3 + 32 = 35. Nothing is verified yet; that is the work of
      // verify_accept.
      std::copy_n(datagram.begin() + 35, 64, a.signature.begin());
      return Reply{a};
    }
    default: return std::unexpected(ReducedError::malformed(phrase::REPLY_TYPE));
  }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] key schedule and verify_accept
// ---------------------------------------------------------------------------------------------

namespace {

std::span<const std::uint8_t> label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace

// The fields are joined without lengths or separators, so both ends must build them in exactly
// this order. Because the client random and both public keys are covered, a signature made for one
// handshake does not verify for another.
std::array<std::uint8_t, TRANSCRIPT_BYTES> accept_transcript(const X25519Public& client_public,
                                                             const X25519Public& server_public,
                                                             const ClientRandom& client_random) noexcept {
  std::array<std::uint8_t, TRANSCRIPT_BYTES> t{};
  auto it = std::copy(ACCEPT_LABEL.begin(), ACCEPT_LABEL.end(), t.begin());
  it = std::copy(client_public.begin(), client_public.end(), it);
  it = std::copy(server_public.begin(), server_public.end(), it);
  std::copy(client_random.begin(), client_random.end(), it);
  return t;
}

// Both the shared secret and the client random feed the extraction, and one expansion per label
// gives each direction its own key. The separation is needed because record nonces hold nothing
// but a counter: with one key, record 5 of each side would share a key and nonce.
DirectionKeys derive_keys(const SecretBytes<32>& shared, const ClientRandom& client_random) noexcept {
  // The pseudo-random key lives in a SecretBytes and is wiped when this returns.
  const SecretBytes<32> prk = crypto::hkdf_sha256_extract(client_random, shared.view());
  DirectionKeys keys;
  crypto::hkdf_sha256_expand(prk, label_bytes(CLIENT_TO_SERVER_LABEL), keys.client_to_server.mutable_view());
  crypto::hkdf_sha256_expand(prk, label_bytes(SERVER_TO_CLIENT_LABEL), keys.server_to_client.mutable_view());
  return keys;
}

// The steps run from identity to secrets: the pinned key must be usable, its signature must cover
// this exact transcript, and only then is the shared secret computed and split into keys. Each
// failure gives the same ServerIdentityRejected, so the caller cannot tell from the error which
// step refused.
Result<SessionKeys> verify_accept(const Ed25519Public& pinned_key, const X25519Secret& client_secret,
                                  const X25519Public& client_public, const X25519Public& server_public,
                                  const ClientRandom& client_random, const Ed25519Signature& signature,
                                  std::uint32_t retries_answered) noexcept {
  const auto rejected = std::unexpected(ReducedError::of(ReducedErrorKind::ServerIdentityRejected));
  // A pinned key that is not a strict curve point can verify nothing.
  if (!crypto::ed25519_strict_point(pinned_key)) return rejected;
  const auto transcript = accept_transcript(client_public, server_public, client_random);
  if (!crypto::ed25519_verify_strict(pinned_key, transcript, signature)) return rejected;
  const crypto::X25519Result shared = crypto::x25519_shared(client_secret, server_public);
  // X25519 can report failure even for a correctly signed server key, so no keys are derived
  // unless it succeeded.
  if (!shared.ok) return rejected;
  const DirectionKeys keys = derive_keys(shared.shared, client_random);
  return SessionKeys(keys, retries_answered, SessionKeys::Role::Client);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] sealed records and the replay window
// ---------------------------------------------------------------------------------------------

std::array<std::uint8_t, RECORD_HEADER_BYTES> record_header(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, RECORD_HEADER_BYTES> h{};
  h[0] = static_cast<std::uint8_t>(DatagramType::Record);
  // The version sits at bytes 1 and 2, as in the handshake datagrams, and the counter follows at 3
  // to 10. The whole header is authenticated with the record, so changing any of it makes opening
  // fail.
  store_u16(&h[1], FRAMING_VERSION);
  store_u64(&h[3], counter);
  return h;
}

// The first four bytes stay zero and the last eight carry the counter. The nonce is unique under a
// key only as long as the counter never repeats.
std::array<std::uint8_t, 12> record_nonce(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, 12> n{};
  store_u64(&n[4], counter);
  return n;
}

// Bit d of the bitmap records that counter highest_ - d was accepted, so bit 0 is the highest
// itself. Going from 10 to 13 shifts by 3: bit 3 now stands for 10 and bit 0 for 13. If 11 arrives
// later, d is 2, its bit is clear, and it is accepted once.
bool ReplayWindow::accept(std::uint64_t counter) noexcept {
  if (counter > highest_) {
    const std::uint64_t d = counter - highest_;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so a large jump clears the window
    // explicitly.
    bitmap_ = d > 63 ? 0 : bitmap_ << d;
    bitmap_ |= 1;
    highest_ = counter;
    return true;
  }
  const std::uint64_t d = highest_ - counter;
  // Counters more than 63 behind are refused even if never seen, because the bitmap can no longer
  // tell. The range test also keeps the shift beside it valid.
  if (d > 63 || (bitmap_ >> d) & 1) {
    // The count stops at its maximum instead of wrapping back to 0.
    if (rejected_ != UINT64_MAX) ++rejected_;
    return false;
  }
  bitmap_ |= std::uint64_t{1} << d;
  return true;
}

namespace {

using Direction = crypto::ChaCha20Poly1305::Direction;

// seal_key and open_key mirror each other: what the client seals with is what the server opens
// with, and the reverse. Changing one without the other breaks both directions.
std::span<const std::uint8_t, 32> seal_key(const DirectionKeys& keys, SessionKeys::Role role) noexcept {
  return role == SessionKeys::Role::Client ? keys.client_to_server.view() : keys.server_to_client.view();
}
std::span<const std::uint8_t, 32> open_key(const DirectionKeys& keys, SessionKeys::Role role) noexcept {
  return role == SessionKeys::Role::Client ? keys.server_to_client.view() : keys.client_to_server.view();
}

}  // namespace

SessionKeys::SessionKeys(const DirectionKeys& keys, std::uint32_t retries_answered, Role role) noexcept
    : sealer_(seal_key(keys, role), Direction::Seal),
      opener_(open_key(keys, role), Direction::Open),
      retries_answered_(retries_answered) {}

Result<std::size_t> SessionKeys::seal_record(RecordKind kind, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t, MAX_PACKET> out) noexcept {
  if (data.size() > MAX_RECORD_DATA) return std::unexpected(ReducedError::of(ReducedErrorKind::Capacity));
  const std::uint64_t c = send_counter_;
  // The last counter used is UINT64_MAX - 1. Refusing the maximum keeps the increment below from
  // wrapping to 0 and repeating nonces.
  if (c == UINT64_MAX) return std::unexpected(ReducedError::of(ReducedErrorKind::CounterExhausted));
  // Advanced before sealing, so a counter that has been taken is not used for a second record.
  send_counter_ = c + 1;
  const auto header = record_header(c);
  const auto nonce = record_nonce(c);
  std::copy(header.begin(), header.end(), out.begin());
  // The plaintext is laid out where its ciphertext goes and sealed in place.
  std::uint8_t* plain = out.data() + RECORD_HEADER_BYTES;
  plain[0] = static_cast<std::uint8_t>(kind);
  // memmove allows `data` to lie already at its final place in `out`. The guard avoids passing a
  // possibly null pointer for an empty record.
  if (!data.empty()) std::memmove(plain + 1, data.data(), data.size());
  const std::size_t plain_size = 1 + data.size();
  // The output span is longer than the input by the tag, which lands right behind the ciphertext.
  sealer_.seal(nonce, header, std::span<const std::uint8_t>(plain, plain_size),
               std::span<std::uint8_t>(plain, plain_size + RECORD_TAG_BYTES));
  return RECORD_HEADER_BYTES + plain_size + RECORD_TAG_BYTES;
}

// The cheap shape checks come first, then authentication, and only after that the replay window.
// The returned data is a view into `scratch`, so it must be used before that buffer is written
// again.
Result<SessionKeys::Opened> SessionKeys::open_record(std::span<const std::uint8_t> datagram,
                                                     std::span<std::uint8_t, MAX_PACKET> scratch) noexcept {
  const std::size_t n = datagram.size();
  if (n <= RECORD_HEADER_BYTES || datagram[0] != static_cast<std::uint8_t>(DatagramType::Record))
    return std::unexpected(ReducedError::malformed(phrase::DATA_RECORD));
  const std::uint16_t version = load_u16(&datagram[1]);
  if (version != FRAMING_VERSION) return std::unexpected(ReducedError::unknown_version(version, FRAMING_VERSION));
  // The plaintext goes into `scratch`, which holds MAX_PACKET bytes, so a longer datagram is
  // refused before decryption.
  if (n > MAX_PACKET) return std::unexpected(ReducedError::of(ReducedErrorKind::Aead));
  const std::uint64_t counter = load_u64(&datagram[3]);
  const auto nonce = record_nonce(counter);
  const auto sealed = datagram.subspan(RECORD_HEADER_BYTES);
  if (!opener_.open(nonce, datagram.first(RECORD_HEADER_BYTES), sealed, scratch))
    return std::unexpected(ReducedError::of(ReducedErrorKind::Aead));
  // Runs only for authentic records: otherwise a forged datagram with a huge counter could push
  // the window forward and make genuine records look too old.
  if (!replay_.accept(counter)) return std::unexpected(ReducedError::replay(counter));
  // Relies on the successful open above, which implies that at least a whole tag was present;
  // otherwise the subtraction would wrap.
  const std::size_t plain_size = sealed.size() - RECORD_TAG_BYTES;
  // Without a kind byte there is nothing to return. The counter has been used up by then, so
  // repeating the record gives a replay error.
  if (plain_size == 0) return std::unexpected(ReducedError::malformed(phrase::EMPTY_RECORD));
  return Opened{scratch[0], std::span<const std::uint8_t>(scratch.data() + 1, plain_size - 1)};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] control reassembly
// ---------------------------------------------------------------------------------------------

std::span<const std::uint8_t> ControlReassembly::Released::operator[](std::size_t i) const noexcept {
  // The released run may cross the end of the slot array: with 8 slots and first_ at 7, index 1
  // would be slot 0. `i` must stay below the released count.
  const auto& slot = owner_->slots_[(first_ + static_cast<std::uint32_t>(i)) % REASSEMBLY_SLOTS];
  return std::span(slot.bytes).first(slot.size);
}

// Takes messages in any order and releases them in sequence order. Each one is stored in the slot
// of its sequence modulo REASSEMBLY_SLOTS; when the next expected one arrives, it and the unbroken
// run behind it are released. With next_ at 4, message 5 is held and releases nothing, then 4
// releases both and next_ becomes 6.
Result<ControlReassembly::Released> ControlReassembly::accept(std::uint32_t sequence,
                                                              std::span<const std::uint8_t> message) noexcept {
  if (sequence == ACK_ENVELOPE_SEQUENCE || message.size() > MAX_CONTROL_MESSAGE)
    return std::unexpected(ReducedError::malformed(phrase::INVALID_CONTROL_ENVELOPE));
  Released released;
  released.owner_ = this;
  released.first_ = next_;
  // Already released, so a retransmission succeeds with an empty result instead of an error.
  if (sequence < next_) return released;
  Slot& slot = slots_[sequence % REASSEMBLY_SLOTS];
  // Keeps held sequences within one array length of next_, so two of them can never share a slot.
  // The subtraction cannot wrap because older sequences have returned above.
  if (sequence - next_ >= REASSEMBLY_SLOTS) {
    if (overflows_ != UINT64_MAX) ++overflows_;
    return std::unexpected(ReducedError::of(ReducedErrorKind::Capacity));
  }
  // Given that limit, a held slot can only contain this same sequence: the first copy is kept and
  // the repeat ignored.
  if (slot.held) return released;
  slot.held = true;
  slot.size = static_cast<std::uint16_t>(message.size());
  std::copy(message.begin(), message.end(), slot.bytes.begin());
  ++held_;
  // The peak is taken before the release below, so it counts a message that is released at once.
  peak_ = std::max(peak_, held_);
  // Released slots keep their bytes until a later arrival reuses them, so the views of
  // `released` stay valid until the next accept.
  while (slots_[next_ % REASSEMBLY_SLOTS].held) {
    slots_[next_ % REASSEMBLY_SLOTS].held = false;
    --held_;
    ++released.count_;
    ++next_;
  }
  return released;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] original outcome check
// ---------------------------------------------------------------------------------------------

Result<void> check_original_frame(std::span<const std::uint8_t> frame) noexcept {
  // Only frames that decode as Terminal or Revoked are refused. A frame that does not decode
  // passes, so success here does not mean that the frame is well formed.
  const auto decoded = sl_intent::decode_downstream(frame);
  if (decoded && (decoded->is<sl_intent::Downstream::Terminal>() || decoded->is<sl_intent::Downstream::Revoked>()))
    return std::unexpected(ReducedError::malformed(phrase::ORIGINAL_OUTCOME_ENVELOPE_REQUIRED));
  return {};
}

}  // namespace sl_transport
