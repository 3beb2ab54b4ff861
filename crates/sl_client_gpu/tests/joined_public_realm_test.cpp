// The public realm starts: the admitted gameplay world, loopback rules, the 20-minute lifetime
// and the launcher's finish bounds, and the quarantine of keys held through a launcher start.
#include <gtest/gtest.h>

#include "sl_client_gpu/joined/host/public_realm.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace joined_public_realm_test {
namespace {

using namespace sl_client_gpu::joined;
using namespace joined_fixtures;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// The gameplay identity carried by the fixture kit itself, so it matches the kit by construction;
// a test that needs a mismatch alters its own copy.
GameplayIdentity admitted() { return kit().world.gameplay(); }

// Scripted connector that counts its calls, so a count of zero proves a refusal came before
// connecting. The script is shared with the transport, which lets a test read it after the
// transport is gone. The returned lambda captures this, so the Counting object has to outlive the
// connector.
struct Counting {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  int connects = 0;
  // Runs inside the connect call, before the transport is handed back, so a test can move the
  // clock in the middle of a start.
  std::function<void()> during;
  Connector connector() {
    return [this](const sl_transport::ServerKit& k, std::chrono::milliseconds, const sl_transport::Client::Clock&)
               -> sl_transport::Result<Admitted> {
      ++connects;
      if (during) during();
      return Admitted{std::make_unique<ScriptedTransport>(script), admission(k)};
    };
  }
};

// Differs from the fixture kit only in its non-loopback endpoint. The connector is scripted, so
// the address is never dialled.
sl_transport::ServerKit remote_kit() {
  auto k = kit();
  k.endpoint = sl_platform::net::SocketAddress::v4({192, 0, 2, 7}, 4000);
  return k;
}

TEST(PublicRealm, GameplayWorldIsCheckedBeforeAnyTraffic) {
  Env env;
  Counting c;
  auto other = admitted();
  // A single flipped bit must be enough for refusal.
  other[31] ^= 1;
  for (int start = 0; start < 3; ++start) {
    const auto r = start == 0   ? public_realm::client20(kit(), c.connector(), other, env.environment())
                   : start == 1 ? public_realm::discovered(kit(), c.connector(), other, env.environment())
                                : public_realm::until(kit(), c.connector(), other, *env.now + minutes(5), env.environment());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "InvalidKit: public realm requires the admitted gameplay world");
  }
  EXPECT_EQ(c.connects, 0);
}

TEST(PublicRealm, LoopbackRulesAndLifetimes) {
  Env env;
  Counting c;
  const char* local_only = "InvalidKit: public-realm-client20 requires the actual local public world";
  // client20 and until refuse the remote endpoint, while discovered accepts the same kit further
  // down.
  EXPECT_EQ(public_realm::client20(remote_kit(), c.connector(), admitted(), env.environment()).error().display(), local_only);
  EXPECT_EQ(public_realm::until(remote_kit(), c.connector(), admitted(), *env.now + minutes(5), env.environment())
                .error()
                .display(),
            local_only);
  EXPECT_EQ(c.connects, 0);

  auto discovered = public_realm::discovered(remote_kit(), c.connector(), admitted(), env.environment());
  ASSERT_TRUE(discovered);
  // The clock has not moved since the start, so now plus 20 minutes is the exact finish.
  EXPECT_EQ(discovered->finish(), *env.now + minutes(20));
  EXPECT_FALSE(discovered->session().input().enabled());
  EXPECT_EQ(discovered->core().rig().distance_mm, 12'000u);

  auto local = public_realm::client20(kit(), c.connector(), admitted(), env.environment());
  ASSERT_TRUE(local);
  // The finish instant itself counts as expired; the last live moment is one nanosecond earlier.
  EXPECT_FALSE(local->expired(*env.now + minutes(20) - nanoseconds(1)));
  EXPECT_TRUE(local->expired(*env.now + minutes(20)));

  auto five = public_realm::until(kit(), c.connector(), admitted(), *env.now + minutes(5), env.environment());
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->expired(*env.now + minutes(5)));
  EXPECT_FALSE(five->expired(*env.now + minutes(5) - nanoseconds(1)));
}

TEST(PublicRealm, LauncherFinishBounds) {
  struct Case {
    const char* name;
    nanoseconds ahead;
    bool accepted;
  };
  // The accepted finish lies strictly after now and at most 20 minutes ahead, with both edges
  // tested to the nanosecond.
  const Case cases[] = {{"exactly 20 minutes", minutes(20), true},
                        {"20 minutes + 1 ns", minutes(20) + nanoseconds(1), false},
                        {"now", nanoseconds(0), false},
                        {"in the past", -nanoseconds(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Counting counting;
    auto r = public_realm::until(kit(), counting.connector(), admitted(), *env.now + c.ahead, env.environment());
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error().display(), "InvalidKit: local public finish bound");
      EXPECT_EQ(counting.connects, 0);
    }
  }
}

TEST(PublicRealm, StartupThatOutlivesTheLauncherFinishIsDropped) {
  Env env;
  Counting c;
  // The finish is computed before the call, at start plus 5 minutes, so it passes the entry bound.
  // Connecting then takes 6 minutes, and the check after it has to fail and release the new
  // transport.
  c.during = [&] { env.advance(minutes(6)); };
  auto r = public_realm::until(kit(), c.connector(), admitted(), *env.now + minutes(5), env.environment());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "InvalidKit: local public startup expired");
  EXPECT_TRUE(c.script->dropped);
}

TEST(PublicRealm, KeysHeldThroughALauncherStartAreQuarantined) {
  Env env;
  Counting c;
  auto host = public_realm::until(kit(), c.connector(), admitted(), *env.now + minutes(5), env.environment());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->controls().suppressed(), ALL_KEYS);
  // Setting the gates and servicing the host does not lift the quarantine: the next press of W
  // still yields no motion.
  host->set_gates(Gates::create(true, true));
  env.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(host->service(*env.now));
  host->key(Key::W, KeySignal::Press, false);  // still down from before the start
  EXPECT_EQ(host->session().input().motion(), Motion{});
  // The release ends the suppression of W, so the following press is a fresh one and gives the
  // forward axis.
  host->key(Key::W, KeySignal::Release, false);
  host->key(Key::W, KeySignal::Press, false);
  EXPECT_EQ(host->session().input().motion().axis, (std::array<std::int32_t, 2>{0, 1000}));
}

}  // namespace
}  // namespace joined_public_realm_test
