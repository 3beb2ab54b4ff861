// The diagnostic host: start checks, service cadence, clock rules, camera follow, frames over
// the flat plane and the status text.
#include <gtest/gtest.h>

#include "sl_client_gpu/joined/host.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace joined_host_test {
namespace {

using namespace sl_client_gpu::joined;
using namespace joined_fixtures;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace net = sl_platform::net;

DiagnosticHost host_of(const std::shared_ptr<Script>& script, const Env& env, nanoseconds duration = seconds(60)) {
  auto h = DiagnosticHost::connect_with(kit(), scripted(script), duration, env.environment());
  if (!h) throw std::runtime_error(h.error().display());
  return std::move(*h);
}

TEST(DiagnosticHost, LoopbackAndDurationChecksComeBeforeAnyConnect) {
  struct Case {
    const char* name;
    net::SocketAddress endpoint;
    nanoseconds duration;
    const char* refusal;  // nullptr: accepted
  };
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  const char* loopback = "InvalidKit: joined diagnostic requires a loopback endpoint";
  const char* duration = "InvalidKit: joined diagnostic duration must be 1..600 seconds";
  const Case cases[] = {
      {"127.0.0.1", net::SocketAddress::v4({127, 0, 0, 1}, 4000), seconds(60), nullptr},
      {"127.0.0.2", net::SocketAddress::v4({127, 0, 0, 2}, 4000), seconds(60), nullptr},
      {"127.255.255.254", net::SocketAddress::v4({127, 255, 255, 254}, 4000), seconds(60), nullptr},
      {"::1", net::SocketAddress::v6(v6_loopback, 4000), seconds(60), nullptr},
      {"10.0.0.1", net::SocketAddress::v4({10, 0, 0, 1}, 4000), seconds(60), loopback},
      {"128.0.0.1", net::SocketAddress::v4({128, 0, 0, 1}, 4000), seconds(60), loopback},
      {"::ffff:127.0.0.1 (mapped)", net::SocketAddress::v6(mapped, 4000), seconds(60), loopback},
      {"1 s", net::SocketAddress::v4({127, 0, 0, 1}, 4000), seconds(1), nullptr},
      {"600 s", net::SocketAddress::v4({127, 0, 0, 1}, 4000), seconds(600), nullptr},
      {"999 ms", net::SocketAddress::v4({127, 0, 0, 1}, 4000), milliseconds(999), duration},
      {"601 s", net::SocketAddress::v4({127, 0, 0, 1}, 4000), seconds(601), duration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto k = kit();
    k.endpoint = c.endpoint;
    bool connected = false;
    auto script = std::make_shared<Script>();
    const Connector connector = [&](const sl_transport::ServerKit& kk, milliseconds timeout,
                                    const sl_transport::Client::Clock&) -> sl_transport::Result<Admitted> {
      connected = true;
      EXPECT_EQ(timeout, milliseconds(1000));
      return Admitted{std::make_unique<ScriptedTransport>(script), admission(kk)};
    };
    auto h = DiagnosticHost::connect_with(k, connector, c.duration, env.environment());
    EXPECT_EQ(h.has_value(), c.refusal == nullptr);
    EXPECT_EQ(connected, c.refusal == nullptr);
    if (c.refusal) {
      EXPECT_EQ(h.error().display(), c.refusal);
    }
  }
}

TEST(DiagnosticHost, StartState) {
  Env env;
  auto h = host_of(std::make_shared<Script>(), env, seconds(30));
  EXPECT_EQ(h.finish(), *env.now + seconds(30));
  EXPECT_FALSE(h.session().input().enabled());
  EXPECT_EQ(h.core().rig().distance_mm, 12'000u);
  EXPECT_EQ(h.core().rig().pitch_millideg, -25'000);
  EXPECT_EQ(h.status_text(*env.now),
            "Tessary | LOCAL DIAGNOSTIC: synthetic plane/markers | AwaitingState | transport fresh | scene age unknown "
            "| input None/None");
}

TEST(DiagnosticHost, CreateRefusesAClockBeforeTheSession) {
  Env env;
  auto script = std::make_shared<Script>();
  auto s = session(script, env);
  env.advance(milliseconds(5));
  ASSERT_TRUE(s.pump(*env.now));
  auto h = DiagnosticHost::create(std::move(s), seconds(10), *env.now - nanoseconds(1));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "InvalidKit: diagnostic clock predates session");
}

TEST(DiagnosticHost, ServiceCadenceBetweenOneAndTenMillisecondsAndNeverPastFinish) {
  Env env;
  auto script = std::make_shared<Script>();
  auto h = host_of(script, env, seconds(1));
  const Instant start = *env.now;
  // The session's deadline 50 ms ahead (the pacer): capped at 10 ms.
  auto r = h.service(start);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(h.next_service(), start + milliseconds(10));
  // Before next_service: no pump.
  const auto polls = script->poll_calls;
  r = h.service(start + milliseconds(5));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(script->poll_calls, polls);
  // A transport deadline 0.2 ms ahead: raised to 1 ms.
  const Instant at = start + milliseconds(10);
  script->deadline_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(at - h.session().epoch()).count());
  r = h.service(at);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(h.next_service(), at + milliseconds(1));
  // Near the end: never after finish.
  script->deadline_ms.reset();
  const Instant near = h.finish() - std::chrono::microseconds(500);
  r = h.service(near);
  ASSERT_TRUE(r);
  EXPECT_EQ(h.next_service(), h.finish());
  EXPECT_EQ(h.next_deadline(), h.finish());
}

TEST(DiagnosticHost, BackwardsServiceClockStopsAndReplacesAStoppedReason) {
  Env env;
  auto script = std::make_shared<Script>();
  auto h = host_of(script, env);
  ASSERT_TRUE(h.service(*env.now + milliseconds(20)));
  auto r = h.service(*env.now + milliseconds(19));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Stopped(Transport): diagnostic clock moved backwards");
  // Already stopped with another reason: the reason is replaced, no second line.
  Env env2;
  auto h2 = host_of(std::make_shared<Script>(), env2);
  (void)h2.session_mut().stop(StopReason::Capacity, "x");
  ASSERT_TRUE(h2.service(*env2.now + milliseconds(20)));
  ASSERT_FALSE(h2.service(*env2.now + milliseconds(10)));
  EXPECT_EQ(h2.session().status().debug(), "Stopped(Transport)");
  EXPECT_EQ(h2.session().counters().stops, 2u);
  EXPECT_EQ(env2.lines->size(), 1u);
  // A stopped host still wakes every 10 ms until its finish.
  EXPECT_EQ(h2.next_deadline(), *env2.now + milliseconds(30));
}

TEST(DiagnosticHost, ExpiredHostCancelsInputAndNeverPumps) {
  Env env;
  auto script = std::make_shared<Script>();
  auto h = host_of(script, env, seconds(1));
  const auto polls = script->poll_calls;
  for (int i = 0; i < 3; ++i) {
    const auto r = h.service(h.finish() + milliseconds(i));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(script->poll_calls, polls);
  EXPECT_TRUE(h.expired(h.finish()));
}

TEST(DiagnosticHost, FollowsTheActiveUnitAndDrawsEveryActorAsAMarkerOnTheFlatPlane) {
  Env env;
  auto script = std::make_shared<Script>();
  auto h = host_of(script, env);
  auto none = h.prepare_frame(960, 640);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5)}));
  env.advance(milliseconds(2));
  ASSERT_TRUE(h.service(*env.now));
  const auto rig = h.core().rig();
  const auto* entity = rig.attachment.as_entity();
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->handle.raw(), 1u);
  EXPECT_EQ(entity->local_id, 1u);
  auto frame = h.prepare_frame(960, 640);
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_TRUE(frame->has_value());
  std::size_t actors = 0;
  for (const auto& draw : (*frame)->draws) actors += draw.actor.has_value() ? 1 : 0;
  EXPECT_EQ(actors, 3u);
  EXPECT_EQ(h.status_text(*env.now).find("Live | transport fresh | scene age 0ms | input None/None") !=
                std::string::npos,
            true)
      << h.status_text(*env.now);
  // The presented camera is recorded as a point sample.
  const auto before = h.core().ring().records().size();
  h.record_public_camera();
  EXPECT_EQ(h.core().ring().records().size(), before + 1);
}

TEST(DiagnosticHost, KeyRoutingBySourceAndBindingChanges) {
  Env env;
  auto script = std::make_shared<Script>();
  auto h = host_of(script, env);
  h.set_gates(Gates::create(true, true));
  ASSERT_TRUE(h.service(*env.now + milliseconds(1)));
  EXPECT_TRUE(h.session().input().enabled());
  h.key(Key::W, KeySignal::Press, false);
  EXPECT_EQ(h.controls().active(), key_bit(Key::W));
  // Equal bindings keep the hold; different ones cancel it.
  h.set_keyboard_bindings(KeyboardBindings{});
  EXPECT_EQ(h.controls().active(), key_bit(Key::W));
  h.set_keyboard_bindings(KeyboardBindings::parse("zqsd", "ae").value());
  EXPECT_EQ(h.controls().active(), 0);
  EXPECT_EQ(h.keyboard_letter('z'), Key::W);
  // The developer source ignores window keys.
  h.set_input_source(InputSource::Developer);
  h.key(Key::D, KeySignal::Press, false);
  EXPECT_EQ(h.controls().down() & key_bit(Key::D), 0);
  EXPECT_FALSE(h.session().input().enabled());  // the source change cancelled input
  ASSERT_TRUE(h.service(*env.now + milliseconds(20)));
  EXPECT_TRUE(h.developer_ready());
  h.developer_key(Key::D, KeySignal::Press);
  EXPECT_EQ(h.controls().active(), key_bit(Key::D));
  // A refusal is kept for the status line.
  h.set_gates(Gates::create(true, true).with_modal(true));
  for (int i = 0; i < 17; ++i) h.developer_key(Key::Tab, i % 2 ? KeySignal::Release : KeySignal::Press);
  EXPECT_EQ(h.input_refusal(), std::nullopt);  // blocked presses are suppressed, not refused
}

}  // namespace
}  // namespace joined_host_test
