// The driven half of the client: polls, ACKs, probes, receipts, intents and the stop rule,
// against the loopback peer over real sockets with a caller clock set by hand.
#include "sl_transport/client.hpp"
#include "sl_transport/session/progress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "sl_intent/codec.hpp"
#include "support/peer.hpp"
#include "support/socket_queue.hpp"
#include "support/test_bytes.hpp"

namespace sl_transport {
namespace client_test {
namespace {

using namespace sl_transport::test;
using namespace std::chrono_literals;
using K = ReducedErrorKind;
using M = ControlMessage;
namespace crypto = sl_platform::crypto;

std::vector<std::uint8_t> intent_frame() {
  std::array<std::uint8_t, sl_intent::MAX_FRAME_BYTES> buffer{};
  const sl_intent::IntentFrame frame{sl_intent::IntentKind::Move{1000, -1000, true}, 300, 1000};
  const auto n = sl_intent::encode_intent_frame(frame, buffer);
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value())};
}

// A connected client, its peer, a hand-set clock and the events polled so far.
struct Session {
  LoopbackPeer peer;
  ManualClock clock;
  std::optional<Client> client;
  std::vector<ClientEvent> events;
  std::optional<ReducedError> error;  // the first error a helper met

  explicit Session(PeerOptions options = {}, std::uint64_t start = 1000) : peer(options) {
    events.reserve(MAX_QUEUED_EVENTS);
    clock.now = start;
    auto c = connect_to(peer, clock.fn());
    if (c) client.emplace(std::move(*c));
    else error = c.error();
  }
  std::uint64_t now() const { return clock.now.load(); }
  void at(std::uint64_t t) { clock.now = t; }

  // Polls at the current time until `done()` holds (wall time bounded) or a poll fails.
  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > limit) return false;
      const auto r = client->poll_events(now(), 64, events);
      if (!r) {
        error = r.error();
        return false;
      }
      if (*r == 0) std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // Polls until a poll fails; returns that error.
  std::optional<ReducedError> poll_until_error(std::chrono::milliseconds limit = 2000ms) {
    poll_until([] { return false; }, limit);
    return error;
  }
  bool poll_events_until(std::size_t n) {
    return poll_until([&] { return events.size() >= n; });
  }
  bool make_fresh() {
    return poll_until([&] { return client->liveness().is_fresh(); });
  }
  std::size_t client_acks() const { return peer.stats().acks_received; }
  // Answers the probes the peer holds, once `probes` have reached it.
  bool answer_probes(std::size_t probes = 1) {
    if (!peer.wait_until([&](const PeerStats& st) { return st.probes >= probes; })) return false;
    peer.run([](PeerSession& p) { p.answer_held_probes(); });
    return true;
  }
  // Lets in-flight datagrams land, then polls once.
  void settle() {
    std::this_thread::sleep_for(30ms);
    const auto r = client->poll_events(now(), 64, events);
    if (!r) error = r.error();
  }
};

PeerOptions holding_probes() {
  PeerOptions o;
  o.probes = PeerOptions::ProbeReplyMode::Hold;
  return o;
}

TEST(Pump, ProbeReplyMakesLivenessFreshAndSetsTheNextDeadline) {
  Session s(holding_probes(), 9000);
  ASSERT_TRUE(s.client) << *s.error;
  EXPECT_EQ(s.client->next_deadline_ms(), std::optional<std::uint64_t>(9250));
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.probes == 1; }));
  s.settle();
  s.at(10000);
  s.peer.run([](PeerSession& p) { p.answer_held_probes(); });
  ASSERT_TRUE(s.make_fresh());
  EXPECT_EQ(s.client->liveness(), Liveness::fresh(10000, 1000));
  ASSERT_TRUE(s.poll_until([&] { return s.client->next_deadline_ms() == std::optional<std::uint64_t>(15000); }));

  // The probe pushed at 15,000 must be answered before 18,000.
  const auto report = s.client->maintain(15000);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->sent, 1u);
  EXPECT_EQ(s.client->next_deadline_ms(), std::optional<std::uint64_t>(15250));
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.probes == 2; }));
  s.at(17999);
  s.settle();
  EXPECT_TRUE(s.client->maintain(17999).has_value());
  testing::internal::CaptureStderr();
  const auto expired = s.client->maintain(18000);
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), ReducedError::of(K::ControlExpired));
  EXPECT_EQ(line, "client-control-expiry: site=maintain class=pending-probe-deadline\n");
  EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Expired));
  // Stopped: every clock-driven call answers Stopped, and no second line is written.
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.client->maintain(18001).error(), ReducedError::of(K::Stopped));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A Fresh client that is not maintained between 5 s and 8 s after its last reply (so no probe
// is pending) expires by freshness.
TEST(Pump, FreshnessExpiresEightSecondsAfterTheLastReply) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  ASSERT_TRUE(s.make_fresh());
  EXPECT_EQ(s.client->liveness(), Liveness::fresh(1000, 0));
  ASSERT_TRUE(s.poll_until([&] { return s.client->next_deadline_ms() == std::optional<std::uint64_t>(6000); }));
  testing::internal::CaptureStderr();
  const auto expired = s.client->maintain(9000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "client-control-expiry: site=maintain class=freshness-expiry\n");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), ReducedError::of(K::ControlExpired));
  EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Expired));
}

TEST(Pump, EachProbeCarriesAFreshNonce) {
  Session s(holding_probes());
  ASSERT_TRUE(s.client) << *s.error;
  std::vector<ProbeNonce> nonces;
  std::uint64_t t = 1000;
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      t += PROBE_INTERVAL_MS;  // the next probe follows the last verified reply by 5000 ms
      s.at(t);
      ASSERT_TRUE(s.client->maintain(t).has_value());
    }
    ASSERT_TRUE(s.peer.wait_until([&](const PeerStats& st) { return st.probes == nonces.size() + 1; }));
    s.peer.run([&](PeerSession& p) {
      nonces.push_back(p.held_probes.back().nonce);
      p.answer_held_probes();
    });
    t += 10;
    s.at(t);
    ASSERT_TRUE(s.poll_until([&] { return s.client->liveness().last_reply_ms == t; }));
  }
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
  EXPECT_NE(nonces[0], nonces[2]);
}

TEST(Pump, FramesFromTheWaitComeOutWithTheFirstPoll) {
  PeerOptions options;
  options.frames_before_reply = 96;
  Session s(options);
  ASSERT_TRUE(s.client) << *s.error;
  // A further frame is waiting on the socket, but more than 64 events are queued: the poll
  // receives nothing and delivers all 96, whatever the budget.
  s.peer.run([](PeerSession& p) { p.send_downstream(heartbeat_frame(500)); });
  std::this_thread::sleep_for(20ms);
  const auto first = s.client->poll_events(s.now(), 0, s.events);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(s.events.size(), 96u);
  EXPECT_EQ(s.events[5].kind(), ClientEvent::Kind::Frame);
  EXPECT_EQ(to_hex(s.events[5].bytes()), to_hex(heartbeat_frame(5)));
  ASSERT_TRUE(s.poll_events_until(97));
  EXPECT_EQ(to_hex(s.events[96].bytes()), to_hex(heartbeat_frame(500)));
  EXPECT_EQ(s.client->counters().events_queued, 97u);
}

TEST(Pump, EnvelopesAreReleasedInOrderAndAcknowledgedByTheRules) {
  Session s(holding_probes(), 2000);
  ASSERT_TRUE(s.client) << *s.error;
  s.settle();
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.acks_received >= 1; }));
  const std::size_t base = s.client_acks();
  const auto received = s.client->counters().bytes_received;

  // Three ahead of the next expected (1): held, not acknowledged.
  const auto f4 = heartbeat_frame(4);
  s.peer.run([&](PeerSession& p) { p.send_control_at(4, M{M::ReliableFrame{f4}}); });
  ASSERT_TRUE(s.poll_until([&] { return s.client->counters().bytes_received > received; }));
  EXPECT_TRUE(s.events.empty());
  // The missing three, in order: each is acknowledged; the last ACK carries 5.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto f = heartbeat_frame(seq);
    s.peer.run([&](PeerSession& p) { p.send_control_at(seq, M{M::ReliableFrame{f}}); });
    ASSERT_TRUE(s.poll_events_until(seq == 3 ? 4 : seq));
    ASSERT_TRUE(s.peer.wait_until([&](const PeerStats& st) { return st.acks_received == base + seq; }));
  }
  EXPECT_EQ(s.peer.stats().last_ack, std::optional<std::uint32_t>(5));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(to_hex(s.events[i].bytes()), to_hex(heartbeat_frame(i + 1)));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.client_acks(), base + 3);

  // A duplicate 50 ms after the last ACK is not acknowledged; one 100 ms after it is.
  const auto f2 = heartbeat_frame(2);
  s.at(2050);
  s.peer.run([&](PeerSession& p) { p.send_control_at(2, M{M::ReliableFrame{f2}}); });
  const auto before = s.client->counters().bytes_received;
  ASSERT_TRUE(s.poll_until([&] { return s.client->counters().bytes_received > before; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.client_acks(), base + 3);
  s.at(2100);
  s.peer.run([&](PeerSession& p) { p.send_control_at(2, M{M::ReliableFrame{f2}}); });
  ASSERT_TRUE(s.poll_until([&] { return s.client_acks() == base + 4; }));
  EXPECT_EQ(s.peer.stats().last_ack, std::optional<std::uint32_t>(5));
  EXPECT_EQ(s.events.size(), 4u);  // duplicates deliver nothing
  EXPECT_EQ(s.client->counters().reassembly_peak, 2u);  // 4 held beside 1 before 1 was released
}

// With 64 events already queued (frames that arrived during connect), the envelope that fills
// the gap in front of 31 held reliable frames releases all 32, in order, in the same poll.
TEST(Pump, GapInFrontOf31HeldFramesReleasesAll32) {
  PeerOptions options = holding_probes();
  options.frames_before_reply = 64;
  Session s(options);
  ASSERT_TRUE(s.client) << *s.error;
  s.peer.run([](PeerSession& p) {
    for (std::uint32_t seq = 2; seq <= 32; ++seq) p.send_control_at(seq, M{M::ReliableFrame{heartbeat_frame(seq)}});
    p.send_control_at(1, M{M::ReliableFrame{heartbeat_frame(1)}});
  });
  std::this_thread::sleep_for(30ms);
  const auto polled = s.client->poll_events(s.now(), 64, s.events);
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_GE(*polled, 32u);  // plus, at times, the peer's late ACK of the probe sent at connect
  ASSERT_EQ(s.events.size(), 96u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(to_hex(s.events[i].bytes()), to_hex(heartbeat_frame(i)));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(to_hex(s.events[64 + i].bytes()), to_hex(heartbeat_frame(i + 1)));
  EXPECT_EQ(s.client->counters().reassembly_peak, 32u);
}

TEST(Pump, AckFaults) {
  {
    Session s;
    ASSERT_TRUE(s.client) << *s.error;
    s.settle();
    s.peer.run([](PeerSession& p) { p.send_control_at(ACK_ENVELOPE_SEQUENCE, M{M::Ack{100}}); });
    ASSERT_TRUE(s.poll_until([&] { return s.client->counters().acks_refused == 1; }));
    EXPECT_FALSE(s.client->liveness().is_stopped());
  }
  {
    Session s;
    ASSERT_TRUE(s.client) << *s.error;
    s.peer.run([](PeerSession& p) { p.send_control_at(7, M{M::Ack{1}}); });
    EXPECT_EQ(s.poll_until_error(), ReducedError::malformed(phrase::ACK_SEQUENCE));
    EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Protocol));
  }
}

TEST(Pump, FaultsThatStopTheClient) {
  struct Case {
    const char* name;
    std::function<void(PeerSession&)> inject;
    ReducedError expected;
    FailureClass cls;
  };
  const auto terminal = terminal_frame(1);
  const std::vector<std::uint8_t> three = {0, 0, 0};
  const std::vector<std::uint8_t> bad_message = {0, 0, 0, 9, 0, 5, 12, 0, 0, 0, 1};
  const Case cases[] = {
      {"unsolicited startup reply", [](PeerSession& p) { p.send_control(M{p.admission()}); },
       ReducedError::malformed(phrase::UNSOLICITED_STARTUP_REPLY), FailureClass::Protocol},
      {"unsolicited refusal", [](PeerSession& p) { p.send_control(M{M::Refusal{RefusalReason::Version}}); },
       ReducedError::malformed(phrase::UNSOLICITED_STARTUP_REPLY), FailureClass::Protocol},
      {"bare terminal record", [&](PeerSession& p) { p.send_downstream(terminal); },
       ReducedError::malformed(phrase::ORIGINAL_OUTCOME_ENVELOPE_REQUIRED), FailureClass::Protocol},
      {"bare terminal reliable frame", [&](PeerSession& p) { p.send_control(M{M::ReliableFrame{terminal}}); },
       ReducedError::malformed(phrase::ORIGINAL_OUTCOME_ENVELOPE_REQUIRED), FailureClass::Protocol},
      {"intent record from the server", [&](PeerSession& p) { p.send_record(RecordKind::Intent, terminal); },
       ReducedError::malformed(phrase::SERVER_CHANNEL_DIRECTION), FailureClass::Protocol},
      {"record kind 3", [&](PeerSession& p) { p.send_record(static_cast<RecordKind>(3), terminal); },
       ReducedError::malformed(phrase::SERVER_CHANNEL_DIRECTION), FailureClass::Protocol},
      {"probe from the server", [](PeerSession& p) { p.send_control(M{M::Probe{1, filled<16>(1)}}); },
       ReducedError::malformed(phrase::SERVER_CONTROL_DIRECTION), FailureClass::Protocol},
      {"sequenced message in the ACK envelope",
       [&](PeerSession& p) { p.send_control_at(ACK_ENVELOPE_SEQUENCE, M{M::ReliableFrame{three}}); },
       ReducedError::malformed(phrase::SERVER_CONTROL_DIRECTION), FailureClass::Protocol},
      {"short envelope", [&](PeerSession& p) { p.send_envelope(three); },
       ReducedError::malformed(phrase::CONTROL_ENVELOPE_LENGTH), FailureClass::Protocol},
      {"undecodable message", [&](PeerSession& p) { p.send_envelope(bad_message); },
       ReducedError::control(ControlError::unknown_version(5, 6)), FailureClass::Protocol},
      {"envelope 32 ahead", [](PeerSession& p) { p.send_control_at(p.next_sequence + 32, M{M::StartupStatus{1}}); },
       ReducedError::of(K::Capacity), FailureClass::Capacity},
      {"outcome serial gap", [&](PeerSession& p) { p.send_control(M{M::OriginalOutcome{2, terminal}}); },
       ReducedError::of(K::Capacity), FailureClass::Capacity},
      {"unexpected probe reply", [](PeerSession& p) { p.send_control(M{M::ProbeReply{9, filled<16>(1)}}); },
       ReducedError::malformed(phrase::UNEXPECTED_PROBE_REPLY), FailureClass::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(holding_probes());
    ASSERT_TRUE(s.client) << *s.error;
    if (std::string_view(c.name) == "unexpected probe reply") {
      ASSERT_TRUE(s.answer_probes());
      ASSERT_TRUE(s.make_fresh());
    }
    s.peer.run(c.inject);
    EXPECT_EQ(s.poll_until_error(), c.expected);
    EXPECT_EQ(s.client->liveness(), Liveness::stopped(c.cls));
    EXPECT_EQ(s.client->poll_events(s.now(), 64, s.events).error(), ReducedError::of(K::Stopped));
  }
}

TEST(Pump, ProbeReplyMismatches) {
  {
    PeerOptions o;
    o.probes = PeerOptions::ProbeReplyMode::WrongSerial;
    Session s(o);
    ASSERT_TRUE(s.client) << *s.error;
    EXPECT_EQ(s.poll_until_error(), ReducedError::malformed(phrase::PROBE_REPLY_MISMATCH));
  }
  {
    PeerOptions o;
    o.probes = PeerOptions::ProbeReplyMode::WrongNonce;
    Session s(o);
    ASSERT_TRUE(s.client) << *s.error;
    EXPECT_EQ(s.poll_until_error(), ReducedError::malformed(phrase::PROBE_REPLY_MISMATCH));
  }
}

// A reply with the pending probe's serial and nonce counts however late it is read: the server
// answered while the client's clock stood before the deadline (pushed at 1000, deadline 4000),
// and the client reads the answer only at the deadline or after it, as a host does whose first
// pump comes late. The maintenance that follows the poll finds nothing expired.
TEST(Pump, AMatchingProbeReplyCountsHoweverLateItIsRead) {
  for (const std::uint64_t read_at : {std::uint64_t{4000}, std::uint64_t{4500}, std::uint64_t{8999}}) {
    SCOPED_TRACE(read_at);
    Session s(holding_probes());
    ASSERT_TRUE(s.client) << *s.error;
    ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.probes == 1; }));
    s.at(3999);
    // Answered while the client's clock stands before the deadline; read only at `read_at`.
    s.peer.run([](PeerSession& p) { p.answer_held_probes(); });
    s.at(read_at);
    const bool fresh = s.make_fresh();
    ASSERT_FALSE(s.error) << *s.error;
    ASSERT_TRUE(fresh);
    EXPECT_EQ(s.client->liveness(), Liveness::fresh(read_at, read_at - 1000));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s.client->maintain(read_at).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.client->next_deadline_ms(), std::optional<std::uint64_t>(read_at + 5000));
    // Fresh from the reading on: the next probe is due 5000 ms after it, and the freshness
    // expiry counts from it too.
    EXPECT_TRUE(s.client->maintain(read_at + 4999).has_value());
    EXPECT_EQ(s.client->liveness(), Liveness::fresh(read_at, read_at - 1000));
  }
}

// Only the time of reading is let go: without a reply, the pending probe still expires in the
// first maintenance pass at its deadline, and a reply read after that finds the client stopped.
TEST(Pump, AnUnansweredProbeExpiresInMaintenanceAtItsDeadline) {
  Session s(holding_probes());
  ASSERT_TRUE(s.client) << *s.error;
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.probes == 1; }));
  ASSERT_TRUE(s.client->maintain(3999).has_value());
  s.at(4000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.client->maintain(4000).error(), ReducedError::of(K::ControlExpired));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "client-control-expiry: site=maintain class=pending-probe-deadline\n");
  s.peer.run([](PeerSession& p) { p.answer_held_probes(); });
  EXPECT_EQ(s.client->poll_events(4001, 64, s.events).error(), ReducedError::of(K::Stopped));
  EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Expired));
}

// Unacknowledged reliable messages go out again 250 ms after their last send, counted as
// retransmissions; the authentication message adds to startup_bytes only once.
TEST(Pump, UnacknowledgedMessagesAreResentAndCounted) {
  PeerOptions options = holding_probes();
  options.ack_control = false;
  Session s(options);
  ASSERT_TRUE(s.client) << *s.error;
  const ClientCounters at_connect = s.client->counters();
  EXPECT_EQ(at_connect.control_retransmits, 0u);
  EXPECT_EQ(at_connect.initial_resends, 0u);
  EXPECT_EQ(at_connect.retries_ignored, 0u);
  s.at(1249);
  const auto quiet = s.client->maintain(1249);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->sent, 0u);
  EXPECT_EQ(quiet->in_flight, 2u);  // Authenticate (0) and the first probe (1)
  s.at(1250);
  const auto again = s.client->maintain(1250);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sent, 2u);
  EXPECT_EQ(again->retransmits, 2u);
  const auto& c = s.client->counters();
  EXPECT_EQ(c.control_retransmits, 2u);
  constexpr std::uint64_t AUTH_RECORD = 11 + 1 + 4 + (3 + 64 + 1 + 32) + 16;
  constexpr std::uint64_t PROBE_RECORD = 11 + 1 + 4 + (3 + 24) + 16;
  EXPECT_EQ(c.bytes_sent, at_connect.bytes_sent + AUTH_RECORD + PROBE_RECORD);
  EXPECT_EQ(c.startup_bytes, at_connect.startup_bytes);
  EXPECT_EQ(s.client->next_deadline_ms(), std::optional<std::uint64_t>(1500));

  // A downstream record counts its whole datagram; a reliable frame does not.
  s.peer.run([](PeerSession& p) {
    p.send_downstream(heartbeat_frame(1));
    p.send_control(M{M::ReliableFrame{heartbeat_frame(2)}});
  });
  ASSERT_TRUE(s.poll_events_until(2));
  EXPECT_EQ(s.client->counters().downstream_bytes, 11u + 1 + 17 + 16);
}

// After connect the pump's socket never blocks: not to receive, and not to send an ACK, a
// reliable message or an intent either.
TEST(Pump, SocketIsNonBlockingOutsideConnect) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  const int fd = udp_socket_connected_to(s.peer.endpoint());
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(s.client->poll_events(s.now(), 64, s.events).has_value());
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Pump, DroppedDatagramsAreCountedAndTheSessionGoesOn) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  ASSERT_TRUE(s.make_fresh());
  s.peer.run([](PeerSession& p) {
    p.send_corrupt_record();  // the intact record, then a copy with a corrupted tag
    p.send_downstream(heartbeat_frame(7));
    p.replay_last();          // the same datagram again
    const std::uint8_t not_a_record[] = {1, 0, 1};
    p.send_raw(not_a_record);
    p.send_raw({});
  });
  ASSERT_TRUE(s.poll_until([&] {
    const auto& c = s.client->counters();
    return s.events.size() == 2 && c.replays_dropped == 1 && c.unauthenticated_dropped == 1 && c.non_records_dropped == 2;
  }));
  EXPECT_TRUE(s.client->liveness().is_fresh());
}

TEST(Pump, OriginalOutcomesAndReceipts) {
  Session s(holding_probes());
  ASSERT_TRUE(s.client) << *s.error;
  const auto terminal = terminal_frame(41);
  const auto revoked = revoked_frame(5);
  s.peer.run([&](PeerSession& p) {
    p.send_control(M{M::OriginalOutcome{1, terminal}});
    p.send_control(M{M::OriginalOutcome{2, revoked}});
  });
  ASSERT_TRUE(s.poll_events_until(2));
  const auto& first = s.events[0];
  ASSERT_EQ(first.kind(), ClientEvent::Kind::OriginalOutcome);
  EXPECT_EQ(first.token().serial, 1u);
  EXPECT_EQ(first.token().digest, crypto::sha256(terminal));
  EXPECT_EQ(to_hex(first.bytes()), to_hex(terminal));
  const DeliveryReceiptToken t1 = first.token();
  const DeliveryReceiptToken t2 = s.events[1].token();

  // Handed back out of order: the second leaves first, the first is not held up.
  EXPECT_EQ(s.client->accept_original_outcome(t2).value(), QueueStatus::Queued);
  EXPECT_EQ(s.client->accept_original_outcome(t2).value(), QueueStatus::Queued);  // already moved
  EXPECT_EQ(s.client->accept_original_outcome(t1).value(), QueueStatus::Queued);
  const auto report = s.client->maintain(s.now());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->receipts_pending, 0u);
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.receipts.size() == 2; }));
  const auto receipts = s.peer.stats().receipts;
  EXPECT_EQ(receipts[0], std::make_pair(std::uint64_t{2}, crypto::sha256(revoked)));
  EXPECT_EQ(receipts[1], std::make_pair(std::uint64_t{1}, crypto::sha256(terminal)));

  // A token with another digest for a pending serial, then one of another client.
  s.peer.run([&](PeerSession& p) { p.send_control(M{M::OriginalOutcome{3, terminal}}); });
  ASSERT_TRUE(s.poll_events_until(3));
  auto altered = s.events[2].token();
  altered.digest[0] ^= 1;
  EXPECT_EQ(s.client->accept_original_outcome(altered).error(), ReducedError::malformed(phrase::RECEIPT_TOKEN_MISMATCH));
  EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Protocol));
  EXPECT_EQ(s.client->accept_original_outcome(t1).value(), QueueStatus::Closed);
}

TEST(Pump, ForeignReceiptTokens) {
  Session a;
  Session b;
  ASSERT_TRUE(a.client) << *a.error;
  ASSERT_TRUE(b.client) << *b.error;
  const auto terminal = terminal_frame(1);
  for (Session* s : {&a, &b}) {
    s->peer.run([&](PeerSession& p) { p.send_control(M{M::OriginalOutcome{1, terminal}}); });
    ASSERT_TRUE(s->poll_events_until(1));
  }
  // Same serial and digest, another client's instance tag.
  EXPECT_EQ(b.client->accept_original_outcome(a.events[0].token()).error(),
            ReducedError::malformed(phrase::FOREIGN_RECEIPT_TOKEN));
  EXPECT_EQ(b.client->liveness(), Liveness::stopped(FailureClass::Protocol));
  // A serial never delivered.
  auto undelivered = a.events[0].token();
  undelivered.serial = 2;
  EXPECT_EQ(a.client->accept_original_outcome(undelivered).error(), ReducedError::malformed(phrase::FOREIGN_RECEIPT_TOKEN));
  EXPECT_EQ(a.client->liveness(), Liveness::stopped(FailureClass::Protocol));
}

TEST(Pump, FullReliableWindowDefersReceipts) {
  Session s(holding_probes());
  ASSERT_TRUE(s.client) << *s.error;
  s.settle();
  s.peer.set_options([](PeerOptions& o) { o.ack_control = false; });
  const auto terminal = terminal_frame(1);
  s.peer.run([&](PeerSession& p) {
    for (std::uint64_t serial = 1; serial <= 40; ++serial) p.send_control(M{M::OriginalOutcome{serial, terminal}});
  });
  ASSERT_TRUE(s.poll_events_until(40));
  const auto report = s.client->maintain(s.now());
  ASSERT_TRUE(report.has_value());
  const std::size_t room = PROGRESS_WINDOW - report->in_flight;
  for (std::size_t i = 0; i < room; ++i)
    ASSERT_EQ(s.client->accept_original_outcome(s.events[i].token()).value(), QueueStatus::Queued) << i;
  const auto deferrals = s.client->counters().window_full_deferrals;
  EXPECT_EQ(s.client->accept_original_outcome(s.events[room].token()).value(), QueueStatus::Busy);
  EXPECT_EQ(s.client->counters().window_full_deferrals, deferrals + 1);
}

TEST(Pump, HundredAndFirstPendingReceiptIsCapacity) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  const auto terminal = terminal_frame(1);
  for (std::uint64_t batch = 0; batch < 2; ++batch) {
    s.peer.run([&](PeerSession& p) {
      for (std::uint64_t i = 1; i <= 50; ++i) p.send_control(M{M::OriginalOutcome{batch * 50 + i, terminal}});
    });
    ASSERT_TRUE(s.poll_events_until((batch + 1) * 50));
  }
  s.peer.run([&](PeerSession& p) { p.send_control(M{M::OriginalOutcome{101, terminal}}); });
  EXPECT_EQ(s.poll_until_error(), ReducedError::of(K::Capacity));
}

TEST(Pump, IntentsNeedFreshLiveness) {
  Session s(holding_probes());
  ASSERT_TRUE(s.client) << *s.error;
  const auto frame = intent_frame();
  EXPECT_EQ(s.client->send_intent(frame).error(), ReducedError::of(K::LivenessUnknown));
  EXPECT_FALSE(s.client->liveness().is_stopped());
  ASSERT_TRUE(s.answer_probes());
  ASSERT_TRUE(s.make_fresh());
  const std::vector<std::uint8_t> not_a_frame = {1, 2, 3};
  EXPECT_EQ(s.client->send_intent(not_a_frame).error(), ReducedError::malformed(phrase::INTENT_FRAME));
  EXPECT_TRUE(s.client->liveness().is_fresh());
  ASSERT_TRUE(s.client->send_intent(frame).has_value());
  EXPECT_EQ(s.client->counters().intent_datagrams, 3u);
  ASSERT_TRUE(s.peer.wait_until([](const PeerStats& st) { return st.intents == 3; }));
  EXPECT_EQ(s.peer.stats().last_intent, frame);
}

TEST(Pump, ClockRegressionStopsForGood) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  ASSERT_TRUE(s.client->poll_events(2000, 64, s.events).has_value());
  EXPECT_EQ(s.client->maintain(1999).error(), ReducedError::of(K::ClockRegression));
  EXPECT_EQ(s.client->liveness(), Liveness::stopped(FailureClass::Clock));
  EXPECT_EQ(s.client->poll_events(3000, 64, s.events).error(), ReducedError::of(K::Stopped));
  EXPECT_EQ(s.client->send_intent(intent_frame()).error(), ReducedError::of(K::LivenessUnknown));
  (void)s.client->counters();
  (void)s.client->next_deadline_ms();
}

// A session covering 30 s of caller time: probes answered every 5 s, frames and original
// outcomes down, receipts and intents up.
TEST(Pump, LongSessionBothWays) {
  Session s;
  ASSERT_TRUE(s.client) << *s.error;
  std::size_t frames = 0;
  std::size_t outcomes = 0;
  std::uint64_t next_serial = 1;
  std::size_t intents = 0;
  const auto intent = intent_frame();
  // Counts the events polled so far and hands back the tokens of the original outcomes.
  const auto take_events = [&] {
    for (const auto& e : s.events) {
      if (e.kind() == ClientEvent::Kind::Frame) {
        ++frames;
      } else {
        ++outcomes;
        const auto status = s.client->accept_original_outcome(e.token());
        ASSERT_TRUE(status.has_value()) << status.error();
      }
    }
    s.events.clear();
  };
  for (std::uint64_t t = 1000; t <= 31000; t += 50) {
    s.at(t);
    if (t % 1000 == 0 && t <= 30000) {
      const std::uint64_t serial = next_serial++;
      s.peer.run([&](PeerSession& p) {
        for (int i = 0; i < 3; ++i) p.send_downstream(heartbeat_frame(t + static_cast<std::uint64_t>(i)));
        p.send_control(M{M::ReliableFrame{heartbeat_frame(t)}});
        p.send_control(M{M::OriginalOutcome{serial, terminal_frame(static_cast<std::uint32_t>(serial))}});
      });
      std::this_thread::sleep_for(2ms);
    }
    const auto polled = s.client->poll_events(t, 64, s.events);
    ASSERT_TRUE(polled.has_value()) << polled.error() << " at " << t;
    take_events();
    const auto maintained = s.client->maintain(t);
    ASSERT_TRUE(maintained.has_value()) << maintained.error() << " at " << t;
    // The caller's clock moves on only once the peer has acknowledged what is in flight and
    // answered a pending probe, so the run does not depend on how soon the peer's thread gets
    // to run. Events polled meanwhile are taken in the next step.
    ASSERT_TRUE(s.poll_until([&] {
      const auto quiet = s.client->maintain(t);
      const auto l = s.client->liveness();
      return quiet && quiet->in_flight == 0 && l.is_fresh() && t - l.last_reply_ms < PROBE_INTERVAL_MS;
    })) << "at " << t;
    if (s.client->liveness().is_fresh() && t % 500 == 0) {
      ASSERT_TRUE(s.client->send_intent(intent).has_value());
      ++intents;
    }
    std::this_thread::sleep_for(500us);
  }
  take_events();
  ASSERT_TRUE(s.client->maintain(31000).has_value());
  EXPECT_TRUE(s.client->liveness().is_fresh());
  EXPECT_EQ(frames, 4 * 30u);
  EXPECT_EQ(outcomes, 30u);
  EXPECT_GE(s.peer.stats().probes, 6u);
  EXPECT_TRUE(s.peer.wait_until([&](const PeerStats& st) { return st.receipts.size() == 30 && st.intents == 3 * intents; }));
  EXPECT_GT(intents, 50u);
  EXPECT_EQ(s.client->counters().intent_datagrams, 3 * intents);
}

TEST(CtBytesEq, Table) {
  EXPECT_FALSE(ct_bytes_eq(bytes_of("abc"), bytes_of("abd")));
  EXPECT_FALSE(ct_bytes_eq(bytes_of("abc"), bytes_of("abcd")));
  EXPECT_TRUE(ct_bytes_eq(bytes_of(""), bytes_of("")));
  EXPECT_TRUE(ct_bytes_eq(bytes_of("abc"), bytes_of("abc")));
}

}  // namespace
}  // namespace client_test
}  // namespace sl_transport
