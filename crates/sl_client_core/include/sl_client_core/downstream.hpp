#pragma once
// sl_client_core/downstream: what the core keeps per downstream stream.
//
// Streams are admitted by generation, sequence and baseline (`ClientCore::on_downstream`).
// Each stream ever seen keeps a `StreamState` with the sequences of its last 16 admitted
// frames; admitted state and drop frames queue one `PendingAck` per stream.
#include <array>
#include <cstddef>
#include <cstdint>

#include "sl_intent/social.hpp"

namespace sl_client_core {

// The sequences of a stream's last admitted frames, oldest first; at most 16 (the oldest is
// dropped silently). Held inline.
class BaselineWindow {
 public:
  static constexpr std::size_t CAPACITY = 16;

  constexpr std::size_t size() const noexcept { return count_; }
  constexpr bool empty() const noexcept { return count_ == 0; }
  // The i-th sequence, oldest first (i < size()).
  constexpr std::uint32_t operator[](std::size_t i) const noexcept {
    return seqs_[(start_ + i) % CAPACITY];
  }
  constexpr bool contains(std::uint32_t seq) const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
      if ((*this)[i] == seq) return true;
    return false;
  }
  // Appends `seq`, dropping the oldest when 16 are held.
  constexpr void push(std::uint32_t seq) noexcept {
    if (count_ == CAPACITY) {
      seqs_[start_] = seq;
      start_ = (start_ + 1) % CAPACITY;
    } else {
      seqs_[(start_ + count_) % CAPACITY] = seq;
      ++count_;
    }
  }
  constexpr void clear() noexcept {
    start_ = 0;
    count_ = 0;
  }

  friend constexpr bool operator==(const BaselineWindow& a, const BaselineWindow& b) noexcept {
    if (a.count_ != b.count_) return false;
    for (std::size_t i = 0; i < a.count_; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  std::array<std::uint32_t, CAPACITY> seqs_{};
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

// One subscription stream ever seen, kept in order of first appearance.
struct StreamState {
  sl_intent::SubscriptionHandle handle;
  std::uint32_t generation = 0;  // of the stream's current state; 0 for a new stream
  std::uint32_t last_seq = 0;    // last admitted sequence of this generation
  std::uint32_t ordinal = 0;     // order of first appearance; never changes
  std::uint64_t touched = 0;     // the core's touch clock at the stream's last offered frame
  BaselineWindow baselines;
  friend constexpr bool operator==(const StreamState&, const StreamState&) = default;
};

// One stream's unsent acknowledgement: its newest admitted sequence.
struct PendingAck {
  sl_intent::SubscriptionHandle handle;
  std::uint32_t seq = 0;
  friend constexpr bool operator==(const PendingAck&, const PendingAck&) = default;
};

// The first delta refused for want of its baseline; never replaced or cleared.
struct ResyncNote {
  std::uint32_t ordinal = 0;
  std::uint32_t seq = 0;
  std::uint32_t baseline_seq = 0;
  std::uint32_t last_seq = 0;
  std::uint16_t window = 0;  // baselines held, saturating
  friend constexpr bool operator==(const ResyncNote&, const ResyncNote&) = default;
};

// Admission counters (diagnostics; owners read only `stale_frames`).
struct AdmissionCounters {
  std::uint64_t stale_frames = 0;            // state and drop frames not admitted (checked)
  std::uint64_t stale_older_generation = 0;
  std::uint64_t stale_newer_delta = 0;
  std::uint64_t stale_old_seq = 0;
  std::uint64_t stale_missing_baseline = 0;
  std::uint64_t full_frames = 0;             // offered frames whose family is Full
  std::uint64_t rows_applied = 0;            // checked
  std::uint32_t acks_received = 0;           // wrapping
  std::uint32_t drops_received = 0;          // wrapping
  std::uint64_t touch_clock = 0;             // offered state and drop frames, saturating
  friend constexpr bool operator==(const AdmissionCounters&, const AdmissionCounters&) = default;
};

}  // namespace sl_client_core
