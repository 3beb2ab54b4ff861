/*
 * Moves queued records to a sink on a dedicated thread and publishes the outcome to status
 * readers. Collector::spawn hands the collector and sink to that thread, whose run loop calls
 * drain until the stop flag is set. One drain takes a batch out of the ring under the queue lock,
 * then encodes and writes it with the lock released. Only an accepted write reaches commit_batch,
 * which updates the recent identities, the last sequence and the presence heartbeat. The Worker
 * left with the caller requests the stop and watches for the end through the shared ThreadEnd.
 */
#include "sl_telemetry/collect.hpp"

#include <algorithm>
#include <string>

#include "sl_platform/thread.hpp"

namespace sl_telemetry {

namespace {

// Gives nothing when the wall clock reads earlier than 1970, which the unsigned result could not
// hold; otherwise cuts the time down to whole milliseconds.
std::optional<std::uint64_t> unix_ms_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
  // Only the collector thread writes this counter.
  const std::uint64_t current = counter.load(std::memory_order_relaxed);
  // Compares before adding so that the sum cannot wrap: with amount 3, a counter at 2^64 - 3
  // exceeds 2^64 - 4 and is pinned at 2^64 - 1.
  const std::uint64_t sum = current > ~std::uint64_t{0} - amount ? ~std::uint64_t{0} : current + amount;
  counter.store(sum, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // The collector held so far is told to stop before its handles are overwritten; this does not
    // wait for its thread to end.
    stop();
    shared_ = std::move(other.shared_);
    end_ = std::move(other.end_);
  }
  return *this;
}

void Worker::stop() noexcept {
  // Null once the handles have been moved to another Worker, so a stop there does nothing.
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  // Taking the lock once orders the flag before a collector that is about to wait, so the wake
  // is not lost between its empty check and its wait.
  { std::lock_guard lock(shared_->queue_lock); }
  shared_->wake.notify_one();
}

// Returns true as soon as the thread has marked its end, and false if the timeout passes first.
// The predicate absorbs spurious wakeups and an end that came before the call. Without a ThreadEnd
// there is nothing to wait for, so the answer is true.
bool Worker::wait_ended(std::chrono::nanoseconds timeout) const {
  if (!end_) return true;
  std::unique_lock lock(end_->lock);
  return end_->changed.wait_for(lock, timeout, [&] { return end_->ended; });
}

bool Worker::ended() const {
  if (!end_) return true;
  std::lock_guard lock(end_->lock);
  return end_->ended;
}

// ---------------------------------------------------------------------------------------------
// Collector: life

Collector::Collector(Origin origin, std::shared_ptr<QueueShared> shared)
    : origin_(std::move(origin)), shared_(std::move(shared)) {
  // Reserved once so that later pushes within these bounds do not reallocate; remember is noexcept
  // and relies on this.
  batch_.reserve(BATCH_RECORDS);
  encoded_.reserve(BATCH_RECORDS);
  recent_.reserve(RECENT_IDENTITIES);
}

Collector::Collector(Collector&& other) noexcept
    : last_sequence_(other.last_sequence_),
      batch_(std::move(other.batch_)),
      encoded_(std::move(other.encoded_)),
      recent_(std::move(other.recent_)),
      recent_next_(other.recent_next_),
      origin_(std::move(other.origin_)),
      shared_(std::move(other.shared_)),
      epoch_seen_(other.epoch_seen_) {}

Collector::~Collector() {
  // A moved-from collector has no shared state and must not close the queue its successor now
  // owns.
  if (!shared_) return;
  // Closing comes before the lock: emit tests this flag again while holding the lock, so no record
  // can enter the ring after it is counted and cleared below.
  shared_->open.store(false, std::memory_order_release);
  std::lock_guard lock(shared_->queue_lock);
  shared_->abandoned.fetch_add(shared_->ring.size(), std::memory_order_relaxed);
  shared_->ring.clear();
}

std::expected<Worker, std::error_code> Collector::spawn(Collector collector, std::unique_ptr<Sink> sink) {
  struct Running {
    std::unique_ptr<Sink> sink;  // dropped after the collector, which closes the queue first
    Collector collector;
  };
  auto shared = collector.shared_;
  auto end = std::make_shared<ThreadEnd>();
  auto cell = std::make_shared<std::optional<Running>>(Running{std::move(sink), std::move(collector)});
  auto started = sl_platform::thread::spawn_detached(std::string(COLLECTOR_THREAD), [cell, end]() {
    {
      std::optional<Running> running = std::move(*cell);
      // The optional still holds a moved-from Running after the move; destroying it here leaves
      // the local as sole owner, so both objects die at the end of the inner block.
      cell->reset();
      running->collector.run(*running->sink);
    }
    // The last action of the thread: its collector and sink are gone.
    {
      std::lock_guard lock(end->lock);
      end->ended = true;
    }
    end->changed.notify_all();
  });
  if (!started) {
    // No thread will consume the cell, so emptying it destroys the collector and thereby closes
    // the queue: later emits are answered Closed.
    cell->reset();
    return std::unexpected(started.error());
  }
  return Worker(std::move(shared), std::move(end));
}

// ---------------------------------------------------------------------------------------------
// Collector: steps

void Collector::run(Sink& sink) {
  QueueShared& s = *shared_;
  for (;;) {
    // A stop leaves without draining the rest; the destructor counts what is still in the ring as
    // abandoned.
    if (s.stop.load(std::memory_order_acquire)) return;
    if (drain(sink) > 0) continue;
    std::unique_lock lock(s.queue_lock);
    // Both conditions are tested again under the lock. Since emit appends and notifies under the
    // same lock, a record cannot slip in between this check and the wait.
    if (s.ring.empty() && !s.stop.load(std::memory_order_acquire)) s.wake.wait_for(lock, IDLE_WAIT);
  }
}

std::size_t Collector::drain(Sink& sink) {
  QueueShared& s = *shared_;
  const std::uint64_t epoch = s.collector_epoch.load(std::memory_order_acquire);
  // A new epoch forgets sequence, identities and presence, so nothing from the old one causes a
  // gap or duplicate or is reported as current.
  if (epoch != epoch_seen_) {
    epoch_seen_ = epoch;
    last_sequence_.reset();
    recent_.clear();
    recent_next_ = 0;
    s.unconfirmed.store(true, std::memory_order_release);
    std::lock_guard lock(s.presence_lock);
    s.presence.reset();
  }
  batch_.clear();
  encoded_.clear();
  {
    // Held only while records are copied out, because emit refuses with Contended instead of
    // waiting for it.
    std::lock_guard lock(s.queue_lock);
    while (batch_.size() < BATCH_RECORDS && !s.ring.empty()) batch_.push_back(s.ring.pop_front());
  }
  const std::size_t taken = batch_.size();
  encode_batch();
  // Returns the number taken even if every record was filtered out, so run goes on to the next
  // batch without idling.
  if (encoded_.empty()) return taken;

  auto written = sink.write_batch(encoded_);
  if (written) {
    commit_batch();
  } else {
    if (written.error() == SinkFailure::Rejected)
      s.sink_rejected.fetch_add(encoded_.size(), std::memory_order_relaxed);
    // A rejected batch counts in both sink_rejected and sink_drops, any other failure in
    // sink_drops alone. The batch is not retried: the next drain clears it.
    s.sink_drops.fetch_add(encoded_.size(), std::memory_order_relaxed);
    s.unconfirmed.store(true, std::memory_order_release);
  }
  return taken;
}

void Collector::encode_batch() {
  QueueShared& s = *shared_;
  for (const EventRecord& record : batch_) {
    // After sequence 5, a record numbered 9 adds 3 for the missing 6, 7 and 8. The first record
    // after a start or epoch change has no predecessor and adds nothing.
    if (last_sequence_ && record.sequence > *last_sequence_ && record.sequence - *last_sequence_ > 1)
      saturating_add(s.sequence_gaps, record.sequence - *last_sequence_ - 1);
    // Advanced before the filters below, so a record dropped for consent or as a duplicate does
    // not also show up as a gap.
    last_sequence_ = record.sequence;

    // Consent is checked again because it may have changed while the record was queued; a
    // differing consent_epoch drops the record even if consent is now given.
    if (origin_.is_client() && (!s.consent.load(std::memory_order_acquire) ||
                                record.consent_epoch != s.consent_epoch.load(std::memory_order_acquire))) {
      s.consent_drops.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const Uuid& id = record.stamp.event_id;
    const bool in_batch = std::any_of(encoded_.begin(), encoded_.end(),
                                      [&](const CollectedEvent& e) { return e.event_id == id; });
    // Identities are remembered only after an accepted write, so repeats inside the current batch
    // need the separate search.
    if (recent_holds(id) || in_batch) {
      s.duplicates.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    encoded_.push_back(
        CollectedEvent{event_envelope_json(record, origin_), id, record.sequence, epoch_seen_, unix_ms_now()});
  }
}

void Collector::commit_batch() {
  QueueShared& s = *shared_;
  for (const CollectedEvent& event : encoded_) {
    remember(event.event_id);
    // Stored before last_epoch: a reader that loads the epoch first and finds it matching then
    // sees this sequence or a later one.
    s.last_sequence.store(event.sequence, std::memory_order_release);
    s.last_epoch.store(epoch_seen_, std::memory_order_release);
    // If the epoch moved during the write, the presence belongs to the old one and is not
    // published; the event still counts as accepted.
    if (s.collector_epoch.load(std::memory_order_acquire) != epoch_seen_) continue;
    const auto record = std::find_if(batch_.begin(), batch_.end(),
                                     [&](const EventRecord& r) { return r.sequence == event.sequence; });
    if (record == batch_.end() || record->payload.kind() != PayloadKind::PresenceSnapshot) continue;
    std::lock_guard lock(s.presence_lock);
    s.presence = PresenceHeartbeat{std::get<PresenceSnapshot>(record->payload.value), record->stamp.monotonic_ms,
                                   epoch_seen_};
  }
  s.accepted.fetch_add(encoded_.size(), std::memory_order_relaxed);
  if (s.collector_epoch.load(std::memory_order_acquire) == epoch_seen_)
    s.unconfirmed.store(false, std::memory_order_release);
}

bool Collector::recent_holds(const Uuid& id) const noexcept {
  return std::find(recent_.begin(), recent_.end(), id) != recent_.end();
}

void Collector::remember(const Uuid& id) noexcept {
  // A ring: once full, the oldest identity (at recent_next_) is replaced.
  if (recent_.size() < RECENT_IDENTITIES) {
    recent_.push_back(id);
    return;
  }
  recent_[recent_next_] = id;
  recent_next_ = (recent_next_ + 1) % RECENT_IDENTITIES;
}

}  // namespace sl_telemetry
