// Wire vocabulary hot paths: intent encode/decode, downstream decode of a full state frame and
// the row iterator over its 48 rows, each beside a plain memcpy of the same bytes.
// Reports time per frame and heap allocations per call (allocs_per_iter, expected 0).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "census_counters.hpp"
#include "sl_intent/codec.hpp"
#include "sl_intent/downstream.hpp"
#include "sl_intent/replication.hpp"

namespace wire_bench {
namespace {

using namespace sl_intent;

// Times encoding and decoding of two fixed frames, a small intent and a full state frame, with a
// memcpy of the same bytes as the floor for each. The inputs are built before the allocation
// counter starts, so only the loop's own heap use is reported. Byte rates are computed from the
// encoded length, which makes the codec and memcpy figures for one frame directly comparable.
const IntentFrame MOVE_AIM{IntentKind::MoveAim{707, -707, 359'999, -90'000, true}, 123'456, 789};

// Returns the whole fixed buffer and passes the used length through len; bytes past len are zero
// filler, so callers must cut at len. A refused encoding throws at value() and never yields a
// short frame.
std::array<std::uint8_t, MAX_FRAME_BYTES> encoded_intent(std::size_t& len) {
  std::array<std::uint8_t, MAX_FRAME_BYTES> buf{};
  len = encode_intent_frame(MOVE_AIM, buf).value();
  return buf;
}

// The largest state frame: 48 Near rows carrying every field (942 bytes).
std::vector<std::uint8_t> full_state_frame() {
  std::vector<StateRecord> rows;
  for (std::uint16_t i = 0; i < MAX_FRAME_RECORDS; ++i) {
    StateRecord row;
    row.local_id = i;
    // The rows get distinct positions of both signs: row 0 is at (-24000, 0) and row 47 at (23000,
    // -11750).
    row.position_mm = {{static_cast<std::int32_t>(i) * 1000 - 24'000, -static_cast<std::int32_t>(i) * 250}};
    // The largest value is 47 * 75 = 3525, well within 16 bits.
    row.facing_ddeg = static_cast<std::int16_t>(i * 75);
    row.controlled = i == 7;
    row.unit = static_cast<std::uint8_t>(i);
    // Cycles through the raw ids 1 to 5 and never produces 0.
    row.presentation = PresentationDefId::from_raw(static_cast<std::uint16_t>(1 + i % 5));
    row.health = static_cast<std::uint16_t>(100 + i);
    rows.push_back(row);
  }
  StateHead head;
  head.handle = SubscriptionHandle::from_raw(1);
  head.seq = 2;
  head.generation = 1;
  head.world_tick = 3000;
  // The encoder writes into a buffer of the largest permitted size, which is then cut to the
  // length it returns. Without the cut, src.size() would overstate the frame in the copies and
  // byte rates.
  std::vector<std::uint8_t> out(MAX_DOWNSTREAM_BYTES);
  out.resize(encode_state_frame(head, rows, out).value());
  return out;
}

void BM_MemcpyIntentFrame(benchmark::State& state) {
  std::size_t len = 0;
  const auto src = encoded_intent(len);
  std::array<std::uint8_t, MAX_FRAME_BYTES> dst{};
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the copy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_MemcpyIntentFrame);

void BM_EncodeIntentFrame(benchmark::State& state) {
  std::array<std::uint8_t, MAX_FRAME_BYTES> dst{};
  // A local copy that DoNotOptimize can mark as changed in each pass, which keeps the encoding of
  // a constant from being folded away.
  IntentFrame frame = MOVE_AIM;
  std::size_t len = 0;
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame);
    len = *encode_intent_frame(frame, dst);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_EncodeIntentFrame);

void BM_DecodeIntentFrame(benchmark::State& state) {
  std::size_t len = 0;
  const auto src = encoded_intent(len);
  // Limits the decoder to the encoded bytes, without the zero filler behind them.
  const std::span<const std::uint8_t> bytes(src.data(), len);
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto frame = decode_intent_frame(bytes);
    benchmark::DoNotOptimize(frame);
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_DecodeIntentFrame);

void BM_MemcpyStateFrame(benchmark::State& state) {
  const auto src = full_state_frame();
  std::vector<std::uint8_t> dst(src.size());
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyStateFrame);

void BM_DecodeDownstreamState(benchmark::State& state) {
  const auto src = full_state_frame();
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    auto frame = decode_downstream(src);
    benchmark::DoNotOptimize(frame);
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_DecodeDownstreamState);

// Creating the iterator validates the frame again, as the client core does after admission.
void BM_StateRowIterator(benchmark::State& state) {
  const auto src = full_state_frame();
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    auto rows = StateRecords::create(src);
    // Summing a field of each row keeps the row reads alive. For the 48 rows above, the x values
    // add up to -24000 and the ids to 1128, so the sum is -22872.
    std::int64_t sum = 0;
    while (auto row = rows->next()) sum += row->position_mm->first + row->local_id;
    benchmark::DoNotOptimize(sum);
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
  // This is the constant, not a count taken by the loop.
  state.counters["rows_per_frame"] = static_cast<double>(MAX_FRAME_RECORDS);
}
BENCHMARK(BM_StateRowIterator);

}  // namespace
}  // namespace wire_bench
