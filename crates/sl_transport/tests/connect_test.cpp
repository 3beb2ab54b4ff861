// End-to-end connects against the loopback peer over real sockets.
#include <gtest/gtest.h>

#include <chrono>

#include "sl_transport/client.hpp"
#include "support/peer.hpp"
#include "support/test_bytes.hpp"

namespace sl_transport {
namespace connect_test {
namespace {

using namespace sl_transport::test;
using namespace std::chrono_literals;
using K = ReducedErrorKind;
namespace net = sl_platform::net;

// The sizes of the startup exchange on the wire.
constexpr std::uint64_t AUTH_RECORD = 11 + 1 + 4 + (3 + 64 + 1 + 32) + 16;  // operator credential
constexpr std::uint64_t ADMISSION_COUNTED = 3 + 122 + 32;

// A clock that answers `first` for its first `hold` readings, then `later`.
struct SteppedClock {
  std::atomic<int> calls{0};
  std::uint64_t first = 1000;
  int hold = 2;
  std::uint64_t later = 4000;
  Client::Clock fn() {
    return [this] { return calls++ < hold ? first : later; };
  }
};

TEST(Connect, SucceedsAndLeavesOneProbePending) {
  LoopbackPeer peer;
  ManualClock clock;
  auto client = connect_to(peer, clock.fn());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(peer.stats().credential_matched);
  EXPECT_EQ(client->liveness(), Liveness{});
  std::optional<AdmissionReply> expected;
  peer.run([&](PeerSession& session) { expected = session.admission(); });
  EXPECT_EQ(client->admitted(), *expected);
  EXPECT_EQ(client->admitted().next_intent_seq, 1000u);
  const auto& c = client->counters();
  EXPECT_EQ(c.retries_answered, 0u);
  EXPECT_EQ(c.startup_bytes, 44 + 99 + AUTH_RECORD + ADMISSION_COUNTED);
  // The probe pushed right after admission is due 3000 ms after it, or resent after 250.
  EXPECT_EQ(client->next_deadline_ms(), std::optional<std::uint64_t>(1250));
  EXPECT_TRUE(peer.wait_until([](const PeerStats& s) { return s.probes == 1; }));
}

TEST(Connect, AnswersOneRetryWithTheCookie) {
  PeerOptions options;
  options.retries = 1;
  LoopbackPeer peer(options);
  ManualClock clock;
  auto client = connect_to(peer, clock.fn());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->counters().retries_answered, 1u);
  EXPECT_EQ(client->counters().startup_bytes, 44 + 43 + 84 + 99 + AUTH_RECORD + ADMISSION_COUNTED);
  EXPECT_EQ(peer.stats().initial_sizes, (std::vector<std::size_t>{44, 84}));
}

TEST(Connect, OverIpv6) {
  PeerOptions options;
  options.family = net::Family::V6;
  LoopbackPeer peer(options);
  ManualClock clock;
  auto client = connect_to(peer, clock.fn());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_FALSE(peer.endpoint().is_v4());
}

TEST(Connect, HandshakeFailures) {
  struct Case {
    const char* name;
    PeerOptions options;
    ReducedError expected;
    std::vector<std::size_t> initials;  // empty: not checked
  };
  auto with = [](auto change) {
    PeerOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"silent peer", with([](PeerOptions& o) { o.answer_initials = false; }), ReducedError::timeout(stage::FIRST_FLIGHT),
       {44, 44, 44, 44}},
      {"four ignored retries", with([](PeerOptions& o) { o.retries = 5; }), ReducedError::timeout(stage::AFTER_RETRY),
       {44, 84, 84, 84, 84}},
      {"accept version 2", with([](PeerOptions& o) { o.accept_fault = PeerOptions::AcceptFault::WrongVersion; }),
       ReducedError::unknown_version(2, 1), {}},
      {"accept of 98 bytes", with([](PeerOptions& o) { o.accept_fault = PeerOptions::AcceptFault::ShortLength; }),
       ReducedError::malformed(phrase::ACCEPT), {}},
      {"signed by another key", with([](PeerOptions& o) { o.accept_fault = PeerOptions::AcceptFault::OtherKey; }),
       ReducedError::of(K::ServerIdentityRejected), {44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.options);
    ManualClock clock;
    // A short receive timeout where the peer stays silent; elsewhere room for a loaded machine.
    const auto timeout = c.options.answer_initials ? 500ms : 40ms;
    const auto client = connect_to(peer, clock.fn(), timeout);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), c.expected);
    if (!c.initials.empty()) {
      EXPECT_TRUE(peer.wait_until([&](const PeerStats& s) { return s.initial_sizes.size() >= c.initials.size(); }));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(peer.stats().initial_sizes, c.initials);
    }
    EXPECT_EQ(peer.stats().authenticates, 0u);
  }
}

// A per-receive timeout too long for the socket layer's nanoseconds is capped, not wrapped.
TEST(Connect, VeryLongHandshakeTimeoutConnects) {
  LoopbackPeer peer;
  ManualClock clock;
  const auto client = connect_to(peer, clock.fn(), std::chrono::milliseconds::max());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->liveness(), Liveness{});
}

TEST(Connect, ZeroTimeoutSendsNothing) {
  LoopbackPeer peer;
  ManualClock clock;
  const auto client = connect_to(peer, clock.fn(), 0ms);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ReducedError::malformed(phrase::ZERO_HANDSHAKE_TIMEOUT));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.stats().datagrams, 0u);
}

// Nothing listens: Linux reports ICMP port unreachable on the connected socket as
// ECONNREFUSED, which is an Io error, not a time-out.
TEST(Connect, ClosedPortIsIo) {
  net::SocketAddress closed;
  {
    auto s = net::UdpSocket::bind(net::SocketAddress::loopback(net::Family::V4, 0));
    ASSERT_TRUE(s.has_value());
    closed = s->local_address().value();
  }
  LoopbackPeer peer;  // only for a kit
  const ServerKit kit = peer.kit();
  ManualClock clock;
  const auto client = Client::connect(closed, kit.server_key, peer.credential(), kit.catalog, kit.world, 500ms, clock.fn());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), K::Io);
  EXPECT_EQ(client.error().io_error().kind, net::IoKind::ConnectionRefused);
  EXPECT_EQ(client.error().display(), "io: Connection refused (os error 111)");
}

TEST(Connect, AuthenticationRefusals) {
  struct Case {
    const char* name;
    PeerOptions options;
    ReducedError expected;
  };
  auto with = [](auto change) {
    PeerOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"refusal", with([](PeerOptions& o) { o.auth_reply = PeerOptions::AuthReply::Refuse; }),
       ReducedError::refused(RefusalReason::Credential)},
      {"refusal capacity",
       with([](PeerOptions& o) {
         o.auth_reply = PeerOptions::AuthReply::Refuse;
         o.refusal = RefusalReason::Capacity;
       }),
       ReducedError::refused(RefusalReason::Capacity)},
      {"other world", with([](PeerOptions& o) { o.other_world = true; }), ReducedError::of(K::WorldMismatch)},
      {"other catalog", with([](PeerOptions& o) { o.other_catalog = true; }), ReducedError::refused(RefusalReason::Catalog)},
      {"echo 11", with([](PeerOptions& o) { o.protocol_echo = 11; }), ReducedError::refused(RefusalReason::Catalog)},
      {"startup reply", with([](PeerOptions& o) { o.auth_reply = PeerOptions::AuthReply::StartupReply; }),
       ReducedError::malformed(phrase::AUTHENTICATION_REPLY)},
      {"startup status", with([](PeerOptions& o) { o.auth_reply = PeerOptions::AuthReply::StartupStatus; }),
       ReducedError::malformed(phrase::AUTHENTICATION_REPLY)},
      {"97 events during the wait", with([](PeerOptions& o) { o.frames_before_reply = 97; }), ReducedError::of(K::Capacity)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.options);
    ManualClock clock;
    const auto client = connect_to(peer, clock.fn());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), c.expected);
    EXPECT_EQ(peer.stats().authenticates, 1u);
  }
}

// The peer acknowledges Authenticate but never replies: the caller-time deadline ends the wait.
TEST(Connect, NeverReplyTimesOut) {
  PeerOptions options;
  options.auth_reply = PeerOptions::AuthReply::Silent;
  LoopbackPeer peer(options);
  SteppedClock clock;
  const auto client = connect_to(peer, clock.fn());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ReducedError::timeout(stage::BOUNDED_CONTROL_REPLY));
}

// The same with a real clock: the wait ends about 3 seconds after the message was pushed. The
// clock's readings show it: the first one sets the deadline, every later one but the last falls
// before it, so the wait ends at its first pass at or past the deadline, or at its own three
// seconds of wall time. The connect timeout is long, so a receive that waited for it instead of
// the time left would outlast the whole wait.
TEST(Connect, NeverReplyTimesOutAfterAboutThreeSeconds) {
  PeerOptions options;
  options.auth_reply = PeerOptions::AuthReply::Silent;
  LoopbackPeer peer(options);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> readings;
  const auto clock = [start, &readings] {
    readings.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    return readings.back();
  };
  constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(60);
  const auto client = connect_to(peer, clock, CONNECT_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ReducedError::timeout(stage::BOUNDED_CONTROL_REPLY));
  EXPECT_GE(took, 2900ms);
  ASSERT_GE(readings.size(), 2u);
  const std::uint64_t deadline = readings.front() + 3000;
  for (std::size_t i = 1; i + 1 < readings.size(); ++i) EXPECT_LT(readings[i], deadline) << "reading " << i;
  EXPECT_LT(took, CONNECT_TIMEOUT);
}

// Never acknowledged: the reliable lifetime runs out in the maintenance pass before the
// deadline check of the same iteration, and the expiry line is written.
TEST(Connect, NeverAckExpiresTheAuthentication) {
  PeerOptions options;
  options.auth_reply = PeerOptions::AuthReply::Silent;
  options.ack_control = false;
  LoopbackPeer peer(options);
  SteppedClock clock;
  testing::internal::CaptureStderr();
  const auto client = connect_to(peer, clock.fn());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ReducedError::of(K::ControlExpired));
  EXPECT_EQ(err, "client-control-expiry: site=maintain class=reliable-age\n");
}

}  // namespace
}  // namespace connect_test
}  // namespace sl_transport
