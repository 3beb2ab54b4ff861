#pragma once
// joined/session: the development session, the adapter between the encrypted transport and the
// client core.
//
// One session owns one transport client and one client core for its whole life. `connect` is
// its only blocking step; afterwards the host calls `pump` between window events. Each pump is
// non-blocking and bounded: it drains the transport, hands delivery receipts back, applies
// downstream frames to the core, sends acknowledgements and turns paced held input into at most
// one intent. Any fatal failure stops the session for good; nothing retries.
//
//   auto session = DevelopmentSession::connect(kit, credential, bindings, 1s);
//   auto report = session->pump(Clock::now());      // PumpReport or the stop's SessionError
//
// Standard error receives closed tags only ("joined-session: stopped reason=capacity ..."),
// never details, payloads or credentials. The credential is borrowed for the connect call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/joined/input.hpp"
#include "sl_client_gpu/joined/pacer.hpp"
#include "sl_transport/client.hpp"
#include "sl_transport/credential.hpp"
#include "sl_transport/kit.hpp"

namespace sl_client_gpu::joined {

inline constexpr std::size_t PACKETS_PER_PUMP = 64;
inline constexpr std::size_t FRAMES_PER_PUMP = PACKETS_PER_PUMP + sl_transport::REASSEMBLY_SLOTS;
inline constexpr std::size_t FRAME_BYTES_PER_PUMP = FRAMES_PER_PUMP * sl_transport::MAX_PACKET;
inline constexpr std::size_t ACKS_PER_PUMP = 64;
inline constexpr std::size_t PENDING_RECEIPTS = 100;
inline constexpr std::size_t MAX_STREAMS = 64;
inline constexpr std::size_t MAX_KNOWN_ROWS = 8192;
static_assert(FRAMES_PER_PUMP == 96 && FRAME_BYTES_PER_PUMP == 115'200);

enum class StopReason : std::uint8_t { Disconnected, Transport, Downstream, Capacity, SequenceExhausted };
// "Disconnected", "Transport", ...
std::string_view variant_name(StopReason reason) noexcept;
// The stop line's tag: "disconnected", "transport", "downstream", "capacity", "sequence_exhausted".
std::string_view stop_tag(StopReason reason) noexcept;

struct Status {
  enum class State : std::uint8_t { AwaitingState, Live, Stopped };
  State state = State::AwaitingState;
  StopReason reason = StopReason::Disconnected;  // Stopped only

  static constexpr Status stopped(StopReason r) noexcept { return {State::Stopped, r}; }
  bool is_stopped() const noexcept { return state == State::Stopped; }
  // "AwaitingState", "Live", "Stopped(Capacity)".
  std::string debug() const;
  friend bool operator==(const Status& a, const Status& b) noexcept {
    return a.state == b.state && (a.state != State::Stopped || a.reason == b.reason);
  }
};

struct ErrorKind {
  enum class Kind : std::uint8_t { InvalidKit, Connect, Core, Stopped };
  Kind kind = Kind::InvalidKit;
  StopReason reason = StopReason::Disconnected;  // Stopped only

  // "InvalidKit", "Connect", "Core", "Stopped(Transport)".
  std::string debug() const;
  friend bool operator==(const ErrorKind& a, const ErrorKind& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::Stopped || a.reason == b.reason);
  }
};

struct SessionError {
  ErrorKind kind;
  std::string detail;

  static SessionError invalid_kit(std::string detail) { return {{ErrorKind::Kind::InvalidKit}, std::move(detail)}; }
  static SessionError stopped(StopReason reason, std::string detail) {
    return {{ErrorKind::Kind::Stopped, reason}, std::move(detail)};
  }
  // "Stopped(Capacity): downstream batch bound".
  std::string display() const;
  // SessionError { kind: Stopped(Capacity), detail: "downstream batch bound" }.
  std::string debug() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

template <class T>
using Result = std::expected<T, SessionError>;

// Sixteen saturating counters.
struct Counters {
  std::uint64_t pumps = 0;
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;
  std::uint64_t applied_frames = 0;
  std::uint64_t stale_frames = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t acks = 0;
  std::uint64_t intents = 0;
  std::uint64_t input_refusals = 0;
  std::uint64_t undisclosed_control_inputs = 0;
  std::uint64_t input_ticks = 0;
  std::uint64_t unsampled_ticks = 0;
  std::uint64_t pre_clock_ticks = 0;
  std::uint64_t poll_budget_hits = 0;
  std::uint64_t reconnect_attempts = 0;
  std::uint64_t stops = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

struct PumpReport {
  std::size_t packets = 0;
  std::size_t frames = 0;
  std::size_t frame_bytes = 0;
  std::size_t acks = 0;
  std::size_t intents = 0;
  std::uint32_t due_ticks = 0;
  std::uint64_t debt_ticks = 0;
  std::uint32_t unsampled_ticks = 0;
  std::uint64_t server_tick = 0;
  std::optional<sl_client_core::ClientError> last_input_refusal;
};

// The part of the transport client a session drives. The product uses the admitted
// sl_transport::Client; tests script exact datagram counts, busy windows and failed sends.
class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  virtual sl_transport::Result<std::size_t> poll_events(std::uint64_t now_ms, std::size_t budget,
                                                        std::vector<sl_transport::ClientEvent>& out) = 0;
  virtual sl_transport::Result<void> maintain(std::uint64_t now_ms) = 0;
  virtual sl_transport::Result<sl_transport::QueueStatus> accept_original_outcome(
      const sl_transport::DeliveryReceiptToken& token) = 0;
  virtual sl_transport::Result<void> send_intent(std::span<const std::uint8_t> frame) = 0;
  virtual std::optional<std::uint64_t> next_deadline_ms() const = 0;
  virtual sl_transport::Liveness liveness() const = 0;
  virtual sl_transport::ClientCounters counters() const = 0;
};

// The admitted transport client behind the session's interface.
std::unique_ptr<SessionTransport> client_transport(sl_transport::Client client);

// Where the session's closed tag lines go (one call per line, without the line feed), and the
// monotonic clock it reads at connect. The defaults are standard error and the steady clock.
struct SessionEnvironment {
  std::function<void(std::string_view)> stderr_line;
  std::function<Instant()> now;
  static SessionEnvironment standard();
};

// What a connector returns: the admitted transport and the admission reply it kept.
struct Admitted {
  std::unique_ptr<SessionTransport> transport;
  sl_transport::AdmissionReply admission;
};
// Connects the transport with the kit's endpoint, key, catalog and world, the timeout and the
// given millisecond clock; the credential stays with the caller.
using Connector = std::function<sl_transport::Result<Admitted>(const sl_transport::ServerKit& kit,
                                                               std::chrono::milliseconds timeout,
                                                               const sl_transport::Client::Clock& clock)>;

// A connector that offers `credential` (borrowed; it must outlive the connector) to the
// admitted sl_transport::Client.
Connector credential_connector(const sl_transport::Credential& credential);

class DevelopmentSession {
 public:
  // Validates the kit and timeout, connects (blocking) and seeds a new core.
  // Errors: InvalidKit "development session kit/timing bounds"; Connect with the transport
  // error's debug form; Core with the core error's debug form.
  static Result<DevelopmentSession> connect(const sl_transport::ServerKit& kit,
                                            const sl_transport::Credential& credential,
                                            sl_intent::BindingSet bindings, std::chrono::nanoseconds timeout,
                                            SessionEnvironment environment = SessionEnvironment::standard());
  // As connect, through any connector (tests script the transport this way).
  static Result<DevelopmentSession> connect_with(const sl_transport::ServerKit& kit, const Connector& connector,
                                                 sl_intent::BindingSet bindings, std::chrono::nanoseconds timeout,
                                                 SessionEnvironment environment = SessionEnvironment::standard());

  DevelopmentSession(DevelopmentSession&&) noexcept = default;
  DevelopmentSession& operator=(DevelopmentSession&&) noexcept = default;

  const sl_client_core::ClientCore& core() const noexcept { return core_; }
  sl_client_core::ClientCore& core_mut() noexcept { return core_; }
  HeldInput& input_mut() noexcept { return input_; }
  const HeldInput& input() const noexcept { return input_; }
  void set_input_enabled(bool enabled) noexcept { input_.set_enabled(enabled); }
  void set_camera_rig(const sl_client_core::CameraRig& rig) noexcept { core_.set_rig(rig); }
  const sl_transport::ServerKit& kit() const noexcept { return kit_; }
  Status status() const noexcept { return status_; }
  Counters counters() const noexcept { return counters_; }
  Instant epoch() const noexcept { return epoch_; }
  std::optional<Instant> last_pump() const noexcept { return last_pump_; }
  std::optional<Instant> next_deadline() const noexcept;
  // Empty once the client is gone.
  std::optional<sl_transport::Liveness> liveness() const noexcept;
  bool fresh() const noexcept;
  std::optional<std::chrono::nanoseconds> last_applied_age(Instant now) const noexcept;
  // The live client's counters, else those read when it was dropped.
  std::optional<sl_transport::ClientCounters> transport_counters() const;
  std::size_t pending_receipts() const noexcept { return pending_receipts_.size(); }

  // One non-blocking, bounded drain and input catch-up at `now`.
  Result<PumpReport> pump(Instant now);

  // Stops the session (first stop writes the stop line) and returns the stop's error.
  SessionError stop(StopReason reason, std::string detail);
  SessionError stop_with_core_error(StopReason reason, std::string detail,
                                    const std::optional<sl_client_core::ClientError>& core_error);

 private:
  DevelopmentSession(sl_transport::ServerKit kit, sl_intent::BindingSet bindings, Instant epoch,
                     SessionEnvironment environment);

  std::uint64_t transport_ms(Instant now) const noexcept;
  std::optional<SessionError> drain(Instant now, PumpReport& report);
  std::optional<SessionError> flush_receipts();
  std::optional<SessionError> apply(std::span<const std::uint8_t> bytes, Instant now);
  std::optional<SessionError> send(const sl_intent::IntentFrame& frame);
  std::optional<SessionError> advance_input(Instant now, PumpReport& report);
  std::optional<DisclosedHeading> disclosed_heading() const noexcept;
  void transport_line(std::string_view site, std::string_view cls);

  std::unique_ptr<SessionTransport> client_;
  std::optional<sl_transport::ClientCounters> last_transport_;
  sl_transport::ServerKit kit_;
  sl_intent::BindingSet bindings_;
  sl_client_core::ClientCore core_;
  HeldInput input_;
  std::optional<Pacer> pacer_;
  std::optional<Instant> last_pump_;
  std::optional<Instant> last_applied_;
  std::optional<Instant> input_sampled_after_;
  std::optional<std::uint64_t> last_gameplay_tick_;
  Status status_;
  Counters counters_;
  Instant epoch_;
  std::vector<sl_transport::DeliveryReceiptToken> pending_receipts_;
  std::vector<sl_transport::ClientEvent> events_;
  SessionEnvironment environment_;
};

// The class names of the transport refusal line ("world-mismatch", ...).
std::string_view transport_class(sl_transport::ReducedErrorKind kind) noexcept;
// The class names of a core refusal on the stop line ("wire", "catalog_mismatch", ...).
std::string_view core_class(sl_client_core::ClientErrorKind kind) noexcept;

}  // namespace sl_client_gpu::joined
