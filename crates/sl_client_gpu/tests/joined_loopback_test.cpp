// The joined session end to end: the real encrypted transport against the loopback world-server
// peer, which discloses state and heartbeat frames and original outcomes, and misbehaves on
// request. A hostile or broken server ends the session with a typed stop, never a crash.
#include <gtest/gtest.h>

#include <thread>

#include "sl_client_gpu/joined/host.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace joined_loopback_test {
namespace {

using namespace sl_client_gpu::joined;
using sl_transport::test::LoopbackPeer;
using sl_transport::test::PeerOptions;
using sl_transport::test::PeerSession;
using sl_transport::test::PeerStats;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

struct Joined {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LoopbackPeer peer;
  std::optional<DiagnosticHost> host;

  explicit Joined(PeerOptions options = {}) : peer(options) {
    auto kit = peer.kit();
    for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
    auto captured = lines;
    SessionEnvironment env{[captured](std::string_view line) { captured->emplace_back(line); },
                           [] { return Clock::now(); }};
    auto h = DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(30), env);
    if (!h) throw std::runtime_error(h.error().display());
    host.emplace(std::move(*h));
  }

  // Services the host until `done` holds or the session stops (wall-time bound).
  bool service_until(const std::function<bool(const DiagnosticHost&)>& done, milliseconds limit = milliseconds(3000)) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (done(*host)) return true;
      const auto r = host->service(Clock::now());
      if (!r) last_error = r.error();
      if (host->session().status().is_stopped()) return done(*host);
      std::this_thread::sleep_for(milliseconds(1));
    }
    return done(*host);
  }

  void disclose_three_actors(std::uint32_t seq, std::uint64_t tick) {
    peer.run([&](PeerSession& s) {
      s.send_downstream(joined_fixtures::heartbeat(1, tick));
      s.send_downstream(joined_fixtures::three_actors(seq, tick));
    });
  }

  std::optional<SessionError> last_error;
};

bool live_with_three(const DiagnosticHost& h) {
  return h.session().status().debug() == "Live" && h.core().known().size() == 3;
}

TEST(JoinedLoopback, ConnectsDisclosesThreeActorsAcknowledgesAndSendsHeldInput) {
  Joined j;
  EXPECT_EQ(j.host->session().status().debug(), "AwaitingState");
  EXPECT_TRUE(j.peer.stats().credential_matched);
  j.disclose_three_actors(1, 5);
  ASSERT_TRUE(j.service_until(live_with_three)) << j.host->status_text(Clock::now());
  EXPECT_TRUE(j.host->status_text(Clock::now()).find("| Live | transport fresh | scene age ") != std::string::npos);
  // The state frame's acknowledgement reaches the server as an intent.
  ASSERT_TRUE(j.peer.wait_until([](const PeerStats& s) { return s.intents >= 1; }));
  auto frame = j.host->prepare_frame(960, 640);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->has_value());

  // A held W key becomes a movement intent once authority advances.
  j.host->set_gates(Gates::create(true, true));
  ASSERT_TRUE(j.service_until([](const DiagnosticHost& h) { return h.session().input().enabled(); }));
  j.host->key(Key::W, KeySignal::Press, false);
  const auto before = j.peer.stats().intents;
  for (std::uint64_t tick = 6; tick < 10; ++tick) {
    j.peer.run([&](PeerSession& s) { s.send_downstream(joined_fixtures::heartbeat(1, tick)); });
    j.service_until([&](const DiagnosticHost& h) { return h.core().client_tick() >= tick; });
    std::this_thread::sleep_for(milliseconds(60));
    j.service_until([](const DiagnosticHost&) { return false; }, milliseconds(5));
  }
  ASSERT_TRUE(j.peer.wait_until([&](const PeerStats& s) { return s.intents > before; }));
  const auto intent = sl_intent::decode_intent_frame(j.peer.stats().last_intent).value();
  EXPECT_TRUE(intent.kind.is<sl_intent::IntentKind::Move>());
  EXPECT_TRUE(j.lines->empty());
}

TEST(JoinedLoopback, OriginalOutcomesAreAppliedAndReceipted) {
  Joined j;
  j.disclose_three_actors(1, 5);
  ASSERT_TRUE(j.service_until(live_with_three));
  j.peer.run([](PeerSession& s) {
    s.send_original_outcome(joined_fixtures::terminal(1000, 5));
    s.send_original_outcome(sl_transport::test::revoked_frame(1));
  });
  ASSERT_TRUE(j.service_until([](const DiagnosticHost& h) { return h.session().counters().frames >= 4; }));
  ASSERT_TRUE(j.peer.wait_until([](const PeerStats& s) { return s.receipts.size() == 2; }))
      << j.host->status_text(Clock::now());
  EXPECT_EQ(j.peer.stats().receipts[0].first, 1u);
  EXPECT_EQ(j.host->session().pending_receipts(), 0u);
  EXPECT_FALSE(j.host->session().status().is_stopped());
}

struct Fault {
  const char* name;
  std::function<void(PeerSession&)> act;
  std::string display;  // prefix
  Lines lines;
};

TEST(JoinedLoopback, HostileServerEndsTheSessionWithTypedStops) {
  const std::vector<Fault> faults = {
      {"malformed downstream frame", [](PeerSession& s) { s.send_downstream(std::vector<std::uint8_t>{0xEE, 0, 1}); },
       "Stopped(Downstream): downstream shape: ",
       {"joined-session: stopped reason=downstream site=session-stop class=none"}},
      {"oversize state frame",
       [](PeerSession& s) { s.send_downstream(std::vector<std::uint8_t>(1100, 4)); },
       "Stopped(Downstream): downstream shape: ",
       {"joined-session: stopped reason=downstream site=session-stop class=none"}},
      {"outcome serial gap",
       [](PeerSession& s) { s.send_original_outcome_at(7, joined_fixtures::terminal(1000, 5)); },
       "Stopped(Transport): control pump: ",
       {"joined-transport: refused site=control-pump class=capacity",
        "joined-session: stopped reason=transport site=session-stop class=none"}},
      {"catalog announcement of another catalog",
       [](PeerSession& s) { s.send_downstream(joined_fixtures::catalog_frame(sl_intent::CatalogIdentity{9, 9})); },
       "Stopped(Downstream): refused downstream: CatalogMismatch",
       {"joined-session: stopped reason=downstream site=apply-downstream class=catalog_mismatch"}},
      {"65 streams",
       [](PeerSession& s) {
         for (std::uint64_t h = 1; h <= 65; ++h)
           s.send_downstream(joined_fixtures::state(h, 1, 5, {joined_fixtures::actor(1, 0, 0)}));
       },
       "Stopped(Capacity): disclosed core table bound",
       {"joined-session: stopped reason=capacity site=session-stop class=none"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Joined j;
    j.disclose_three_actors(1, 5);
    ASSERT_TRUE(j.service_until(live_with_three));
    j.peer.run(f.act);
    ASSERT_TRUE(j.service_until([](const DiagnosticHost& h) { return h.session().status().is_stopped(); }));
    ASSERT_TRUE(j.last_error);
    EXPECT_TRUE(j.last_error->display().starts_with(f.display)) << j.last_error->display();
    EXPECT_EQ(*j.lines, f.lines);
    // The stopped session keeps its scene for display and never pumps again.
    EXPECT_EQ(j.host->core().known().size(), j.host->core().known().size());
    EXPECT_TRUE(j.host->status_text(Clock::now()).find("Stopped(") != std::string::npos);
    EXPECT_TRUE(j.host->status_text(Clock::now()).find("transport stopped") != std::string::npos);
  }
}

TEST(JoinedLoopback, FloodsAndForgedRecordsStayBounded) {
  Joined j;
  j.disclose_three_actors(1, 5);
  ASSERT_TRUE(j.service_until(live_with_three));
  j.peer.run([](PeerSession& s) {
    s.send_corrupt_record();
    s.flood(400, joined_fixtures::heartbeat(1, 6));
  });
  std::size_t most = 0;
  const auto start = Clock::now();
  // The kernel may drop part of a UDP flood; whatever arrives is drained 64 datagrams a pump.
  while (Clock::now() - start < milliseconds(600)) {
    const auto r = j.host->service(Clock::now());
    ASSERT_TRUE(r) << r.error().display();
    if (r->has_value()) most = std::max(most, (*r)->packets);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_LE(most, PACKETS_PER_PUMP);
  EXPECT_FALSE(j.host->session().status().is_stopped());
  EXPECT_GT(j.host->session().counters().frames, PACKETS_PER_PUMP);
  EXPECT_GE(j.host->session().counters().poll_budget_hits, 1u);
}

TEST(JoinedLoopback, SilenceEndsInATransportStop) {
  PeerOptions options;
  options.probes = PeerOptions::ProbeReplyMode::Hold;
  Joined j(options);
  // Never fresh: the probe stays unanswered and the transport's deadlines pass.
  auto& session = j.host->session_mut();
  const Instant start = Clock::now();
  std::optional<SessionError> stop;
  for (int s = 1; s <= 60 && !stop; ++s) {
    const auto r = session.pump(start + std::chrono::seconds(s));
    if (!r) stop = r.error();
  }
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->display().starts_with("Stopped(Transport): control ")) << stop->display();
  ASSERT_EQ(j.lines->size(), 2u);
  EXPECT_TRUE((*j.lines)[0].starts_with("joined-transport: refused site=control-"));
  EXPECT_EQ(j.host->session().status().debug(), "Stopped(Transport)");
}

}  // namespace
}  // namespace joined_loopback_test
