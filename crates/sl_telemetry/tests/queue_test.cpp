/*
 * Checks the producing half of the queue: how limits become slots, in what order emit applies its
 * rules, and how the rate window and sequence numbers advance. Times are passed in with each
 * stamp, so a whole minute passes without waiting. Nothing is drained here, so queued records stay
 * in the ring and fill it. The collector is held mainly so that destroying it closes the queue,
 * and some tests write private or shared state directly to reach a condition that would take too
 * many events.
 */
#include "sl_telemetry/queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "sl_telemetry/collect.hpp"
#include "support/events.hpp"

namespace sl_telemetry {

// Reaches the producer's private state to set up a rule without walking 2^64 events.
struct ProducerTestAccess {
  // Sets the last number used, so the next event would take n + 1; with the highest 64-bit value
  // there is no number left.
  static void set_sequence(Producer& p, std::uint64_t n) { p.sequence_ = n; }
  static void set_window(Producer& p, std::uint64_t start, std::uint32_t count) {
    p.window_start_ = start;
    p.window_count_ = count;
  }
  // The producer's public accessor gives a const view; tests that fill the ring or take the lock
  // need this writable one.
  static QueueShared& shared(Producer& p) { return *p.shared_; }
};

namespace queue_test {
namespace {

using Access = ProducerTestAccess;

// The optional lets a test destroy the collector on its own, which closes the queue while the
// producer stays usable.
struct Channel {
  Producer producer;
  std::optional<Collector> collector;
};

Channel open_client(Limits limits = {8, 8 * Producer::record_bytes()}, EmissionMode mode = EmissionMode::Live,
                    bool consent = true) {
  auto opened = client_channel(support::client_identity(), limits, mode, consent);
  EXPECT_TRUE(opened);
  Channel c{std::move(opened->first), std::nullopt};
  c.collector.emplace(std::move(opened->second));
  return c;
}

Payload perf() { return Payload(support::performance()); }

// Holds a queue's lock from another thread for as long as it lives.
class LockHolder {
 public:
  // Returns only once the other thread owns the mutex, so the next emit is certain to meet a held
  // lock. A second thread is required because a thread must not try to lock a std::mutex it
  // already owns.
  explicit LockHolder(std::mutex& m) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([&m, &locked, this] {
      std::lock_guard lock(m);
      locked.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~LockHolder() {
    // The release must come before the join; the thread waits for it, so the opposite order would
    // block forever.
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

TEST(Queue, LimitsGiveSlots) {
  struct Case {
    Limits limits;
    std::optional<std::size_t> slots;
    std::optional<QueueError> error;
  };
  // The slots are the smaller of the record limit and bytes / 152, rounded down: 1,215 bytes give
  // 7 and 151 give 0, which is refused as Empty. Each catalog bound is checked by itself and is
  // inclusive, so 4,096 records with 4,194,304 bytes still pass.
  const Case cases[] = {
      {{4097, 4'194'304}, std::nullopt, QueueError::AboveCatalogBound},
      {{4096, 4'194'305}, std::nullopt, QueueError::AboveCatalogBound},
      {{4096, 4'194'304}, 4096, std::nullopt},
      {{8, 1216}, 8, std::nullopt},
      {{8, 1215}, 7, std::nullopt},
      {{8, 151}, std::nullopt, QueueError::Empty},
      {{0, 1216}, std::nullopt, QueueError::Empty},
      {{1, 152}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.records) + " records, " + std::to_string(c.limits.bytes) + " bytes");
    auto opened = client_channel(support::client_identity(), c.limits, EmissionMode::Live, true);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->first.shared().capacity(), *c.slots);
    }
  }
  EXPECT_EQ(Producer::record_bytes(), 152u);
  EXPECT_EQ(debug_name(QueueError::AboveCatalogBound), "AboveCatalogBound");
}

// The twelve rules in their order: row i enables the fault of its rule and every later one, and
// the rule's own answer and counter decide. Step 10 (closed under the lock) needs a close racing
// between steps 8 and 9 and is covered by the same check as step 8.
TEST(Queue, EmitRulesInOrder) {
  // The order of the enumerators is the order of the rules, and the comparison in `on` depends on
  // it. None comes after every fault, so its row enables nothing.
  enum Fault { Muted, NoConsent, Exhausted, Tick, BadPayload, WrongKind, Rate, Closed, Contended, Full, None };
  struct Row {
    Fault first;
    EmitResult answer;
    std::atomic<std::uint64_t> QueueShared::*counter;  // nullptr: no counter moves
  };
  const Row rows[] = {
      {Muted, EmitResult::NotLive, nullptr},
      {NoConsent, EmitResult::NoConsent, nullptr},
      {Exhausted, EmitResult::SequenceExhausted, nullptr},
      {Tick, EmitResult::Invalid, &QueueShared::invalid},
      {BadPayload, EmitResult::Invalid, &QueueShared::invalid},
      {WrongKind, EmitResult::Invalid, &QueueShared::invalid},
      {Rate, EmitResult::RateLimited, &QueueShared::rate_limited},
      {Closed, EmitResult::Closed, &QueueShared::closed},
      {Contended, EmitResult::Contended, &QueueShared::contended},
      {Full, EmitResult::Full, &QueueShared::full},
      {None, EmitResult::Queued, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(debug_name(row.answer)) + " at fault " + std::to_string(row.first));
    // For the Rate row this enables Rate, Closed, Contended and Full and leaves the earlier faults
    // off. RateLimited is then the right answer only if that rule is applied before the later
    // ones.
    const auto on = [&](Fault f) { return f >= row.first; };
    Channel c = open_client({8, 8 * 152}, on(Muted) ? EmissionMode::Muted : EmissionMode::Live, !on(NoConsent));
    QueueShared& s = Access::shared(c.producer);
    if (on(Full)) {
      // Filling the ring directly uses no sequence numbers, no places in the rate window and no
      // counters, so those faults stay independent.
      for (std::uint64_t i = 0; i < 8; ++i) s.ring.push_back(EventRecord{perf(), i, support::stamp(100 + i), 0});
    }
    if (on(Exhausted)) Access::set_sequence(c.producer, ~std::uint64_t{0});
    // The stamp below has time 10, inside the window that starts at 0, and 60 places are already
    // used, so this event would be the sixty-first.
    if (on(Rate)) Access::set_window(c.producer, 0, 60);
    if (on(Closed)) c.collector.reset();
    // Declared after the channel, so it is destroyed first: the lock is released and its thread
    // joined before the queue goes away.
    std::optional<LockHolder> holder;
    if (on(Contended)) holder.emplace(s.queue_lock);

    ClientPerformance p = support::performance();
    if (on(BadPayload)) p.frames = 0;
    Payload payload = on(WrongKind) ? Payload(on(BadPayload) ? ServerHealth{} : support::health()) : Payload(p);
    const EventStamp stamp = support::stamp(1, 10, on(Tick) ? MAX_COUNT + 1 : 0);

    const std::uint64_t before = row.counter ? (s.*row.counter).load() : 0;
    EXPECT_EQ(c.producer.emit(stamp, payload), row.answer);
    if (row.counter) {
      EXPECT_EQ((s.*row.counter).load(), before + 1);
    }
    // The sum catches a second counter moving along with the expected one. Rows without a counter
    // must leave all five at zero.
    const std::uint64_t counted = s.invalid + s.rate_limited + s.closed + s.contended + s.full;
    EXPECT_EQ(counted, row.counter ? 1u : 0u);
  }
}

TEST(Queue, RingOfEightThenFull) {
  Channel c = open_client();
  for (std::uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(c.producer.emit(support::stamp(i), perf()), EmitResult::Queued);
  // Nine events are far below the 60 allowed in a window, so the refusal comes from the ring
  // alone.
  EXPECT_EQ(c.producer.emit(support::stamp(9), perf()), EmitResult::Full);
  EXPECT_EQ(c.producer.shared().full, 1u);
  EXPECT_EQ(c.producer.shared().ring.size(), 8u);
}

TEST(Queue, FixedRateWindow) {
  Channel c = open_client({64, 64 * 152});
  QueueShared& s = Access::shared(c.producer);
  // Full, Closed-free refusals still use up places: the ring holds 64, so all 60 are queued.
  for (std::uint64_t i = 0; i < 60; ++i)
    ASSERT_EQ(c.producer.emit(support::stamp(i + 1, 1000 + i), perf()), EmitResult::Queued);
  // The first event, at 1000, started the window. 60,999 is 59,999 ms later and still inside it,
  // so the sixty-first place is refused.
  EXPECT_EQ(c.producer.emit(support::stamp(61, 60'999), perf()), EmitResult::RateLimited);
  EXPECT_EQ(s.rate_limited, 1u);
  // Earlier than the window's start: Invalid, window unchanged.
  EXPECT_EQ(c.producer.emit(support::stamp(62, 999), perf()), EmitResult::Invalid);
  // Had the earlier stamp of 999 moved or restarted the window, this event would have found a free
  // place.
  EXPECT_EQ(c.producer.emit(support::stamp(63, 60'999), perf()), EmitResult::RateLimited);
  // Exactly 60,000 ms after the start begins the next window.
  EXPECT_EQ(c.producer.emit(support::stamp(64, 61'000), perf()), EmitResult::Queued);
}

TEST(Queue, RefusedEventsStillUseTheirPlaceAndSequence) {
  Channel c = open_client({1, 152});
  // Full refusals count in the window.
  EXPECT_EQ(c.producer.emit(support::stamp(1, 0), perf()), EmitResult::Queued);
  // One event is queued and 59 are refused as Full, which together use the 60 places although only
  // one record is held.
  for (std::uint64_t i = 2; i <= 60; ++i) EXPECT_EQ(c.producer.emit(support::stamp(i, 0), perf()), EmitResult::Full);
  EXPECT_EQ(c.producer.emit(support::stamp(61, 0), perf()), EmitResult::RateLimited);
  // Invalid events used up sequence numbers: 61 events, 61 numbers.
  EXPECT_EQ(c.producer.sequence(), 61u);
  ClientPerformance bad = support::performance();
  bad.window_ms = 0;
  // The window is already used up, yet the answer is Invalid: the payload is checked before the
  // rate, and the number is taken before either.
  EXPECT_EQ(c.producer.emit(support::stamp(62, 0), Payload(bad)), EmitResult::Invalid);
  EXPECT_EQ(c.producer.sequence(), 62u);
  // Closed refusals count in the window too.
  Channel d = open_client();
  d.collector.reset();
  for (std::uint64_t i = 1; i <= 60; ++i) EXPECT_EQ(d.producer.emit(support::stamp(i, 5), perf()), EmitResult::Closed);
  EXPECT_EQ(d.producer.emit(support::stamp(61, 5), perf()), EmitResult::RateLimited);
}

TEST(Queue, TickBoundAndKinds) {
  Channel c = open_client();
  EXPECT_EQ(c.producer.emit(support::stamp(1, 0, MAX_COUNT + 1), perf()), EmitResult::Invalid);
  // The bound is inclusive: exactly MAX_COUNT is accepted and one more is refused.
  EXPECT_EQ(c.producer.emit(support::stamp(2, 0, MAX_COUNT), perf()), EmitResult::Queued);
  // The payload itself is valid; it is refused because a client queue takes only the client kind.
  EXPECT_EQ(c.producer.emit(support::stamp(3), Payload(support::health())), EmitResult::Invalid);
  EXPECT_EQ(c.producer.emit(support::stamp(4), Payload(PresenceSnapshot{})), EmitResult::Invalid);

  auto server = open_event_queue(Origin{support::server_identity()}, {8, 1216}, EmissionMode::Live, false);
  ASSERT_TRUE(server);
  // No consent rule and no rate window for a server origin; client.performance is refused.
  EXPECT_EQ(server->first.emit(support::stamp(1), Payload(support::health())), EmitResult::Queued);
  EXPECT_EQ(server->first.emit(support::stamp(2), Payload(PresenceSnapshot{})), EmitResult::Queued);
  EXPECT_EQ(server->first.emit(support::stamp(3), perf()), EmitResult::Invalid);
}

TEST(Queue, ClientStatusIsMissing) {
  Channel c = open_client();
  ASSERT_EQ(c.producer.emit(support::stamp(1), perf()), EmitResult::Queued);
  // The staleness limits run from zero to the largest 64-bit value, showing that no limit can turn
  // a client queue's status into anything but Missing.
  for (std::uint64_t stale : {0ull, 2000ull, ~0ull}) {
    const CollectorStatus status = c.producer.collector_status(5, stale);
    EXPECT_EQ(status.freshness, Freshness::Missing);
    EXPECT_FALSE(status.presence);
    EXPECT_FALSE(status.last_sequence);
    EXPECT_EQ(status.epoch, 0u);
  }
}

}  // namespace
}  // namespace queue_test
}  // namespace sl_telemetry
