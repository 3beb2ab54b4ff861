// [SECTION] index
//   events
//   handshake (first flight)
//   clock gate and the public handle
//   record intake and envelope intake
//   dispatch of server control messages
//   maintenance: probes, receipts, reliable sends, expiry lines
//   receipts handed back, intents, next deadline
#include "sl_transport/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "client/state.hpp"
#include "sl_intent/codec.hpp"

namespace sl_transport {

using detail::load_u32;
using detail::saturating_add;
using detail::store_u32;
namespace crypto = sl_platform::crypto;
namespace net = sl_platform::net;
using K = ReducedErrorKind;

namespace {

// Runs the client end of an encrypted UDP session. client_handshake exchanges the first flight,
// verifies the server's answer and builds the State that holds the keys, counters and buffers.
// After that, poll_events carries datagrams inward through receive, on_record, on_control_envelope
// and on_control to the event queue. In the other direction, maintain queues probes and receipts
// in the progress window and sends what is due. Both paths pass clock_gate, so callers must supply
// times that do not go backwards, and a failure on either path stops the session.
std::unexpected<ReducedError> fail(K kind) { return std::unexpected(ReducedError::of(kind)); }
std::unexpected<ReducedError> malformed(std::string_view what) {
  return std::unexpected(ReducedError::malformed(what));
}
std::unexpected<ReducedError> io_failure(const net::IoError& e) { return std::unexpected(ReducedError::io(e)); }

// Gives nullopt where the sum would wrap, so UINT64_MAX plus 1 yields no value instead of 0.
// Callers turn that into an exhaustion error or leave the deadline out.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] events
// ---------------------------------------------------------------------------------------------

ClientEvent ClientEvent::frame(std::span<const std::uint8_t> bytes) noexcept {
  ClientEvent e;
  e.kind_ = Kind::Frame;
  // Input longer than MAX_EVENT_FRAME is cut to that length, and the copy below uses the clamped
  // size.
  e.size_ = static_cast<std::uint16_t>(std::min(bytes.size(), MAX_EVENT_FRAME));
  std::memcpy(e.data_.data(), bytes.data(), e.size_);
  return e;
}

// Builds on frame() for the clamp and the copy, then changes the kind. The token travels with the
// event because the caller has to hand it back to accept_original_outcome before a receipt is
// sent.
ClientEvent ClientEvent::original_outcome(const DeliveryReceiptToken& token,
                                          std::span<const std::uint8_t> bytes) noexcept {
  ClientEvent e = frame(bytes);
  e.kind_ = Kind::OriginalOutcome;
  e.token_ = token;
  return e;
}

ClientEvent& ClientEvent::operator=(const ClientEvent& other) noexcept {
  // Self-assignment must be skipped, since memcpy does not allow overlapping ranges. Bytes beyond
  // size_ keep whatever the slot held before, so readers must stay within size_.
  if (this != &other) {
    kind_ = other.kind_;
    size_ = other.size_;
    token_ = other.token_;
    // Only the bytes in use are copied.
    std::memcpy(data_.data(), other.data_.data(), size_);
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] handshake (first flight)
// ---------------------------------------------------------------------------------------------

namespace {

// Outcome of the unkeyed exchange. retries_answered is 0 or 1 and is passed to verify_accept, so
// it has to match what was really done.
struct FirstFlight {
  AcceptReply accept;
  std::uint32_t retries_answered = 0;
};

// Sends the Initial and waits for one reply per round until an Accept arrives. One Retry is
// honoured by sending again with its cookie. The socket needs a receive timeout beforehand,
// because an expired wait is what triggers a resend here.
Result<FirstFlight> first_flight(net::UdpSocket& socket, const X25519Public& client_public,
                                 const ClientRandom& client_random, ClientCounters& counters,
                                 std::span<std::uint8_t, MAX_PACKET> buffer) noexcept {
  std::optional<Cookie> cookie;
  // Counts fruitless rounds. If the limit were 3, three silent waits would mean three Initials
  // sent, two of them counted as resends, and a timeout after the third.
  int attempts = 0;
  // Keeps startup_bytes to one count per distinct Initial. Resends of the same one add to
  // bytes_sent alone.
  bool counted = false;
  FirstFlight result;
  for (;;) {
    const InitialDatagram initial = build_initial(client_public, client_random, cookie ? &*cookie : nullptr);
    const auto sent = socket.send(initial.view());
    if (!sent) return io_failure(sent.error());
    saturating_add(counters.bytes_sent, initial.size);
    if (!counted) {
      saturating_add(counters.startup_bytes, initial.size);
      counted = true;
    }
    const auto got = socket.receive(buffer);
    if (!got) {
      // WouldBlock means that the receive timeout ran out. Other socket errors end the handshake
      // at once.
      if (got.error().kind != net::IoKind::WouldBlock) return io_failure(got.error());
      ++attempts;
      if (attempts >= FIRST_FLIGHT_ATTEMPTS) return std::unexpected(ReducedError::timeout(stage::FIRST_FLIGHT));
      saturating_add(counters.initial_resends, 1);
      continue;
    }
    saturating_add(counters.bytes_received, *got);
    const auto reply = check_reply(std::span<const std::uint8_t>(buffer.data(), *got));
    if (!reply) return std::unexpected(reply.error());
    if (const auto* retry = std::get_if<RetryReply>(&*reply)) {
      // The first Retry changes the Initial, which now carries a cookie, so the attempt budget
      // starts over and the new Initial counts towards startup_bytes again.
      if (result.retries_answered == 0) {
        cookie = retry->cookie;
        result.retries_answered = 1;
        counters.retries_answered = 1;
        saturating_add(counters.startup_bytes, RETRY_BYTES);
        attempts = 0;
        counted = false;
        continue;
      }
      // A further Retry is not answered with its cookie but still uses up an attempt, otherwise a
      // stream of them could keep this loop going without end.
      saturating_add(counters.retries_ignored, 1);
      ++attempts;
      if (attempts >= FIRST_FLIGHT_ATTEMPTS) return std::unexpected(ReducedError::timeout(stage::AFTER_RETRY));
      continue;
    }
    saturating_add(counters.startup_bytes, ACCEPT_BYTES);
    // Retries have left the path above through continue, so the reply is taken as an Accept here.
    result.accept = std::get<AcceptReply>(*reply);
    return result;
  }
}

}  // namespace

// Client::handshake: the socket, the first flight, the Accept check and the keyed state.
Result<std::unique_ptr<Client::State>> client_handshake(const net::SocketAddress& endpoint,
                                                        const Ed25519Public& server_key,
                                                        const sl_intent::CatalogIdentity& catalog,
                                                        const WorldIdentity& world,
                                                        std::chrono::milliseconds timeout) noexcept {
  // Checked before a socket is opened. await_control_reply likewise refuses a connect_timeout that
  // is not positive.
  if (timeout <= std::chrono::milliseconds::zero()) return malformed(phrase::ZERO_HANDSHAKE_TIMEOUT);
  // In nanoseconds for the socket layer; a timeout beyond what nanoseconds hold (centuries) is
  // capped instead of overflowing in the conversion.
  constexpr auto LONGEST = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  const std::chrono::nanoseconds receive_timeout = std::min(timeout, LONGEST);
  // The local address must be of the endpoint's family, as an IPv4 socket cannot connect to an
  // IPv6 peer or the reverse.
  auto socket = net::UdpSocket::bind(net::SocketAddress::unspecified(endpoint.family()));
  if (!socket) return io_failure(socket.error());
  // Connecting a UDP socket fixes the peer: sends need no address, and the kernel passes up
  // datagrams from that endpoint only.
  if (auto c = socket->connect(endpoint); !c) return io_failure(c.error());
  if (auto t = socket->set_receive_timeout(receive_timeout); !t) return io_failure(t.error());

  // A new key pair and a new random for this one handshake. The public half and the random go out
  // in the Initial, and the secret is needed again in verify_accept.
  X25519Secret secret;
  session_random(secret.mutable_view());
  const X25519Public client_public = crypto::x25519_public_key(secret);
  ClientRandom client_random{};
  session_random(client_random);

  ClientCounters counters;
  std::array<std::uint8_t, MAX_PACKET> buffer{};
  const auto flight = first_flight(*socket, client_public, client_random, counters, buffer);
  if (!flight) return std::unexpected(flight.error());
  auto keys = verify_accept(server_key, secret, client_public, flight->accept.server_public, client_random,
                            flight->accept.signature, flight->retries_answered);
  // Wiped before the result is examined, so that a failed verification passes through the wipe as
  // well.
  secret.wipe();
  if (!keys) return std::unexpected(keys.error());

  auto state = std::make_unique<Client::State>(std::move(*socket), std::move(*keys), catalog, world);
  // The handshake's traffic is carried over, so startup_bytes goes on growing through
  // authentication.
  state->counters = counters;
  state->connect_timeout = receive_timeout;
  // Random per session and copied into each receipt token, which lets accept_original_outcome
  // refuse a token issued by another client.
  session_random(state->instance_tag);
  return state;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] clock gate and the public handle
// ---------------------------------------------------------------------------------------------

Result<void> Client::State::clock_gate(std::uint64_t now) noexcept {
  // Equal times pass, earlier ones end the session: after 1000, another 1000 is fine, but 999
  // stops it with ClockRegression. Later code relies on this when it subtracts stored times from
  // now, since those unsigned differences would otherwise wrap to huge values.
  if (stopped()) return fail(K::Stopped);
  if (last_now_ms && now < *last_now_ms) {
    stop(FailureClass::Clock);
    return fail(K::ClockRegression);
  }
  last_now_ms = now;
  return {};
}

// The handle owns the state. After a move the source holds a null pointer, and the methods below
// dereference it without a test, so a moved-from handle may only be destroyed or assigned to.
Client::Client(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

AdmissionReply Client::admitted() const { return state_->admission; }
Liveness Client::liveness() const noexcept { return state_->liveness; }
const ClientCounters& Client::counters() const noexcept { return state_->counters; }
std::optional<std::uint64_t> Client::next_deadline_ms() const noexcept { return state_->next_deadline(); }

Result<std::size_t> Client::poll_events(std::uint64_t now_ms, std::size_t budget, std::vector<ClientEvent>& out) {
  // Events are appended to out, which is not cleared first. On failure the session stops and out
  // is left as it was, even if earlier datagrams of the same call had queued events.
  State& s = *state_;
  const auto received = s.receive(now_ms, budget);
  if (!received) {
    s.stop(failure_class(received.error()));
    return received;
  }
  // Emptying the queue restores the room that receive() needs, as it reads nothing while more than
  // POLL_STOP_EVENTS are waiting.
  while (s.events.size() != 0) {
    out.push_back(s.events.front());
    s.events.pop();
  }
  return received;
}

Result<MaintainReport> Client::maintain(std::uint64_t now_ms) { return state_->maintain(now_ms); }

// ---------------------------------------------------------------------------------------------
// [SECTION] record intake and envelope intake
// ---------------------------------------------------------------------------------------------

Result<std::size_t> Client::State::receive(std::uint64_t now, std::size_t budget) noexcept {
  if (auto g = clock_gate(now); !g) return std::unexpected(g.error());
  // Outside the authentication wait the socket stays non-blocking, so that no send of the pump
  // (ACKs, reliable messages, intents) can block its caller.
  if (auto m = socket.set_nonblocking(true); !m) return io_failure(m.error());
  // The caller's budget can lower the cap but not raise it. Dropped datagrams count against it
  // too, so junk traffic cannot prolong a call.
  const std::size_t limit = std::min(budget, MAX_POLL_DATAGRAMS);
  std::size_t count = 0;
  // The event level is tested before each datagram because a single one can release several
  // control messages, each with its own event. The room above POLL_STOP_EVENTS takes that burst.
  // Datagrams left unread wait in the socket for the next poll.
  while (count < limit && events.size() <= POLL_STOP_EVENTS) {
    const auto got = socket.receive_nowait(receive_buffer);
    if (!got) {
      // Nothing more is waiting, which is the normal end of a poll and no error.
      if (got.error().kind == net::IoKind::WouldBlock) break;
      return io_failure(got.error());
    }
    ++count;
    if (auto r = on_record(std::span<const std::uint8_t>(receive_buffer.data(), *got), now); !r)
      return std::unexpected(r.error());
  }
  return count;
}

// Sorts failures in two groups. Datagrams that are no record, fail authentication or repeat an
// earlier record are counted and dropped with success. Anything else is returned as an error, on
// which the callers end the session.
Result<void> Client::State::on_record(std::span<const std::uint8_t> datagram, std::uint64_t now) noexcept {
  saturating_add(counters.bytes_received, datagram.size());
  // The emptiness test has to come first, as it guards the read of the first byte.
  if (datagram.empty() || datagram[0] != static_cast<std::uint8_t>(DatagramType::Record)) {
    saturating_add(counters.non_records_dropped, 1);
    return {};
  }
  const auto opened = keys.open_record(datagram, open_buffer);
  if (!opened) {
    // UDP delivers damaged or forged datagrams too, and these must not be able to end a working
    // session.
    if (opened.error().kind() == K::Aead) {
      saturating_add(counters.unauthenticated_dropped, 1);
      return {};
    }
    if (opened.error().kind() == K::Replay) {
      saturating_add(counters.replays_dropped, 1);
      return {};
    }
    return std::unexpected(opened.error());
  }
  // From here on the contents have passed authentication, so a breach of the rules comes from the
  // peer itself and is returned as an error.
  switch (opened->kind) {
    case static_cast<std::uint8_t>(RecordKind::Control): return on_control_envelope(opened->data, now);
    case static_cast<std::uint8_t>(RecordKind::Downstream): {
      if (auto c = check_original_frame(opened->data); !c) return c;
      // Counts the whole datagram with its record overhead, not just the frame inside.
      saturating_add(counters.downstream_bytes, datagram.size());
      return emit(ClientEvent::Kind::Frame, nullptr, opened->data);
    }
    default: return malformed(phrase::SERVER_CHANNEL_DIRECTION);
  }
}

namespace {

// Message kinds refused when they come from the server. Together with 12, the ACK, and the seven
// kinds that on_control handles (2, 3, 4, 6, 7, 9 and 10) they make up 1 to 12. A new kind must be
// added on one side or the other.
bool client_direction(std::uint8_t discriminator) noexcept {
  return discriminator == 1 || discriminator == 5 || discriminator == 8 || discriminator == 11;
}

}  // namespace

Result<void> Client::State::on_control_envelope(std::span<const std::uint8_t> payload, std::uint64_t now) noexcept {
  // The lower bound makes the sequence read below stay inside the payload.
  if (payload.size() < ENVELOPE_HEADER_BYTES || payload.size() > MAX_ENVELOPE)
    return malformed(phrase::CONTROL_ENVELOPE_LENGTH);
  const std::uint32_t sequence = load_u32(payload.data());
  const auto body = payload.subspan(ENVELOPE_HEADER_BYTES);
  const auto message = ControlMessage::decode(body);
  if (!message) return std::unexpected(ReducedError::control(message.error()));

  // ACKs stand outside the ordered stream. They carry a reserved sequence, skip reassembly and are
  // not acknowledged in turn, so the two ends cannot answer each other's ACKs forever.
  if (const auto* ack = std::get_if<ControlMessage::Ack>(&message->value)) {
    if (sequence != ACK_ENVELOPE_SEQUENCE) return malformed(phrase::ACK_SEQUENCE);
    const auto released = progress.acknowledge(ack->next);
    // An ACK that the window refuses is counted and otherwise ignored, without ending the session.
    if (!released) saturating_add(counters.acks_refused, 1);
    return {};
  }
  if (sequence == ACK_ENVELOPE_SEQUENCE || client_direction(message->discriminator()))
    return malformed(phrase::SERVER_CONTROL_DIRECTION);

  // Remembered so that the code below can tell whether this envelope moved the stream forward.
  const std::uint32_t before = reassembly.next();
  const auto released = reassembly.accept(sequence, body);
  if (!released) return std::unexpected(released.error());
  counters.reassembly_peak = std::max<std::uint64_t>(counters.reassembly_peak, reassembly.peak());
  // One envelope may release none, one or several messages. Each is decoded again from the
  // released bytes, since these may belong to an earlier envelope than the one decoded above.
  for (std::size_t i = 0; i < released->size(); ++i) {
    const auto bytes = (*released)[i];
    const auto m = ControlMessage::decode(bytes);
    if (!m) return std::unexpected(ReducedError::control(m.error()));
    const std::uint8_t d = m->discriminator();
    if (awaiting_reply && !admitted && (d == 2 || d == 3)) saturating_add(counters.startup_bytes, bytes.size() + 32);
    // An error leaves before the ACK below, so a message that could not be handled is not
    // confirmed to the server by this call.
    if (auto r = on_control(*m, now); !r) return r;
  }

  const std::uint32_t after = reassembly.next();
  // One ACK covers all that was released. With next at 5, an early 6 releases nothing and sends no
  // ACK; when 5 follows, both are released, next becomes 7 and a single ACK names 7.
  if (after != before) return send_ack(after, now);
  // No progress on an old sequence means the server repeated itself, probably because our ACK was
  // lost. It is sent again, but at most once per REACK_INTERVAL_MS, so a burst of repeats does not
  // cause a burst of ACKs.
  if (sequence < after && (!last_ack_ms || now - *last_ack_ms >= REACK_INTERVAL_MS)) return send_ack(after, now);
  return {};
}

// An ACK does not enter the progress window and so is not retransmitted. If it gets lost or the
// send fails, the server's repeat brings on another one.
Result<void> Client::State::send_ack(std::uint32_t next, std::uint64_t now) noexcept {
  store_u32(envelope_buffer.data(), ACK_ENVELOPE_SEQUENCE);
  const auto n = ControlMessage{ControlMessage::Ack{next}}.encode_into(
      std::span<std::uint8_t, MAX_CONTROL_MESSAGE>(envelope_buffer.data() + ENVELOPE_HEADER_BYTES, MAX_CONTROL_MESSAGE));
  if (!n) return std::unexpected(ReducedError::control(n.error()));
  const auto sealed = keys.seal_record(
      RecordKind::Control, std::span<const std::uint8_t>(envelope_buffer.data(), ENVELOPE_HEADER_BYTES + *n), seal_buffer);
  if (!sealed) return std::unexpected(sealed.error());
  // Set before the send, so a failed attempt also starts the re-ACK interval.
  last_ack_ms = now;
  const auto sent = socket.send(std::span<const std::uint8_t>(seal_buffer.data(), *sealed));
  if (sent)
    saturating_add(counters.bytes_sent, *sealed);
  else
    saturating_add(counters.send_failures, 1);
  return {};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] dispatch of server control messages
// ---------------------------------------------------------------------------------------------

Result<void> Client::State::emit(ClientEvent::Kind kind, const DeliveryReceiptToken* token,
                                 std::span<const std::uint8_t> bytes) noexcept {
  // A full queue is an error and not a silent drop: the envelope would be acknowledged afterwards,
  // and the event would be lost for good.
  if (events.full()) return fail(K::Capacity);
  ClientEvent& slot = events.push_slot();
  // token may be null for the Frame kind only, as the other branch dereferences it.
  slot = kind == ClientEvent::Kind::Frame ? ClientEvent::frame(bytes) : ClientEvent::original_outcome(*token, bytes);
  saturating_add(counters.events_queued, 1);
  return {};
}

Result<void> Client::State::on_control(const ControlMessage& message, std::uint64_t now) noexcept {
  using M = ControlMessage;
  switch (message.discriminator()) {
    case 4: {
      const auto& frame = std::get<M::ReliableFrame>(message.value).frame;
      // Frames sent reliably get the same check and the same event kind as those from the
      // Downstream channel, so the caller sees no difference between them.
      if (auto c = check_original_frame(frame); !c) return c;
      return emit(ClientEvent::Kind::Frame, nullptr, frame);
    }
    case 9: {
      const auto& reply = std::get<M::ProbeReply>(message.value);
      if (!pending_probe) return malformed(phrase::UNEXPECTED_PROBE_REPLY);
      // Only the contents are judged here. The time a reply is read says nothing of when it
      // arrived: a pump runs late on a busy host or before its first window exists, and a reply
      // that waited in the socket for it is still the server's answer in time. A probe that is
      // never answered expires in maintenance, which every pump runs after its poll.
      if (reply.serial != pending_probe->serial || !ct_bytes_eq(reply.nonce, pending_probe->nonce))
        return malformed(phrase::PROBE_REPLY_MISMATCH);
      // Must run before the reset, as it reads sent_ms. The round trip starts when the probe was
      // queued and ends when its reply is read, so time spent waiting in the socket is included.
      liveness = Liveness::fresh(now, now - pending_probe->sent_ms);
      pending_probe.reset();
      return {};
    }
    case 10: {
      const auto& outcome = std::get<M::OriginalOutcome>(message.value);
      // Outcomes must arrive with consecutive serials. This and the two checks below come before
      // any change, so a refused outcome leaves the receipt table and the serial as they were.
      if (outcome.serial != next_outcome_serial) return fail(K::Capacity);
      if (receipt_count >= MAX_PENDING_RECEIPTS) return fail(K::Capacity);
      const auto following = checked_add(outcome.serial, 1);
      if (!following) return fail(K::CounterExhausted);
      next_outcome_serial = *following;
      const DeliveryReceiptToken token{outcome.serial, crypto::sha256(outcome.frame), instance_tag};
      // Entered as not accepted: queue_receipts passes it over until the caller has handed the
      // token back.
      receipts[receipt_count++] = PendingReceipt{token, false};
      return emit(ClientEvent::Kind::OriginalOutcome, &token, outcome.frame);
    }
    case 2:
    case 3:
    case 6:
    case 7: {
      // Startup replies are legal only during await_control_reply, and only one may be waiting to
      // be taken.
      if (!awaiting_reply || startup_reply) return malformed(phrase::UNSOLICITED_STARTUP_REPLY);
      // The reply is merely stored here. receive_control_reply picks it up after the datagram is
      // handled, and authenticate decides what it means.
      StartupCapture capture;
      capture.discriminator = message.discriminator();
      if (const auto* admission_reply = std::get_if<AdmissionReply>(&message.value)) capture.admission = *admission_reply;
      if (const auto* refusal = std::get_if<M::Refusal>(&message.value)) capture.reason = refusal->reason;
      startup_reply = capture;
      return {};
    }
    case 12: return malformed(phrase::ACK_SEQUENCE);  // ACKs never reach dispatch
    default: return malformed(phrase::CONTROL_DIRECTION);
  }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] maintenance: probes, receipts, reliable sends, expiry lines
// ---------------------------------------------------------------------------------------------

Result<MaintainReport> Client::State::maintain(std::uint64_t now) noexcept {
  // Runs one pass and turns any failure into a stopped session. The expiry line is chosen before
  // stop(), while the session still counts as running.
  auto report = maintain_pass(now);
  if (!report) {
    const bool expired = report.error().kind() == K::ControlExpired && !stopped();
    const char* line = expired ? expiry_line(now) : nullptr;
    stop(failure_class(report.error()));
    if (line != nullptr) {
      // One write per line; a failed write is ignored.
      const ssize_t ignored = ::write(STDERR_FILENO, line, std::strlen(line));
      (void)ignored;
    }
  }
  return report;
}

// Repeats the expiry tests of maintain_pass in the same order, so the line names the check that
// failed; the two must be changed together. The results are string literals, so there is nothing
// to free.
const char* Client::State::expiry_line(std::uint64_t now) const noexcept {
  if (pending_probe && now >= pending_probe->deadline_ms)
    return "client-control-expiry: site=maintain class=pending-probe-deadline\n";
  if (liveness.is_fresh() && now - liveness.last_reply_ms >= FRESHNESS_EXPIRY_MS)
    return "client-control-expiry: site=maintain class=freshness-expiry\n";
  switch (progress.expiry_kind(now)) {
    case ExpiryKind::Age: return "client-control-expiry: site=maintain class=reliable-age\n";
    case ExpiryKind::Transmissions: return "client-control-expiry: site=maintain class=reliable-retries\n";
    case ExpiryKind::None: break;
  }
  return "client-control-expiry: site=maintain class=unknown\n";
}

Result<MaintainReport> Client::State::maintain_pass(std::uint64_t now) noexcept {
  if (auto g = clock_gate(now); !g) return std::unexpected(g.error());
  if (pending_probe && now >= pending_probe->deadline_ms) return fail(K::ControlExpired);
  if (liveness.is_fresh() && now - liveness.last_reply_ms >= FRESHNESS_EXPIRY_MS) return fail(K::ControlExpired);
  // One probe is outstanding at a time, because a reply is compared with the single pending_probe.
  // The Unknown test comes first so that last_reply_ms is not used before there was a reply.
  if (admitted && !pending_probe &&
      (liveness.state == Liveness::State::Unknown || now - liveness.last_reply_ms >= PROBE_INTERVAL_MS)) {
    if (auto p = send_probe(now); !p) return std::unexpected(p.error());
  }
  // Probes and receipts are only put in the window up to here. The loop below does the sending, so
  // they can leave in this same pass.
  if (auto q = queue_receipts(); !q) return std::unexpected(q.error());

  MaintainReport report;
  for (std::size_t i = 0; i < MAX_RESENDS_PER_PASS; ++i) {
    const auto due = progress.due(now);
    if (!due) return std::unexpected(to_reduced(due.error()));
    // due() answers on two levels: an error ends the pass, while an empty value means that nothing
    // needs sending now.
    if (!*due) break;
    const std::uint32_t sequence = **due;
    const auto envelope = progress.envelope(sequence);
    if (!envelope) return std::unexpected(to_reduced(envelope.error()));
    // Marked before the send, so a failed send still counts as a transmission and the loop does
    // not keep choosing the same sequence.
    const auto retransmission = progress.mark_sent(sequence, now);
    if (!retransmission) return std::unexpected(to_reduced(retransmission.error()));
    const auto sealed = keys.seal_record(RecordKind::Control, *envelope, seal_buffer);
    if (!sealed) return std::unexpected(sealed.error());
    if (*retransmission) {
      saturating_add(report.retransmits, 1);
      saturating_add(counters.control_retransmits, 1);
    }
    // The length test guards the index. The flag lets the first successful send of this message
    // count towards startup_bytes once, leaving out its resends.
    const bool authentication = envelope->size() > 6 && (*envelope)[6] == 1;
    const auto sent = socket.send(std::span<const std::uint8_t>(seal_buffer.data(), *sealed));
    if (sent) {
      saturating_add(report.sent, 1);
      saturating_add(counters.bytes_sent, *sealed);
      if (!admitted && authentication && !auth_bytes_counted) {
        saturating_add(counters.startup_bytes, *sealed);
        auth_bytes_counted = true;
      }
    } else {
      // Not fatal, since the message stays in the window and becomes due again.
      saturating_add(counters.send_failures, 1);
    }
  }
  // Taken after the loop, so that it reflects the send times just recorded.
  report.next_deadline_ms = next_deadline();
  report.in_flight = progress.pending();
  report.receipts_pending = receipt_count;
  return report;
}

// Queues a probe without sending it. The serial and the deadline are checked for overflow first,
// so those failures change nothing.
Result<void> Client::State::send_probe(std::uint64_t now) noexcept {
  const std::uint64_t serial = next_probe_serial;
  const auto following = checked_add(serial, 1);
  if (!following) return fail(K::CounterExhausted);
  const auto deadline = checked_add(now, PROBE_DEADLINE_MS);
  if (!deadline) return fail(K::ClockExhausted);
  // A fresh nonce per probe; the codec refuses all zeros, so that (2^-128) draw is redrawn.
  ProbeNonce nonce{};
  do {
    session_random(nonce);
  } while (std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == 0; }));
  std::span<std::uint8_t, MAX_CONTROL_MESSAGE> out(envelope_buffer.data(), MAX_CONTROL_MESSAGE);
  const auto n = ControlMessage{ControlMessage::Probe{serial, nonce}}.encode_into(out);
  if (!n) return std::unexpected(ReducedError::control(n.error()));
  const auto pushed = progress.push(std::span<const std::uint8_t>(out.data(), *n));
  if (!pushed) {
    // A full window only postpones the probe. The serial is not used up and pending_probe stays
    // empty, so the next pass tries again.
    if (pushed.error() == ProgressError::WindowFull) {
      saturating_add(counters.window_full_deferrals, 1);
      return {};
    }
    return std::unexpected(to_reduced(pushed.error()));
  }
  // Recorded only once the push has succeeded; otherwise a probe that was never queued could run
  // into its deadline and end the session.
  pending_probe = PendingProbe{serial, nonce, now, *deadline};
  next_probe_serial = *following;
  return {};
}

// Moves accepted receipts into the window and out of the table. The index stays put after a
// removal because the next entry slides into its place. With A and C accepted and B not, A goes
// first, leaving B and C; B is stepped over, C goes, and B remains.
Result<void> Client::State::queue_receipts() noexcept {
  std::size_t i = 0;
  while (i < receipt_count) {
    if (!receipts[i].accepted) {
      ++i;
      continue;
    }
    // Refers into the table, so it must not be used once the entries have been shifted below.
    const auto& token = receipts[i].token;
    std::span<std::uint8_t, MAX_CONTROL_MESSAGE> out(envelope_buffer.data(), MAX_CONTROL_MESSAGE);
    const auto n = ControlMessage{ControlMessage::DeliveryReceipt{token.serial, token.digest}}.encode_into(out);
    if (!n) return std::unexpected(ReducedError::control(n.error()));
    const auto pushed = progress.push(std::span<const std::uint8_t>(out.data(), *n));
    if (!pushed) {
      if (pushed.error() == ProgressError::WindowFull) {
        saturating_add(counters.window_full_deferrals, 1);
        // The entry keeps its accepted mark and is tried again on the next pass. Those pushed
        // before it have left the table already, so none is queued twice.
        return {};
      }
      return std::unexpected(to_reduced(pushed.error()));
    }
    std::move(receipts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              receipts.begin() + static_cast<std::ptrdiff_t>(receipt_count), receipts.begin() + static_cast<std::ptrdiff_t>(i));
    --receipt_count;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] receipts handed back, intents, next deadline
// ---------------------------------------------------------------------------------------------

Result<QueueStatus> Client::accept_original_outcome(const DeliveryReceiptToken& token) {
  // Queued means the receipt is in the window, now or since an earlier call. Busy means it was
  // accepted but the window is full, and maintenance will queue it later without another call.
  State& s = *state_;
  if (s.stopped()) return QueueStatus::Closed;
  // A serial at or above next_outcome_serial has not been issued yet, so such a token cannot have
  // come from this session's events.
  if (!ct_bytes_eq(token.instance_tag, s.instance_tag) || token.serial >= s.next_outcome_serial) {
    s.stop(FailureClass::Protocol);
    return malformed(phrase::FOREIGN_RECEIPT_TOKEN);
  }
  auto* const end = s.receipts.begin() + static_cast<std::ptrdiff_t>(s.receipt_count);
  auto* const found =
      std::find_if(s.receipts.begin(), end, [&](const PendingReceipt& r) { return r.token.serial == token.serial; });
  // The serial was issued but has left the table, so its receipt was queued before. Handing a
  // token back twice is therefore harmless.
  if (found == end) return QueueStatus::Queued;
  if (!(found->token == token)) {
    s.stop(FailureClass::Protocol);
    return malformed(phrase::RECEIPT_TOKEN_MISMATCH);
  }
  found->accepted = true;
  if (auto q = s.queue_receipts(); !q) return std::unexpected(q.error());
  auto* const new_end = s.receipts.begin() + static_cast<std::ptrdiff_t>(s.receipt_count);
  // Searched afresh because queue_receipts may have shifted the entries, after which found can
  // point at a different one.
  const bool remains = std::any_of(s.receipts.begin(), new_end,
                                   [&](const PendingReceipt& r) { return r.token.serial == token.serial; });
  return remains ? QueueStatus::Busy : QueueStatus::Queued;
}

Result<void> Client::send_intent(std::span<const std::uint8_t> frame) {
  State& s = *state_;
  // This looks at the stored liveness without a clock. Its age is judged in maintain_pass, so the
  // check is only as current as the last maintenance.
  if (!s.liveness.is_fresh()) return fail(K::LivenessUnknown);
  if (!sl_intent::decode_intent_frame(frame)) return malformed(phrase::INTENT_FRAME);
  // Intents bypass the progress window and are not retransmitted; the extra copies make up for
  // loss. Each is sealed on its own and so goes out as a separate record. Unlike in maintenance, a
  // failed send here stops the session.
  for (int copy = 0; copy < INTENT_COPIES; ++copy) {
    const auto sealed = s.keys.seal_record(RecordKind::Intent, frame, s.seal_buffer);
    if (!sealed) {
      s.stop(failure_class(sealed.error()));
      return std::unexpected(sealed.error());
    }
    const auto sent = s.socket.send(std::span<const std::uint8_t>(s.seal_buffer.data(), *sealed));
    if (!sent) {
      const auto error = ReducedError::io(sent.error());
      s.stop(failure_class(error));
      return std::unexpected(error);
    }
    saturating_add(s.counters.bytes_sent, *sealed);
    saturating_add(s.counters.intent_datagrams, 1);
  }
  return {};
}

// Earliest moment at which maintenance has work: with 1200 from the window and a probe deadline of
// 1500, it is 1200. While a probe is pending its deadline counts, otherwise the time for the next
// probe does. A sum that overflows is left out, and with no candidate the result is empty.
std::optional<std::uint64_t> Client::State::next_deadline() const noexcept {
  std::optional<std::uint64_t> best = progress.next_deadline();
  auto consider = [&](std::optional<std::uint64_t> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  if (pending_probe) consider(pending_probe->deadline_ms);
  if (liveness.is_fresh() && !pending_probe) consider(checked_add(liveness.last_reply_ms, PROBE_INTERVAL_MS));
  return best;
}

}  // namespace sl_transport
