/*
 * Runs the collecting half of the telemetry queue: events enter through a Producer, a drain hands
 * them to a Sink in batches, and the outcome is read back from the producer's shared counters and
 * status. Most tests call the drain on the test thread, so batch boundaries are predictable. The
 * last three give the collector to a worker thread and wait through promises or bounded polling.
 * Both ends share state that the producer can still read once the collector has been moved away or
 * destroyed. A queued event affects acceptance and presence only after a batch containing it has
 * been written.
 */
#include "sl_telemetry/collect.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "sl_platform/json.hpp"
#include "support/events.hpp"

namespace sl_telemetry {
namespace collect_test {
namespace {

using namespace std::chrono_literals;

// Records every batch; answers `failure` when set.
class RecordingSink : public Sink {
 public:
  // The batch is recorded before the answer is chosen, so a batch that fails still appears in
  // `batches` and `lines`. The lock matters when a worker thread writes here while the test thread
  // reads.
  std::expected<void, SinkFailure> write_batch(std::span<const CollectedEvent> batch) override {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> sequences;
    for (const auto& e : batch) sequences.push_back(e.sequence);
    batches.push_back(sequences);
    for (const auto& e : batch) lines.push_back(e.json);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::mutex mutex;
  std::vector<std::vector<std::uint64_t>> batches;
  std::vector<std::string> lines;
  // Overwritten by each batch, so it names the thread that made the latest call.
  std::string thread_name;
  // Stays in force for every following batch until a test resets it; it is not a one-shot failure.
  std::optional<SinkFailure> failure;
};

// Keeps the two ends separate so that a test can move the collector out and go on using the
// producer.
struct Server {
  Producer producer;
  Collector collector;
};

// A server-origin queue: no rate window, so tests can push many events quickly.
Server open_server(std::uint64_t records = 64) {
  // At 152 bytes a record both limits give the same capacity: the default 64 records come with
  // 9,728 bytes, so neither cuts the other short.
  auto opened = open_event_queue(Origin{support::server_identity()}, {records, records * 152}, EmissionMode::Live,
                                 true);
  EXPECT_TRUE(opened);
  return Server{std::move(opened->first), std::move(opened->second)};
}

Payload health() { return Payload(support::health()); }

TEST(Collect, FortyRecordsInTwoBatchesInQueueOrder) {
  Server q = open_server();
  for (std::uint64_t i = 1; i <= 40; ++i) ASSERT_EQ(q.producer.emit(support::stamp(i), health()), EmitResult::Queued);
  RecordingSink sink;
  // One call takes at most 32 records, so 40 are split into 32 and 8. The third call finds
  // nothing, returns 0 and leaves the sink uncalled, which is why only two batches are expected.
  EXPECT_EQ(drain_event_queue(q.collector, sink), 32u);
  EXPECT_EQ(drain_event_queue(q.collector, sink), 8u);
  EXPECT_EQ(drain_event_queue(q.collector, sink), 0u);
  ASSERT_EQ(sink.batches.size(), 2u);
  EXPECT_EQ(sink.batches[0].size(), 32u);
  EXPECT_EQ(sink.batches[0].front(), 1u);
  EXPECT_EQ(sink.batches[1], (std::vector<std::uint64_t>{33, 34, 35, 36, 37, 38, 39, 40}));
  const CollectorStatus status = q.producer.collector_status(0, 2000);
  EXPECT_EQ(status.accepted, 40u);
  EXPECT_EQ(status.last_sequence, 40u);
  EXPECT_EQ(status.sequence_gaps, 0u);
  // Each text is the envelope of its record.
  EXPECT_TRUE(sl_platform::json::parse(sink.lines.front()));
}

TEST(Collect, DuplicatesWithinBatchAndAcrossTheRecentRing) {
  // 300 slots are needed because 255 events are queued further down before any of them is drained;
  // the default of 64 would answer Full.
  Server q = open_server(300);
  RecordingSink sink;
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  // Both events with id 1 sit in the same batch. One text reaches the sink and the other is
  // counted as a duplicate, before the id has been remembered from any earlier batch.
  drain_event_queue(q.collector, sink);
  EXPECT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(q.producer.shared().duplicates, 1u);

  // Within the last 256 accepted: dropped again.
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  drain_event_queue(q.collector, sink);
  EXPECT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(q.producer.shared().duplicates, 2u);

  // 255 more accepted identities keep id 1 in the ring (256 held); one more pushes it out.
  for (std::uint64_t i = 2; i <= 256; ++i) ASSERT_EQ(q.producer.emit(support::stamp(i), health()), EmitResult::Queued);
  // The drain does all the work, so the body is empty. 255 records take seven calls of 32 and one
  // of 31, then a ninth returns 0.
  while (drain_event_queue(q.collector, sink) > 0) {
  }
  // Being seen again does not renew an identity: id 1 stays the oldest of the 256 held, so the
  // single id 1000 below is enough to evict it.
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  drain_event_queue(q.collector, sink);
  EXPECT_EQ(q.producer.shared().duplicates, 3u);
  // Identities join the ring only once their batch is accepted: id 1000 must be committed
  // before it pushes id 1 out.
  ASSERT_EQ(q.producer.emit(support::stamp(1000), health()), EmitResult::Queued);
  drain_event_queue(q.collector, sink);
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  // Here 257 texts have been recorded: id 1, the 255 ids from 2 to 256, and id 1000. Collecting id
  // 1 again makes 258.
  const std::size_t before = sink.lines.size();
  drain_event_queue(q.collector, sink);
  EXPECT_EQ(sink.lines.size(), before + 1);  // id 1 left the ring and is collected again
  EXPECT_EQ(q.producer.shared().duplicates, 3u);
}

TEST(Collect, SequenceGapsFromRefusedEvents) {
  Server q = open_server();
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  ASSERT_EQ(q.producer.emit(support::stamp(2), health()), EmitResult::Queued);
  ServerHealth bad = support::health();
  bad.ticks = 0;
  ASSERT_EQ(q.producer.emit(support::stamp(3), Payload(bad)), EmitResult::Invalid);
  ASSERT_EQ(q.producer.emit(support::stamp(4, 0, MAX_COUNT + 1), health()), EmitResult::Invalid);
  ASSERT_EQ(q.producer.emit(support::stamp(5), health()), EmitResult::Queued);
  RecordingSink sink;
  drain_event_queue(q.collector, sink);
  // The two refused events used up numbers 3 and 4, so the collector sees 5 directly after 2 and
  // counts 5 - 2 - 1 = 2 missing numbers.
  EXPECT_EQ(sink.batches.at(0), (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_EQ(q.producer.collector_status(0, 0).sequence_gaps, 2u);
}

TEST(Collect, SinkFailuresAreCountedAndForgotten) {
  struct Case {
    SinkFailure failure;
    std::uint64_t rejected;
  };
  // Both failures add the whole batch to sink_drops; Rejected also adds it to sink_rejected, while
  // Unavailable leaves that counter at 0.
  for (const Case c : {Case{SinkFailure::Rejected, 3}, Case{SinkFailure::Unavailable, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    Server q = open_server();
    RecordingSink sink;
    sink.failure = c.failure;
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(q.producer.emit(support::stamp(i), health()), EmitResult::Queued);
    // The result counts records taken off the queue, not records delivered. A failed batch is
    // therefore reported as 3 and is not put back for another try.
    EXPECT_EQ(drain_event_queue(q.collector, sink), 3u);
    CollectorStatus status = q.producer.collector_status(0, 0);
    EXPECT_EQ(status.accepted, 0u);
    EXPECT_EQ(status.sink_drops, 3u);
    EXPECT_EQ(status.sink_rejected, c.rejected);
    EXPECT_FALSE(status.last_sequence);
    EXPECT_TRUE(q.producer.shared().unconfirmed);
    // The failed identities are not remembered: the same id is collected again, and a
    // successful batch confirms the sink.
    sink.failure.reset();
    ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
    drain_event_queue(q.collector, sink);
    status = q.producer.collector_status(0, 0);
    EXPECT_EQ(status.accepted, 1u);
    EXPECT_EQ(status.duplicates, 0u);
    // Identity and sequence are independent. The failed events used numbers 1 to 3, so the
    // repeated id 1 travels as number 4.
    EXPECT_EQ(status.last_sequence, 4u);
    EXPECT_FALSE(q.producer.shared().unconfirmed);
  }
}

TEST(Collect, PresenceFreshness) {
  Server q = open_server();
  RecordingSink sink;
  ASSERT_EQ(q.producer.emit(support::stamp(1, 5000), Payload(PresenceSnapshot{1, 2, 3, 4, 5, 6})),
            EmitResult::Queued);
  EXPECT_EQ(q.producer.collector_status(5000, 100).freshness, Freshness::Missing);  // not yet accepted
  drain_event_queue(q.collector, sink);
  // The age is measured from the event's own time, 5000. At 5100 it is 100, equal to the limit and
  // still Fresh; at 5101 it is Stale. A current time of 4999 lies before the event, so the
  // snapshot is withheld as well.
  CollectorStatus status = q.producer.collector_status(5100, 100);
  EXPECT_EQ(status.freshness, Freshness::Fresh);
  EXPECT_EQ(status.presence, (PresenceSnapshot{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(q.producer.collector_status(5101, 100).freshness, Freshness::Stale);
  EXPECT_EQ(q.producer.collector_status(4999, 100).freshness, Freshness::ClockRegression);
  EXPECT_FALSE(q.producer.collector_status(4999, 100).presence);
  // A failed batch leaves the sink unconfirmed: Missing until the next success.
  sink.failure = SinkFailure::Unavailable;
  // This event is a health record, not a snapshot: any failed batch hides the presence state, even
  // at time 5100, which was Fresh above.
  ASSERT_EQ(q.producer.emit(support::stamp(2, 5200), health()), EmitResult::Queued);
  drain_event_queue(q.collector, sink);
  EXPECT_EQ(q.producer.collector_status(5100, 100).freshness, Freshness::Missing);
}

TEST(Collect, ConsentClearedDropsQueuedClientRecords) {
  auto opened = client_channel(support::client_identity(), {8, 1216}, EmissionMode::Live, true);
  ASSERT_TRUE(opened);
  auto& [producer, collector] = *opened;
  ASSERT_EQ(producer.emit(support::stamp(1), Payload(support::performance())), EmitResult::Queued);
  // Nothing in the component withdraws consent; the shared flag is set here by hand.
  const_cast<QueueShared&>(producer.shared()).consent.store(false);
  RecordingSink sink;
  // Consent is checked again when draining. The record leaves the queue and counts in the result,
  // but the sink is not called and the record goes to consent_drops.
  EXPECT_EQ(drain_event_queue(collector, sink), 1u);
  EXPECT_TRUE(sink.batches.empty());
  EXPECT_EQ(producer.shared().consent_drops, 1u);
  EXPECT_EQ(producer.emit(support::stamp(2), Payload(support::performance())), EmitResult::NoConsent);
}

TEST(Collect, UnspawnedCollectorClosesTheQueue) {
  Server q = open_server();
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  ASSERT_EQ(q.producer.emit(support::stamp(2), health()), EmitResult::Queued);
  { Collector gone(std::move(q.collector)); }
  // Moving the collector into an inner scope runs its destructor while the producer is still
  // alive. The two undelivered records are counted as abandoned, and later events are refused.
  EXPECT_EQ(q.producer.shared().abandoned, 2u);
  EXPECT_FALSE(q.producer.shared().open);
  EXPECT_EQ(q.producer.emit(support::stamp(3), health()), EmitResult::Closed);
}

// A sink whose first batch waits until the test lets it go.
class GateSink : public RecordingSink {
 public:
  // A promise can be set only once, so this sink serves a single batch; a second call would throw
  // std::future_error. It waits before the base class takes its mutex, so the lock is not held
  // meanwhile.
  std::expected<void, SinkFailure> write_batch(std::span<const CollectedEvent> batch) override {
    entered.set_value();
    release.get_future().wait();
    return RecordingSink::write_batch(batch);
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(Collect, ThreadDeliversStopsAndAbandons) {
  Server q = open_server();
  auto sink = std::make_unique<GateSink>();
  // Moving the unique_ptr leaves the sink at the same address, so this reference still works after
  // the worker takes ownership.
  GateSink& gate = *sink;
  auto entered = gate.entered.get_future();
  auto worker = Collector::spawn(std::move(q.collector), std::move(sink));
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->name(), "tessary-diagnostics");

  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  entered.wait();  // the collector holds record 1 in its sink call
  ASSERT_EQ(q.producer.emit(support::stamp(2), health()), EmitResult::Queued);
  ASSERT_EQ(q.producer.emit(support::stamp(3), health()), EmitResult::Queued);
  // Stopping refuses new events at once, although the thread is still blocked in the sink and has
  // not ended.
  worker->stop();
  EXPECT_EQ(q.producer.emit(support::stamp(4), health()), EmitResult::Closed);
  EXPECT_FALSE(worker->ended());
  gate.release.set_value();
  ASSERT_TRUE(worker->wait_ended(5s));

  const QueueShared& s = q.producer.shared();
  // The batch already in the sink is finished and counted, while records 2 and 3, still queued at
  // the stop, are abandoned rather than delivered.
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(s.abandoned, 2u);
  EXPECT_FALSE(s.open);
  EXPECT_EQ(q.producer.emit(support::stamp(5), health()), EmitResult::Closed);
}

TEST(Collect, ThreadIsNamedAndCountsSinkFailures) {
  Server q = open_server();
  auto sink = std::make_unique<RecordingSink>();
  RecordingSink& seen = *sink;
  sink->failure = SinkFailure::Rejected;
  auto worker = Collector::spawn(std::move(q.collector), std::move(sink));
  ASSERT_TRUE(worker);
  ASSERT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Queued);
  // Polls for at most 500 × 2 ms, about one second. It watches the counter rather than the sink,
  // because the failure can be counted only after write_batch has returned.
  for (int i = 0; i < 500 && q.producer.collector_status(0, 0).sink_drops == 0; ++i) std::this_thread::sleep_for(2ms);
  const CollectorStatus status = q.producer.collector_status(0, 0);
  EXPECT_EQ(status.sink_drops, 1u);
  EXPECT_EQ(status.sink_rejected, 1u);
  EXPECT_EQ(status.accepted, 0u);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.thread_name, "tessary-diagnos");  // the OS name, cut to 15 bytes
  }
  // An idle collector stops within its 20 ms wait.
  worker->stop();
  EXPECT_TRUE(worker->wait_ended(1s));
}

TEST(Collect, DroppingTheWorkerStops) {
  Server q = open_server();
  std::optional<Worker> worker;
  // The worker lives in an optional so that reset() can destroy it at a chosen point without an
  // explicit stop().
  worker.emplace(*Collector::spawn(std::move(q.collector), std::make_unique<RecordingSink>()));
  worker.reset();
  EXPECT_EQ(q.producer.emit(support::stamp(1), health()), EmitResult::Closed);
  // The thread ends on its own; its collector's end closes the queue.
  for (int i = 0; i < 500 && q.producer.shared().open; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(q.producer.shared().open);
}

}  // namespace
}  // namespace collect_test
}  // namespace sl_telemetry
