// Producer::emit per event: time and heap allocations on the emitting thread (expected 0).
//   BM_EmitQueued: one client event into a 4096-slot ring; the ring is drained outside the timed
//     region every 4096 events.
//   BM_EmitWithCollector: the same with the collector thread draining at its own pace into a sink
//     that keeps nothing. The collector encodes about one event per 1.6 us, so most emits of this
//     tight loop find the ring full: this is the cost of the refusal path under a burst.
//   BM_EnvelopeJson: the collector's cost of one event's JSON text, for comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "census_counters.hpp"
#include "sl_telemetry/collect.hpp"

namespace telemetry_bench {
namespace {

using namespace sl_telemetry;

class NullSink : public Sink {
 public:
  std::expected<void, SinkFailure> write_batch(std::span<const CollectedEvent>) override { return {}; }
};

ClientIdentity identity() {
  ClientIdentity id;
  id.build_id.fill(0x11);
  id.source_ref.fill(0x22);
  return id;
}

Uuid uuid(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = 0x80;
  return *Uuid::from_bytes(b);
}

const ClientPerformance PERFORMANCE{Platform::Linux, Profile::Standard, 1000, 60, 16'667, 17'000, 18'000, 20'000, 0};

void BM_EmitQueued(benchmark::State& state) {
  auto channel = client_channel(identity(), {4096, MAX_QUEUE_BYTES}, EmissionMode::Live, true);
  auto& [producer, collector] = *channel;
  NullSink sink;
  const auto timestamp = *UtcTimestamp::parse("2024-05-06T07:08:09.010Z");
  std::uint64_t n = 0;
  std::uint64_t queued = 0;
  std::uint64_t drain_allocations = 0;
  std::uint64_t drain_bytes = 0;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    ++n;
    // One event a second of monotonic time keeps the rate window open.
    const EventStamp stamp{uuid(n), timestamp, n * 1000, n};
    queued += producer.emit(stamp, Payload(PERFORMANCE)) == EmitResult::Queued;
    if (n % 4096 == 0) {
      state.PauseTiming();
      const auto before = sl_sim::census_snapshot();
      while (drain_event_queue(collector, sink) > 0) {
      }
      const auto after = sl_sim::census_snapshot();
      drain_allocations += after.allocations - before.allocations;
      drain_bytes += after.bytes - before.bytes;
      state.ResumeTiming();
    }
  }
  // The drains' own allocations (JSON texts) are taken out of the count.
  allocations.report(state);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_iter"] =
      state.counters["allocs_per_iter"] - static_cast<double>(drain_allocations) / iterations;
  state.counters["bytes_per_iter"] = state.counters["bytes_per_iter"] - static_cast<double>(drain_bytes) / iterations;
  state.counters["queued_fraction"] = static_cast<double>(queued) / static_cast<double>(n);
}
BENCHMARK(BM_EmitQueued);

void BM_EmitWithCollector(benchmark::State& state) {
  auto channel = client_channel(identity(), {4096, MAX_QUEUE_BYTES}, EmissionMode::Live, true);
  auto worker = Collector::spawn(std::move(channel->second), std::make_unique<NullSink>());
  Producer& producer = channel->first;
  const auto timestamp = *UtcTimestamp::parse("2024-05-06T07:08:09.010Z");
  std::uint64_t n = 0;
  std::uint64_t queued = 0;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    ++n;
    const EventStamp stamp{uuid(n), timestamp, n * 1000, n};
    queued += producer.emit(stamp, Payload(PERFORMANCE)) == EmitResult::Queued;
  }
  allocations.report(state);
  state.counters["queued_fraction"] = static_cast<double>(queued) / static_cast<double>(n);
  worker->stop();
  worker->wait_ended(std::chrono::seconds(1));
}
BENCHMARK(BM_EmitWithCollector);

void BM_EnvelopeJson(benchmark::State& state) {
  const Origin origin{identity()};
  const EventRecord record{Payload(PERFORMANCE), 1,
                           EventStamp{uuid(1), *UtcTimestamp::parse("2024-05-06T07:08:09.010Z"), 0, 0}, 0};
  for (auto _ : state) benchmark::DoNotOptimize(event_envelope_json(record, origin));
}
BENCHMARK(BM_EnvelopeJson);

}  // namespace
}  // namespace telemetry_bench
