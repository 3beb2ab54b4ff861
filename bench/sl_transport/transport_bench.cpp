// The transport's benchmarks, in one run:
//   records sealed and opened per second at 80, 942 and 1172 bytes of record data, beside the
//   raw OpenSSL AEAD on the same plaintexts (raw_baseline.cpp);
//   one handshake's client-side cryptography beside the raw X25519 + Ed25519 operations it needs,
//   and a whole connect over loopback;
//   poll_events + maintain over a flood of datagrams from the loopback peer, with heap
//   allocations per datagram.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "census_counters.hpp"
#include "sl_transport/client.hpp"
#include "sl_transport/session.hpp"
#include "support/peer.hpp"

namespace transport_bench {
namespace {

using namespace sl_transport;
namespace crypto = sl_platform::crypto;

DirectionKeys random_keys() { return DirectionKeys{crypto::SecretBytes<32>::random(), crypto::SecretBytes<32>::random()}; }

void records_counters(benchmark::State& state, std::size_t data_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_bytes));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

void BM_SealRecord(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionKeys keys(random_keys(), 0, SessionKeys::Role::Client);
  const std::vector<std::uint8_t> data(size, 0x5a);
  std::array<std::uint8_t, MAX_PACKET> packet{};
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    const auto n = keys.seal_record(RecordKind::Downstream, data, packet);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(packet.data());
  }
  allocations.report(state);
  records_counters(state, size);
}
BENCHMARK(BM_SealRecord)->Arg(80)->Arg(942)->Arg(1172);

// Opening needs fresh counters (the replay window refuses repeats), so records are sealed in
// batches outside the timed part.
void BM_OpenRecord(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const DirectionKeys keys = random_keys();
  SessionKeys server(keys, 0, SessionKeys::Role::Server);
  SessionKeys client(keys, 0, SessionKeys::Role::Client);
  const std::vector<std::uint8_t> data(size, 0x5a);
  constexpr std::size_t BATCH = 4096;
  std::vector<std::array<std::uint8_t, MAX_PACKET>> batch(BATCH);
  std::vector<std::size_t> lengths(BATCH);
  auto refill = [&] {
    for (std::size_t i = 0; i < BATCH; ++i) lengths[i] = server.seal_record(RecordKind::Downstream, data, batch[i]).value();
  };
  refill();
  std::array<std::uint8_t, MAX_PACKET> scratch{};
  std::size_t next = 0;
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    if (next == BATCH) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    const auto opened = client.open_record(std::span(batch[next]).first(lengths[next]), scratch);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
    ++next;
  }
  allocations.report(state);
  records_counters(state, size);
}
BENCHMARK(BM_OpenRecord)->Arg(80)->Arg(942)->Arg(1172);

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

// The client's cryptography of one handshake: its X25519 key pair, the strict Ed25519
// verification of the Accept, the shared secret, HKDF and the two record contexts.
void BM_HandshakeClientCrypto(benchmark::State& state) {
  const auto identity = crypto::Ed25519Seed::random();
  const auto identity_public = crypto::ed25519_public_key(identity);
  const auto server_secret = X25519Secret::random();
  const auto server_public = crypto::x25519_public_key(server_secret);
  ClientRandom random{};
  session_random(random);
  for (auto _ : state) {
    state.PauseTiming();
    X25519Secret secret;
    session_random(secret.mutable_view());
    const auto client_public_for_sig = crypto::x25519_public_key(secret);
    const auto signature = crypto::ed25519_sign(identity, accept_transcript(client_public_for_sig, server_public, random));
    state.ResumeTiming();
    const auto client_public = crypto::x25519_public_key(secret);
    auto keys = verify_accept(identity_public, secret, client_public, server_public, random, signature, 0);
    if (!keys) state.SkipWithError("verify_accept failed");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_HandshakeClientCrypto);

// A whole Client::connect (handshake and authentication) against the loopback peer.
void BM_ConnectLoopback(benchmark::State& state) {
  sl_transport::test::LoopbackPeer peer;
  sl_transport::test::ManualClock clock;
  for (auto _ : state) {
    auto client = sl_transport::test::connect_to(peer, clock.fn());
    if (!client) state.SkipWithError("connect failed");
    benchmark::DoNotOptimize(client);
  }
  state.counters["connects_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Pump
// ---------------------------------------------------------------------------------------------

// Each iteration the peer floods 64 downstream records of range(0) bytes; the client takes them
// with poll_events(64) and runs maintain. Heap allocations are counted on the client's thread.
void BM_PollFlood(benchmark::State& state) {
  const auto frame_bytes = static_cast<std::size_t>(state.range(0));
  sl_transport::test::LoopbackPeer peer;
  sl_transport::test::ManualClock clock;
  auto client = sl_transport::test::connect_to(peer, clock.fn());
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<std::uint8_t> frame = sl_transport::test::heartbeat_frame(1);
  frame.resize(frame_bytes, 0);  // a longer frame passes through unchanged
  std::vector<ClientEvent> events;
  events.reserve(MAX_QUEUED_EVENTS);
  std::uint64_t now = 1000;
  constexpr std::size_t FLOOD = 64;
  std::size_t datagrams = 0;
  // Warm up: the probe exchange of connect, first ACKs.
  (void)client->poll_events(now, 64, events);
  (void)client->maintain(now);
  // Only the client's calls are counted: handing the flood to the peer allocates on this thread.
  std::uint64_t allocations = 0;
  std::uint64_t client_cpu_ns = 0;
  auto thread_cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  };
  for (auto _ : state) {
    peer.run([&](sl_transport::test::PeerSession& p) { p.flood(FLOOD, frame); });
    const auto before = sl_sim::census_snapshot();
    const auto cpu_before = thread_cpu_ns();
    std::size_t got = 0;
    while (got < FLOOD) {
      events.clear();
      const auto n = client->poll_events(now, 64, events);
      if (!n) {
        state.SkipWithError("poll failed");
        break;
      }
      got += *n;
      const auto m = client->maintain(now);
      if (!m) {
        state.SkipWithError("maintain failed");
        break;
      }
    }
    client_cpu_ns += thread_cpu_ns() - cpu_before;
    allocations += sl_sim::census_snapshot().allocations - before.allocations;
    datagrams += got;
    now += 1;
  }
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  // The client's own cost: poll_events + maintain on its thread, per datagram.
  state.counters["client_cpu_ns_per_datagram"] =
      datagrams > 0 ? static_cast<double>(client_cpu_ns) / static_cast<double>(datagrams) : 0.0;
  state.counters["allocs_per_datagram"] =
      datagrams > 0 ? static_cast<double>(allocations) / static_cast<double>(datagrams) : 0.0;
}
BENCHMARK(BM_PollFlood)->Arg(17)->Arg(942)->Arg(1172)->UseRealTime();

}  // namespace
}  // namespace transport_bench
