// The session soak: a client and the loopback peer talk through a relay that loses, duplicates
// and reorders 10% of the datagrams in each direction, for 20 seconds of wall time (set
// TESSARY_SOAK_SECONDS for a longer run). The session must stay fresh, every reliable frame and
// original outcome must arrive once and in order, every receipt must name the outcome's digest,
// the client's heap use must stay flat, and the client's counters must agree with what the relay
// and the peer saw. The three sockets get receive queues that no stall of a thread on a busy
// machine fills, and the kernel must have dropped nothing on arrival: such a drop is counted by
// no one, and the counters are compared exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "sl_intent/codec.hpp"
#include "sl_sim/census.hpp"
#include "sl_transport/client.hpp"
#include "support/lossy_relay.hpp"
#include "support/peer.hpp"
#include "support/socket_queue.hpp"

namespace sl_transport {
namespace soak_test {
namespace {

using namespace sl_transport::test;
using namespace std::chrono_literals;
using M = ControlMessage;
using std::chrono::steady_clock;

constexpr std::uint64_t RELIABLE_TICK_BASE = 1'000'000'000;
// A receive queue that holds many seconds of the soak's traffic (some hundreds of datagrams a
// second), should a thread not read its socket for that long.
constexpr int RECEIVE_QUEUE_BYTES = 16 << 20;

std::chrono::seconds soak_duration() {
  const char* text = std::getenv("TESSARY_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return 20s;
  return std::chrono::seconds(std::max(1L, std::strtol(text, nullptr, 10)));
}

std::string text_of(const ReducedError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

std::uint64_t tick_of(std::span<const std::uint8_t> heartbeat) {
  std::uint64_t tick = 0;
  for (int i = 0; i < 8; ++i) tick = (tick << 8) | heartbeat[9 + static_cast<std::size_t>(i)];
  return tick;
}

std::vector<std::uint8_t> intent_frame(std::uint32_t seq) {
  std::array<std::uint8_t, sl_intent::MAX_FRAME_BYTES> buffer{};
  const sl_intent::IntentFrame frame{sl_intent::IntentKind::Move{1000, -1000, false}, 300, seq};
  const auto n = sl_intent::encode_intent_frame(frame, buffer);
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value())};
}

TEST(Soak, ASessionThroughLossDuplicationAndReorderingStaysWhole) {
  const auto duration = soak_duration();
  LoopbackPeer peer;
  LossyRelay relay(peer.endpoint(), 0x5eed);
  const auto start = steady_clock::now();
  const auto clock = [start] {
    return 1000 + static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
  };
  const ServerKit kit = peer.kit();
  auto connected = Client::connect(relay.endpoint(), kit.server_key, peer.credential(), kit.catalog, kit.world, 500ms, clock);
  ASSERT_TRUE(connected) << connected.error();
  Client& client = *connected;
  const int relay_socket = udp_socket_bound_to(relay.endpoint());
  const int peer_socket = udp_socket_bound_to(peer.endpoint());
  const int client_socket = udp_socket_connected_to(relay.endpoint());
  for (const int socket : {relay_socket, peer_socket, client_socket}) {
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(widen_receive_buffer(socket, RECEIVE_QUEUE_BYTES));
  }
  relay.set_impairment({.loss = 0.10, .duplicate = 0.10, .reorder = 0.10});

  std::vector<ClientEvent> events;
  events.reserve(MAX_QUEUED_EVENTS);
  std::uint64_t reliable_sent = 0;
  std::uint64_t reliable_seen = 0;
  std::uint64_t outcomes_sent = 0;
  std::uint64_t outcomes_seen = 0;
  std::vector<Sha256Digest> outcome_digests;  // by serial - 1
  std::uint64_t downstream_seen = 0;
  std::uint32_t intents = 0;
  std::uint64_t last_peer_step = 0;
  std::uint64_t last_resend = 0;
  std::uint64_t last_intent = 0;
  bool fresh_once = false;
  // Allocations of the client's own calls, in the first and second half of the soak.
  std::uint64_t allocations[2] = {0, 0};
  std::uint64_t bytes_allocated[2] = {0, 0};
  std::uint64_t own_allocations = 0;
  std::string fault;

  auto drive = [&](bool sending) -> bool {
    const std::uint64_t now = clock();
    const int half = steady_clock::now() - start < duration / 2 ? 0 : 1;
    if (now - last_peer_step >= 10) {
      last_peer_step = now;
      const bool resend = now - last_resend >= 100;
      if (resend) last_resend = now;
      peer.run([&](PeerSession& p) {
        if (sending) {
          p.send_downstream(heartbeat_frame(now));
          if (reliable_sent - reliable_seen < 16) {
            const auto frame = heartbeat_frame(RELIABLE_TICK_BASE + reliable_sent);
            p.send_control(M{M::ReliableFrame{frame}});
            ++reliable_sent;
          }
          if (outcomes_sent - outcomes_seen < 4) {
            const auto frame = terminal_frame(static_cast<std::uint32_t>(outcomes_sent + 1));
            p.send_control(M{M::OriginalOutcome{outcomes_sent + 1, frame}});
            outcome_digests.push_back(sl_platform::crypto::sha256(frame));
            ++outcomes_sent;
          }
        }
        if (resend) p.resend_unacknowledged();
      });
    }
    const auto before = sl_sim::census_snapshot();
    auto polled = client.poll_events(now, 64, events);
    if (!polled) {
      fault = "poll: " + text_of(polled.error());
      return false;
    }
    for (const ClientEvent& event : events) {
      if (event.kind() == ClientEvent::Kind::OriginalOutcome) {
        const DeliveryReceiptToken& token = event.token();
        if (token.serial != outcomes_seen + 1) {
          fault = "outcome serial " + std::to_string(token.serial) + " after " + std::to_string(outcomes_seen);
          return false;
        }
        ++outcomes_seen;
        auto queued = client.accept_original_outcome(token);
        if (!queued || *queued == QueueStatus::Closed) {
          fault = "receipt refused";
          return false;
        }
        continue;
      }
      const std::uint64_t tick = tick_of(event.bytes());
      if (tick >= RELIABLE_TICK_BASE) {
        if (tick != RELIABLE_TICK_BASE + reliable_seen) {
          fault = "reliable frame " + std::to_string(tick - RELIABLE_TICK_BASE) + " after " + std::to_string(reliable_seen);
          return false;
        }
        ++reliable_seen;
      } else {
        ++downstream_seen;
      }
    }
    events.clear();
    auto maintained = client.maintain(now);
    if (!maintained) {
      fault = "maintain: " + text_of(maintained.error());
      return false;
    }
    if (sending && client.liveness().is_fresh() && now - last_intent >= 50) {
      last_intent = now;
      const auto frame_before = sl_sim::census_snapshot();
      const auto frame = intent_frame(++intents);
      const auto frame_after = sl_sim::census_snapshot();
      // The test's own frame is not the client's allocation.
      own_allocations += frame_after.allocations - frame_before.allocations;
      auto sent = client.send_intent(frame);
      if (!sent) {
        fault = "intent: " + text_of(sent.error());
        return false;
      }
    }
    const auto after = sl_sim::census_snapshot();
    allocations[half] += after.allocations - before.allocations - own_allocations;
    own_allocations = 0;
    bytes_allocated[half] += after.bytes - before.bytes;
    const Liveness live = client.liveness();
    if (live.is_fresh()) fresh_once = true;
    if (fresh_once && (!live.is_fresh() || now - live.last_reply_ms >= FRESHNESS_EXPIRY_MS)) {
      fault = "the session went stale";
      return false;
    }
    std::this_thread::sleep_for(200us);
    return true;
  };

  while (steady_clock::now() - start < duration) {
    ASSERT_TRUE(drive(true)) << fault;
  }
  // A clean line to finish: what is still in flight arrives and is acknowledged.
  relay.set_impairment({});
  const auto drain_start = steady_clock::now();
  auto settled = [&] {
    const PeerStats stats = peer.stats();
    std::size_t unacknowledged = 0;
    peer.run([&](PeerSession& p) { unacknowledged = p.unacknowledged(); });
    return reliable_seen == reliable_sent && outcomes_seen == outcomes_sent && stats.receipts.size() == outcomes_sent &&
           unacknowledged == 0;
  };
  while (!settled()) {
    ASSERT_LT(steady_clock::now() - drain_start, 10s) << "the session did not settle";
    ASSERT_TRUE(drive(false)) << fault;
  }
  // Until nothing is in flight: every datagram the relay delivered has been received.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 50);
    ASSERT_TRUE(relay.wait_quiet(50ms, 5s));
    auto polled = client.poll_events(clock(), 64, events);
    ASSERT_TRUE(polled);
    events.clear();
    if (*polled == 0) break;
  }

  EXPECT_TRUE(fresh_once);
  EXPECT_GT(reliable_sent, 100u);
  EXPECT_GT(outcomes_sent, 20u);
  EXPECT_GT(downstream_seen, 100u);
  // Every receipt once, in serial order, naming the digest of the outcome's frame.
  const PeerStats stats = peer.stats();
  ASSERT_EQ(stats.receipts.size(), outcomes_sent);
  for (std::size_t i = 0; i < stats.receipts.size(); ++i) {
    EXPECT_EQ(stats.receipts[i].first, i + 1);
    EXPECT_TRUE(stats.receipts[i].second == outcome_digests[i]) << "receipt " << i + 1;
  }
  // The impairment did happen, in both directions.
  const RelayCounts up = relay.to_server();
  const RelayCounts down = relay.to_client();
  for (const RelayCounts& c : {up, down}) {
    EXPECT_GT(c.dropped, 0u);
    EXPECT_GT(c.duplicated, 0u);
    EXPECT_GT(c.reordered, 0u);
  }
  // Nothing was lost outside the relay's counted impairment: the kernel dropped no datagram at
  // a full queue (a starved thread, not a counting fault).
  EXPECT_EQ(kernel_drops(relay_socket), 0u) << "at the relay";
  EXPECT_EQ(kernel_drops(peer_socket), 0u) << "at the peer";
  EXPECT_EQ(kernel_drops(client_socket), 0u) << "at the client";
  // Counters agree with the relay's and the peer's.
  const ClientCounters& counters = client.counters();
  EXPECT_EQ(counters.bytes_sent, up.bytes_received);
  EXPECT_EQ(counters.bytes_received, down.bytes_delivered);
  EXPECT_EQ(counters.replays_dropped, down.duplicated);
  EXPECT_EQ(stats.unopened, up.duplicated);
  EXPECT_EQ(counters.intent_datagrams, std::uint64_t{intents} * INTENT_COPIES);
  EXPECT_LE(stats.intents, counters.intent_datagrams);
  EXPECT_GT(stats.intents, 0u);
  // Flat heap: the client's polls, maintenance, intents and receipts allocate nothing once running.
  EXPECT_EQ(allocations[1], 0u) << bytes_allocated[1] << " bytes";
  std::printf("soak: %llu reliable frames, %llu outcomes, %llu downstream frames, %u intents; relay up %llu/%llu dropped, "
              "down %llu/%llu dropped; client allocations %llu then %llu\n",
              static_cast<unsigned long long>(reliable_sent), static_cast<unsigned long long>(outcomes_sent),
              static_cast<unsigned long long>(downstream_seen), intents, static_cast<unsigned long long>(up.dropped),
              static_cast<unsigned long long>(up.received), static_cast<unsigned long long>(down.dropped),
              static_cast<unsigned long long>(down.received), static_cast<unsigned long long>(allocations[0]),
              static_cast<unsigned long long>(allocations[1]));
}

}  // namespace
}  // namespace soak_test
}  // namespace sl_transport
