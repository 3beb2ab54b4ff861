// Client core hot paths: downstream application at the owner's row bound, keyframes, the ring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "census_counters.hpp"
#include "sl_client_core/lib.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/replication.hpp"

namespace core_bench {
namespace {

using namespace sl_client_core;
using Bytes = std::vector<std::uint8_t>;

// Times the client core with 8192 known rows, along with the recording ring and the replay step on
// their own. state_frame and heartbeat build wire frames, and core_at_bound feeds such frames to a
// fresh core until it is full. The downstream benchmarks then patch sequence and tick into
// prebuilt frames, so frame encoding stays out of the timed loop. Those two benchmarks and the
// ring one also warm up first, so that they measure the steady state in which old records are
// evicted.
constexpr std::size_t KNOWN_ROWS = 8192;
constexpr std::uint64_t HOT_STREAM = 1;

sl_intent::BindingSet bindings() {
  sl_intent::BindingDoc doc;
  doc.device = "keyboard";
  doc.bindings = {{sl_intent::Action::MoveAxis, "key:wasd", sl_intent::Scope::World},
                  {sl_intent::Action::Aim, "key:qe", sl_intent::Scope::World},
                  {sl_intent::Action::Cycle, "key:tab", sl_intent::Scope::World}};
  return sl_intent::BindingSet::from_defaults(doc);
}

CatalogBinding catalog() {
  CatalogBinding b;
  b.identity = {1, 0xF1006001};
  // Binds ids 1 to 16, the same range that state_frame assigns to its rows.
  for (std::uint16_t id = 1; id <= 16; ++id) b.ids.push_back(*sl_intent::PresentationDefId::from_raw(id));
  return b;
}

// Writes the low `width` bytes of value, most significant first; 0x0102 with width 4 gives 00 00
// 01 02. The caller must make sure that offset + width lies within the frame, since nothing is
// checked here.
void put_be(Bytes& frame, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Encodes one state frame whose rows carry consecutive ids from first_id. The offset shifts all
// rows together, so two frames with equal ids and different offsets describe the same actors after
// a move.
Bytes state_frame(std::uint64_t handle, std::uint32_t seq, std::uint32_t generation, std::uint64_t tick,
                  sl_intent::StateFamily family, std::uint16_t first_id, std::int32_t offset,
                  std::uint16_t count = 48) {
  sl_intent::StateHead head;
  head.family = family;
  head.handle = sl_intent::SubscriptionHandle::from_raw(handle);
  head.seq = seq;
  head.generation = generation;
  head.world_tick = tick;
  std::vector<sl_intent::StateRecord> rows;
  for (std::uint16_t i = 0; i < count; ++i) {
    sl_intent::StateRecord r;
    r.local_id = static_cast<std::uint16_t>(first_id + i);
    r.band = sl_intent::Band::Near;
    // Rows stand 1000 mm apart on the first axis. With offset 250, row 3 lies at (3250, -250).
    r.position_mm = {{static_cast<std::int32_t>(i) * 1000 + offset, -offset}};
    r.facing_ddeg = static_cast<std::int16_t>(i * 10);
    if (handle == HOT_STREAM) r.unit = static_cast<std::uint8_t>(i + 1);  // units are unique
    // Cycles through the 16 ids bound by catalog(): row 15 gets id 16 and row 16 starts again at
    // 1.
    r.presentation = sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(1 + i % 16));
    r.health = 100;
    rows.push_back(r);
  }
  Bytes out(sl_intent::MAX_DOWNSTREAM_BYTES);
  // The encoder writes into the full-size buffer and returns the length used, to which the buffer
  // is then cut.
  out.resize(*sl_intent::encode_state_frame(head, rows, out));
  return out;
}

// Lays out 17 bytes: one leading byte, the stream handle in bytes 1 to 8 and the tick in bytes 9
// to 16. The keyframe benchmark relies on the tick being at offset 9.
Bytes heartbeat(std::uint64_t tick) {
  Bytes out(17, 0);
  out[0] = 3;
  put_be(out, 1, HOT_STREAM, 8);
  put_be(out, 9, tick, 8);
  return out;
}

// A core holding exactly KNOWN_ROWS rows: the hot stream's 48 and the rest spread over 63 other
// streams, filled by delta frames of 48 new rows each.
ClientCore core_at_bound() {
  ClientCore core(bindings());
  core.bind_catalog(catalog());
  (void)core.on_downstream(state_frame(HOT_STREAM, 1, 1, 1, sl_intent::StateFamily::Full, 0, 0));
  // Filler streams start at 100, clear of HOT_STREAM, so their rows add to the hot ones instead of
  // replacing them.
  std::uint64_t stream = 100;
  std::uint32_t seq = 0;
  std::uint16_t next_id = 0;
  // Ends only once the core itself reports the full count, so every frame has to be accepted and
  // bring new rows.
  while (core.known().size() < KNOWN_ROWS) {
    // The last frame is shortened to land exactly on the bound: after the 48 hot rows 8144 remain,
    // which is 169 frames of 48 and one of 32.
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(KNOWN_ROWS - core.known().size(), 48));
    const Bytes frame = state_frame(stream, ++seq, 0, 1, sl_intent::StateFamily::Delta, next_id, 0, count);
    (void)core.on_downstream(frame);
    next_id = static_cast<std::uint16_t>(next_id + 48);
    // A stream takes three frames, with ids 0 to 143. The next stream starts over with id 0 and
    // sequence 1, since both count per stream.
    if (next_id >= 48 * 3) {
      next_id = 0;
      ++stream;
      seq = 0;
    }
  }
  return core;
}

void BM_OnDownstreamFull48At8192Rows(benchmark::State& state) {
  ClientCore core = core_at_bound();
  // Two full frames of the hot stream with the same ids at different positions, so every frame
  // moves all 48 rows; seq and world tick are patched in place.
  std::array<Bytes, 2> frames = {state_frame(HOT_STREAM, 2, 1, 2, sl_intent::StateFamily::Full, 0, 0),
                                 state_frame(HOT_STREAM, 2, 1, 2, sl_intent::StateFamily::Full, 0, 250)};
  // Continues after sequence 1, which core_at_bound already used on the hot stream.
  std::uint32_t seq = 2;
  // Warm up: fill the ring so the measured frames evict steadily.
  for (int i = 0; i < 5000; ++i) {
    // The parity of seq picks the frame, so positions switch between offsets 0 and 250 on every
    // call.
    Bytes& f = frames[seq % 2];
    // The sequence takes four bytes at offset 9 and the world tick eight at offset 17. Both must
    // rise with each frame, or the core would be given an old frame again.
    put_be(f, 9, seq, 4);
    put_be(f, 17, seq, 8);
    (void)core.on_downstream(f);
    ++seq;
  }
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    Bytes& f = frames[seq % 2];
    put_be(f, 9, seq, 4);
    put_be(f, 17, seq, 8);
    auto r = core.on_downstream(f);
    benchmark::DoNotOptimize(r);
    ++seq;
  }
  allocations.report(state);
  state.counters["known_rows"] = static_cast<double>(core.known().size());
  // Shows whether frames were counted as stale, in which case the timing would not be that of
  // applying rows.
  state.counters["stale"] = static_cast<double>(core.stale_frames());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnDownstreamFull48At8192Rows);

void BM_KeyframeBuildAndEncode8192Rows(benchmark::State& state) {
  ClientCore core = core_at_bound();
  const tessary_bench::AllocationCounter allocations;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Keyframe k = core.keyframe();
    const auto record = encode_keyframe(k);
    bytes = record.size();
    benchmark::DoNotOptimize(record.data());
  }
  allocations.report(state);
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KeyframeBuildAndEncode8192Rows);

// The core's own keyframe check: every heartbeat lands on the next grid tick, so each frame
// builds, encodes and records a keyframe of 8192 rows.
void BM_KeyframeCheckPerHeartbeat8192Rows(benchmark::State& state) {
  ClientCore core = core_at_bound();
  std::uint64_t tick = 10;
  for (int i = 0; i < 40; ++i) {  // warm up: the ring fills and the scratch buffers settle
    (void)core.on_downstream(heartbeat(tick));
    // Moves a whole period ahead, so that each heartbeat makes a new keyframe due.
    tick += KEYFRAME_PERIOD_TICKS;
  }
  Bytes frame = heartbeat(tick);
  const std::size_t keyframes_before = core.ring().keyframe_count();
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    put_be(frame, 9, tick, 8);
    auto r = core.on_downstream(frame);
    benchmark::DoNotOptimize(r);
    tick += KEYFRAME_PERIOD_TICKS;
  }
  allocations.report(state);
  state.counters["known_rows"] = static_cast<double>(core.known().size());
  state.counters["ring_keyframes"] = static_cast<double>(core.ring().keyframe_count());
  benchmark::DoNotOptimize(keyframes_before);
}
BENCHMARK(BM_KeyframeCheckPerHeartbeat8192Rows);

void BM_RingPushSteadyEviction(benchmark::State& state) {
  auto ring = RecordingRing::with_capacity(RING_CAPACITY_BYTES);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::uint64_t tick = 0;
  // Fills the ring until one more record, header included, no longer fits. From then on every push
  // has to evict.
  while (ring.used() + payload.size() + RECORD_HEADER_BYTES <= ring.capacity())
    (void)ring.push(RecordKind::Downstream, payload, tick, tick, tick), ++tick;
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto r = ring.push(RecordKind::Downstream, payload, tick, tick, tick);
    benchmark::DoNotOptimize(r);
    ++tick;
  }
  allocations.report(state);
  // Counts payload bytes only, without the record headers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingPushSteadyEviction)->Arg(17)->Arg(942);

void BM_ReplayTickHeldMove(benchmark::State& state) {
  ClientCore core(bindings());
  // The same step is replayed on each iteration, so the move stays held and the cost is that of a
  // steady input.
  const TickStep step = TickStep::held({sl_intent::Action::MoveAxis, 700, 700},
                                       ScriptStep{sl_intent::Action::Aim, 90000, 0}, std::nullopt);
  const tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    if (core.sequence_exhausted()) state.SkipWithError("sequence exhausted");
    auto r = core.replay_tick(step);
    benchmark::DoNotOptimize(r);
  }
  allocations.report(state);
}
BENCHMARK(BM_ReplayTickHeldMove);

}  // namespace
}  // namespace core_bench
