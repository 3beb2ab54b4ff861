#pragma once
// sl_transport/session: the transport's error vocabulary, the handshake and key schedule, sealed
// records with their replay window, and the in-order release of control envelopes.
//
//   auto reply = check_reply(datagram);                 // RetryReply, AcceptReply or an error
//   auto keys = verify_accept(pinned, secret, client_pk, server_pk, random, signature, 0);
//   auto n = keys->seal_record(RecordKind::Intent, frame, packet);   // header + ciphertext + tag
//   auto opened = keys->open_record(datagram, scratch);  // {kind, data} or Aead / Replay / ...
//
// Nothing here reads a clock, a socket or a file; everything runs on the thread that owns the
// session. No error carries received bytes, key material or credentials: only a variant, one
// small number, one fixed phrase, an operating-system error or a nested control-codec refusal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sl_platform/crypto.hpp"
#include "sl_platform/net.hpp"

namespace sl_transport {

// =============================================================================================
// Errors
// =============================================================================================

// RefusalReason
// The reason byte of the server's refusal (1 to 6). Its display form is the variant name.
enum class RefusalReason : std::uint8_t {
  Credential = 1,
  Version = 2,
  Catalog = 3,
  Unauthenticated = 4,
  Oversized = 5,
  Capacity = 6,
};
inline constexpr std::uint8_t REFUSAL_REASON_HIGHEST = 6;
std::string_view refusal_reason_name(RefusalReason reason) noexcept;

// ControlError
// The control message codec's refusal. Sizes count whole control messages, head included.
// Which of `first` and `second` a kind uses:
//   Truncated { need, got }, Trailing { declared, got }, UnknownVersion { found, supported },
//   UnknownDiscriminant { found, allocated }, TooLarge { max, got }; the others carry nothing.
struct ControlError {
  enum class Kind : std::uint8_t {
    InvalidWorldIdentity,
    InvalidSerial,
    InvalidNonce,
    InvalidOutcome,
    InvalidSequenceFloor,
    Truncated,
    Trailing,
    UnknownVersion,
    UnknownDiscriminant,
    TooLarge,
  };
  Kind kind = Kind::InvalidWorldIdentity;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static constexpr ControlError simple(Kind k) noexcept { return {k, 0, 0}; }
  static constexpr ControlError truncated(std::uint64_t need, std::uint64_t got) noexcept {
    return {Kind::Truncated, need, got};
  }
  static constexpr ControlError trailing(std::uint64_t declared, std::uint64_t got) noexcept {
    return {Kind::Trailing, declared, got};
  }
  static constexpr ControlError unknown_version(std::uint16_t found, std::uint16_t supported) noexcept {
    return {Kind::UnknownVersion, found, supported};
  }
  static constexpr ControlError unknown_discriminant(std::uint8_t found, std::uint8_t allocated) noexcept {
    return {Kind::UnknownDiscriminant, found, allocated};
  }
  static constexpr ControlError too_large(std::uint64_t max, std::uint64_t got) noexcept {
    return {Kind::TooLarge, max, got};
  }

  // "truncated control message: need 3 bytes, got 2", ...
  std::string display() const;
  // "Truncated { need: 3, got: 2 }", "InvalidSerial", ...
  std::string debug() const;

  friend constexpr bool operator==(const ControlError&, const ControlError&) = default;
};
std::ostream& operator<<(std::ostream& out, const ControlError& error);

// The fixed phrases of ReducedError::Malformed (`what`).
namespace phrase {
inline constexpr std::string_view ZERO_HANDSHAKE_TIMEOUT = "zero handshake timeout";
inline constexpr std::string_view SHORT_REPLY = "short reply";
inline constexpr std::string_view REPLY_TYPE = "reply type";
inline constexpr std::string_view RETRY = "retry";
inline constexpr std::string_view ACCEPT = "accept";
inline constexpr std::string_view DATA_RECORD = "data record";
inline constexpr std::string_view EMPTY_RECORD = "empty record";
inline constexpr std::string_view ORIGINAL_OUTCOME_ENVELOPE_REQUIRED = "original outcome envelope required";
inline constexpr std::string_view INVALID_CONTROL_ENVELOPE = "invalid control envelope";
inline constexpr std::string_view CONTROL_PROGRESS = "control progress";
inline constexpr std::string_view AUTHENTICATION_REPLY = "authentication reply";
inline constexpr std::string_view CONTROL_ENVELOPE_LENGTH = "control envelope length";
inline constexpr std::string_view ACK_SEQUENCE = "ACK sequence";
inline constexpr std::string_view SERVER_CONTROL_DIRECTION = "server control direction";
inline constexpr std::string_view SERVER_CHANNEL_DIRECTION = "server channel direction";
inline constexpr std::string_view CONTROL_DIRECTION = "control direction";
inline constexpr std::string_view UNSOLICITED_STARTUP_REPLY = "unsolicited startup reply";
inline constexpr std::string_view UNEXPECTED_PROBE_REPLY = "unexpected probe reply";
inline constexpr std::string_view PROBE_REPLY_MISMATCH = "probe reply mismatch";
inline constexpr std::string_view FOREIGN_RECEIPT_TOKEN = "foreign receipt token";
inline constexpr std::string_view RECEIPT_TOKEN_MISMATCH = "receipt token mismatch";
inline constexpr std::string_view INTENT_FRAME = "intent frame";
}  // namespace phrase

// The fixed phrases of ReducedError::Timeout (`stage`).
namespace stage {
inline constexpr std::string_view FIRST_FLIGHT = "the endpoint's answer to the first flight";
inline constexpr std::string_view AFTER_RETRY = "an acceptance after the Retry was answered";
inline constexpr std::string_view BOUNDED_CONTROL_REPLY = "bounded control reply";
}  // namespace stage

// ReducedError
// The one error of every transport operation, variants in declaration order.
enum class ReducedErrorKind : std::uint8_t {
  WorldMismatch,
  CounterExhausted,
  Capacity,
  ControlExpired,
  ClockRegression,
  ClockExhausted,
  LivenessUnknown,
  Stopped,
  Io,
  Timeout,
  UnknownVersion,
  Malformed,
  ServerIdentityRejected,
  Aead,
  Replay,
  Control,
  Refused,
};

class ReducedError {
 public:
  using Kind = ReducedErrorKind;

  // The variants without fields.
  static ReducedError of(Kind kind) noexcept;
  static ReducedError io(const sl_platform::net::IoError& error) noexcept;
  // REQUIRES: `stage_phrase` is one of the `stage::` phrases (static storage).
  static ReducedError timeout(std::string_view stage_phrase) noexcept;
  static ReducedError unknown_version(std::uint16_t got, std::uint16_t expected) noexcept;
  // REQUIRES: `what` is one of the `phrase::` phrases (static storage).
  static ReducedError malformed(std::string_view what) noexcept;
  static ReducedError replay(std::uint64_t counter) noexcept;
  static ReducedError control(const ControlError& error) noexcept;
  static ReducedError refused(RefusalReason code) noexcept;

  Kind kind() const noexcept { return kind_; }
  // Field accessors; each answers a neutral value for the other variants.
  const sl_platform::net::IoError& io_error() const noexcept { return io_; }
  std::string_view stage() const noexcept { return kind_ == Kind::Timeout ? phrase_ : std::string_view{}; }
  std::string_view what() const noexcept { return kind_ == Kind::Malformed ? phrase_ : std::string_view{}; }
  std::uint16_t got() const noexcept { return static_cast<std::uint16_t>(number_ >> 16); }
  std::uint16_t expected() const noexcept { return static_cast<std::uint16_t>(number_ & 0xffff); }
  std::uint64_t counter() const noexcept { return number_; }
  const ControlError& control_error() const noexcept { return control_; }
  RefusalReason code() const noexcept { return reason_; }

  // "world identity mismatch", "timed out waiting for bounded control reply", ...
  std::string display() const;
  // "WorldMismatch", "Timeout { stage: \"...\" }", "Control(TooLarge { max: 1024, got: 1030 })",
  // "Refused { code: Catalog }", "Io { kind: ConnectionRefused, code: 111 }", ...
  std::string debug() const;

  friend bool operator==(const ReducedError& a, const ReducedError& b) noexcept;

 private:
  Kind kind_ = Kind::Stopped;
  sl_platform::net::IoError io_{};
  std::string_view phrase_{};
  std::uint64_t number_ = 0;
  ControlError control_{};
  RefusalReason reason_ = RefusalReason::Credential;
};
// Writes the debug form (so test failures show the error).
std::ostream& operator<<(std::ostream& out, const ReducedError& error);

template <class T>
using Result = std::expected<T, ReducedError>;

// FailureClass
// The class of the error that ended a client session; kept in Liveness::Stopped.
enum class FailureClass : std::uint8_t { Protocol = 0, Clock = 1, Expired = 2, Capacity = 3, Exhausted = 4, Io = 5 };
FailureClass failure_class(const ReducedError& error) noexcept;
// "Protocol", "Clock", "Expired", "Capacity", "Exhausted", "Io".
std::string_view failure_class_name(FailureClass cls) noexcept;

// =============================================================================================
// Handshake and key schedule
// =============================================================================================

inline constexpr std::size_t MAX_PACKET = 1200;
inline constexpr std::uint16_t FRAMING_VERSION = 1;

enum class DatagramType : std::uint8_t { Initial = 1, Retry = 2, Accept = 3, Record = 4 };

inline constexpr std::size_t CLIENT_RANDOM_BYTES = 8;
inline constexpr std::size_t COOKIE_BYTES = 40;
inline constexpr std::size_t INSTANCE_TAG_BYTES = 16;
inline constexpr std::size_t INITIAL_BYTES = 44;
inline constexpr std::size_t INITIAL_WITH_COOKIE_BYTES = 84;
inline constexpr std::size_t RETRY_BYTES = 43;
inline constexpr std::size_t ACCEPT_BYTES = 99;
inline constexpr std::size_t TRANSCRIPT_BYTES = 109;

// The three protocol labels, shared by client and server.
inline constexpr std::string_view ACCEPT_LABEL = "tessary-v2/sl_transport/acceptance/v1";
inline constexpr std::string_view CLIENT_TO_SERVER_LABEL = "tessary-v2/sl_transport/cli2srv/v1";
inline constexpr std::string_view SERVER_TO_CLIENT_LABEL = "tessary-v2/sl_transport/srv2cli/v1";
static_assert(ACCEPT_LABEL.size() == 37);
static_assert(CLIENT_TO_SERVER_LABEL.size() == 34);
static_assert(SERVER_TO_CLIENT_LABEL.size() == 34);

using ClientRandom = std::array<std::uint8_t, CLIENT_RANDOM_BYTES>;
using Cookie = std::array<std::uint8_t, COOKIE_BYTES>;
using InstanceTag = std::array<std::uint8_t, INSTANCE_TAG_BYTES>;
using sl_platform::crypto::Ed25519Public;
using sl_platform::crypto::Ed25519Signature;
using sl_platform::crypto::SecretBytes;
using sl_platform::crypto::X25519Public;
using sl_platform::crypto::X25519Secret;

// session_random
// Fills the 8-byte client random, the 16-byte instance tag or probe nonce, or the 32-byte X25519
// secret from the operating-system random source.
void session_random(std::span<std::uint8_t, 8> out) noexcept;
void session_random(std::span<std::uint8_t, 16> out) noexcept;
void session_random(std::span<std::uint8_t, 32> out) noexcept;

// InitialDatagram
// The client's Initial: 44 bytes, or 84 with the cookie of a Retry.
struct InitialDatagram {
  std::array<std::uint8_t, INITIAL_WITH_COOKIE_BYTES> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const noexcept { return std::span(bytes).first(size); }
};
InitialDatagram build_initial(const X25519Public& client_public, const ClientRandom& client_random,
                              const Cookie* cookie) noexcept;

// Reply checks of the first flight, in order: 2 bytes or fewer ("short reply"); a framing
// version other than 1 (UnknownVersion); type 2 must be 43 bytes ("retry"); type 3 must be 99
// bytes ("accept"); any other type ("reply type").
struct RetryReply {
  Cookie cookie{};
};
struct AcceptReply {
  X25519Public server_public{};
  Ed25519Signature signature{};
};
using Reply = std::variant<RetryReply, AcceptReply>;
Result<Reply> check_reply(std::span<const std::uint8_t> datagram) noexcept;

// accept_transcript
// ACCEPT_LABEL ‖ client public key ‖ server public key ‖ client random (109 bytes).
std::array<std::uint8_t, TRANSCRIPT_BYTES> accept_transcript(const X25519Public& client_public,
                                                             const X25519Public& server_public,
                                                             const ClientRandom& client_random) noexcept;

// derive_keys
// HKDF-SHA256: extract with salt = the client random and IKM = the shared secret, then expand
// with each direction's label to 32 bytes. The intermediate key is wiped.
struct DirectionKeys {
  SecretBytes<32> client_to_server;
  SecretBytes<32> server_to_client;
};
DirectionKeys derive_keys(const SecretBytes<32>& shared, const ClientRandom& client_random) noexcept;

// =============================================================================================
// Sealed records and the replay window
// =============================================================================================

enum class RecordKind : std::uint8_t { Intent = 0, Control = 1, Downstream = 2 };

inline constexpr std::size_t RECORD_HEADER_BYTES = 11;
inline constexpr std::size_t RECORD_TAG_BYTES = 16;
inline constexpr std::size_t MAX_RECORD_DATA = MAX_PACKET - RECORD_HEADER_BYTES - 1 - RECORD_TAG_BYTES;  // 1172
static_assert(MAX_RECORD_DATA == 1172);

// The 11-byte header (type 4, version 1, big-endian counter), which is also the associated data.
std::array<std::uint8_t, RECORD_HEADER_BYTES> record_header(std::uint64_t counter) noexcept;
// Four zero bytes, then the big-endian counter.
std::array<std::uint8_t, 12> record_nonce(std::uint64_t counter) noexcept;

// ReplayWindow
// The 64-counter window of received records: `highest` accepted counter and a bitmap in which
// bit i stands for counter highest - i. Starts empty, so counter 0 is accepted once. A jump of
// more than 63 clears the bitmap instead of shifting it (a 64-bit shift by 64 is undefined).
// Owned by the sequential receiver; not thread-safe.
class ReplayWindow {
 public:
  // True when `counter` is new (and marks it), false when replayed or more than 63 below the
  // highest (and counts a rejection).
  bool accept(std::uint64_t counter) noexcept;
  std::uint64_t highest() const noexcept { return highest_; }
  std::uint64_t bitmap() const noexcept { return bitmap_; }
  std::uint64_t rejected() const noexcept { return rejected_; }

 private:
  std::uint64_t highest_ = 0;
  std::uint64_t bitmap_ = 0;
  std::uint64_t rejected_ = 0;
};

// SessionKeys
// The state of one keyed session: a sealing context, an opening context, the send counter, the
// replay window and the number of Retry datagrams the first flight answered. The client seals
// with the client-to-server key and opens with the other; a peer in the server role the other
// way round. Movable, not copyable; the key schedules are wiped when it is destroyed.
class SessionKeys {
 public:
  enum class Role : std::uint8_t { Client, Server };

  SessionKeys(const DirectionKeys& keys, std::uint32_t retries_answered, Role role = Role::Client) noexcept;

  // seal_record
  // Writes the datagram (header, ciphertext of kind ‖ data, tag) to `out`; returns its length.
  // Errors: Capacity for more than 1172 bytes of data, CounterExhausted when the counter after
  // this one would overflow; a refused seal uses up no counter.
  Result<std::size_t> seal_record(RecordKind kind, std::span<const std::uint8_t> data,
                                  std::span<std::uint8_t, MAX_PACKET> out) noexcept;

  // open_record
  // Checks, in order: 11 bytes or fewer or a type other than 4 (Malformed "data record"); the
  // framing version (UnknownVersion); authentication (Aead, the window untouched); the replay
  // window (Replay); an empty plaintext (Malformed "empty record", the counter stays marked).
  // The returned data borrows `scratch`.
  struct Opened {
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> data;
  };
  Result<Opened> open_record(std::span<const std::uint8_t> datagram,
                             std::span<std::uint8_t, MAX_PACKET> scratch) noexcept;

  std::uint64_t send_counter() const noexcept { return send_counter_; }
  // Moves the send counter forward (never back, so no counter is ever used twice).
  void advance_send_counter(std::uint64_t to) noexcept {
    if (to > send_counter_) send_counter_ = to;
  }
  const ReplayWindow& replay_window() const noexcept { return replay_; }
  std::uint32_t retries_answered() const noexcept { return retries_answered_; }

 private:
  sl_platform::crypto::ChaCha20Poly1305 sealer_;
  sl_platform::crypto::ChaCha20Poly1305 opener_;
  std::uint64_t send_counter_ = 0;
  ReplayWindow replay_;
  std::uint32_t retries_answered_ = 0;
};

// verify_accept
// Verifies the Accept's signature over the transcript with the pinned identity key in Ed25519's
// strict form, computes the X25519 shared secret with the server key as received and derives
// the record keys. Every refusal, an all-zero shared secret included, is ServerIdentityRejected.
// The shared secret and the intermediate key are wiped before it returns.
Result<SessionKeys> verify_accept(const Ed25519Public& pinned_key, const X25519Secret& client_secret,
                                  const X25519Public& client_public, const X25519Public& server_public,
                                  const ClientRandom& client_random, const Ed25519Signature& signature,
                                  std::uint32_t retries_answered) noexcept;

// =============================================================================================
// Control envelopes and their reassembly
// =============================================================================================

// The largest control message, and the envelope that carries it (a u32 sequence in front).
inline constexpr std::size_t MAX_CONTROL_MESSAGE = 1024;
inline constexpr std::size_t ENVELOPE_HEADER_BYTES = 4;
inline constexpr std::size_t MAX_ENVELOPE = ENVELOPE_HEADER_BYTES + MAX_CONTROL_MESSAGE;
// The sequence of every ACK envelope, and never a reliable sequence.
inline constexpr std::uint32_t ACK_ENVELOPE_SEQUENCE = 0xFFFFFFFFu;
// How far ahead of the next expected sequence a message may be held.
inline constexpr std::uint32_t REASSEMBLY_SLOTS = 32;

// ControlReassembly
// Releases the server's sequenced control messages strictly in order. Holds at most 32 messages
// (sequences next .. next + 31) in fixed storage; allocates nothing.
class ControlReassembly {
 public:
  // The messages one arrival released, in sequence order. Each view borrows the reassembly's
  // storage and stays valid until the next call of `accept`.
  class Released {
   public:
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::uint32_t first_sequence() const noexcept { return first_; }
    std::span<const std::uint8_t> operator[](std::size_t i) const noexcept;

   private:
    friend class ControlReassembly;
    const ControlReassembly* owner_ = nullptr;
    std::uint32_t first_ = 0;
    std::size_t count_ = 0;
  };

  // accept
  // Checks, in order: sequence 0xFFFFFFFF or a message over 1024 bytes (Malformed "invalid
  // control envelope"); a sequence already released or already held (released nothing; the copy
  // is dropped); 32 or more ahead of `next` (Capacity, and `overflows` rises, saturating). Then
  // holds the message, raises `peak` and releases the run that starts at `next`.
  Result<Released> accept(std::uint32_t sequence, std::span<const std::uint8_t> message) noexcept;

  std::uint32_t next() const noexcept { return next_; }
  std::size_t peak() const noexcept { return peak_; }
  std::size_t held() const noexcept { return held_; }
  std::uint64_t overflows() const noexcept { return overflows_; }

 private:
  struct Slot {
    bool held = false;
    std::uint16_t size = 0;
    std::array<std::uint8_t, MAX_CONTROL_MESSAGE> bytes{};
  };
  std::array<Slot, REASSEMBLY_SLOTS> slots_{};
  std::uint32_t next_ = 0;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t overflows_ = 0;
};

// check_original_frame
// Refuses downstream bytes that decode as a Terminal or Revoked outcome (Malformed "original
// outcome envelope required"): those arrive only inside the original-outcome control message.
// Anything else passes, a frame that does not decode included.
Result<void> check_original_frame(std::span<const std::uint8_t> frame) noexcept;

}  // namespace sl_transport
