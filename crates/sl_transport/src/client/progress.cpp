// Client::connect: the handshake, then the authentication and its bounded reply wait.
#include <algorithm>
#include <chrono>

#include "../bytes.hpp"
#include "state.hpp"

namespace sl_transport {

namespace net = sl_platform::net;
using K = ReducedErrorKind;

// Defined with the first flight in client.cpp.
Result<std::unique_ptr<Client::State>> client_handshake(const net::SocketAddress& endpoint,
                                                        const Ed25519Public& server_key,
                                                        const sl_intent::CatalogIdentity& catalog,
                                                        const WorldIdentity& world,
                                                        std::chrono::milliseconds timeout) noexcept;

// Opens a session and returns a Client only once the server has admitted it. connect runs the
// handshake, and authenticate then queues the credential message and judges the reply. In between,
// receive_control_reply alternates maintenance, which sends, with reading, which leaves the answer
// in startup_reply. Protocol times come from the caller's clock, while a separate steady clock
// limits the real time spent waiting.
Result<Client> Client::connect(const net::SocketAddress& endpoint, const Ed25519Public& server_key,
                               const Credential& credential, const sl_intent::CatalogIdentity& catalog,
                               const WorldIdentity& world, std::chrono::milliseconds timeout, const Clock& clock) {
  auto state = client_handshake(endpoint, server_key, catalog, world, timeout);
  if (!state) return std::unexpected(state.error());
  // On failure the state (and its socket) is dropped here; nothing more is sent.
  if (auto admitted = (*state)->authenticate(credential, clock); !admitted) return std::unexpected(admitted.error());
  return Client(std::move(*state));
}

// Until the reply is checked, admission holds the catalog and world that were asked for, and the
// reply is compared with them. A different world has its own error kind, so it is tested before
// the catalog and the protocol echo.
Result<AdmissionReply> Client::State::authenticate(const Credential& credential, const Client::Clock& clock) noexcept {
  const ControlMessage message{
      ControlMessage::Authenticate{PROTOCOL_CONSTANT, admission.catalog, admission.world, wire_credential(credential)}};
  const auto reply = await_control_reply(message, clock);
  if (!reply) return std::unexpected(reply.error());
  switch (reply->discriminator) {
    case 2: {
      const AdmissionReply& r = *reply->admission;
      if (!(r.world == admission.world)) {
        stop(FailureClass::Protocol);
        return std::unexpected(ReducedError::of(K::WorldMismatch));
      }
      if (!(r.catalog == admission.catalog) || r.protocol_echo != PROTOCOL_CONSTANT) {
        stop(FailureClass::Protocol);
        return std::unexpected(ReducedError::refused(RefusalReason::Catalog));
      }
      admission = r;
      // Must be set before the maintenance call below, because maintain_pass sends probes only
      // when admitted. This way the first probe is queued right away.
      admitted = true;
      const auto report = maintain(clock());
      if (!report) return std::unexpected(report.error());
      return admission;
    }
    // A refusal is a proper answer, so it is returned without stop(); connect drops the state
    // afterwards.
    case 3: return std::unexpected(ReducedError::refused(reply->reason));
    // on_control also captures kinds 6 and 7, which are no answer to an authentication.
    default:
      stop(FailureClass::Protocol);
      return std::unexpected(ReducedError::malformed(phrase::AUTHENTICATION_REPLY));
  }
}

Result<StartupCapture> Client::State::await_control_reply(const ControlMessage& message,
                                                          const Client::Clock& clock) noexcept {
  // Only one wait may run at a time, as there is a single startup_reply to fill.
  if (awaiting_reply || connect_timeout <= std::chrono::nanoseconds::zero())
    return std::unexpected(ReducedError::of(K::Capacity));
  const std::uint64_t now = clock();
  if (auto g = clock_gate(now); !g) return std::unexpected(g.error());
  std::uint64_t deadline;
  if (__builtin_add_overflow(now, AUTH_REPLY_DEADLINE_MS, &deadline))
    return std::unexpected(ReducedError::of(K::ClockExhausted));

  std::array<std::uint8_t, MAX_CONTROL_MESSAGE> encoded{};
  const auto n = message.encode_into(encoded);
  if (!n) return std::unexpected(ReducedError::control(n.error()));
  const auto pushed = progress.push(std::span<const std::uint8_t>(encoded.data(), *n));
  // The encoded message may hold a credential.
  sl_platform::crypto::secure_zero(encoded.data(), encoded.size());
  // Tested after the wipe, so the encoded bytes are cleared on failure too. Maintenance sends the
  // message later from the window, not from this array.
  if (!pushed) return std::unexpected(to_reduced(pushed.error()));

  // While this is set, on_control lets startup replies in; outside the wait they count as
  // malformed. It must be cleared on success and failure alike.
  awaiting_reply = true;
  auto result = receive_control_reply(deadline, clock);
  awaiting_reply = false;
  if (!result) stop(failure_class(result.error()));
  return result;
}

Result<StartupCapture> Client::State::receive_control_reply(std::uint64_t deadline, const Client::Clock& clock) noexcept {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Holds the wait to AUTH_WALL_BOUND even if the caller's clock stands still and the deadline is
  // never reached.
  const auto start = std::chrono::steady_clock::now();
  std::size_t processed = 0;
  // Emptying startup_reply matters, since on_control refuses a new reply while an old one is still
  // there.
  auto take = [this]() {
    StartupCapture c = std::move(*startup_reply);
    startup_reply.reset();
    return c;
  };
  for (int iteration = 0; iteration < AUTH_ITERATIONS; ++iteration) {
    // 1. Maintenance sends (or resends) the authentication message and fails on expiry.
    const std::uint64_t now = clock();
    if (auto m = maintain(now); !m) return std::unexpected(m.error());
    // 2.
    if (startup_reply) return take();
    // 3. and 4.
    if (now >= deadline || processed > static_cast<std::size_t>(AUTH_ITERATIONS - 1)) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= AUTH_WALL_BOUND) break;
    const nanoseconds wall_left = AUTH_WALL_BOUND - elapsed;
    // 5. The slice never rounds down to zero (the socket layer keeps at least a microsecond).
    const nanoseconds to_deadline = milliseconds(std::min<std::uint64_t>(deadline - now, AUTH_SLICE_MS));
    // The shortest limit wins: with 40 ms to the deadline, the wait lasts at most 40 ms even if
    // connect_timeout is 5 s. The deadline test above ensures that the subtraction did not wrap.
    const nanoseconds slice = std::min({connect_timeout, to_deadline, wall_left});
    // Needed in each round because receive() below switches the socket to non-blocking. Without it
    // the next wait would return at once and the rounds would be used up in no time.
    if (auto b = socket.set_nonblocking(false); !b) return std::unexpected(ReducedError::io(b.error()));
    if (auto t = socket.set_receive_timeout(slice); !t) return std::unexpected(ReducedError::io(t.error()));
    // 6.
    const auto got = socket.receive(receive_buffer);
    if (!got) {
      // A quiet slice is normal. The next round runs maintenance again, which resends the message
      // if it is due.
      if (got.error().kind == net::IoKind::WouldBlock) continue;
      return std::unexpected(ReducedError::io(got.error()));
    }
    // 7.
    const std::uint64_t received_at = clock();
    // The clock is read again because the wait may have lasted a whole slice, and an older time
    // would distort what on_record stores.
    if (auto g = clock_gate(received_at); !g) return std::unexpected(g.error());
    if (auto r = on_record(std::span<const std::uint8_t>(receive_buffer.data(), *got), received_at); !r)
      return std::unexpected(r.error());
    ++processed;
    // 8. Drain without blocking.
    const std::size_t room = std::min<std::size_t>(63, static_cast<std::size_t>(AUTH_ITERATIONS) - processed);
    const auto drained = receive(received_at, room);
    if (!drained) return std::unexpected(drained.error());
    processed += *drained;
    // 9.
    if (startup_reply) return take();
  }
  // Reached when the deadline, the wall bound, the datagram limit or the rounds run out;
  // await_control_reply then stops the session.
  return std::unexpected(ReducedError::timeout(stage::BOUNDED_CONTROL_REPLY));
}

}  // namespace sl_transport
