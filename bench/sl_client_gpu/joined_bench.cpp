// The joined session's pump at its bounds: cost per datagram and per applied frame, and heap
// allocations per pump once the session is in steady state (expected 0).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "census_counters.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public/highlight.hpp"
#include "sl_client_gpu/joined/session.hpp"
#include "sl_intent/replication.hpp"

namespace joined_bench {
namespace {

using namespace sl_client_gpu::joined;
namespace transport = sl_transport;

// Drives a DevelopmentSession and the highlight verifier with generated input, without a real
// server. For the pump figures, bench_session wires a BenchTransport into the session through a
// connector, and run_pumps warms that session up before measuring it on a synthetic clock. The
// Traffic value chosen by each benchmark decides what the transport hands over per poll. For the
// highlight figure, bound_recording pads a small recording up to the size limit, and the encoded
// result is verified repeatedly.
enum class Traffic { Idle, Heartbeats, StateFrames };

// A transport that delivers 64 fresh frames per poll, built in place (no allocation).
class BenchTransport final : public SessionTransport {
 public:
  explicit BenchTransport(Traffic traffic) : traffic_(traffic) {}
  // Fills the caller's whole budget on every poll unless idle, so the load per pump follows the
  // budget the session asks for. tick_ lives across polls and rises by one per event, which keeps
  // each frame different from the one before.
  transport::Result<std::size_t> poll_events(std::uint64_t, std::size_t budget,
                                             std::vector<transport::ClientEvent>& out) override {
    if (traffic_ == Traffic::Idle) return std::size_t{0};
    std::array<std::uint8_t, sl_intent::MAX_DOWNSTREAM_BYTES> buffer{};
    for (std::size_t i = 0; i < budget; ++i) {
      ++tick_;
      if (traffic_ == Traffic::Heartbeats) {
        buffer[0] = 3;
        for (int b = 0; b < 8; ++b) buffer[1 + static_cast<std::size_t>(b)] = b == 7 ? 1 : 0;
        // The tick goes out most significant byte first in bytes 9 to 16. Tick 258, for example,
        // puts 1 in byte 15 and 2 in byte 16.
        for (int b = 0; b < 8; ++b)
          buffer[9 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(tick_ >> (8 * (7 - b)));
        out.push_back(transport::ClientEvent::frame(std::span(buffer).first(17)));
      } else {
        sl_intent::StateHead head;
        head.handle = sl_intent::SubscriptionHandle::from_raw(1);
        // Sequence and world tick both come from tick_, so they advance together by one per frame.
        // The sequence keeps the low 32 bits only.
        head.seq = static_cast<std::uint32_t>(tick_);
        head.generation = 1;
        head.world_tick = tick_;
        std::array<sl_intent::StateRecord, 3> rows{};
        for (std::uint16_t r = 0; r < 3; ++r) {
          rows[r].local_id = static_cast<std::uint16_t>(r + 1);
          // East moves 10 mm per frame and returns to 0 after 9990, so tick 1234 gives 2340.
          // Consecutive frames therefore never repeat a position, and the three actors stay on
          // separate north lines at 0, 1000 and 2000 mm.
          rows[r].position_mm = std::pair{static_cast<std::int32_t>(tick_ % 1000) * 10, r * 1000};
          rows[r].facing_ddeg = static_cast<std::int16_t>(tick_ % 3600);
        }
        rows[0].controlled = true;
        rows[0].unit = 1;
        const auto n = sl_intent::encode_state_frame(head, rows, buffer);
        // The buffer is reused for every event in the poll, so the frame is cut to the encoded
        // length and leftovers of a longer one stay out.
        out.push_back(transport::ClientEvent::frame(std::span(buffer).first(*n)));
      }
    }
    return budget;
  }
  // The remaining overrides succeed at once and name no deadline, so they add next to nothing to
  // the measured pump.
  transport::Result<void> maintain(std::uint64_t) override { return {}; }
  transport::Result<transport::QueueStatus> accept_original_outcome(const transport::DeliveryReceiptToken&) override {
    return transport::QueueStatus::Queued;
  }
  transport::Result<void> send_intent(std::span<const std::uint8_t>) override { return {}; }
  std::optional<std::uint64_t> next_deadline_ms() const override { return std::nullopt; }
  transport::Liveness liveness() const override { return transport::Liveness::fresh(0, 1); }
  transport::ClientCounters counters() const override { return {}; }

 private:
  Traffic traffic_;
  std::uint64_t tick_ = 0;
};

// Builds a session whose connector ignores the timeout and clock it is given and returns a
// BenchTransport straight away. The admission reply repeats the kit's own catalog and world, so
// the two cannot disagree.
DevelopmentSession bench_session(Traffic traffic, Instant epoch) {
  transport::ServerKit kit{sl_platform::net::SocketAddress::v4({127, 0, 0, 1}, 4000),
                           {},
                           transport::WorldIdentity::create(std::array<std::uint8_t, 16>{1},
                                                            std::array<std::uint8_t, 32>{1})
                               .value(),
                           sl_intent::CatalogIdentity{7, 0xff},
                           50'000'000,
                           2,
                           {*sl_intent::PresentationDefId::from_raw(1)}};
  const Connector connector = [traffic](const transport::ServerKit& k, std::chrono::milliseconds,
                                        const transport::Client::Clock&) -> transport::Result<Admitted> {
    transport::AdmissionReply reply{.catalog = k.catalog, .next_intent_seq = 1, .world = k.world};
    return Admitted{std::make_unique<BenchTransport>(traffic), reply};
  };
  // Text is discarded and the environment's clock stays at epoch. Time moves only through the
  // instant passed to each pump.
  SessionEnvironment env{[](std::string_view) {}, [epoch] { return epoch; }};
  return DevelopmentSession::connect_with(kit, connector, diagnostic_bindings().value(), std::chrono::seconds(1), env)
      .value();
}

void run_pumps(benchmark::State& state, Traffic traffic) {
  // Time is synthetic and advances 1 ms per pump, in the warm-up and in the timed loop alike, so a
  // slow machine sees the same sequence of instants as a fast one.
  Instant now = Instant{} + std::chrono::hours(1);
  auto session = bench_session(traffic, now);
  // Warm up past the first keyframes, the ring's wrap and every buffer's first growth.
  for (int i = 0; i < 5000; ++i) {
    now += std::chrono::milliseconds(1);
    if (!session.pump(now)) state.SkipWithError("warm-up pump stopped");
  }
  // Taken after the warm-up, so the differences below cover the timed pumps alone.
  const auto before = session.counters();
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    auto report = session.pump(now);
    if (!report) {
      state.SkipWithError("pump stopped");
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  allocations.report(state);
  const auto after = session.counters();
  state.SetItemsProcessed(static_cast<std::int64_t>(after.packets - before.packets));
  const double pumps = static_cast<double>(state.iterations());
  state.counters["applied_per_pump"] = static_cast<double>(after.applied_frames - before.applied_frames) / pumps;
  state.counters["acks_per_pump"] = static_cast<double>(after.acks - before.acks) / pumps;
}

// 64 heartbeat datagrams per pump: items/s is datagrams per second.
void BM_PumpHeartbeats64(benchmark::State& state) { run_pumps(state, Traffic::Heartbeats); }
// 64 state frames of three actors per pump, each applied and acknowledged.
void BM_PumpStateFrames64(benchmark::State& state) { run_pumps(state, Traffic::StateFrames); }
// An idle pump: the transport polled, nothing arrives.
void BM_PumpIdle(benchmark::State& state) { run_pumps(state, Traffic::Idle); }

BENCHMARK(BM_PumpHeartbeats64);
BENCHMARK(BM_PumpStateFrames64);
BENCHMARK(BM_PumpIdle);

}  // namespace
}  // namespace joined_bench

// ---------------------------------------------------------------------------------------------
// Highlight files at the bound: verifying a 4,194,592-byte file replays its recording to the last
// record and opens it again at cursor 0.

namespace joined_bench {
namespace {

// Builds a recording whose written size is meant to equal MAX_RECORDING_BYTES exactly. A core fed
// one heartbeat supplies a genuine first record, and filler records are then appended by
// arithmetic, without writing the recording again after each one.
sl_client_core::Recording bound_recording(const HighlightReader& reader) {
  sl_client_core::ClientCore core(diagnostic_bindings().value());
  (void)core.initialize_next_intent_seq(1);
  core.bind_catalog(reader.catalog());
  std::array<std::uint8_t, 17> heartbeat{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5};
  (void)core.on_downstream(heartbeat);
  auto rec = core.recording().value();
  rec.records.resize(1);
  // Written out once to learn the size of everything around the fillers. The unsigned subtractions
  // below rely on this being smaller than the bound.
  std::size_t size = sl_client_core::write_highlight_recording(rec).size();
  // Appends one record that takes total bytes when written: 32 around the payload, 2 leading
  // payload bytes, and the rest 'x'. A total of 98 gives a 66-byte payload with 64 in its length
  // byte. The total must be at least 34, where the run of 'x' is empty.
  const auto text = [&](std::size_t total) {
    sl_client_core::RingRecord record;
    record.kind = sl_client_core::RecordKind::Downstream;
    // Fillers share the first record's tick, so ticks never run backwards.
    record.tick = record.first_tick = rec.records.front().tick;
    record.payload = {11, static_cast<std::uint8_t>(total - 34)};
    record.payload.resize(total - 32, 'x');
    rec.records.push_back(std::move(record));
    size += total;
  };
  const std::size_t bound = highlight::MAX_RECORDING_BYTES;
  while (bound - size >= 98 + 68) text(98);
  // The loop stops with 68 to 165 bytes left, enough for two more records of at least 34 bytes
  // each.
  const std::size_t rest = bound - size;
  // Holding back 34 bytes keeps the last record valid. With 100 left the split is 66 and 34, and
  // with 165 left it is 98 and 67.
  const std::size_t first = std::min<std::size_t>(98, rest - 34);
  text(first);
  text(rest - first);
  return rec;
}

void BM_HighlightVerifyAtBound(benchmark::State& state) {
  const std::string revision(64, 'a');
  const std::string manifest(64, 'b');
  highlight::PublicIdentity identity{
      transport::WorldIdentity::create(std::array<std::uint8_t, 16>{1}, std::array<std::uint8_t, 32>{1}).value(),
      {},
      {},
      revision,
      manifest,
      sl_intent::CatalogIdentity{7, 0xff}};
  // The context and the binding name the same catalog, and bound_recording binds the reader's own,
  // so encoding and verification work against one identity.
  const HighlightReader reader(highlight::context_bytes(identity).value(),
                               sl_client_core::CatalogBinding{{7, 0xff}, {*sl_intent::PresentationDefId::from_raw(1)}},
                               diagnostic_bindings().value());
  auto encoded = reader.encode_highlight(bound_recording(reader));
  if (!encoded) {
    state.SkipWithError(encoded.error().display().c_str());
    return;
  }
  // Encoding is finished before the loop, so only verification is timed, on the same bytes each
  // time.
  const auto image = std::move(*encoded);
  for (auto _ : state) {
    auto view = reader.verify_highlight_bytes(image);
    if (!view) state.SkipWithError("refused");
    benchmark::DoNotOptimize(view);
  }
  // Bytes per second here means file bytes verified.
  state.SetBytesProcessed(static_cast<std::int64_t>(image.size()) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(image.size());
}

BENCHMARK(BM_HighlightVerifyAtBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace joined_bench
