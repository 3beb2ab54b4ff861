#pragma once
// sl_transport/client: the client handle of one session with the world server.
//
// `Client::connect` is the one blocking call: the UDP handshake, then the authentication with a
// credential, bounded in time and in work. Afterwards the owner drives the client from one
// thread with its own millisecond clock, and nothing blocks:
//
//   auto client = Client::connect(kit.endpoint, kit.server_key, credential, kit.catalog,
//                                 kit.world, 2000ms, clock);
//   std::vector<ClientEvent> events;  events.reserve(MAX_QUEUED_EVENTS);
//   client->poll_events(now, 64, events);      // downstream frames and original outcomes
//   client->maintain(now);                     // probes, receipts, resends, expiry
//   client->send_intent(frame_bytes);          // three sealed copies, once liveness is Fresh
//   client->accept_original_outcome(token);    // after applying an outcome
//
// Any error that a driven operation returns ends the session: the client stops (Liveness
// Stopped with the error's class) and refuses every later clock-driven call with Stopped.
// The client reads no clock of its own for protocol time; the only times it measures itself
// are the wall-clock bound of the authentication wait and the sockets' receive timeouts.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sl_intent/presentation.hpp"
#include "sl_platform/net.hpp"
#include "sl_transport/control.hpp"
#include "sl_transport/credential.hpp"
#include "sl_transport/kit.hpp"
#include "sl_transport/lib.hpp"
#include "sl_transport/session.hpp"

namespace sl_transport {

// Timers and limits of the client.
inline constexpr std::size_t MAX_POLL_DATAGRAMS = 64;
inline constexpr std::size_t POLL_STOP_EVENTS = 64;     // a poll stops receiving above this
inline constexpr std::size_t MAX_QUEUED_EVENTS = 96;
inline constexpr std::size_t MAX_PENDING_RECEIPTS = 100;
inline constexpr std::size_t MAX_RESENDS_PER_PASS = 32;
inline constexpr std::uint64_t REACK_INTERVAL_MS = 100;
inline constexpr std::uint64_t PROBE_INTERVAL_MS = 5000;
inline constexpr std::uint64_t PROBE_DEADLINE_MS = 3000;
inline constexpr std::uint64_t FRESHNESS_EXPIRY_MS = 8000;
inline constexpr int INTENT_COPIES = 3;
inline constexpr int FIRST_FLIGHT_ATTEMPTS = 4;
inline constexpr std::uint64_t AUTH_REPLY_DEADLINE_MS = 3000;
inline constexpr std::chrono::seconds AUTH_WALL_BOUND{3};
inline constexpr int AUTH_ITERATIONS = 768;
inline constexpr std::uint64_t AUTH_SLICE_MS = 250;
// The largest downstream frame an event carries (the data of one record).
inline constexpr std::size_t MAX_EVENT_FRAME = MAX_RECORD_DATA;

// Liveness
// Unknown until the first verified keepalive reply, Fresh after it, Stopped once the client has
// failed. It only moves forward.
struct Liveness {
  enum class State : std::uint8_t { Unknown, Fresh, Stopped };
  State state = State::Unknown;
  std::uint64_t last_reply_ms = 0;            // Fresh
  std::uint64_t rtt_ms = 0;                   // Fresh
  FailureClass failure = FailureClass::Protocol;  // Stopped

  static Liveness fresh(std::uint64_t last_reply, std::uint64_t rtt) noexcept {
    return {State::Fresh, last_reply, rtt, FailureClass::Protocol};
  }
  static Liveness stopped(FailureClass cls) noexcept { return {State::Stopped, 0, 0, cls}; }
  bool is_fresh() const noexcept { return state == State::Fresh; }
  bool is_stopped() const noexcept { return state == State::Stopped; }
  friend bool operator==(const Liveness&, const Liveness&) = default;
};

// ClientCounters: every counter starts at 0, only grows and saturates at its largest value.
struct ClientCounters {
  std::uint64_t acks_refused = 0;             // ACKs for a sequence never sent (ignored)
  std::uint64_t window_full_deferrals = 0;    // probes skipped, receipt flushes cut short
  std::uint64_t send_failures = 0;            // ACK or reliable datagrams whose send failed
  std::uint64_t replays_dropped = 0;
  std::uint64_t unauthenticated_dropped = 0;
  std::uint64_t intent_datagrams = 0;         // three per intent frame
  std::uint64_t events_queued = 0;
  std::uint64_t downstream_bytes = 0;         // sizes of datagrams carrying downstream records
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t reassembly_peak = 0;
  std::uint64_t startup_bytes = 0;
  std::uint32_t retries_answered = 0;
  std::uint32_t control_retransmits = 0;
  std::uint32_t initial_resends = 0;
  std::uint32_t retries_ignored = 0;
  std::uint32_t non_records_dropped = 0;
  friend bool operator==(const ClientCounters&, const ClientCounters&) = default;
};

// DeliveryReceiptToken
// What the caller hands back after applying an original outcome. Equal when all fields are.
struct DeliveryReceiptToken {
  std::uint64_t serial = 0;
  Sha256Digest digest{};
  InstanceTag instance_tag{};
  friend bool operator==(const DeliveryReceiptToken&, const DeliveryReceiptToken&) = default;
};

// ClientEvent
// One downstream frame (from a downstream record or a ReliableFrame), or an original outcome
// with the token to hand back. The bytes are held inline, so queueing allocates nothing.
class ClientEvent {
 public:
  enum class Kind : std::uint8_t { Frame, OriginalOutcome };

  ClientEvent() noexcept = default;
  static ClientEvent frame(std::span<const std::uint8_t> bytes) noexcept;
  static ClientEvent original_outcome(const DeliveryReceiptToken& token, std::span<const std::uint8_t> bytes) noexcept;

  Kind kind() const noexcept { return kind_; }
  std::span<const std::uint8_t> bytes() const noexcept { return std::span(data_).first(size_); }
  // The token of an OriginalOutcome (zeros for a Frame).
  const DeliveryReceiptToken& token() const noexcept { return token_; }

  ClientEvent(const ClientEvent& other) noexcept { *this = other; }
  ClientEvent& operator=(const ClientEvent& other) noexcept;

 private:
  Kind kind_ = Kind::Frame;
  std::uint16_t size_ = 0;
  DeliveryReceiptToken token_{};
  std::array<std::uint8_t, MAX_EVENT_FRAME> data_;
};

// The answer to a handed-back token.
enum class QueueStatus : std::uint8_t {
  Queued,  // the receipt is in the reliable window (or was already moved there)
  Busy,    // the reliable window is full; hand the token back again later
  Closed,  // the client is stopped
};

// The success value of one maintenance pass.
struct MaintainReport {
  std::optional<std::uint64_t> next_deadline_ms;
  std::size_t in_flight = 0;         // reliable messages not yet acknowledged
  std::size_t receipts_pending = 0;
  std::uint32_t sent = 0;            // reliable datagrams sent by this pass
  std::uint32_t retransmits = 0;     // how many of them were retransmissions
};

class Client {
 public:
  // The caller's monotonic clock in milliseconds.
  using Clock = std::function<std::uint64_t()>;

  // connect
  // The handshake (first flight, at most one answered Retry, the Accept checked against
  // `server_key`), then the authentication: Authenticate with the catalog, the world and the
  // credential (copied into the sealed message), and a bounded wait for the admission reply
  // (3000 ms of caller time, 3 s of wall time, 768 iterations or 768 datagrams). `timeout` is the
  // per-receive timeout of the handshake. Returns an admitted client with liveness Unknown and
  // one keepalive probe pending.
  // Errors: Malformed "zero handshake timeout"; Io; Timeout (first flight, after the Retry,
  // bounded control reply); UnknownVersion and Malformed for bad replies;
  // ServerIdentityRejected; ControlExpired (with its expiry line); Capacity (97 events during
  // the wait); WorldMismatch; Refused (the server's reason, or Catalog for another catalog or a
  // wrong echo); Malformed "authentication reply"; ClockRegression; ClockExhausted; and any
  // intake error of a received record. No error carries received bytes or credential bytes.
  static Result<Client> connect(const sl_platform::net::SocketAddress& endpoint, const Ed25519Public& server_key,
                                const Credential& credential, const sl_intent::CatalogIdentity& catalog,
                                const WorldIdentity& world, std::chrono::milliseconds timeout, const Clock& clock);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A copy of the admission reply kept from authentication.
  AdmissionReply admitted() const;

  // poll_events
  // Receives at most min(budget, 64) datagrams without blocking (none while more than 64 events
  // are queued), processes them, then appends every queued event to `out` in arrival order.
  // Returns the number of datagrams received. On an error the client stops and the queued
  // events stay queued. Reserve `out` (MAX_QUEUED_EVENTS) to keep polling allocation-free.
  Result<std::size_t> poll_events(std::uint64_t now_ms, std::size_t budget, std::vector<ClientEvent>& out);

  // maintain
  // One maintenance pass: probe deadline, freshness, the next keepalive probe, receipts, then
  // at most 32 reliable (re)sends. A ControlExpired stop also writes one expiry line to
  // standard error.
  Result<MaintainReport> maintain(std::uint64_t now_ms);

  // send_intent
  // Seals one encoded intent frame three times. LivenessUnknown (not Fresh) and Malformed
  // "intent frame" (not exactly one intent frame) leave the client running; a sealing or send
  // failure stops it.
  Result<void> send_intent(std::span<const std::uint8_t> frame);

  // accept_original_outcome
  // Marks the outcome's pending receipt accepted and moves accepted receipts into the reliable
  // window. A token of another client or of an undelivered serial, or one that differs from the
  // pending receipt of its serial, stops the client.
  Result<QueueStatus> accept_original_outcome(const DeliveryReceiptToken& token);

  Liveness liveness() const noexcept;
  const ClientCounters& counters() const noexcept;
  // The earliest time at which maintenance has work, or none.
  std::optional<std::uint64_t> next_deadline_ms() const noexcept;

  struct State;

 private:
  explicit Client(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace sl_transport
