#pragma once
// sl_telemetry/queue: the bounded, preallocated queue between an emitting thread and the
// collector thread.
//
//   auto channel = client_channel(identity, {.records = 8, .bytes = 8 * Producer::record_bytes()},
//                                 EmissionMode::Live, true);      // include collect.hpp as well
//   auto& [producer, collector] = *channel;
//   producer.emit(stamp, ClientPerformance{...})   == EmitResult::Queued
//   producer.collector_status(now_ms, 2000).freshness == Freshness::Missing
//
// `emit` never blocks, allocates, performs I/O or encodes JSON: it validates the event, applies
// the client rate window (60 events per fixed 60,000 ms window), try-locks the queue and copies
// one 152-byte record into a free slot. Every refusal is a distinct EmitResult and is counted
// (NotLive, NoConsent and SequenceExhausted are not).
//
// A std::mutex has no poisoned state, so the queue has no "poisoned lock" outcomes: a lock held
// by a thread that failed cannot exist here because nothing inside the locked regions throws.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "sl_telemetry/event.hpp"

namespace sl_telemetry {

// The catalog's bounds of one queue.
inline constexpr std::uint64_t MAX_QUEUE_RECORDS = 4096;
inline constexpr std::uint64_t MAX_QUEUE_BYTES = 4'194'304;
// The catalog's client_events_per_minute, over a fixed window.
inline constexpr std::uint32_t CLIENT_EVENTS_PER_WINDOW = 60;
inline constexpr std::uint64_t CLIENT_RATE_WINDOW_MS = 60'000;

struct Limits {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
};

// EmissionMode
//   Live queues events. Muted keeps the queue (its collector still runs and reports) but
//   refuses every event with NotLive.
enum class EmissionMode : std::uint8_t { Live, Muted };

// QueueError: the refusal of open_event_queue / client_channel. Its debug form is the name.
enum class QueueError : std::uint8_t { Empty, AboveCatalogBound, InvalidProvenance };
std::string_view debug_name(QueueError error) noexcept;

enum class EmitResult : std::uint8_t {
  Queued,
  NotLive,
  NoConsent,
  RateLimited,
  Full,
  Contended,
  Closed,
  Invalid,
  SequenceExhausted,
};
std::string_view debug_name(EmitResult result) noexcept;

enum class Freshness : std::uint8_t { Missing, Fresh, Stale, ClockRegression };

// The last presence snapshot a sink accepted, with its monotonic time and collector epoch.
struct PresenceHeartbeat {
  PresenceSnapshot counts;
  std::uint64_t monotonic_ms = 0;
  std::uint64_t epoch = 0;
};

struct CollectorStatus {
  std::uint64_t accepted = 0;
  std::uint64_t sink_drops = 0;
  std::uint64_t sink_rejected = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t sequence_gaps = 0;
  std::optional<std::uint64_t> last_sequence;
  std::optional<PresenceSnapshot> presence;  // only while fresh
  std::uint64_t epoch = 0;
  Freshness freshness = Freshness::Missing;
};

// RecordRing
//   The fixed ring of record slots, allocated once with exactly `capacity` slots. Guarded by
//   QueueShared::queue_lock.
class RecordRing {
 public:
  explicit RecordRing(std::size_t capacity);
  ~RecordRing();
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == capacity_; }
  // REQUIRES: !full().
  void push_back(const EventRecord& record) noexcept;
  // REQUIRES: !empty().
  EventRecord pop_front() noexcept;
  void clear() noexcept { head_ = size_ = 0; }

 private:
  EventRecord* slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// QueueShared
//   The state the producer, the collector and status readers share; it lives until the last of
//   them is dropped. Flags: release writes, acquire reads. Counters: relaxed.
struct QueueShared {
  QueueShared(std::size_t slots, bool consent_given) : ring(slots), consent(consent_given) {}

  std::mutex presence_lock;
  std::optional<PresenceHeartbeat> presence;  // guarded by presence_lock

  std::mutex queue_lock;
  RecordRing ring;  // guarded by queue_lock
  std::condition_variable wake;

  std::atomic<std::uint64_t> full{0};
  std::atomic<std::uint64_t> contended{0};
  std::atomic<std::uint64_t> closed{0};
  std::atomic<std::uint64_t> invalid{0};
  std::atomic<std::uint64_t> rate_limited{0};
  std::atomic<std::uint64_t> consent_drops{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> consent_epoch{0};
  std::atomic<std::uint64_t> collector_epoch{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> sink_drops{0};
  std::atomic<std::uint64_t> sink_rejected{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> sequence_gaps{0};
  std::atomic<std::uint64_t> last_sequence{0};
  std::atomic<std::uint64_t> last_epoch{~std::uint64_t{0}};

  std::atomic<bool> consent;
  std::atomic<bool> open{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> unconfirmed{true};

  std::size_t capacity() const noexcept { return ring.capacity(); }
};

class Collector;  // sl_telemetry/collect.hpp

// Producer
//   The emitting end. Owned by one thread; emit needs exclusive use, collector_status shared use.
class Producer {
 public:
  static constexpr std::uint64_t record_bytes() noexcept { return RECORD_BYTES; }

  // emit
  //   Applies the twelve rules in order (mode, consent, sequence, tick, payload, kind for the
  //   origin, rate window, closed, try-lock, closed again, full, append); the first that applies
  //   decides. Never waits.
  EmitResult emit(const EventStamp& stamp, const Payload& payload) noexcept;

  // collector_status
  //   The collector's counters and the freshness of the last presence snapshot, read without
  //   waiting. `now_ms` is on the clock of the stamps' monotonic_ms.
  CollectorStatus collector_status(std::uint64_t now_ms, std::uint64_t stale_ms) const noexcept;

  // The shared state, for owners that read the refusal counters.
  const QueueShared& shared() const noexcept { return *shared_; }
  std::uint64_t sequence() const noexcept { return sequence_; }

 private:
  friend struct ProducerTestAccess;  // defined only by the component's tests
  friend std::expected<std::pair<Producer, Collector>, QueueError> open_event_queue(
      Origin origin, Limits limits, EmissionMode mode, bool consent);
  Producer(std::shared_ptr<QueueShared> shared, bool client, EmissionMode mode)
      : shared_(std::move(shared)), client_(client), mode_(mode) {}

  std::optional<std::uint64_t> window_start_;
  std::shared_ptr<QueueShared> shared_;
  std::uint64_t sequence_ = 0;
  std::uint32_t window_count_ = 0;
  bool client_;
  EmissionMode mode_;
};

// open_event_queue
//   The constructor for either origin. Errors: AboveCatalogBound when records > 4096 or
//   bytes > 4,194,304; Empty when min(records, bytes / 152) is 0. Nothing is allocated then.
std::expected<std::pair<Producer, Collector>, QueueError> open_event_queue(Origin origin, Limits limits,
                                                                           EmissionMode mode, bool consent);

// client_channel
//   open_event_queue with the origin client_diagnostic holding `identity`.
std::expected<std::pair<Producer, Collector>, QueueError> client_channel(const ClientIdentity& identity,
                                                                         Limits limits, EmissionMode mode,
                                                                         bool consent);

}  // namespace sl_telemetry
