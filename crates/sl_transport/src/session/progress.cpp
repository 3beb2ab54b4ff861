/*
 * Keeps outgoing control messages in a bounded window of numbered envelopes until the peer
 * acknowledges them, and decides when each is sent again or given up. A message enters through
 * push; the caller then asks due for a sequence, fetches its bytes with envelope and reports the
 * send with mark_sent. A cumulative acknowledge releases envelopes from the front and wipes them.
 * Pending sequences form one unbroken run of pending_ numbers starting at first_pending_, on which
 * every loop here relies. Time comes from the caller, and due and mark_sent refuse a clock that
 * goes backwards.
 */
#include "sl_transport/session/progress.hpp"

#include <algorithm>
#include <limits>

#include "../bytes.hpp"

namespace sl_transport {

// Several causes merge here: an oversized message and a full window both become Capacity, so a
// caller that must tell them apart has to look at the ProgressError first.
ReducedError to_reduced(ProgressError error) noexcept {
  switch (error) {
    case ProgressError::MessageTooLarge:
    case ProgressError::WindowFull: return ReducedError::of(ReducedErrorKind::Capacity);
    case ProgressError::SequenceExhausted: return ReducedError::of(ReducedErrorKind::CounterExhausted);
    case ProgressError::AckAhead:
    case ProgressError::UnknownSequence: return ReducedError::malformed(phrase::CONTROL_PROGRESS);
    case ProgressError::Expired: return ReducedError::of(ReducedErrorKind::ControlExpired);
    case ProgressError::ClockRegression: return ReducedError::of(ReducedErrorKind::ClockRegression);
  }
  return ReducedError::malformed(phrase::CONTROL_PROGRESS);
}

std::string_view progress_error_name(ProgressError error) noexcept {
  switch (error) {
    case ProgressError::MessageTooLarge: return "MessageTooLarge";
    case ProgressError::WindowFull: return "WindowFull";
    case ProgressError::SequenceExhausted: return "SequenceExhausted";
    case ProgressError::AckAhead: return "AckAhead";
    case ProgressError::Expired: return "Expired";
    case ProgressError::ClockRegression: return "ClockRegression";
    case ProgressError::UnknownSequence: return "UnknownSequence";
  }
  return "UnknownSequence";
}

ControlProgress::~ControlProgress() {
  // Wipes the full buffer of every slot, pending or not, without relying on the recorded sizes.
  for (auto& e : entries_) sl_platform::crypto::secure_zero(e.envelope.data(), e.envelope.size());
}

bool ControlProgress::clock_ok(std::uint64_t now) noexcept {
  // An equal time is accepted, so several calls may share one timestamp. A refused time leaves
  // last_clock_ as it was.
  if (last_clock_ && now < *last_clock_) return false;
  last_clock_ = now;
  return true;
}

ExpiryKind ControlProgress::entry_expiry(const Entry& entry, std::uint64_t now) noexcept {
  // An entry that was never sent has no age. The test now >= first_sent keeps the unsigned
  // subtraction from wrapping, since expiry_kind passes a time that clock_ok has not checked. In
  // whole milliseconds, "> limit - 1" means the limit itself already counts as expired.
  if (entry.first_sent && now >= *entry.first_sent && now - *entry.first_sent > RELIABLE_LIFETIME_MS - 1)
    return ExpiryKind::Age;
  // The last permitted transmission still gets a full resend interval for its acknowledgement
  // before the entry expires.
  if (entry.sends >= MAX_TRANSMISSIONS && entry.last_sent && now >= *entry.last_sent &&
      now - *entry.last_sent > RESEND_INTERVAL_MS - 1)
    return ExpiryKind::Transmissions;
  return ExpiryKind::None;
}

// All three refusals come before the first write, so a failed push uses up no sequence and leaves
// the window unchanged.
std::expected<std::uint32_t, ProgressError> ControlProgress::push(std::span<const std::uint8_t> message) noexcept {
  if (message.size() > MAX_CONTROL_MESSAGE) return std::unexpected(ProgressError::MessageTooLarge);
  if (pending_ >= PROGRESS_WINDOW) return std::unexpected(ProgressError::WindowFull);
  // This number is reserved for ACK envelopes. Numbering ends on reaching it and does not wrap
  // round.
  if (next_sequence_ == ACK_ENVELOPE_SEQUENCE) return std::unexpected(ProgressError::SequenceExhausted);
  const std::uint32_t sequence = next_sequence_;
  Entry& e = slot(sequence);
  // Slots are reused, so the previous envelope's send history must go; otherwise due would not see
  // the new one as unsent.
  e.first_sent.reset();
  e.last_sent.reset();
  e.sends = 0;
  e.size = static_cast<std::uint16_t>(ENVELOPE_HEADER_BYTES + message.size());
  detail::store_u32(e.envelope.data(), sequence);
  std::copy(message.begin(), message.end(), e.envelope.begin() + ENVELOPE_HEADER_BYTES);
  if (pending_ == 0) first_pending_ = sequence;
  ++pending_;
  bytes_in_flight_ += e.size;
  next_sequence_ = sequence + 1;
  return sequence;
}

std::expected<ControlProgress::Released, ProgressError> ControlProgress::acknowledge(std::uint32_t ack) noexcept {
  // The ack names the next sequence the peer expects, so everything below it has arrived. With 3,
  // 4 and 5 pending, ack 5 releases 3 and 4, and ack 6 releases all three. Anything above
  // next_sequence_ would confirm an envelope that was never queued.
  if (ack > next_sequence_) return std::unexpected(ProgressError::AckAhead);
  Released released;
  // A repeated or late ack is normal on a datagram link: it releases nothing and is no error.
  if (ack <= acknowledged_through_) return released;
  while (pending_ != 0 && first_pending_ < ack) {
    Entry& e = slot(first_pending_);
    released.envelopes += 1;
    released.bytes += e.size;
    bytes_in_flight_ -= e.size;
    // A released envelope may have carried a credential: nothing of it stays behind.
    sl_platform::crypto::secure_zero(e.envelope.data(), e.size);
    e.size = 0;
    --pending_;
    ++first_pending_;
  }
  acknowledged_through_ = ack;
  if (pending_ == 0) first_pending_ = next_sequence_;
  return released;
}

std::expected<std::optional<std::uint32_t>, ProgressError> ControlProgress::due(std::uint64_t now) noexcept {
  if (!clock_ok(now)) return std::unexpected(ProgressError::ClockRegression);
  // The whole window is checked for expiry first, so one expired envelope fails the call even when
  // another is due.
  for (std::size_t i = 0; i < pending_; ++i) {
    if (entry_expiry(slot(first_pending_ + static_cast<std::uint32_t>(i)), now) != ExpiryKind::None)
      return std::unexpected(ProgressError::Expired);
  }
  std::expected<std::optional<std::uint32_t>, ProgressError> result(std::in_place, std::nullopt);
  for (std::size_t i = 0; i < pending_; ++i) {
    const std::uint32_t sequence = first_pending_ + static_cast<std::uint32_t>(i);
    const Entry& e = slot(sequence);
    // An unsent envelope is due at once. With an interval of 250, one sent at 1000 is not due at
    // 1249 but is at 1250. The subtraction cannot wrap, because last_sent came through the same
    // clock check.
    if (!e.last_sent || now - *e.last_sent > RESEND_INTERVAL_MS - 1) {
      // Only the lowest due sequence is returned. Until mark_sent records the send, the next call
      // names the same one again.
      result->emplace(sequence);
      break;
    }
  }
  return result;
}

std::expected<bool, ProgressError> ControlProgress::mark_sent(std::uint32_t sequence, std::uint64_t now) noexcept {
  if (!clock_ok(now)) return std::unexpected(ProgressError::ClockRegression);
  if (!is_pending(sequence)) return std::unexpected(ProgressError::UnknownSequence);
  Entry& e = slot(sequence);
  if (e.sends >= MAX_TRANSMISSIONS) return std::unexpected(ProgressError::Expired);
  const bool retransmission = e.sends != 0;
  // Set once and kept through every retransmission, so the lifetime runs from the first send while
  // the resend interval runs from the latest.
  if (!e.first_sent) e.first_sent = now;
  e.last_sent = now;
  ++e.sends;
  return retransmission;
}

std::expected<std::span<const std::uint8_t>, ProgressError> ControlProgress::envelope(
    std::uint32_t sequence) const noexcept {
  if (!is_pending(sequence)) return std::unexpected(ProgressError::UnknownSequence);
  const Entry& e = slot(sequence);
  // The span points into the slot itself, so it must be used before an acknowledge wipes the
  // envelope or a later push reuses the slot.
  return std::span<const std::uint8_t>(e.envelope.data(), e.size);
}

// Reports why the lowest expired sequence ran out, without checking or advancing the clock. Age
// wins when both reasons apply.
ExpiryKind ControlProgress::expiry_kind(std::uint64_t now) const noexcept {
  for (std::size_t i = 0; i < pending_; ++i) {
    const ExpiryKind kind = entry_expiry(slot(first_pending_ + static_cast<std::uint32_t>(i)), now);
    if (kind != ExpiryKind::None) return kind;
  }
  return ExpiryKind::None;
}

std::optional<std::uint64_t> ControlProgress::next_deadline() const noexcept {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Adds with saturation, so a time near the top of the range gives the maximum instead of a
  // deadline in the past.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > MAX - b ? MAX : a + b; };
  std::optional<std::uint64_t> best;
  for (std::size_t i = 0; i < pending_; ++i) {
    const Entry& e = slot(first_pending_ + static_cast<std::uint32_t>(i));
    // Unsent envelopes have no deadline and are skipped, so an empty result can also mean that
    // messages still await their first send; due reports those.
    if (!e.first_sent || !e.last_sent) continue;
    // First sent at 1000 and again at 1250, with a 250 ms interval, an envelope is next due at
    // 1500 unless its lifetime ends sooner. After the last permitted send the same sum gives the
    // moment it expires.
    const std::uint64_t d = std::min(add(*e.last_sent, RESEND_INTERVAL_MS), add(*e.first_sent, RELIABLE_LIFETIME_MS));
    if (!best || d < *best) best = d;
  }
  return best;
}

}  // namespace sl_transport
