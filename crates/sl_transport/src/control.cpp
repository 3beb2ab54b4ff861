// [SECTION] index
//   credentials
//   discriminators and sizes
//   check_limits
//   encode
//   decode
#include "sl_transport/control.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "sl_intent/downstream.hpp"

namespace sl_transport {

using detail::load_u16;
using detail::load_u32;
using detail::load_u64;
using detail::store_u16;
using detail::store_u32;
using detail::store_u64;
using CE = ControlError;
using CK = ControlError::Kind;

namespace {

// Merges several lambdas into one callable, from which std::visit picks by alternative type. A
// visitor without a generic fallback stops compiling when a message type is added, which keeps the
// size and writer tables complete. The per-variant visitor in check_limits does have a fallback,
// so a new type passes it unless a rule is added by hand.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool all_zero(std::span<const std::uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether `frame` is 1 to 64 bytes that decode as a Terminal or Revoked downstream frame.
bool valid_outcome(std::span<const std::uint8_t> frame) noexcept {
  // The size test comes first, so the downstream decoder is given only non-empty input within the
  // limit.
  if (frame.empty() || frame.size() > MAX_OUTCOME_BYTES) return false;
  const auto d = sl_intent::decode_downstream(frame);
  return d && (d->is<sl_intent::Downstream::Terminal>() || d->is<sl_intent::Downstream::Revoked>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] credentials
// ---------------------------------------------------------------------------------------------

std::size_t credential_wire_size(const Credential& credential) noexcept {
  // Must agree byte for byte with encode_credential, which writes without checking for room. The
  // leading 1 is the kind byte, and each variable-length string adds two bytes of length. A
  // browser authorization with strings of 20, 43 and 30 bytes takes 1 + 6 + 93 = 100.
  return std::visit(Overloaded{
                        [](const Credential::OperatorProvisioned&) -> std::size_t { return 1 + 32; },
                        [](const Credential::Opaque& c) -> std::size_t { return 1 + 2 + c.bytes.size(); },
                        [](const Credential::Token&) -> std::size_t { return 1 + 32; },
                        [](const Credential::BrowserAuthorization& c) -> std::size_t {
                          return 1 + 6 + c.code.size() + c.verifier.size() + c.redirect_uri.size();
                        },
                    },
                    credential.value);
}

// Never looks at out.size(): the caller must have reserved credential_wire_size() bytes.
// encode_into meets this by running check_limits before it writes. The result is the distance the
// cursor travelled.
std::size_t encode_credential(const Credential& credential, std::span<std::uint8_t> out) noexcept {
  std::uint8_t* p = out.data();
  *p++ = credential.wire_kind();
  auto put = [&](std::span<const std::uint8_t> bytes) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  auto put_prefixed = [&](std::span<const std::uint8_t> bytes) {
    // The length field has 16 bits, so a part above 65535 bytes would have its length cut. The
    // part limits have to be enforced before this point.
    store_u16(p, static_cast<std::uint16_t>(bytes.size()));
    p += 2;
    put(bytes);
  };
  std::visit(Overloaded{
                 [&](const Credential::OperatorProvisioned& c) { put(c.token.view()); },
                 [&](const Credential::Opaque& c) { put_prefixed(c.bytes.view()); },
                 [&](const Credential::Token& c) { put(c.bytes.view()); },
                 [&](const Credential::BrowserAuthorization& c) {
                   put_prefixed(c.code.view());
                   put_prefixed(c.verifier.view());
                   put_prefixed(c.redirect_uri.view());
                 },
             },
             credential.value);
  return static_cast<std::size_t>(p - out.data());
}

Credential wire_credential(const Credential& credential) { return credential; }

// ---------------------------------------------------------------------------------------------
// [SECTION] discriminators and sizes
// ---------------------------------------------------------------------------------------------

std::uint8_t ControlMessage::discriminator() const noexcept {
  // Indexed by declaration order.
  static constexpr std::uint8_t BY_INDEX[] = {1, 2, 3, 5, 6, 7, 4, 8, 9, 10, 11, 12};
  // The table follows the variant's order, not the numbering: index 3 gives 5, and ReliableFrame
  // at index 6 gives 4. Adding or moving an alternative means changing the table too, or messages
  // go out under another type's number.
  return BY_INDEX[value.index()];
}

std::size_t ControlMessage::encoded_size() const noexcept {
  // These sums mirror the writers in encode_into, and the two must change together. The 64 of
  // Authenticate is protocol 4, catalog 12 and world 48. A StartupReply carrying 100 bytes has a
  // body of 8 + 2 + 100 = 110. No limit is applied here, so check_limits can use the result to
  // report the real size of an oversized message.
  const std::size_t body = std::visit(
      Overloaded{
          [](const Authenticate& m) -> std::size_t { return 64 + credential_wire_size(m.credential); },
          [](const AdmissionReply&) -> std::size_t { return ADMISSION_REPLY_BODY; },
          [](const Refusal&) -> std::size_t { return 1; },
          [](const StartupRequest& m) -> std::size_t { return 2 + m.bytes.size(); },
          [](const StartupReply& m) -> std::size_t { return 10 + m.bytes.size(); },
          [](const StartupStatus&) -> std::size_t { return 1; },
          [](const ReliableFrame& m) -> std::size_t { return 2 + m.frame.size(); },
          [](const Probe&) -> std::size_t { return 24; },
          [](const ProbeReply&) -> std::size_t { return 24; },
          [](const OriginalOutcome& m) -> std::size_t { return 9 + m.frame.size(); },
          [](const DeliveryReceipt&) -> std::size_t { return 40; },
          [](const Ack&) -> std::size_t { return 4; },
      },
      value);
  return CONTROL_HEAD_BYTES + body;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] check_limits
// ---------------------------------------------------------------------------------------------

std::expected<void, ControlError> ControlMessage::check_limits() const noexcept {
  using R = std::expected<void, ControlError>;
  // 1 and 2: credential strings.
  if (const auto* auth = std::get_if<Authenticate>(&value)) {
    // Only the kinds with variable-length strings need a test; the other two always carry 32
    // bytes.
    if (const auto* opaque = std::get_if<Credential::Opaque>(&auth->credential.value)) {
      if (opaque->bytes.size() > MAX_OPAQUE_CREDENTIAL)
        return std::unexpected(CE::too_large(MAX_OPAQUE_CREDENTIAL, opaque->bytes.size()));
    }
    if (const auto* browser = std::get_if<Credential::BrowserAuthorization>(&auth->credential.value)) {
      // Listed in wire order, so when several strings are too long the first one is reported, in
      // the order decode_authenticate reads them.
      const std::pair<std::size_t, std::size_t> parts[] = {{browser->code.size(), MAX_AUTHORIZATION_CODE},
                                                            {browser->verifier.size(), MAX_PKCE_VERIFIER},
                                                            {browser->redirect_uri.size(), MAX_REDIRECT_URI}};
      for (const auto& [size, limit] : parts)
        if (size > limit) return std::unexpected(CE::too_large(limit, size));
    }
  }
  // 3: startup bytes.
  if (const auto* m = std::get_if<StartupRequest>(&value); m && m->bytes.size() > MAX_STARTUP_BYTES)
    return std::unexpected(CE::too_large(MAX_STARTUP_BYTES, m->bytes.size()));
  if (const auto* m = std::get_if<StartupReply>(&value); m && m->bytes.size() > MAX_STARTUP_BYTES)
    return std::unexpected(CE::too_large(MAX_STARTUP_BYTES, m->bytes.size()));
  // 4: per variant.
  const R per_variant = std::visit(
      Overloaded{
          [](const AdmissionReply& m) -> R {
            // A sequence floor of 0 is refused here and again in decode, so it can be neither sent
            // nor accepted.
            if (m.next_intent_seq == 0) return std::unexpected(CE::simple(CK::InvalidSequenceFloor));
            return {};
          },
          [](const Probe& m) -> R {
            // The serial is judged before the nonce, as in decode, so a probe that lacks both
            // reports InvalidSerial in either direction.
            if (m.serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
            if (all_zero(m.nonce)) return std::unexpected(CE::simple(CK::InvalidNonce));
            return {};
          },
          [](const ProbeReply& m) -> R {
            if (m.serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
            if (all_zero(m.nonce)) return std::unexpected(CE::simple(CK::InvalidNonce));
            return {};
          },
          [](const OriginalOutcome& m) -> R {
            if (m.serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
            // The frame is decoded in full here, so an outcome of another downstream type fails
            // before it is sent rather than at the receiver.
            if (!valid_outcome(m.frame)) return std::unexpected(CE::simple(CK::InvalidOutcome));
            return {};
          },
          [](const DeliveryReceipt& m) -> R {
            if (m.serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
            return {};
          },
          [](const auto&) -> R { return {}; },
      },
      value);
  if (!per_variant) return per_variant;
  // 5: the whole message.
  const std::size_t size = encoded_size();
  // Comes after the part limits, so an oversized part is reported against its own limit and not
  // that of the message. The writers in encode_into rely on this test to stay inside their buffer.
  if (size > MAX_CONTROL_MESSAGE) return std::unexpected(CE::too_large(MAX_CONTROL_MESSAGE, size));
  return {};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] encode
// ---------------------------------------------------------------------------------------------

namespace {

// Writes 16 instance bytes and then 32 gameplay bytes, the order read_world expects, and returns
// the position behind them.
std::uint8_t* put_world(std::uint8_t* p, const WorldIdentity& world) noexcept {
  const auto instance = world.instance();
  const auto gameplay = world.gameplay();
  p = std::copy(instance.begin(), instance.end(), p);
  return std::copy(gameplay.begin(), gameplay.end(), p);
}

// The identity is written in its big-endian form, so the bytes do not depend on the host's byte
// order.
std::uint8_t* put_catalog(std::uint8_t* p, const sl_intent::CatalogIdentity& catalog) noexcept {
  const auto bytes = catalog.to_be_bytes();
  return std::copy(bytes.begin(), bytes.end(), p);
}

std::uint8_t* put_bytes(std::uint8_t* p, std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// The length counts only the bytes that follow, not the prefix itself: 300 bytes store 300 and
// move the cursor by 302.
std::uint8_t* put_prefixed(std::uint8_t* p, std::span<const std::uint8_t> bytes) noexcept {
  store_u16(p, static_cast<std::uint16_t>(bytes.size()));
  return put_bytes(p + 2, bytes);
}

}  // namespace

std::expected<std::size_t, ControlError> ControlMessage::encode_into(
    std::span<std::uint8_t, MAX_CONTROL_MESSAGE> out) const {
  // All checks run before the first byte is written, so a refused message leaves `out` untouched
  // and the writers below need no bounds tests of their own.
  if (const auto checked = check_limits(); !checked) return std::unexpected(checked.error());
  const std::size_t size = encoded_size();
  std::uint8_t* p = out.data();
  // The version occupies bytes 0 and 1 and the discriminator byte 2. Once p has moved past the
  // head, the offsets below count from the start of the body.
  store_u16(p, CONTROL_SCHEMA_VERSION);
  p[2] = discriminator();
  p += CONTROL_HEAD_BYTES;
  std::visit(Overloaded{
                 [&](const Authenticate& m) {
                   // The catalog lands at body offset 4, the world at 16 and the credential's kind
                   // byte at 64, which is where decode_authenticate looks for them.
                   store_u32(p, m.protocol);
                   p = put_catalog(p + 4, m.catalog);
                   p = put_world(p, m.world);
                   p += encode_credential(m.credential, std::span(p, out.data() + out.size()));
                 },
                 [&](const AdmissionReply& m) {
                   // p stays at the start of the body until the last statement, so each offset has
                   // the same base. The token fills 30 to 61, the sequence floor starts at 70 and
                   // the world runs from 74 to 121. decode repeats these offsets by hand, so a
                   // field that moves must move in both places.
                   store_u32(p, m.word0);
                   store_u64(p + 4, m.word4);
                   store_u16(p + 12, m.word12);
                   store_u32(p + 14, m.protocol_echo);
                   put_catalog(p + 18, m.catalog);
                   std::copy(m.token.begin(), m.token.end(), p + 30);
                   store_u64(p + 62, m.word62);
                   store_u32(p + 70, m.next_intent_seq);
                   p = put_world(p + 74, m.world);
                 },
                 [&](const Refusal& m) { *p++ = static_cast<std::uint8_t>(m.reason); },
                 [&](const StartupRequest& m) { p = put_prefixed(p, m.bytes); },
                 [&](const StartupReply& m) {
                   // The 8-byte value precedes the length prefix, which accounts for the 10 fixed
                   // bytes in encoded_size.
                   store_u64(p, m.value);
                   p = put_prefixed(p + 8, m.bytes);
                 },
                 [&](const StartupStatus& m) { *p++ = m.code; },
                 [&](const ReliableFrame& m) { p = put_prefixed(p, m.frame); },
                 [&](const Probe& m) {
                   store_u64(p, m.serial);
                   p = std::copy(m.nonce.begin(), m.nonce.end(), p + 8);
                 },
                 [&](const ProbeReply& m) {
                   store_u64(p, m.serial);
                   p = std::copy(m.nonce.begin(), m.nonce.end(), p + 8);
                 },
                 [&](const OriginalOutcome& m) {
                   store_u64(p, m.serial);
                   // One byte is enough for the length because check_limits has already held the
                   // frame to 64 bytes.
                   p[8] = static_cast<std::uint8_t>(m.frame.size());
                   p = put_bytes(p + 9, m.frame);
                 },
                 [&](const DeliveryReceipt& m) {
                   store_u64(p, m.serial);
                   p = std::copy(m.digest.begin(), m.digest.end(), p + 8);
                 },
                 [&](const Ack& m) {
                   store_u32(p, m.next);
                   p += 4;
                 },
             },
             value);
  (void)p;  // the writers above fill exactly `size` bytes
  return size;
}

std::expected<std::vector<std::uint8_t>, ControlError> ControlMessage::encode() const {
  // encode_into needs a buffer of the full maximum size, so the message is built on the stack and
  // only the used part is copied out. The returned vector may contain a credential, and wiping it
  // is left to the caller.
  std::array<std::uint8_t, MAX_CONTROL_MESSAGE> buffer{};
  const auto n = encode_into(buffer);
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint8_t> out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  // An Authenticate message leaves its secret in this buffer. Wiping the first *n bytes is enough,
  // because the rest is still zero from the initialization.
  sl_platform::crypto::secure_zero(buffer.data(), *n);
  return out;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] decode
// ---------------------------------------------------------------------------------------------

namespace {

using DecodeResult = std::expected<ControlMessage, ControlError>;

// Exact body length k: shorter is Truncated, longer Trailing (both count the head).
std::expected<void, ControlError> exact(std::size_t n, std::size_t k) noexcept {
  // The head is added to k instead of being subtracted from n, so a very short message cannot wrap
  // the unsigned arithmetic.
  if (n < k + CONTROL_HEAD_BYTES) return std::unexpected(CE::truncated(k + CONTROL_HEAD_BYTES, n));
  if (n > k + CONTROL_HEAD_BYTES) return std::unexpected(CE::trailing(k + CONTROL_HEAD_BYTES, n));
  return {};
}

// Reads 48 bytes without a bounds check, so the caller must have shown that they are present.
// WorldIdentity::create can refuse the pair, and the result has to be tested before use.
std::expected<WorldIdentity, ControlError> read_world(const std::uint8_t* p) noexcept {
  WorldIdentity::Instance instance{};
  WorldIdentity::Gameplay gameplay{};
  std::copy_n(p, 16, instance.begin());
  std::copy_n(p + 16, 32, gameplay.begin());
  return WorldIdentity::create(instance, gameplay);
}

// Also reads unchecked, but has no failure to report: the bytes become an identity as they stand.
sl_intent::CatalogIdentity read_catalog(const std::uint8_t* p) noexcept {
  std::array<std::uint8_t, sl_intent::CatalogIdentity::BYTES> bytes{};
  std::copy_n(p, bytes.size(), bytes.begin());
  return sl_intent::CatalogIdentity::from_bytes(bytes);
}

// A u16-length-prefixed string at message offset `at`: Truncated (need at + 2) without the
// length, TooLarge over `limit`, Truncated (need at + 2 + length) when short. Returns the view
// and advances `at` past it.
std::expected<std::span<const std::uint8_t>, ControlError> read_prefixed(std::span<const std::uint8_t> bytes,
                                                                         std::size_t& at, std::size_t limit) noexcept {
  const std::size_t n = bytes.size();
  // The order of the tests fixes which error is seen: a length over the limit is TooLarge even
  // when the message is also too short to hold it. With at = 10, a length of 5 and n = 16, the
  // need is 17 and the result is truncated(17, 16).
  if (n < at + 2) return std::unexpected(CE::truncated(at + 2, n));
  const std::size_t len = load_u16(&bytes[at]);
  if (len > limit) return std::unexpected(CE::too_large(limit, len));
  if (n < at + 2 + len) return std::unexpected(CE::truncated(at + 2 + len, n));
  // A length of 0 is accepted and gives an empty view. On a failure above, `at` is still where the
  // caller left it.
  const auto view = bytes.subspan(at + 2, len);
  at += 2 + len;
  return view;
}

// Reads the credential before the fixed fields, with `at` marking the end of what has been
// consumed, so one trailing test at the end serves all kinds. Length and kind errors are therefore
// reported ahead of a refused world identity.
DecodeResult decode_authenticate(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  constexpr std::size_t H = CONTROL_HEAD_BYTES;
  // Two tests give two different needs: a message that ends inside the fixed fields is told H +
  // 64, and one that lacks only the kind byte H + 65.
  if (n < H + 64) return std::unexpected(CE::truncated(H + 64, n));
  if (n < H + 65) return std::unexpected(CE::truncated(H + 65, n));
  const std::uint8_t kind = bytes[H + 64];
  if (kind == 0 || kind > CREDENTIAL_KIND_HIGHEST)
    return std::unexpected(CE::unknown_discriminant(kind, CREDENTIAL_KIND_HIGHEST));
  std::size_t at = H + 65;
  std::optional<Credential> credential;
  switch (kind) {
    case 1:
    case 3: {
      // Kinds 1 and 3 share one layout, 32 raw bytes with no length prefix, and differ only in the
      // alternative they are stored in. This test must precede the fixed-size span, which checks
      // nothing when built from a pointer.
      if (n < at + 32) return std::unexpected(CE::truncated(at + 32, n));
      const std::span<const std::uint8_t, 32> token(bytes.data() + at, 32);
      at += 32;
      if (kind == 1)
        credential = Credential{Credential::OperatorProvisioned{sl_platform::crypto::SecretBytes<32>(token)}};
      else
        credential = Credential{Credential::Token{sl_platform::crypto::SecretBytes<32>(token)}};
      break;
    }
    case 2: {
      const auto v = read_prefixed(bytes, at, MAX_OPAQUE_CREDENTIAL);
      if (!v) return std::unexpected(v.error());
      credential = Credential{Credential::Opaque{sl_platform::crypto::SecretBuffer(*v)}};
      break;
    }
    // Takes every kind above 3 that passed the range test. Raising CREDENTIAL_KIND_HIGHEST without
    // adding a case would parse the new kind as a browser authorization.
    default: {
      const auto code = read_prefixed(bytes, at, MAX_AUTHORIZATION_CODE);
      if (!code) return std::unexpected(code.error());
      const auto verifier = read_prefixed(bytes, at, MAX_PKCE_VERIFIER);
      if (!verifier) return std::unexpected(verifier.error());
      const auto redirect = read_prefixed(bytes, at, MAX_REDIRECT_URI);
      if (!redirect) return std::unexpected(redirect.error());
      credential = Credential{Credential::BrowserAuthorization{sl_platform::crypto::SecretBuffer(*code),
                                                               sl_platform::crypto::SecretBuffer(*verifier),
                                                               sl_platform::crypto::SecretBuffer(*redirect)}};
      break;
    }
  }
  // Each read above proved its own bytes present, so n cannot be below `at` and surplus bytes are
  // the only mismatch left.
  if (n > at) return std::unexpected(CE::trailing(at, n));
  const std::uint8_t* body = bytes.data() + H;
  const auto world = read_world(body + 16);
  if (!world) return std::unexpected(world.error());
  return ControlMessage{ControlMessage::Authenticate{load_u32(body), read_catalog(body + 4), *world,
                                                     std::move(*credential)}};
}

}  // namespace

// Settles total size, head, version and discriminator in that order before looking at the body, so
// a fault in the head hides any fault behind it. Variable-length parts are handed on as spans over
// `bytes`, not as copies made here.
std::expected<ControlMessage, ControlError> ControlMessage::decode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  constexpr std::size_t H = CONTROL_HEAD_BYTES;
  if (n > MAX_CONTROL_MESSAGE) return std::unexpected(CE::too_large(MAX_CONTROL_MESSAGE, n));
  if (n < H) return std::unexpected(CE::truncated(H, n));
  const std::uint16_t version = load_u16(bytes.data());
  // Tested before the discriminator, so that nothing else is interpreted under a version this code
  // does not know.
  if (version != CONTROL_SCHEMA_VERSION) return std::unexpected(CE::unknown_version(version, CONTROL_SCHEMA_VERSION));
  const std::uint8_t disc = bytes[2];
  if (disc == 0 || disc > CONTROL_DISCRIMINATOR_HIGHEST)
    return std::unexpected(CE::unknown_discriminant(disc, CONTROL_DISCRIMINATOR_HIGHEST));
  const std::uint8_t* body = bytes.data() + H;
  const std::size_t body_size = n - H;

  switch (disc) {
    case 1: return decode_authenticate(bytes);
    case 2: {
      if (auto e = exact(n, ADMISSION_REPLY_BODY); !e) return std::unexpected(e.error());
      // The exact length test above makes each fixed offset below readable. The sequence floor and
      // the world are judged before the reply is put together.
      const std::uint32_t next_intent_seq = load_u32(body + 70);
      if (next_intent_seq == 0) return std::unexpected(CE::simple(CK::InvalidSequenceFloor));
      const auto world = read_world(body + 74);
      if (!world) return std::unexpected(world.error());
      AdmissionReply r{.word0 = load_u32(body),
                       .word4 = load_u64(body + 4),
                       .word12 = load_u16(body + 12),
                       .protocol_echo = load_u32(body + 14),
                       .catalog = read_catalog(body + 18),
                       .token = {},
                       .word62 = load_u64(body + 62),
                       .next_intent_seq = next_intent_seq,
                       .world = *world};
      // An array cannot be initialized from a pointer, so the token starts as zeros in the
      // initializer and is filled here.
      std::copy_n(body + 30, 32, r.token.begin());
      return ControlMessage{r};
    }
    case 3: {
      if (auto e = exact(n, 1); !e) return std::unexpected(e.error());
      // The range test comes before the cast, so a value outside 1 to REFUSAL_REASON_HIGHEST never
      // becomes a RefusalReason.
      if (body[0] == 0 || body[0] > REFUSAL_REASON_HIGHEST)
        return std::unexpected(CE::unknown_discriminant(body[0], REFUSAL_REASON_HIGHEST));
      return ControlMessage{Refusal{static_cast<RefusalReason>(body[0])}};
    }
    case 4: {
      // The prefix must be present before it is read. After the limit test the frame has to fill
      // the rest of the message exactly: a length of 100 needs a body of 102 bytes.
      if (body_size < 2) return std::unexpected(CE::truncated(H + 2, n));
      const std::size_t len = load_u16(body);
      if (len > MAX_RELIABLE_FRAME) return std::unexpected(CE::too_large(MAX_RELIABLE_FRAME, len));
      if (auto e = exact(n, 2 + len); !e) return std::unexpected(e.error());
      return ControlMessage{ReliableFrame{bytes.subspan(H + 2, len)}};
    }
    case 5: {
      std::size_t at = H;
      const auto v = read_prefixed(bytes, at, MAX_STARTUP_BYTES);
      if (!v) return std::unexpected(v.error());
      // read_prefixed has already refused short input, so this call can only find trailing bytes.
      if (auto e = exact(n, 2 + v->size()); !e) return std::unexpected(e.error());
      return ControlMessage{StartupRequest{*v}};
    }
    case 6: {
      // Covers only the 8-byte value. A body of 8 or 9 bytes passes here and is refused by
      // read_prefixed, which misses its length field.
      if (body_size < 8) return std::unexpected(CE::truncated(H + 8, n));
      std::size_t at = H + 8;
      const auto v = read_prefixed(bytes, at, MAX_STARTUP_BYTES);
      if (!v) return std::unexpected(v.error());
      if (auto e = exact(n, 10 + v->size()); !e) return std::unexpected(e.error());
      return ControlMessage{StartupReply{load_u64(body), *v}};
    }
    case 7: {
      if (auto e = exact(n, 1); !e) return std::unexpected(e.error());
      if (body[0] == 0 || body[0] > STARTUP_STATUS_HIGHEST)
        return std::unexpected(CE::unknown_discriminant(body[0], STARTUP_STATUS_HIGHEST));
      return ControlMessage{StartupStatus{body[0]}};
    }
    case 8:
    case 9: {
      // Shortness is tested apart from exact() so that the serial can be judged before trailing
      // bytes: a 30-byte body with serial 0 reports InvalidSerial, not Trailing.
      if (body_size < 24) return std::unexpected(CE::truncated(H + 24, n));
      const std::uint64_t serial = load_u64(body);
      if (serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
      if (auto e = exact(n, 24); !e) return std::unexpected(e.error());
      ProbeNonce nonce{};
      std::copy_n(body + 8, 16, nonce.begin());
      if (all_zero(nonce)) return std::unexpected(CE::simple(CK::InvalidNonce));
      if (disc == 8) return ControlMessage{Probe{serial, nonce}};
      return ControlMessage{ProbeReply{serial, nonce}};
    }
    case 10: {
      if (body_size < 9) return std::unexpected(CE::truncated(H + 9, n));
      const std::uint64_t serial = load_u64(body);
      if (serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
      // The length byte can claim up to 255, and valid_outcome narrows that to 1 to 64. A length
      // of 0 with a 9-byte body passes exact() and is then refused as InvalidOutcome.
      const std::size_t len = body[8];
      if (auto e = exact(n, 9 + len); !e) return std::unexpected(e.error());
      const auto frame = bytes.subspan(H + 9, len);
      if (!valid_outcome(frame)) return std::unexpected(CE::simple(CK::InvalidOutcome));
      return ControlMessage{OriginalOutcome{serial, frame}};
    }
    case 11: {
      // Follows the order used for probes: minimum length, serial, exact length. The digest is
      // taken as it comes, with no value refused.
      if (body_size < 40) return std::unexpected(CE::truncated(H + 40, n));
      const std::uint64_t serial = load_u64(body);
      if (serial == 0) return std::unexpected(CE::simple(CK::InvalidSerial));
      if (auto e = exact(n, 40); !e) return std::unexpected(e.error());
      DeliveryReceipt r{serial, {}};
      std::copy_n(body + 8, 32, r.digest.begin());
      return ControlMessage{r};
    }
    // Also gives the switch a return on every path. A new discriminator needs its own case, or it
    // would be read as an Ack. Any value of next is accepted, 0 included.
    default: {  // 12
      if (auto e = exact(n, 4); !e) return std::unexpected(e.error());
      return ControlMessage{Ack{load_u32(body)}};
    }
  }
}

}  // namespace sl_transport
