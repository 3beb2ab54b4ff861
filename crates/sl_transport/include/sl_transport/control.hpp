#pragma once
// sl_transport/control: the control messages of schema 6 and their codec.
//
// Every control message is a 3-byte head (u16 schema version 6, one discriminator byte 1..12)
// and a body; all integers are big-endian; at most 1024 bytes in all. The codec is symmetric:
// it encodes and decodes every message, whichever side sends it.
//
//   ControlMessage ack{ControlMessage::Ack{5}};
//   ack.encode();                                 // 00 06 0C 00 00 00 05
//   ControlMessage::decode(bytes);                // the message, or a ControlError
//
// Variable-length fields (startup bytes, frames) are views: an encoded message reads them from
// the caller, and a decoded message borrows the bytes it was decoded from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "sl_intent/presentation.hpp"
#include "sl_transport/credential.hpp"
#include "sl_transport/kit.hpp"
#include "sl_transport/session.hpp"

namespace sl_transport {

inline constexpr std::uint16_t CONTROL_SCHEMA_VERSION = 6;
inline constexpr std::size_t CONTROL_HEAD_BYTES = 3;
inline constexpr std::uint8_t CONTROL_DISCRIMINATOR_HIGHEST = 12;
inline constexpr std::uint8_t CREDENTIAL_KIND_HIGHEST = 4;
inline constexpr std::uint8_t STARTUP_STATUS_HIGHEST = 10;
// The protocol constant this client sends in Authenticate and requires in the admission echo.
inline constexpr std::uint32_t PROTOCOL_CONSTANT = 12;
inline constexpr std::size_t MAX_OPAQUE_CREDENTIAL = 900;
inline constexpr std::size_t MAX_AUTHORIZATION_CODE = 512;
inline constexpr std::size_t MAX_PKCE_VERIFIER = 128;
inline constexpr std::size_t MAX_REDIRECT_URI = 128;
inline constexpr std::size_t MAX_STARTUP_BYTES = 64;
inline constexpr std::size_t MAX_RELIABLE_FRAME = 1019;
inline constexpr std::size_t MAX_OUTCOME_BYTES = 64;
inline constexpr std::size_t ADMISSION_REPLY_BODY = 122;
inline constexpr std::size_t WORLD_IDENTITY_BYTES = 48;

using ProbeNonce = std::array<std::uint8_t, 16>;
using Sha256Digest = sl_platform::crypto::Sha256Digest;

// AdmissionReply (message 2, 122 body bytes). The fields at body offsets 0, 4, 12 and 62 are
// kept as received and not interpreted.
struct AdmissionReply {
  std::uint32_t word0 = 0;                 // body offset 0
  std::uint64_t word4 = 0;                 // body offset 4
  std::uint16_t word12 = 0;                // body offset 12
  std::uint32_t protocol_echo = 0;         // body offset 14: echoes the Authenticate constant
  sl_intent::CatalogIdentity catalog;      // body offset 18
  std::array<std::uint8_t, 32> token{};    // body offset 30: minted by the server
  std::uint64_t word62 = 0;                // body offset 62
  std::uint32_t next_intent_seq = 0;       // body offset 70: never 0 on the wire
  WorldIdentity world;                     // body offset 74

  friend bool operator==(const AdmissionReply&, const AdmissionReply&) = default;
};

struct ControlMessage {
  struct Authenticate {  // 1, client
    std::uint32_t protocol = PROTOCOL_CONSTANT;
    sl_intent::CatalogIdentity catalog;
    WorldIdentity world;
    Credential credential;
  };
  using AdmissionReply = sl_transport::AdmissionReply;  // 2, server
  struct Refusal {  // 3, server
    RefusalReason reason = RefusalReason::Credential;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  struct StartupRequest {  // 5, client
    std::span<const std::uint8_t> bytes;
  };
  struct StartupReply {  // 6, server
    std::uint64_t value = 0;
    std::span<const std::uint8_t> bytes;
  };
  struct StartupStatus {  // 7, server
    std::uint8_t code = 1;
    friend bool operator==(const StartupStatus&, const StartupStatus&) = default;
  };
  struct ReliableFrame {  // 4, server
    std::span<const std::uint8_t> frame;
  };
  struct Probe {  // 8, client
    std::uint64_t serial = 0;
    ProbeNonce nonce{};
    friend bool operator==(const Probe&, const Probe&) = default;
  };
  struct ProbeReply {  // 9, server
    std::uint64_t serial = 0;
    ProbeNonce nonce{};
    friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
  };
  struct OriginalOutcome {  // 10, server
    std::uint64_t serial = 0;
    std::span<const std::uint8_t> frame;
  };
  struct DeliveryReceipt {  // 11, client
    std::uint64_t serial = 0;
    Sha256Digest digest{};
    friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
  };
  struct Ack {  // 12, both
    std::uint32_t next = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };

  // Alternatives in declaration order (not discriminator order).
  using Value = std::variant<Authenticate, AdmissionReply, Refusal, StartupRequest, StartupReply,
                             StartupStatus, ReliableFrame, Probe, ProbeReply, OriginalOutcome,
                             DeliveryReceipt, Ack>;
  Value value;

  // The wire discriminator of the held variant.
  std::uint8_t discriminator() const noexcept;

  // check_limits, then the bytes. Errors, in order: an Opaque credential over 900 bytes, then
  // the three browser strings against 512, 128 and 128 (TooLarge with that limit); startup bytes
  // over 64 (TooLarge max 64); per variant InvalidSequenceFloor, InvalidSerial, InvalidNonce,
  // InvalidOutcome; a whole message over 1024 bytes (TooLarge max 1024).
  std::expected<std::size_t, ControlError> encode_into(std::span<std::uint8_t, MAX_CONTROL_MESSAGE> out) const;
  std::expected<std::vector<std::uint8_t>, ControlError> encode() const;
  std::expected<void, ControlError> check_limits() const noexcept;
  // The encoded length (3 plus the body), without any check.
  std::size_t encoded_size() const noexcept;

  // decode
  // One message from exactly `bytes`. Checks: over 1024 bytes (TooLarge), under 3 (Truncated
  // need 3), the schema version (UnknownVersion), the discriminator (UnknownDiscriminant
  // allocated 12), then the body of that message. Views in the result borrow `bytes`.
  static std::expected<ControlMessage, ControlError> decode(std::span<const std::uint8_t> bytes);
};

// encode_credential
// Appends the kind byte and the body of `credential` to `out` (REQUIRES: room for it; the
// limits are checked by check_limits). Returns the number of bytes written.
std::size_t encode_credential(const Credential& credential, std::span<std::uint8_t> out) noexcept;
// The encoded size of a credential (kind byte included).
std::size_t credential_wire_size(const Credential& credential) noexcept;

// wire_credential
// The message's own copy of the caller's credential (the caller keeps its value).
Credential wire_credential(const Credential& credential);

}  // namespace sl_transport
