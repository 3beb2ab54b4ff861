/*
 * Builds the bounded queue and implements its emitting side. open_event_queue sizes the ring and
 * gives the Producer and the Collector one shared state. emit runs its checks from cheap local
 * ones to those needing the queue lock, then appends to the ring and wakes the collector.
 * collector_status reads back what the collector has published and reports it only when it belongs
 * to a single collector epoch.
 */
#include "sl_telemetry/queue.hpp"

#include <memory>
#include <new>

#include "sl_telemetry/collect.hpp"

namespace sl_telemetry {

std::string_view debug_name(QueueError error) noexcept {
  constexpr std::string_view NAMES[] = {"Empty", "AboveCatalogBound", "InvalidProvenance"};
  return NAMES[static_cast<std::size_t>(error)];
}

std::string_view debug_name(EmitResult result) noexcept {
  constexpr std::string_view NAMES[] = {"Queued", "NotLive",  "NoConsent", "RateLimited",      "Full",
                                        "Contended", "Closed", "Invalid",   "SequenceExhausted"};
  return NAMES[static_cast<std::size_t>(result)];
}

// ---------------------------------------------------------------------------------------------
// RecordRing

RecordRing::RecordRing(std::size_t capacity)
    : slots_(std::allocator<EventRecord>().allocate(capacity)), capacity_(capacity) {}

// Frees the memory without destroying records, which their trivial destructor permits; slots never
// filled hold no object at all.
RecordRing::~RecordRing() { std::allocator<EventRecord>().deallocate(slots_, capacity_); }

void RecordRing::push_back(const EventRecord& record) noexcept {
  // The first free slot lies size_ places after the head, wrapped at the end: with capacity 8,
  // head 6 and 3 records, 9 becomes slot 1. One subtraction is enough because the head is below
  // the capacity and the ring is not full.
  std::size_t at = head_ + size_;
  if (at >= capacity_) at -= capacity_;
  // Records are trivially copyable and trivially destructible: a slot is simply overwritten.
  std::construct_at(slots_ + at, record);
  ++size_;
}

EventRecord RecordRing::pop_front() noexcept {
  const EventRecord record = slots_[head_];
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  --size_;
  return record;
}

// ---------------------------------------------------------------------------------------------
// Opening

std::expected<std::pair<Producer, Collector>, QueueError> open_event_queue(Origin origin, Limits limits,
                                                                           EmissionMode mode, bool consent) {
  if (limits.records > MAX_QUEUE_RECORDS || limits.bytes > MAX_QUEUE_BYTES)
    return std::unexpected(QueueError::AboveCatalogBound);
  // The tighter limit wins. With 8 records and 1,000 bytes, 1,000 / 152 gives 6 slots; fewer than
  // 152 bytes gives none and is refused as Empty.
  const std::uint64_t slots = std::min(limits.records, limits.bytes / Producer::record_bytes());
  if (slots == 0) return std::unexpected(QueueError::Empty);
  auto shared = std::make_shared<QueueShared>(static_cast<std::size_t>(slots), consent);
  // Read before the origin is moved into the collector below.
  const bool client = origin.is_client();
  Producer producer(shared, client, mode);
  Collector collector(std::move(origin), std::move(shared));
  return std::pair<Producer, Collector>(std::move(producer), std::move(collector));
}

std::expected<std::pair<Producer, Collector>, QueueError> client_channel(const ClientIdentity& identity,
                                                                         Limits limits, EmissionMode mode,
                                                                         bool consent) {
  return open_event_queue(Origin{identity}, limits, mode, consent);
}

// ---------------------------------------------------------------------------------------------
// emit

EmitResult Producer::emit(const EventStamp& stamp, const Payload& payload) noexcept {
  QueueShared& s = *shared_;
  const auto count = [](std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); };

  // 1. Mode.
  if (mode_ != EmissionMode::Live) return EmitResult::NotLive;
  // 2. Consent (client origin).
  if (client_ && !s.consent.load(std::memory_order_acquire)) return EmitResult::NoConsent;
  // 3. Sequence: used up at once, so later refusals leave gaps.
  if (sequence_ == ~std::uint64_t{0}) return EmitResult::SequenceExhausted;
  // The first event gets 1, so 0 is never the number of a queued record.
  const std::uint64_t sequence = ++sequence_;
  // 4. Tick.
  if (stamp.tick > MAX_COUNT) {
    count(s.invalid);
    return EmitResult::Invalid;
  }
  // 5. Payload.
  if (!payload.is_valid()) {
    count(s.invalid);
    return EmitResult::Invalid;
  }
  // 6. Kind for the origin.
  if (client_ != (payload.kind() == PayloadKind::ClientPerformance)) {
    count(s.invalid);
    return EmitResult::Invalid;
  }
  // 7. Rate window (client origin): a fixed window opened by the first event that reaches it.
  if (client_) {
    // A stamp earlier than the window's start is refused here, which also keeps the unsigned
    // subtraction below from wrapping.
    if (window_start_ && stamp.monotonic_ms < *window_start_) {
      count(s.invalid);
      return EmitResult::Invalid;
    }
    // A window opened at 1,000 ms still covers 60,999; an event at 61,000 opens the next one with
    // a fresh count.
    if (!window_start_ || stamp.monotonic_ms - *window_start_ >= CLIENT_RATE_WINDOW_MS) {
      window_start_ = stamp.monotonic_ms;
      window_count_ = 0;
    }
    if (window_count_ >= CLIENT_EVENTS_PER_WINDOW) {
      count(s.rate_limited);
      return EmitResult::RateLimited;
    }
    // Counted before the queue is tried, so events later refused as Closed, Contended or Full
    // still use up part of the window's 60.
    ++window_count_;
  }
  // 8. Closed or stopping.
  if (!s.open.load(std::memory_order_acquire) || s.stop.load(std::memory_order_acquire)) {
    count(s.closed);
    return EmitResult::Closed;
  }
  // 9. The queue lock, without waiting.
  std::unique_lock lock(s.queue_lock, std::try_to_lock);
  // The lock is also taken by the collector to move out a batch, so this can happen with a ring
  // that has room.
  if (!lock.owns_lock()) {
    count(s.contended);
    return EmitResult::Contended;
  }
  // 10. Closed or stopping, under the lock.
  if (!s.open.load(std::memory_order_acquire) || s.stop.load(std::memory_order_acquire)) {
    // The collector may have gone between the first check and the lock. A record appended after
    // its final clear would be neither read nor counted as abandoned.
    count(s.closed);
    return EmitResult::Closed;
  }
  // 11. Full.
  if (s.ring.full()) {
    count(s.full);
    return EmitResult::Full;
  }
  // 12. Append and wake the collector while holding the lock.
  s.ring.push_back(EventRecord{payload, sequence, stamp, s.consent_epoch.load(std::memory_order_acquire)});
  s.wake.notify_one();
  return EmitResult::Queued;
}

// ---------------------------------------------------------------------------------------------
// collector_status

CollectorStatus Producer::collector_status(std::uint64_t now_ms, std::uint64_t stale_ms) const noexcept {
  QueueShared& s = *shared_;
  CollectorStatus status;
  // Everything tied to an epoch is judged against this value, which is compared again near the
  // end.
  status.epoch = s.collector_epoch.load(std::memory_order_acquire);

  std::optional<PresenceHeartbeat> snapshot;
  {
    std::unique_lock lock(s.presence_lock, std::try_to_lock);
    // If the lock is taken, the snapshot stays empty and freshness is reported as Missing for this
    // call, even though a heartbeat may exist.
    if (lock.owns_lock()) snapshot = s.presence;
  }
  if (s.open.load(std::memory_order_acquire) && !s.stop.load(std::memory_order_acquire) &&
      !s.unconfirmed.load(std::memory_order_acquire) && snapshot && snapshot->epoch == status.epoch) {
    // Tested before the subtraction, which would wrap to a huge age and look Stale.
    if (now_ms < snapshot->monotonic_ms) {
      status.freshness = Freshness::ClockRegression;
    } else if (now_ms - snapshot->monotonic_ms > stale_ms) {
      // With a snapshot at 10,000 and stale_ms 2,000, a reading at 12,000 is still Fresh and one
      // at 12,001 is Stale. The counts are withheld then.
      status.freshness = Freshness::Stale;
    } else {
      status.freshness = Freshness::Fresh;
      status.presence = snapshot->counts;
    }
  }
  // last_epoch starts at all ones, so at epoch 0 no sequence is reported before the first accepted
  // batch. It is loaded before last_sequence, the reverse of the order in which commit_batch
  // stores them.
  if (s.last_epoch.load(std::memory_order_acquire) == status.epoch)
    status.last_sequence = s.last_sequence.load(std::memory_order_acquire);
  // The epoch changed during the reads, so values of two epochs may be mixed; those bound to an
  // epoch are withdrawn.
  if (s.collector_epoch.load(std::memory_order_acquire) != status.epoch) {
    status.freshness = Freshness::Missing;
    status.presence.reset();
    status.last_sequence.reset();
  }
  // These totals span epochs and are loaded one by one, so they need not describe the same
  // instant.
  status.accepted = s.accepted.load(std::memory_order_relaxed);
  status.sink_drops = s.sink_drops.load(std::memory_order_relaxed);
  status.sink_rejected = s.sink_rejected.load(std::memory_order_relaxed);
  status.duplicates = s.duplicates.load(std::memory_order_relaxed);
  status.sequence_gaps = s.sequence_gaps.load(std::memory_order_relaxed);
  return status;
}

}  // namespace sl_telemetry
