// The development session over a scripted transport: connect bounds, pump bounds, every stop
// path with its standard-error lines, receipts, freshness and paced input.
#include <gtest/gtest.h>

#include "sl_client_gpu/joined/session.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace joined_session_test {
namespace {

using namespace sl_client_gpu::joined;
using namespace joined_fixtures;
using sl_transport::QueueStatus;
using sl_transport::ReducedError;
using sl_transport::ReducedErrorKind;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Lines = std::vector<std::string>;

// The test keeps one reference and the scripted transport another, so results can be queued after
// connecting and inspected after the session drops its transport.
std::shared_ptr<Script> new_script() { return std::make_shared<Script>(); }

// Turns bytes captured in the script's sent list back into an intent, so tests check what was
// really encoded.
sl_intent::IntentFrame decoded(const Bytes& bytes) { return sl_intent::decode_intent_frame(bytes).value(); }

// Each case changes one input of an otherwise valid kit, so a refusal can be traced to that value
// alone.
TEST(SessionConnect, KitAndTimingBounds) {
  struct Case {
    const char* name;
    std::function<void(sl_transport::ServerKit&)> change;
    nanoseconds timeout;
    bool accepted;
  };
  using PD = sl_intent::PresentationDefId;
  // The cases fix inclusive tick periods from 1 ms to 1 s, a timeout above zero and up to 5 s, and
  // at most 1024 ticks per emit with zero refused. The defs must not be empty, repeated or
  // descending: [4, 4] and [5, 3] fail, while [9] passes.
  const Case cases[] = {
      {"tick 1 ms", [](auto& k) { k.tick_period_ns = 1'000'000; }, std::chrono::seconds(1), true},
      {"tick 1 s", [](auto& k) { k.tick_period_ns = 1'000'000'000; }, std::chrono::seconds(1), true},
      {"tick 999,999 ns", [](auto& k) { k.tick_period_ns = 999'999; }, std::chrono::seconds(1), false},
      {"tick 1 s + 1 ns", [](auto& k) { k.tick_period_ns = 1'000'000'001; }, std::chrono::seconds(1), false},
      {"timeout 5 s", [](auto&) {}, std::chrono::seconds(5), true},
      {"timeout 5 s + 1 ns", [](auto&) {}, std::chrono::seconds(5) + nanoseconds(1), false},
      {"timeout 0", [](auto&) {}, nanoseconds(0), false},
      {"ticks_per_emit 1024", [](auto& k) { k.ticks_per_emit = 1024; }, std::chrono::seconds(1), true},
      {"ticks_per_emit 1025", [](auto& k) { k.ticks_per_emit = 1025; }, std::chrono::seconds(1), false},
      {"ticks_per_emit 0", [](auto& k) { k.ticks_per_emit = 0; }, std::chrono::seconds(1), false},
      {"defs [4, 4]", [](auto& k) { k.defs = {*PD::from_raw(4), *PD::from_raw(4)}; }, std::chrono::seconds(1), false},
      {"defs [5, 3]", [](auto& k) { k.defs = {*PD::from_raw(5), *PD::from_raw(3)}; }, std::chrono::seconds(1), false},
      {"defs [9]", [](auto& k) { k.defs = {*PD::from_raw(9)}; }, std::chrono::seconds(1), true},
      {"defs empty", [](auto& k) { k.defs.clear(); }, std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto script = new_script();
    auto k = kit();
    c.change(k);
    bool connected = false;
    // Only records that it was reached, which separates a refusal by the bounds check from one
    // after connecting.
    const Connector connector = [&](const sl_transport::ServerKit& kk, milliseconds, const sl_transport::Client::Clock&)
        -> sl_transport::Result<Admitted> {
      connected = true;
      return Admitted{std::make_unique<ScriptedTransport>(script), admission(kk)};
    };
    auto s = DevelopmentSession::connect_with(k, connector, diagnostic_bindings().value(), c.timeout, env.environment());
    EXPECT_EQ(s.has_value(), c.accepted);
    // The connector runs exactly when the bounds accept the kit, so a bad kit never opens a
    // transport.
    EXPECT_EQ(connected, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(s.error().display(), "InvalidKit: development session kit/timing bounds");
      EXPECT_EQ(s.error().debug(), "SessionError { kind: InvalidKit, detail: \"development session kit/timing bounds\" }");
    }
  }
}

// Covers three failures in order of depth: the connector refuses, the core refuses the starting
// sequence, and the core refuses the catalog. The last two happen after a transport exists.
TEST(SessionConnect, RefusalsLeaveNothingBehind) {
  Env env;
  const auto k = kit();
  const Connector refused = [](const sl_transport::ServerKit&, milliseconds, const sl_transport::Client::Clock&)
      -> sl_transport::Result<Admitted> { return std::unexpected(ReducedError::of(ReducedErrorKind::Timeout)); };
  auto a = DevelopmentSession::connect_with(k, refused, diagnostic_bindings().value(), milliseconds(1000), env.environment());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind.debug(), "Connect");
  // The transport error's debug text is carried over unchanged as the detail.
  EXPECT_EQ(a.error().detail, ReducedError::of(ReducedErrorKind::Timeout).debug());

  // Zero is not a valid first sequence. The core finds this after admission, so the already opened
  // transport has to be dropped as well.
  auto zero_seq = new_script();
  auto b = DevelopmentSession::connect_with(k, scripted(zero_seq, admission(k, 0)), diagnostic_bindings().value(),
                                            milliseconds(1000), env.environment());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Core: InvalidSequenceInitialization");
  EXPECT_TRUE(zero_seq->dropped);

  auto other = admission(k);
  // The kit stays as it was and only the admission's catalog hash differs, so the two no longer
  // agree.
  other.catalog.semantic_hash ^= 1;
  auto c = DevelopmentSession::connect_with(k, scripted(new_script(), other), diagnostic_bindings().value(),
                                            milliseconds(1000), env.environment());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind.debug(), "Core");
  EXPECT_TRUE(c.error().detail.starts_with("CatalogMismatch"));
  // Failed connects are reported through the returned error alone; stop lines belong to sessions
  // that came into being.
  EXPECT_TRUE(env.lines->empty());
}

// Exactly 64 datagrams count as a budget hit and 63 do not. A hit is only a counter, and the pump
// still succeeds.
TEST(SessionPump, PollBudgetHitsOnlyAtExactlySixtyFourDatagrams) {
  for (const std::size_t datagrams : {std::size_t{63}, std::size_t{64}}) {
    Env env;
    auto script = new_script();
    auto s = session(script, env);
    // The datagram count is set apart from the events: one heartbeat arrives with 63 or 64
    // datagrams, so packets and frames must be counted separately.
    script->polls.push_back(poll_of({heartbeat(1, 5)}, datagrams));
    env.advance(milliseconds(1));
    const auto report = s.pump(*env.now);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->packets, datagrams);
    EXPECT_EQ(report->frames, 1u);
    EXPECT_EQ(report->frame_bytes, 17u);
    EXPECT_EQ(report->server_tick, 5u);
    EXPECT_EQ(s.counters().poll_budget_hits, datagrams == 64 ? 1u : 0u);
    EXPECT_EQ(s.counters().packets, datagrams);
    EXPECT_EQ(s.counters().pumps, 1u);
  }
}

// One way to stop a session: what to script, the start of the expected error, and the exact
// standard-error lines in order.
struct StopCase {
  const char* name;
  std::function<void(Script&)> script;
  std::string display;  // prefix of the error's display text
  Lines lines;
  // First sequence the session may use. The exhaustion case sets it to the largest 32-bit value,
  // so one acknowledgement uses it up.
  std::uint32_t next_seq = 1000;
};

// Drives each case through a single pump and then checks the same aftermath: one counted stop, a
// dropped transport and no liveness. Cases differ in which step of the pump fails, and the site
// tag in the lines tells those steps apart.
TEST(SessionPump, EveryStopPathWithItsTypedErrorAndClosedTags) {
  const auto io = ReducedError::of(ReducedErrorKind::Io);
  const auto replay = ReducedError::of(ReducedErrorKind::Replay);
  // The general stop line, with no class. Transport refusals write their own line with site and
  // class before it; capacity and downstream stops have no such line.
  const auto stop_line = [](std::string_view reason) {
    return "joined-session: stopped reason=" + std::string(reason) + " site=session-stop class=none";
  };
  // Limits are tripped one at a time. For example, 97 events break the batch bound, while the 65
  // events of the streams case get past it and fail later at the core table bound.
  std::vector<StopCase> cases = {
      {"poll refused", [&](Script& s) { s.polls.push_back(Poll{0, {}, replay}); },
       "Stopped(Transport): control pump: " + replay.debug(),
       {"joined-transport: refused site=control-pump class=replay", stop_line("transport")}},
      {"first maintenance refused", [&](Script& s) { s.maintains.push_back(std::unexpected(io)); },
       "Stopped(Transport): control pump: " + io.debug(),
       {"joined-transport: refused site=control-pump class=io", stop_line("transport")}},
      {"final maintenance refused",
       [&](Script& s) {
         // The first maintenance call has to succeed so that the error reaches the later one in
         // the same pump, which is reported as control maintenance instead of control pump.
         s.maintains.push_back({});
         s.maintains.push_back(std::unexpected(ReducedError::of(ReducedErrorKind::ControlExpired)));
       },
       "Stopped(Transport): control maintenance: " + ReducedError::of(ReducedErrorKind::ControlExpired).debug(),
       {"joined-transport: refused site=control-maintenance class=control-expired", stop_line("transport")}},
      {"97 events",
       [](Script& s) { s.polls.push_back(poll_of(std::vector<Bytes>(97, heartbeat(1, 2)), 64)); },
       "Stopped(Capacity): downstream batch bound", {stop_line("capacity")}},
      {"receipt queue closed",
       [](Script& s) {
         // The outcome event is needed because a receipt is offered only for an outcome. Closed is
         // a returned status, not an error, yet it ends the session, whereas Busy leaves the
         // receipt pending.
         s.polls.push_back(Poll{1, {outcome_event(terminal(5, 3), 1)}, {}});
         s.accept_always = QueueStatus::Closed;
       },
       "Stopped(Transport): outcome receipt transport closed",
       {"joined-transport: refused site=outcome-receipt class=closed", stop_line("transport")}},
      {"receipt refused",
       [&](Script& s) {
         // Same event as the closed case, but here accepting returns an error, so the class comes
         // from that error.
         s.polls.push_back(Poll{1, {outcome_event(terminal(5, 3), 1)}, {}});
         s.accepts.push_back(std::unexpected(replay));
       },
       "Stopped(Transport): outcome receipt: " + replay.debug(),
       {"joined-transport: refused site=outcome-receipt class=replay", stop_line("transport")}},
      {"undecodable frame", [](Script& s) { s.polls.push_back(poll_of({Bytes{0xEE, 1, 2}})); },
       "Stopped(Downstream): downstream shape: ", {stop_line("downstream")}},
      {"naked terminal", [](Script& s) { s.polls.push_back(poll_of({terminal(5, 3)})); },
       "Stopped(Downstream): original outcome requires a receipt-bearing carrier", {stop_line("downstream")}},
      {"state frame with a token",
       [](Script& s) { s.polls.push_back(Poll{1, {outcome_event(three_actors(1, 1), 1)}, {}}); },
       "Stopped(Downstream): original outcome requires a receipt-bearing carrier", {stop_line("downstream")}},
      {"core refuses the frame",
       [](Script& s) { s.polls.push_back(poll_of({catalog_frame(sl_intent::CatalogIdentity{8, 1})})); },
       "Stopped(Downstream): refused downstream: CatalogMismatch",
       {"joined-session: stopped reason=downstream site=apply-downstream class=catalog_mismatch"}},
      {"65 streams",
       [](Script& s) {
         std::vector<Bytes> frames;
         // Each frame uses a different first argument, from 1 to 65, so the frames open separate
         // streams instead of updating one.
         for (std::uint64_t h = 1; h <= 65; ++h) frames.push_back(state(h, 1, 1, {actor(1, 0, 0)}));
         s.polls.push_back(poll_of(frames, 64));
       },
       "Stopped(Capacity): disclosed core table bound", {stop_line("capacity")}},
      {"send refused",
       [&](Script& s) {
         // The state frame gives the session something to send, its acknowledgement; without it
         // the scripted send error would not be reached.
         s.polls.push_back(poll_of({three_actors(1, 1)}));
         s.sends.push_back(std::unexpected(io));
       },
       "Stopped(Transport): intent send: " + io.display(),
       {"joined-transport: refused site=intent-send class=io", stop_line("transport")}},
      // The acknowledgement of the state frame takes the last sequence.
      {"sequence exhausted", [](Script& s) { s.polls.push_back(poll_of({three_actors(1, 1)})); }, "Stopped(SequenceExhausted): intent sequence exhausted; fresh admission required",
       {stop_line("sequence_exhausted")}, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto script = new_script();
    // The session is connected before the case's script is applied, so queued failures are met by
    // the pump and not by the connect.
    auto s = session(script, env, c.next_seq);
    c.script(*script);
    env.advance(milliseconds(1));
    const auto r = s.pump(*env.now);
    ASSERT_FALSE(r);
    // A prefix match, because decoder and core errors may append their own detail after the fixed
    // text.
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << r.error().display();
    // Compares the whole list, so an extra, missing or reordered line fails.
    EXPECT_EQ(*env.lines, c.lines);
    EXPECT_TRUE(s.status().is_stopped());
    EXPECT_EQ(s.counters().stops, 1u);
    EXPECT_TRUE(script->dropped);
    EXPECT_FALSE(s.liveness());
    // No secret or payload text reaches standard error: closed tags only.
    for (const auto& line : *env.lines) EXPECT_EQ(line.find('"'), std::string::npos);
  }
}

// A clock that goes back stops the session, and pumping a stopped session is refused without
// polling, counting or writing.
TEST(SessionPump, ClockBackwardsThenStoppedPumpsChangeNothing) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  env.advance(milliseconds(5));
  ASSERT_TRUE(s.pump(*env.now));
  // The earlier pump set the reference time, so one nanosecond before it is enough to stop.
  const auto r = s.pump(*env.now - nanoseconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Stopped(Transport): host monotonic clock moved backwards");
  EXPECT_EQ(*env.lines, Lines{"joined-session: stopped reason=transport site=session-stop class=none"});
  const auto before = s.counters();
  const auto polls = script->poll_calls;
  // A time later than any earlier pump does not revive the session. The error now says it is
  // stopped, while the reason stays Transport.
  const auto again = s.pump(*env.now + milliseconds(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Stopped(Transport): session is stopped");
  EXPECT_EQ(s.counters(), before);
  EXPECT_EQ(script->poll_calls, polls);
  EXPECT_EQ(env.lines->size(), 1u);
  EXPECT_EQ(s.status().debug(), "Stopped(Transport)");
}

// Stopping twice is allowed. The counter and the reported reason follow the latest call, but the
// line is written for the first stop only, so the log says capacity while the status says
// Transport.
TEST(SessionPump, TwoStopsCountTwiceWriteOneLineAndKeepTheLastReason) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  (void)s.stop(StopReason::Capacity, "first");
  const auto second = s.stop(StopReason::Transport, "diagnostic clock moved backwards");
  EXPECT_EQ(second.display(), "Stopped(Transport): diagnostic clock moved backwards");
  EXPECT_EQ(s.counters().stops, 2u);
  EXPECT_EQ(*env.lines, Lines{"joined-session: stopped reason=capacity site=session-stop class=none"});
  EXPECT_EQ(s.status(), Status::stopped(StopReason::Transport));
  EXPECT_FALSE(s.input().enabled());
}

// Receipts the transport cannot take yet are held up to 100. The next outcome stops the session
// before the core applies it, so no outcome is applied without room for its receipt.
TEST(SessionPump, BusyReceiptsAreBoundedBeforeTheCoreSeesTheOutcome) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  script->accept_always = QueueStatus::Busy;
  std::uint64_t serial = 1;
  // The 100 receipts arrive as 60 and 40 because a single poll of 100 events would trip the batch
  // bound first, as 97 already do.
  for (const std::size_t batch : {std::size_t{60}, std::size_t{40}}) {
    Poll p;
    p.datagrams = batch;
    // The outcome is the same each time and only the serial changes, so repeated outcomes still
    // each hold a receipt slot.
    for (std::size_t i = 0; i < batch; ++i) p.events.push_back(outcome_event(terminal(5, 3), serial++));
    script->polls.push_back(std::move(p));
    env.advance(milliseconds(1));
    ASSERT_TRUE(s.pump(*env.now));
  }
  EXPECT_EQ(s.pending_receipts(), 100u);
  // Taken before the receipt that does not fit, to show afterwards that the core was not given its
  // outcome.
  const auto applied = s.counters().applied_frames;
  script->polls.push_back(Poll{1, {outcome_event(terminal(5, 3), serial)}, {}});
  env.advance(milliseconds(1));
  const auto r = s.pump(*env.now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Stopped(Capacity): pending outcome receipt bound");
  EXPECT_EQ(s.counters().applied_frames, applied);
  EXPECT_EQ(s.pending_receipts(), 100u);  // kept, never sent
}

TEST(SessionPump, ReceiptsFlowOnceTheWindowFrees) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  script->polls.push_back(Poll{2, {outcome_event(terminal(5, 3), 1), outcome_event(terminal(6, 3), 2)}, {}});
  // The first receipt is queued and the second meets a full window, so serial 2 stays pending. The
  // next pump offers it again with no new event.
  script->accepts = {QueueStatus::Queued, QueueStatus::Busy};
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  EXPECT_EQ(s.pending_receipts(), 1u);
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  EXPECT_EQ(s.pending_receipts(), 0u);
  // Two entries in order show that serial 1 is not sent again and that the busy attempt was not
  // recorded as accepted.
  ASSERT_EQ(script->accepted.size(), 2u);
  EXPECT_EQ(script->accepted[0].serial, 1u);
  EXPECT_EQ(script->accepted[1].serial, 2u);
}

// The age measures time since the scene last changed, so traffic that leaves the scene as it was
// must not make it look fresh.
TEST(SessionPump, StaleStateAndHeartbeatsLeaveTheSceneAge) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  // No frame has been applied yet, so there is no age, which is distinct from an age of zero.
  EXPECT_EQ(s.last_applied_age(*env.now), std::nullopt);
  script->polls.push_back(poll_of({three_actors(2, 10)}));
  env.advance(milliseconds(1));
  const Instant applied_at = *env.now;
  ASSERT_TRUE(s.pump(applied_at));
  EXPECT_EQ(s.counters().applied_frames, 1u);
  // An older state frame is stale; a heartbeat applies but is no scene change.
  script->polls.push_back(poll_of({three_actors(1, 9), heartbeat(1, 11)}));
  env.advance(milliseconds(7));
  ASSERT_TRUE(s.pump(*env.now));
  EXPECT_EQ(s.counters().stale_frames, 1u);
  // The two are the first state frame and the later heartbeat; the stale frame is counted apart.
  EXPECT_EQ(s.counters().applied_frames, 2u);
  // Still measured from the first pump, 7 ms ago, although a heartbeat was applied just now.
  EXPECT_EQ(s.last_applied_age(*env.now), milliseconds(7));
  // Asking for a time before the scene was applied gives no value instead of a negative age.
  EXPECT_EQ(s.last_applied_age(applied_at - nanoseconds(1)), std::nullopt);
}

// While liveness is unknown, the pump keeps receiving but holds back acknowledgements and intents.
// It also forgets held motion, so old input is not sent once liveness returns.
TEST(SessionPump, UnknownLivenessSendsNothingClearsInputAndRestartsThePacer) {
  Env env;
  auto script = new_script();
  // An empty liveness replaces the script's default before connecting, so the session has not
  // known the peer to be live.
  script->liveness = sl_transport::Liveness{};
  auto s = session(script, env);
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5)}));
  ASSERT_TRUE(s.input_mut().set_motion(Motion{{0, 1000}}));
  env.advance(milliseconds(500));
  ASSERT_TRUE(s.pump(*env.now));
  env.advance(milliseconds(500));
  const auto r = s.pump(*env.now);
  ASSERT_TRUE(r);
  // 500 ms at 50 ms per tick would be 10 ticks, but a pump reports at most 8.
  EXPECT_EQ(r->due_ticks, 8u);
  EXPECT_EQ(r->acks, 0u);
  EXPECT_EQ(r->intents, 0u);
  EXPECT_TRUE(script->sent.empty());
  EXPECT_EQ(s.input().motion(), Motion{});
  ASSERT_TRUE(s.next_deadline());
  // A full period from now, so the time spent without liveness is not carried forward as overdue
  // ticks.
  EXPECT_EQ(*s.next_deadline(), *env.now + milliseconds(50));
  // The polled state frame alone does not make the session Live.
  EXPECT_EQ(s.status().debug(), "AwaitingState");
}

// A late pump must not release a burst: eight due ticks of held movement become one intent, and a
// newer heartbeat tick is needed for the next.
TEST(SessionPump, EightDueTicksOfHeldMovementSendOneIntentPerPump) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5)}));
  env.advance(milliseconds(1));
  auto first = s.pump(*env.now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->acks, 1u);  // the state frame's acknowledgement
  EXPECT_EQ(s.status().debug(), "Live");
  // Set once and held, so each later pump has to repeat the movement without further input calls.
  ASSERT_TRUE(s.input_mut().set_motion(Motion{{0, 1000}}));
  for (std::uint64_t tick = 6; tick <= 8; ++tick) {
    script->polls.push_back(poll_of({heartbeat(1, tick)}));
    // 400 ms is exactly eight periods of 50 ms.
    env.advance(milliseconds(400));
    const auto r = s.pump(*env.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->due_ticks, 8u);
    EXPECT_EQ(r->intents, 1u);
  }
  EXPECT_EQ(s.counters().intents, 3u);
  // Without a newer heartbeat, wall-clock debt mints nothing.
  env.advance(milliseconds(400));
  // Eight more ticks are due here too, but the server tick is still 8, which already has its
  // intent.
  ASSERT_EQ(s.pump(*env.now)->intents, 0u);
  // The last pump sent nothing, so this is still the third intent, stamped with heartbeat tick 8.
  const auto last = decoded(script->sent.back());
  const auto* move = last.kind.get_if<sl_intent::IntentKind::Move>();
  ASSERT_NE(move, nullptr);
  EXPECT_NE(move->intent_z_mm, 0);
  EXPECT_EQ(last.client_tick, 8u);
}

// A press and release between two pumps must still reach the server as a movement followed by a
// zero movement; otherwise a quick tap would be lost.
TEST(SessionPump, TapThenNeutralReleaseAcrossTwoPumps) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5)}));
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  // Number of frames sent so far, used as an offset to skip the acknowledgement.
  const auto acks = script->sent.size();
  ASSERT_TRUE(s.input_mut().set_motion(Motion{{1000, 0}}));
  // The release comes before any pump has seen the press, so the session has to remember the tap.
  ASSERT_TRUE(s.input_mut().release_motion(Motion{}));
  for (std::uint64_t tick = 6; tick <= 8; ++tick) {
    script->polls.push_back(poll_of({heartbeat(1, tick)}));
    env.advance(milliseconds(50));
    ASSERT_TRUE(s.pump(*env.now));
  }
  // Three pumps give two frames: the tap, then the neutral release. The third has nothing left to
  // say.
  ASSERT_EQ(script->sent.size(), acks + 2);
  const auto tap_frame = decoded(script->sent[acks]);
  const auto release_frame = decoded(script->sent[acks + 1]);
  const auto* tap = tap_frame.kind.get_if<sl_intent::IntentKind::Move>();
  const auto* release = release_frame.kind.get_if<sl_intent::IntentKind::Move>();
  ASSERT_TRUE(tap && release);
  EXPECT_NE(tap->intent_x_mm, 0);
  EXPECT_EQ(release->intent_x_mm, 0);
  EXPECT_EQ(release->intent_z_mm, 0);
}

// Turning starts from the facing the server last disclosed and not from zero.
TEST(SessionPump, AnchoredTurnSendsTheDisclosedFacingPlusOneStep) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  // The 900 passed here is the actor's facing and comes out as 90,000 millidegrees.
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5, 900)}));
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  const auto acks = script->sent.size();
  ASSERT_TRUE(s.input_mut().set_turn(1, false, false));
  script->polls.push_back(poll_of({heartbeat(1, 6)}));
  env.advance(milliseconds(50));
  ASSERT_TRUE(s.pump(*env.now));
  ASSERT_EQ(script->sent.size(), acks + 1);
  const auto aim_frame = decoded(script->sent.back());
  const auto* aim = aim_frame.kind.get_if<sl_intent::IntentKind::Aim>();
  ASSERT_NE(aim, nullptr);
  EXPECT_EQ(aim->facing_millideg, 99'000);  // 90 degrees + 9 for one 50 ms tick
  // The local heading moves with the sent aim, so it equals 90,000 + 9,000 and not the older
  // disclosed facing.
  EXPECT_EQ(s.input().turn().heading_millideg(), 99'000);
}

// Movement that cannot be tied to a disclosed unit is dropped and counted; the pump succeeds and
// the session goes on.
TEST(SessionPump, MovementWithoutADisclosedUnitIsCountedNotSent) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  // The frame lists actor 2 alone, so it is a valid state to acknowledge but does not show the
  // unit being controlled.
  script->polls.push_back(poll_of({heartbeat(1, 5), state(1, 1, 5, {actor(2, 0, 0)})}));
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  const auto acks = script->sent.size();
  ASSERT_TRUE(s.input_mut().set_motion(Motion{{0, 1000}}));
  script->polls.push_back(poll_of({heartbeat(1, 6)}));
  env.advance(milliseconds(50));
  ASSERT_TRUE(s.pump(*env.now));
  EXPECT_EQ(script->sent.size(), acks);
  EXPECT_EQ(s.counters().undisclosed_control_inputs, 1u);
}

// The host can sleep until this instant, so it has to cover both the next input tick and the
// transport's own timer.
TEST(SessionPump, NextDeadlineIsTheEarlierOfPacerAndTransport) {
  Env env;
  auto script = new_script();
  auto s = session(script, env);
  // The pacer has not started before the first pump and the script sets no transport deadline, so
  // there is nothing to wait for.
  EXPECT_EQ(s.next_deadline(), std::nullopt);
  script->deadline_ms = 20;
  // The transport deadline is in milliseconds from the session epoch, not from now.
  EXPECT_EQ(s.next_deadline(), s.epoch() + milliseconds(20));
  env.advance(milliseconds(1));
  ASSERT_TRUE(s.pump(*env.now));
  // The pump at 1 ms puts the pacer at 51 ms, so the transport's 20 ms still comes first.
  EXPECT_EQ(s.next_deadline(), s.epoch() + milliseconds(20));
  script->deadline_ms = 5000;
  // Now 51 ms is earlier than 5000 ms, so the pacer decides.
  EXPECT_EQ(s.next_deadline(), *env.now + milliseconds(50));
  // The largest value does not fit once converted to nanoseconds. It must act as a very late
  // deadline and leave the pacer's in place, not wrap round to an early one.
  script->deadline_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(s.next_deadline(), *env.now + milliseconds(50));
}

}  // namespace
}  // namespace joined_session_test
