/*
 * Gathers in one struct what a client connection carries between calls: the socket, the session
 * keys, control progress, liveness, queued events and receipts. The steps that pump events and
 * those that wait for authentication are members of that struct, so they work on the same buffers
 * and flags. Events wait in a fixed ring that does no checking of its own: its user has to test
 * for room before adding and for content before reading.
 */
#pragma once
// The client's state and the internal steps shared by the event pump (client.cpp) and the
// authentication wait (client/progress.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sl_platform/net.hpp"
#include "sl_transport/client.hpp"
#include "sl_transport/session/progress.hpp"

namespace sl_transport {

// Serial 0 and an all-zero nonce are the unset values. ControlMessage::check_limits refuses both,
// so each needs a real value before the probe can be encoded.
struct PendingProbe {
  std::uint64_t serial = 0;
  ProbeNonce nonce{};
  std::uint64_t sent_ms = 0;
  std::uint64_t deadline_ms = 0;
};

struct PendingReceipt {
  DeliveryReceiptToken token;
  bool accepted = false;
};

// A startup reply captured while one is awaited: messages 2, 3, 6 and 7. Only the admission
// reply and the refusal reason are kept; the bytes of the others are not needed.
struct StartupCapture {
  // Tells which of the other fields carries meaning, so check it first: reason holds a real
  // enumerator even when no refusal arrived. No message uses discriminator 0.
  std::uint8_t discriminator = 0;
  std::optional<AdmissionReply> admission;
  RefusalReason reason = RefusalReason::Credential;
};

// Fixed-capacity FIFO of events; allocates nothing after construction.
class EventQueue {
 public:
  std::size_t size() const noexcept { return size_; }
  bool full() const noexcept { return size_ == MAX_QUEUED_EVENTS; }
  // Requires !full(): on a full ring the index wraps round to head_ and hands out the oldest
  // event. The slot counts as queued at once and still holds whatever event used it before, so the
  // caller must overwrite each field it relies on. With a capacity of 4, head_ 3 and size_ 2 give
  // slot 1.
  ClientEvent& push_slot() noexcept {
    ClientEvent& e = events_[(head_ + size_) % MAX_QUEUED_EVENTS];
    ++size_;
    return e;
  }
  const ClientEvent& front() const noexcept { return events_[head_]; }
  // Requires a non-empty queue, since size_ is unsigned and would wrap below zero. A reference
  // taken from front() should not be used afterwards, because a later push can reuse the slot.
  void pop() noexcept {
    head_ = (head_ + 1) % MAX_QUEUED_EVENTS;
    --size_;
  }

 private:
  std::array<ClientEvent, MAX_QUEUED_EVENTS> events_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Client::State {
  State(sl_platform::net::UdpSocket s, SessionKeys k, const sl_intent::CatalogIdentity& catalog,
        const WorldIdentity& world) noexcept
      : socket(std::move(s)),
        keys(std::move(k)),
        admission{.catalog = catalog, .world = world} {}

  sl_platform::net::UdpSocket socket;
  SessionKeys keys;
  ControlProgress progress;
  ControlReassembly reassembly;
  // Empty until a time is recorded, which keeps a clock reading of 0 distinct from no reading.
  std::optional<std::uint64_t> last_now_ms;
  std::optional<PendingProbe> pending_probe;
  std::optional<std::uint64_t> last_ack_ms;
  EventQueue events;
  std::optional<StartupCapture> startup_reply;
  std::array<PendingReceipt, MAX_PENDING_RECEIPTS> receipts{};
  std::size_t receipt_count = 0;
  Liveness liveness;
  AdmissionReply admission;
  ClientCounters counters;
  // Both serials start at 1 because the control codec refuses 0 as InvalidSerial.
  std::uint64_t next_probe_serial = 1;
  std::uint64_t next_outcome_serial = 1;
  InstanceTag instance_tag{};
  bool awaiting_reply = false;
  bool admitted = false;
  bool auth_bytes_counted = false;
  std::chrono::nanoseconds connect_timeout{0};  // the handshake's per-receive timeout

  // One buffer each for received datagrams, opened plaintext and sealed output.
  std::array<std::uint8_t, MAX_PACKET> receive_buffer{};
  std::array<std::uint8_t, MAX_PACKET> open_buffer{};
  std::array<std::uint8_t, MAX_PACKET> seal_buffer{};
  std::array<std::uint8_t, MAX_ENVELOPE> envelope_buffer{};

  // --- steps (client.cpp) ---
  bool stopped() const noexcept { return liveness.is_stopped(); }
  // The first failure class is kept; a later one, often a consequence of the first, does not
  // replace it.
  void stop(FailureClass cls) noexcept {
    if (!stopped()) liveness = Liveness::stopped(cls);
  }
  Result<void> clock_gate(std::uint64_t now) noexcept;
  Result<std::size_t> receive(std::uint64_t now, std::size_t budget) noexcept;
  Result<void> on_record(std::span<const std::uint8_t> datagram, std::uint64_t now) noexcept;
  Result<void> on_control_envelope(std::span<const std::uint8_t> payload, std::uint64_t now) noexcept;
  Result<void> on_control(const ControlMessage& message, std::uint64_t now) noexcept;
  Result<void> emit(ClientEvent::Kind kind, const DeliveryReceiptToken* token,
                    std::span<const std::uint8_t> bytes) noexcept;
  Result<void> send_ack(std::uint32_t next, std::uint64_t now) noexcept;
  Result<MaintainReport> maintain_pass(std::uint64_t now) noexcept;
  Result<MaintainReport> maintain(std::uint64_t now) noexcept;
  Result<void> send_probe(std::uint64_t now) noexcept;
  Result<void> queue_receipts() noexcept;
  std::optional<std::uint64_t> next_deadline() const noexcept;
  void log_control_expiry(std::uint64_t now) const noexcept;
  const char* expiry_line(std::uint64_t now) const noexcept;

  // --- authentication (client/progress.cpp) ---
  Result<AdmissionReply> authenticate(const Credential& credential, const Client::Clock& clock) noexcept;
  Result<StartupCapture> await_control_reply(const ControlMessage& message, const Client::Clock& clock) noexcept;
  Result<StartupCapture> receive_control_reply(std::uint64_t deadline, const Client::Clock& clock) noexcept;
};

}  // namespace sl_transport
