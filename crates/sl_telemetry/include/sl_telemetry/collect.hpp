#pragma once
// sl_telemetry/collect: the collector thread "tessary-diagnostics" that drains a telemetry queue.
//
//   auto worker = Collector::spawn(std::move(collector), std::make_unique<MySink>());
//   ...                                  // the thread takes at most 32 records per step, drops
//   worker->stop();                      // repeats and unconsented records, encodes JSON and
//   worker->wait_ended(100ms);           // hands batches to the sink
//
// All JSON encoding and all sink I/O of the telemetry happen on the collector thread. Nothing
// joins it: `stop` sets a flag and wakes it; records still queued when it ends are counted as
// abandoned. `wait_ended` lets an owner bound how long a detached thread may outlive it, so that
// the process never leaves while the thread still runs unless the owner chooses to.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sl_telemetry/event.hpp"
#include "sl_telemetry/queue.hpp"

namespace sl_telemetry {

inline constexpr std::size_t BATCH_RECORDS = 32;
inline constexpr std::size_t RECENT_IDENTITIES = 256;
inline constexpr std::chrono::milliseconds IDLE_WAIT{20};
inline constexpr std::string_view COLLECTOR_THREAD = "tessary-diagnostics";

// One event as handed to the sink.
struct CollectedEvent {
  std::string json;  // event_envelope_json, no line break
  Uuid event_id;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> collected_unix_ms;
};

enum class SinkFailure : std::uint8_t { Unavailable, Rejected };

// Sink
//   The collector's output. write_batch gets one to 32 events in queue order; it runs only on
//   the collector thread and may block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, SinkFailure> write_batch(std::span<const CollectedEvent> batch) = 0;
};

// The end signal of a collector thread: set as the thread's very last action, after the
// collector and the sink are gone.
struct ThreadEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};

// Worker
//   The handle of a running collector. Never joins. Dropping it stops the collector.
class Worker {
 public:
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  ~Worker() { stop(); }

  // Sets `stop` and wakes the collector. Does not wait.
  void stop() noexcept;
  // Waits at most `timeout` for the thread to end; true once it has.
  bool wait_ended(std::chrono::nanoseconds timeout) const;
  bool ended() const;
  // The thread's full name ("tessary-diagnostics"); the OS name is cut to 15 bytes.
  std::string_view name() const noexcept { return COLLECTOR_THREAD; }

 private:
  friend class Collector;
  Worker(std::shared_ptr<QueueShared> shared, std::shared_ptr<ThreadEnd> end)
      : shared_(std::move(shared)), end_(std::move(end)) {}
  std::shared_ptr<QueueShared> shared_;
  std::shared_ptr<ThreadEnd> end_;
};

// Collector
//   The consuming end of a queue, made by open_event_queue. Ending it (destruction, also when it
//   was never spawned) clears `open`, counts the records still queued as abandoned and empties
//   the ring; from then on every emit answers Closed.
class Collector {
 public:
  Collector(Collector&& other) noexcept;
  Collector& operator=(Collector&&) = delete;
  Collector(const Collector&) = delete;
  ~Collector();

  // spawn
  //   Starts the thread "tessary-diagnostics" owning the collector and the sink. Errors: the
  //   system's error when the thread cannot be created (the collector and sink are dropped,
  //   which closes the queue).
  static std::expected<Worker, std::error_code> spawn(Collector collector, std::unique_ptr<Sink> sink);

  // drain_event_queue: one step; the number of records taken (0 to 32).
  std::size_t drain(Sink& sink);
  // run_collector: steps until `stop` is seen.
  void run(Sink& sink);

  const QueueShared& shared() const noexcept { return *shared_; }

 private:
  friend std::expected<std::pair<Producer, Collector>, QueueError> open_event_queue(Origin, Limits, EmissionMode,
                                                                                    bool);
  Collector(Origin origin, std::shared_ptr<QueueShared> shared);

  void encode_batch();
  void commit_batch();
  bool recent_holds(const Uuid& id) const noexcept;
  void remember(const Uuid& id) noexcept;

  std::optional<std::uint64_t> last_sequence_{0};
  std::vector<EventRecord> batch_;  // reserved once for 32
  std::vector<CollectedEvent> encoded_;
  std::vector<Uuid> recent_;  // ring of up to 256, reserved once
  std::size_t recent_next_ = 0;
  Origin origin_;
  std::shared_ptr<QueueShared> shared_;
  std::uint64_t epoch_seen_ = 0;
};

inline std::size_t drain_event_queue(Collector& collector, Sink& sink) { return collector.drain(sink); }
inline void run_collector(Collector& collector, Sink& sink) { collector.run(sink); }

}  // namespace sl_telemetry
