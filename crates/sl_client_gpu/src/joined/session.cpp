/*
 * Runs one client session over an admitted transport. Connecting checks the kit, obtains the
 * transport from a connector and primes the core with the admitted sequence number and catalog.
 * After that the caller drives everything through pump, which applies downstream events to the
 * core, returns outcome receipts, sends acks and then sends at most one input intent. Times are
 * counted from an epoch taken at connect, for the transport's clock as well as for the session.
 * Fatal errors go through one stop path that releases the transport, and a stopped session refuses
 * further pumps.
 */
#include "sl_client_gpu/joined/session.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "sl_platform/text.hpp"

namespace sl_client_gpu::joined {

namespace core = sl_client_core;
namespace transport = sl_transport;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------------------------
// Names and forms
// ---------------------------------------------------------------------------------------------

std::string_view variant_name(StopReason reason) noexcept {
  // Spelled like the enumerators, for the debug forms below; stop_tag has the spelling for log
  // lines.
  switch (reason) {
    case StopReason::Disconnected: return "Disconnected";
    case StopReason::Transport: return "Transport";
    case StopReason::Downstream: return "Downstream";
    case StopReason::Capacity: return "Capacity";
    case StopReason::SequenceExhausted: return "SequenceExhausted";
  }
  return "Disconnected";
}

// Used in the stop line on stderr. It is kept apart from variant_name so that either spelling can
// change without the other.
std::string_view stop_tag(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::Disconnected: return "disconnected";
    case StopReason::Transport: return "transport";
    case StopReason::Downstream: return "downstream";
    case StopReason::Capacity: return "capacity";
    case StopReason::SequenceExhausted: return "sequence_exhausted";
  }
  return "disconnected";
}

// The reason is read in the stopped state alone, as in "Stopped(Capacity)".
std::string Status::debug() const {
  switch (state) {
    case State::AwaitingState: return "AwaitingState";
    case State::Live: return "Live";
    case State::Stopped: break;
  }
  return "Stopped(" + std::string(variant_name(reason)) + ")";
}

// Same shape as Status::debug: the reason is printed for Kind::Stopped and ignored for the other
// kinds.
std::string ErrorKind::debug() const {
  switch (kind) {
    case Kind::InvalidKit: return "InvalidKit";
    case Kind::Connect: return "Connect";
    case Kind::Core: return "Core";
    case Kind::Stopped: break;
  }
  return "Stopped(" + std::string(variant_name(reason)) + ")";
}

std::string SessionError::display() const { return kind.debug() + ": " + detail; }

// The detail goes through append_quoted here, while display() inserts it as it is.
std::string SessionError::debug() const {
  std::string out = "SessionError { kind: ";
  out += kind.debug();
  out += ", detail: ";
  sl_platform::text::append_quoted(out, detail);
  out += " }";
  return out;
}

// Class words for the joined-transport lines. These use hyphens, whereas core_class uses
// underscores.
std::string_view transport_class(transport::ReducedErrorKind kind) noexcept {
  using K = transport::ReducedErrorKind;
  switch (kind) {
    case K::WorldMismatch: return "world-mismatch";
    case K::CounterExhausted: return "counter-exhausted";
    case K::Capacity: return "capacity";
    case K::ControlExpired: return "control-expired";
    case K::ClockRegression: return "clock-regression";
    case K::ClockExhausted: return "clock-exhausted";
    case K::LivenessUnknown: return "liveness-unknown";
    case K::Stopped: return "stopped";
    case K::Io: return "io";
    case K::Timeout: return "timeout";
    case K::UnknownVersion: return "unknown-version";
    case K::Malformed: return "malformed";
    case K::ServerIdentityRejected: return "server-identity-rejected";
    case K::Aead: return "aead";
    case K::Replay: return "replay";
    case K::Control: return "control";
    case K::Refused: return "refused";
  }
  return "malformed";
}

std::string_view core_class(core::ClientErrorKind kind) noexcept {
  using K = core::ClientErrorKind;
  switch (kind) {
    case K::SequenceExhausted: return "sequence_exhausted";
    case K::InvalidSequenceInitialization: return "invalid_sequence_initialization";
    case K::Unbound: return "unbound";
    case K::NoChordForAction: return "no_chord_for_action";
    case K::OffHash: return "off_hash";
    case K::NotBuilt: return "not_built";
    case K::NotCompound: return "not_compound";
    case K::NotSprint: return "not_sprint";
    case K::Wire: return "wire";
    case K::CatalogMismatch: return "catalog_mismatch";
    case K::UnknownPresentation: return "unknown_presentation";
    case K::NoSuchRow: return "no_such_row";
    case K::EmptyLine: return "empty_line";
    case K::NotOffered: return "not_offered";
  }
  return "wire";
}

namespace {

// Saturates instead of wrapping. On overflow the builtin has already stored the wrapped sum, so
// the maximum is written over it; a counter at the maximum stays there.
void bump(std::uint64_t& counter, std::uint64_t by = 1) noexcept {
  if (__builtin_add_overflow(counter, by, &counter)) counter = std::numeric_limits<std::uint64_t>::max();
}

// Rounds down: 1,999,999 ns gives 1. A negative span gives 0, because the cast to unsigned would
// turn it into a huge number.
std::uint64_t whole_ms(nanoseconds elapsed) noexcept {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000u;
}

// The admitted sl_transport::Client behind the session's interface.
class ClientTransport final : public SessionTransport {
 public:
  explicit ClientTransport(transport::Client client) : client_(std::move(client)) {}
  transport::Result<std::size_t> poll_events(std::uint64_t now_ms, std::size_t budget,
                                             std::vector<transport::ClientEvent>& out) override {
    return client_.poll_events(now_ms, budget, out);
  }
  transport::Result<void> maintain(std::uint64_t now_ms) override {
    // Passes on just the error; a success is reduced to the empty result of the interface.
    auto r = client_.maintain(now_ms);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  transport::Result<transport::QueueStatus> accept_original_outcome(
      const transport::DeliveryReceiptToken& token) override {
    return client_.accept_original_outcome(token);
  }
  transport::Result<void> send_intent(std::span<const std::uint8_t> frame) override {
    return client_.send_intent(frame);
  }
  std::optional<std::uint64_t> next_deadline_ms() const override { return client_.next_deadline_ms(); }
  transport::Liveness liveness() const override { return client_.liveness(); }
  transport::ClientCounters counters() const override { return client_.counters(); }

 private:
  transport::Client client_;
};

// Runs before the connector is called. The limits are inclusive: a timeout above zero and up to 5
// s, a tick of 1 ms to 1 s, 1 to 1024 ticks per emit. The pacer is later built from this tick
// period, so zero must not get through.
bool kit_in_bounds(const transport::ServerKit& kit, nanoseconds timeout) noexcept {
  if (timeout <= nanoseconds::zero() || timeout > std::chrono::seconds(5)) return false;
  if (kit.tick_period_ns < 1'000'000 || kit.tick_period_ns > 1'000'000'000) return false;
  if (kit.ticks_per_emit == 0 || kit.ticks_per_emit > 1024) return false;
  if (kit.defs.empty() || kit.defs.size() > transport::MAX_KIT_DEFS) return false;
  // Raw ids must rise strictly, which rules out both disorder and duplicates: 3, 5, 9 passes,
  // while 3, 5, 5 fails.
  for (std::size_t i = 1; i < kit.defs.size(); ++i)
    if (kit.defs[i - 1].raw() >= kit.defs[i].raw()) return false;
  return true;
}

}  // namespace

std::unique_ptr<SessionTransport> client_transport(transport::Client client) {
  return std::make_unique<ClientTransport>(std::move(client));
}

// The credential is borrowed: the connector must not outlive it.
Connector credential_connector(const transport::Credential& credential) {
  return [&credential](const transport::ServerKit& k, std::chrono::milliseconds t,
                       const transport::Client::Clock& clock) -> transport::Result<Admitted> {
    auto client = transport::Client::connect(k.endpoint, k.server_key, credential, k.catalog, k.world, t, clock);
    if (!client) return std::unexpected(client.error());
    // Read before the client is moved into its wrapper; the other way round it would ask a
    // moved-from object.
    auto admission = client->admitted();
    return Admitted{client_transport(std::move(*client)), admission};
  };
}

SessionEnvironment SessionEnvironment::standard() {
  return SessionEnvironment{
      [](std::string_view line) {
        // Text and newline go into one buffer and one fwrite, so output from other threads is less
        // likely to split the line.
        std::string out(line);
        out += '\n';
        (void)std::fwrite(out.data(), 1, out.size(), stderr);
      },
      [] { return Clock::now(); }};
}

// ---------------------------------------------------------------------------------------------
// Connect
// ---------------------------------------------------------------------------------------------

DevelopmentSession::DevelopmentSession(transport::ServerKit kit, sl_intent::BindingSet bindings, Instant epoch,
                                       SessionEnvironment environment)
    : kit_(std::move(kit)),
      bindings_(bindings),
      core_(std::move(bindings)),
      epoch_(epoch),
      environment_(std::move(environment)) {
  // The initialisers copy bindings into bindings_ and then move it into core_. Members are
  // initialised in declaration order, so bindings_ must be declared ahead of core_. The two
  // reserves take room up front for the limits that drain enforces.
  pending_receipts_.reserve(PENDING_RECEIPTS);
  events_.reserve(FRAMES_PER_PUMP);
}

// The connector made here borrows the credential, but it is called before this returns and is not
// stored, so the credential has to live no longer than the call.
Result<DevelopmentSession> DevelopmentSession::connect(const transport::ServerKit& kit,
                                                       const transport::Credential& credential,
                                                       sl_intent::BindingSet bindings, nanoseconds timeout,
                                                       SessionEnvironment environment) {
  return connect_with(kit, credential_connector(credential), std::move(bindings), timeout, std::move(environment));
}

Result<DevelopmentSession> DevelopmentSession::connect_with(const transport::ServerKit& kit,
                                                            const Connector& connector,
                                                            sl_intent::BindingSet bindings, nanoseconds timeout,
                                                            SessionEnvironment environment) {
  if (!kit_in_bounds(kit, timeout)) return std::unexpected(SessionError::invalid_kit("development session kit/timing bounds"));
  const Instant epoch = environment.now();
  // A copy of its own, because environment is moved into the session below while the clock may
  // still be in use by the transport.
  const auto now = environment.now;
  // Counts from the same epoch as transport_ms, so the times passed in by pump and the transport's
  // own clock share one scale.
  const transport::Client::Clock clock = [now, epoch]() -> std::uint64_t { return whole_ms(now() - epoch); };
  // Whole milliseconds of the timeout, at least one.
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // The cast rounds down, so 400 µs would become 0 ms and is raised to 1; 2.9 ms becomes 2.
  if (timeout_ms.count() == 0) timeout_ms = std::chrono::milliseconds(1);
  auto admitted = connector(kit, timeout_ms, clock);
  if (!admitted) return std::unexpected(SessionError{{ErrorKind::Kind::Connect}, admitted.error().debug()});

  DevelopmentSession session(kit, std::move(bindings), epoch, std::move(environment));
  session.client_ = std::move(admitted->transport);
  // Set before the session is handed out, so no pump can send an intent without the admitted
  // starting number. A failure from here on destroys the local session and its transport with it.
  if (auto r = session.core_.initialize_next_intent_seq(admitted->admission.next_intent_seq); !r)
    return std::unexpected(SessionError{{ErrorKind::Kind::Core}, core::debug_form(r.error())});
  // The kit's own catalog is bound first; then the core is given the identity from the admission,
  // and a refusal ends the connect as a Core error.
  session.core_.bind_catalog(core::CatalogBinding{kit.catalog, kit.defs});
  if (auto r = session.core_.on_catalog_identity(admitted->admission.catalog); !r)
    return std::unexpected(SessionError{{ErrorKind::Kind::Core}, core::debug_form(r.error())});
  session.last_transport_ = session.client_->counters();
  return session;
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

std::optional<Instant> DevelopmentSession::next_deadline() const noexcept {
  // The earlier of the pacer's and the transport's deadline, or nothing if neither has one.
  std::optional<Instant> best;
  if (pacer_) best = pacer_->deadline();
  if (client_) {
    if (const auto ms = client_->next_deadline_ms()) {
      // The largest millisecond count whose nanoseconds still fit in a signed 64-bit value,
      // 9,223,372,036,854.
      const auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
      const auto headroom = Instant::max() - epoch_;
      // The first test must come first: comparing with headroom converts to nanoseconds and could
      // overflow. The second keeps the addition from passing Instant::max(). A deadline beyond
      // either limit is left out.
      if (*ms <= max_ms && std::chrono::milliseconds(*ms) <= headroom) {
        const Instant at = epoch_ + std::chrono::milliseconds(*ms);
        if (!best || at < *best) best = at;
      }
    }
  }
  return best;
}

std::optional<transport::Liveness> DevelopmentSession::liveness() const noexcept {
  if (!client_) return std::nullopt;
  return client_->liveness();
}

// Without a transport there is no liveness, so a stopped session counts as not fresh.
bool DevelopmentSession::fresh() const noexcept {
  const auto l = liveness();
  return l && l->is_fresh();
}

// Nothing when no frame has been applied, or when now lies before the last one; an age is never
// negative.
std::optional<nanoseconds> DevelopmentSession::last_applied_age(Instant now) const noexcept {
  if (!last_applied_ || now < *last_applied_) return std::nullopt;
  return now - *last_applied_;
}

// Reads the live transport while there is one, afterwards the snapshot taken when the session
// stopped.
std::optional<transport::ClientCounters> DevelopmentSession::transport_counters() const {
  if (client_) return client_->counters();
  return last_transport_;
}

std::uint64_t DevelopmentSession::transport_ms(Instant now) const noexcept { return whole_ms(now - epoch_); }

// ---------------------------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------------------------

void DevelopmentSession::transport_line(std::string_view site, std::string_view cls) {
  // Gives lines such as "joined-transport: refused site=intent-send class=timeout". The error's
  // detail text is not part of them.
  std::string line = "joined-transport: refused site=";
  line += site;
  line += " class=";
  line += cls;
  if (environment_.stderr_line) environment_.stderr_line(line);
}

SessionError DevelopmentSession::stop(StopReason reason, std::string detail) {
  return stop_with_core_error(reason, std::move(detail), std::nullopt);
}

SessionError DevelopmentSession::stop_with_core_error(StopReason reason, std::string detail,
                                                      const std::optional<core::ClientError>& core_error) {
  // Read before the status changes. A repeated stop still updates the status and the counter, but
  // the stderr line is written for the first one alone.
  const bool first = !status_.is_stopped();
  status_ = Status::stopped(reason);
  bump(counters_.stops);
  input_.set_enabled(false);
  if (client_) {
    // The counters must be copied before the reset, since they go away with the transport.
    last_transport_ = client_->counters();
    client_.reset();
  }
  SessionError error = SessionError::stopped(reason, std::move(detail));
  if (first && environment_.stderr_line) {
    std::string line = "joined-session: stopped reason=";
    line += stop_tag(reason);
    // apply() is the one caller that passes a core error, which is why the site can be a fixed
    // text.
    if (core_error) {
      line += " site=apply-downstream class=";
      line += core_class(core_error->kind());
    } else {
      line += " site=session-stop class=none";
    }
    environment_.stderr_line(line);
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// Pump
// ---------------------------------------------------------------------------------------------

Result<PumpReport> DevelopmentSession::pump(Instant now) {
  // Downstream frames are applied first, so that acks and input work from the newest state. An
  // error in any later step has already stopped the session when it is returned here.
  if (status_.is_stopped()) return std::unexpected(SessionError::stopped(status_.reason, "session is stopped"));
  // An equal time is accepted. An earlier one is fatal, because the transport and pacer are both
  // driven by times that must not run backwards.
  if (now < epoch_ || (last_pump_ && now < *last_pump_))
    return std::unexpected(stop(StopReason::Transport, "host monotonic clock moved backwards"));
  last_pump_ = now;
  bump(counters_.pumps);

  PumpReport report;
  if (auto e = drain(now, report)) return std::unexpected(std::move(*e));

  for (std::size_t i = 0; i < ACKS_PER_PUMP; ++i) {
    // Asked before each take_ack, so that no ack is taken from the core and then left unsent. Acks
    // beyond the limit wait for a later pump.
    if (!fresh()) break;
    const auto ack = core_.take_ack();
    if (!ack) break;
    if (auto e = send(*ack)) return std::unexpected(std::move(*e));
    ++report.acks;
    bump(counters_.acks);
  }

  if (auto e = advance_input(now, report)) return std::unexpected(std::move(*e));

  // Checked after the sends, so whatever this round sent is already out when the session stops.
  if (core_.sequence_exhausted())
    return std::unexpected(stop(StopReason::SequenceExhausted, "intent sequence exhausted; fresh admission required"));
  report.server_tick = core_.client_tick();
  return report;
}

std::optional<SessionError> DevelopmentSession::drain(Instant now, PumpReport& report) {
  const std::uint64_t ms = transport_ms(now);
  // Empties the vector but keeps its capacity, so the reserve made at construction is reused on
  // each pump.
  events_.clear();
  if (!client_) return stop(StopReason::Disconnected, "no admitted transport");

  auto polled = client_->poll_events(ms, PACKETS_PER_PUMP, events_);
  // Starts as a success, and maintain runs only if the poll worked. The error chosen below is
  // therefore the poll's if that failed, otherwise maintain's.
  transport::Result<void> maintained;
  if (polled) maintained = client_->maintain(ms);
  if (!polled || !maintained) {
    const transport::ReducedError& error = polled ? maintained.error() : polled.error();
    transport_line("control-pump", transport_class(error.kind()));
    return stop(StopReason::Transport, "control pump: " + error.debug());
  }

  // The whole batch is measured before any event is applied, so one over the limit changes nothing
  // in the core.
  std::size_t bytes = 0;
  for (const auto& event : events_) bytes += event.bytes().size();
  if (events_.size() > FRAMES_PER_PUMP || bytes > FRAME_BYTES_PER_PUMP)
    return stop(StopReason::Capacity, "downstream batch bound");

  report.packets = *polled;
  report.frames = events_.size();
  report.frame_bytes = bytes;
  bump(counters_.packets, *polled);
  bump(counters_.frames, events_.size());
  bump(counters_.frame_bytes, bytes);
  // A poll that used its full budget hints that more packets may be waiting.
  if (*polled == PACKETS_PER_PUMP) bump(counters_.poll_budget_hits);

  // Receipts left from earlier pumps go first, which makes room before new outcomes are tested
  // against PENDING_RECEIPTS.
  if (auto e = flush_receipts()) return e;

  for (const auto& event : events_) {
    const auto bytes_of = event.bytes();
    const auto decoded = sl_intent::decode_downstream(bytes_of);
    if (!decoded) return stop(StopReason::Downstream, "downstream shape: " + sl_intent::to_string(decoded.error()));
    // Terminal and Revoked frames are outcomes that must be receipted, so they have to arrive in
    // an event with a token, and no other frame may. A mismatch in either direction stops the
    // session.
    const bool original =
        decoded->is<sl_intent::Downstream::Terminal>() || decoded->is<sl_intent::Downstream::Revoked>();
    const bool carries_token = event.kind() == transport::ClientEvent::Kind::OriginalOutcome;
    if (original != carries_token)
      return stop(StopReason::Downstream, "original outcome requires a receipt-bearing carrier");
    // Tested before the frame is applied, so the core never takes an outcome whose receipt could
    // not be kept.
    if (carries_token && pending_receipts_.size() >= PENDING_RECEIPTS)
      return stop(StopReason::Capacity, "pending outcome receipt bound");
    if (auto e = apply(bytes_of, now)) return e;
    // Queued after apply has succeeded, so a receipt is given only for an outcome the core has
    // accepted.
    if (carries_token) pending_receipts_.push_back(event.token());
  }

  if (auto e = flush_receipts()) return e;

  // Uses the time read at the start of drain, so both maintain calls see the same clock value.
  if (auto r = client_->maintain(ms); !r) {
    transport_line("control-maintenance", transport_class(r.error().kind()));
    return stop(StopReason::Transport, "control maintenance: " + r.error().debug());
  }
  return std::nullopt;
}

// Hands tokens over from the front, in order of arrival. On Busy the rest stay for a later call:
// with five pending and the third Busy, two are removed and three remain. It uses client_ without
// a test, so the caller must have checked it, as drain does.
std::optional<SessionError> DevelopmentSession::flush_receipts() {
  std::size_t taken = 0;
  std::optional<SessionError> failure;
  while (taken < pending_receipts_.size()) {
    const auto status = client_->accept_original_outcome(pending_receipts_[taken]);
    if (!status) {
      transport_line("outcome-receipt", transport_class(status.error().kind()));
      failure = stop(StopReason::Transport, "outcome receipt: " + status.error().debug());
      // Leaves the loop instead of returning, so the receipts already accepted are still erased
      // below.
      break;
    }
    if (*status == transport::QueueStatus::Busy) break;
    if (*status == transport::QueueStatus::Closed) {
      transport_line("outcome-receipt", "closed");
      failure = stop(StopReason::Transport, "outcome receipt transport closed");
      break;
    }
    ++taken;
  }
  pending_receipts_.erase(pending_receipts_.begin(), pending_receipts_.begin() + static_cast<std::ptrdiff_t>(taken));
  return failure;
}

std::optional<SessionError> DevelopmentSession::apply(std::span<const std::uint8_t> bytes, Instant now) {
  // The core also returns success for a stale frame; a rise in this count is what tells the two
  // apart.
  const std::uint64_t stale_before = core_.stale_frames();
  auto applied = core_.on_downstream(bytes);
  if (!applied) {
    const core::ClientError error = applied.error();
    return stop_with_core_error(StopReason::Downstream, "refused downstream: " + core::debug_form(error), error);
  }
  // The frame has already changed the core at this point, so a table over its limit ends the
  // session and is not rolled back.
  if (core_.streams() > MAX_STREAMS || core_.known().size() > MAX_KNOWN_ROWS || core_.pending_acks() > MAX_STREAMS)
    return stop(StopReason::Capacity, "disclosed core table bound");
  const bool fresh_frame = core_.stale_frames() == stale_before;
  // Only a fresh State or ViewDrop frame moves this time, so outcomes and stale frames do not make
  // last_applied_age look younger.
  if (fresh_frame &&
      (applied->is<sl_intent::Downstream::State>() || applied->is<sl_intent::Downstream::ViewDrop>()))
    last_applied_ = now;
  if (fresh_frame) bump(counters_.applied_frames);
  else bump(counters_.stale_frames);
  return std::nullopt;
}

std::optional<SessionError> DevelopmentSession::send(const sl_intent::IntentFrame& frame) {
  // Left uninitialised on purpose of use: only the first *length bytes, which encode reports, are
  // sent.
  std::array<std::uint8_t, sl_intent::MAX_FRAME_BYTES> buffer;
  const auto length = core_.encode(frame, buffer);
  if (!length) return stop(StopReason::Downstream, "intent encoding: " + core::debug_form(length.error()));
  if (!client_) return stop(StopReason::Disconnected, "no admitted transport");
  if (auto r = client_->send_intent(std::span<const std::uint8_t>(buffer.data(), *length)); !r) {
    transport_line("intent-send", transport_class(r.error().kind()));
    return stop(StopReason::Transport, "intent send: " + r.error().display());
  }
  return std::nullopt;
}

// Looks up the active unit's actor by key. The first match decides, and if it has no facing the
// answer is empty.
std::optional<DisclosedHeading> DevelopmentSession::disclosed_heading() const noexcept {
  const auto scene = core_.scene();
  const auto& active = scene.active_unit();
  if (!active) return std::nullopt;
  auto actors = scene.actors();
  while (const auto actor = actors.next()) {
    if (actor->key != active->key) continue;
    if (!actor->transform.facing_ddeg) return std::nullopt;
    return DisclosedHeading{active->unit.raw(), active->key, *actor->transform.facing_ddeg};
  }
  return std::nullopt;
}

// Works out how many ticks are due, leaves early when input may not be sent, decides which due
// ticks the current input applies to, and then tries those in order until one intent is sent.
std::optional<SessionError> DevelopmentSession::advance_input(Instant now, PumpReport& report) {
  const nanoseconds period(static_cast<std::int64_t>(kit_.tick_period_ns));
  if (!pacer_) pacer_.emplace(now, period);
  // Read before due() is called, because due tick k is dated first_deadline + period * k further
  // down.
  const Instant first_deadline = pacer_->deadline();
  report.due_ticks = pacer_->due(now);
  report.debt_ticks = pacer_->debt(now);
  bump(counters_.input_ticks, report.due_ticks);
  if (core_.client_tick() == 0) bump(counters_.pre_clock_ticks, report.due_ticks);

  // While the link is not fresh, held input is dropped and the pacer starts again at now, so no
  // backlog of ticks is played out later. The time is noted so that ticks up to now are skipped.
  if (!fresh()) {
    input_.clear();
    input_sampled_after_ = now;
    pacer_.emplace(now, period);
    return std::nullopt;
  }
  // Tick 0 means the core has no server clock yet; the status stays as it is until there is one.
  if (core_.client_tick() == 0) return std::nullopt;
  if (status_.state != Status::State::Stopped) status_ = Status{Status::State::Live};
  // At most one gameplay intent per core tick: nothing more is sent until the tick has passed that
  // of the last intent.
  if (last_gameplay_tick_ && core_.client_tick() <= *last_gameplay_tick_) return std::nullopt;

  // Changed input applies to the newest due tick only: with 3 due, 2 are unsampled and the loop
  // starts at index 2. The order of the test matters, since with no tick due the change must stay
  // unread for a later pump.
  if (report.due_ticks > 0 && input_.take_changed()) {
    input_sampled_after_ = now;
    report.unsampled_ticks = report.due_ticks - 1;
  } else if (input_sampled_after_) {
    // Skips ticks dated at or before the last sample. With a 50 ms period, first deadline 100,
    // sample at 160 and 4 due, the ticks at 100 and 150 are skipped and k is 2.
    std::uint32_t k = 0;
    while (k < report.due_ticks && first_deadline + period * k <= *input_sampled_after_) ++k;
    report.unsampled_ticks = k;
  }
  bump(counters_.unsampled_ticks, report.unsampled_ticks);

  for (std::uint32_t tick = report.unsampled_ticks; tick < report.due_ticks; ++tick) {
    // Just leaves the loop; pump makes the same test afterwards and stops the session.
    if (core_.sequence_exhausted()) break;
    std::optional<DisclosedHeading> heading;
    if (input_.turn_needs_heading()) heading = disclosed_heading();
    const auto step = input_.next_disclosed(heading, kit_.tick_period_ns);
    if (!step) continue;
    const auto action = step->action();
    // Moving and aiming need an active unit. The step has already been taken from the input, so it
    // is counted and dropped, not retried.
    if (!core_.scene().active_unit() &&
        (action == sl_intent::Action::MoveAxis || action == sl_intent::Action::Aim)) {
      bump(counters_.undisclosed_control_inputs);
      continue;
    }
    auto intent = core_.replay_tick(*step);
    if (!intent) {
      // A refusal by the core is not fatal: it is reported, and the next due tick gets its try.
      report.last_input_refusal = intent.error();
      bump(counters_.input_refusals);
      continue;
    }
    if (auto e = send(*intent)) return e;
    // The tick and the input state are updated only after the send has succeeded.
    last_gameplay_tick_ = intent->client_tick;
    input_.sent(*intent);
    ++report.intents;
    bump(counters_.intents);
    // One intent per pump, even when more ticks are due.
    break;
  }
  return std::nullopt;
}

}  // namespace sl_client_gpu::joined
