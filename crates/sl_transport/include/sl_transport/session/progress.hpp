#pragma once
// sl_transport/session/progress: the reliable control window of the client's direction.
//
// Each control message that must arrive is pushed with the next envelope sequence, kept until
// an ACK releases it, due again 250 ms after each transmission and given up 3000 ms after its
// first transmission or after 12 transmissions. The window sends nothing itself: the client
// asks it what is due, marks the envelope sent and seals it.
//
//   ControlProgress p;
//   p.push(message);          // 0, then 1, 2, ...
//   p.due(1000);              // 0: never sent
//   p.mark_sent(0, 1000);     // false: the first transmission
//   p.next_deadline();        // 1250
//   p.acknowledge(1);         // releases envelope 0
//
// Storage is fixed (32 envelopes of at most 1028 bytes); nothing allocates. Owned by the
// client's thread; not thread-safe. All times are the caller's milliseconds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sl_transport/session.hpp"

namespace sl_transport {

inline constexpr std::size_t PROGRESS_WINDOW = 32;
inline constexpr std::uint64_t RESEND_INTERVAL_MS = 250;
inline constexpr std::uint64_t RELIABLE_LIFETIME_MS = 3000;
inline constexpr std::uint8_t MAX_TRANSMISSIONS = 12;

// ProgressError, and the ReducedError each becomes when it leaves the transport
// (`to_reduced`): MessageTooLarge and WindowFull → Capacity; SequenceExhausted →
// CounterExhausted; AckAhead and UnknownSequence → Malformed "control progress"; Expired →
// ControlExpired; ClockRegression → ClockRegression.
enum class ProgressError : std::uint8_t {
  MessageTooLarge,
  WindowFull,
  SequenceExhausted,
  AckAhead,
  Expired,
  ClockRegression,
  UnknownSequence,
};
ReducedError to_reduced(ProgressError error) noexcept;
std::string_view progress_error_name(ProgressError error) noexcept;

// Which rule expired the first expired envelope.
enum class ExpiryKind : std::uint8_t { None, Age, Transmissions };

class ControlProgress {
 public:
  ControlProgress() noexcept = default;
  ControlProgress(const ControlProgress&) noexcept = default;
  ControlProgress& operator=(const ControlProgress&) noexcept = default;
  // Envelopes still pending (the authentication message among them, with its credential) are
  // overwritten with zeros when the window is dropped.
  ~ControlProgress();

  struct Released {
    std::size_t envelopes = 0;
    std::uint64_t bytes = 0;
  };

  // push
  // Assigns the next sequence to `message` and keeps its envelope (sequence ‖ message).
  // Errors, in order: MessageTooLarge (over 1024 bytes), WindowFull (32 pending),
  // SequenceExhausted (the next sequence would be 0xFFFFFFFF).
  std::expected<std::uint32_t, ProgressError> push(std::span<const std::uint8_t> message) noexcept;

  // acknowledge
  // `ack` is the peer's next expected sequence: releases every pending envelope below it.
  // AckAhead beyond the next sequence; an ACK at or below an earlier one releases nothing.
  std::expected<Released, ProgressError> acknowledge(std::uint32_t ack) noexcept;

  // due
  // The first pending envelope, in ascending sequence, that was never sent or was last sent
  // more than 249 ms before `now`; none when nothing is due. Errors: ClockRegression (nothing
  // changes), Expired when any pending envelope has expired.
  std::expected<std::optional<std::uint32_t>, ProgressError> due(std::uint64_t now) noexcept;

  // mark_sent
  // Records one transmission at `now`; true when it is a retransmission. Errors:
  // ClockRegression, UnknownSequence, Expired for a 13th transmission.
  std::expected<bool, ProgressError> mark_sent(std::uint32_t sequence, std::uint64_t now) noexcept;

  // envelope
  // The pending envelope's bytes (borrowing the window until it changes), or UnknownSequence.
  std::expected<std::span<const std::uint8_t>, ProgressError> envelope(std::uint32_t sequence) const noexcept;

  std::size_t pending() const noexcept { return pending_; }
  std::uint64_t bytes_in_flight() const noexcept { return bytes_in_flight_; }
  std::uint32_t next_sequence() const noexcept { return next_sequence_; }
  std::uint32_t acknowledged_through() const noexcept { return acknowledged_through_; }

  // expiry_kind
  // For the first pending envelope (ascending) that has one: Age when more than 2999 ms passed
  // since its first transmission, Transmissions when sent 12 times and more than 249 ms since
  // the last; None otherwise.
  ExpiryKind expiry_kind(std::uint64_t now) const noexcept;

  // next_deadline
  // The smallest, over envelopes sent at least once, of min(last sent + 250, first sent + 3000)
  // (saturating); none when no envelope has been sent.
  std::optional<std::uint64_t> next_deadline() const noexcept;

 private:
  struct Entry {
    std::optional<std::uint64_t> first_sent;
    std::optional<std::uint64_t> last_sent;
    std::uint8_t sends = 0;
    std::uint16_t size = 0;
    std::array<std::uint8_t, MAX_ENVELOPE> envelope{};
  };

  bool clock_ok(std::uint64_t now) noexcept;
  static ExpiryKind entry_expiry(const Entry& entry, std::uint64_t now) noexcept;
  // Pending sequences are always the contiguous run [first_pending_, next_sequence_).
  Entry& slot(std::uint32_t sequence) noexcept { return entries_[sequence % PROGRESS_WINDOW]; }
  const Entry& slot(std::uint32_t sequence) const noexcept { return entries_[sequence % PROGRESS_WINDOW]; }
  bool is_pending(std::uint32_t sequence) const noexcept {
    return pending_ != 0 && sequence >= first_pending_ && sequence < next_sequence_;
  }

  std::array<Entry, PROGRESS_WINDOW> entries_{};
  std::optional<std::uint64_t> last_clock_;
  std::size_t pending_ = 0;
  std::uint64_t bytes_in_flight_ = 0;
  std::uint32_t first_pending_ = 0;
  std::uint32_t next_sequence_ = 0;
  std::uint32_t acknowledged_through_ = 0;
};

}  // namespace sl_transport
