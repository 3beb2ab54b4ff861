/*
 * Checks how a host name is turned into a server kit whose endpoint came from a lookup. A name is
 * parsed first, then resolved against a kit taken from a LoopbackPeer, with its endpoint
 * overwritten by the test. The port of that endpoint goes into the lookup and has to match in the
 * answers, while the address is replaced by the one chosen. Most tests pass a callback in place of
 * the resolver, which lets them fix the answers, fail the lookup or hold it back past the time
 * limit.
 */
#include "sl_transport/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "support/peer.hpp"
#include "support/test_bytes.hpp"

namespace sl_transport {
namespace discovery_test {
namespace {

using namespace sl_transport::test;
using namespace std::chrono_literals;
namespace net = sl_platform::net;
namespace msg = discovery_message;

TEST(DiscoveryHost, NameGrammar) {
  struct Case {
    std::string name;
    std::string held;  // empty when refused
  };
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 253. The last label is short on
  // purpose: with "c" added it is still a legal 62, so the refusal of that row can only come from
  // the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // Letters are folded to lower case, yet "localhost" is accepted only in that exact spelling, as
  // the one name allowed without a dot. Four numbers form an address and are refused, while
  // "1.2.3" passes as a name.
  const std::vector<Case> cases = {
      {"Edge.Example.ORG", "edge.example.org"},
      {"localhost", "localhost"},
      {"LOCALHOST", ""},
      {"example", ""},
      {"example.", ""},
      {".example", ""},
      {"a..b", ""},
      {"-a.b", ""},
      {"a-.b", ""},
      {"a_b.c", ""},
      {std::string(64, 'a') + ".b", ""},
      {label63 + ".b", label63 + ".b"},
      {name253, name253},
      {name253 + "c", ""},
      {"192.0.2.1", ""},
      {"::1", ""},
      {"1.2.3", "1.2.3"},
      {"a-b.c-d", "a-b.c-d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = DiscoveryHost::parse(c.name);
    if (c.held.empty()) {
      ASSERT_FALSE(host.has_value());
      EXPECT_EQ(host.error().text(), msg::INVALID_NAME);
    } else {
      ASSERT_TRUE(host.has_value());
      EXPECT_EQ(host->name(), c.held);
    }
  }
  // The final dot marks a name as absolute, which keeps a system resolver from trying it with its
  // search domains added. "localhost" is looked up without one.
  EXPECT_EQ(DiscoveryHost::parse("localhost")->lookup_name(), "localhost");
  EXPECT_EQ(DiscoveryHost::parse("edge.example.org")->lookup_name(), "edge.example.org.");
}

// The default port equals the one the tests put in the kit, so an answer built without a port
// matches it and "other port" has to say 4001.
net::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 4000) {
  return net::SocketAddress::v4({a, b, c, d}, port);
}

TEST(DiscoveryHost, AnswerWalk) {
  LoopbackPeer peer;
  ServerKit kit = peer.kit();
  kit.endpoint = v4(127, 0, 0, 1, 4000);
  const auto host = DiscoveryHost::parse("edge.example.org").value();
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  using List = std::vector<net::SocketAddress>;
  struct Case {
    const char* name;
    List answers;
    const char* endpoint;  // nullptr: refused with `message`
    std::string_view message;
  };
  // IPv6 answers are passed over, and equal IPv4 answers count as one. An IPv4 answer that cannot
  // be used gives NOT_ONE, whereas having no IPv4 at all gives NONE. The limit of 16 applies to
  // the raw list: 17 copies of one address are refused although they would merge into one.
  std::vector<Case> cases = {
      {"one IPv6, one IPv4", {net::SocketAddress::v6(v6, 4000), v4(192, 0, 2, 7)}, "192.0.2.7:4000", {}},
      {"same IPv4 twice", {v4(10, 0, 0, 5), v4(10, 0, 0, 5)}, "10.0.0.5:4000", {}},
      {"loopback", {v4(127, 0, 0, 1)}, "127.0.0.1:4000", {}},
      {"two IPv4", {v4(10, 0, 0, 5), v4(10, 0, 0, 6)}, nullptr, msg::NOT_ONE},
      {"unspecified", {v4(0, 0, 0, 0)}, nullptr, msg::NOT_ONE},
      {"multicast", {v4(224, 0, 0, 1)}, nullptr, msg::NOT_ONE},
      {"broadcast", {v4(255, 255, 255, 255)}, nullptr, msg::NOT_ONE},
      {"other port", {v4(10, 0, 0, 5, 4001)}, nullptr, msg::NOT_ONE},
      {"IPv6 only", {net::SocketAddress::v6(v6, 4000)}, nullptr, msg::NONE},
      {"nothing", {}, nullptr, msg::NONE},
      {"17 answers", List(17, v4(10, 0, 0, 5)), nullptr, msg::UNAVAILABLE},
      {"16 answers", List(16, v4(10, 0, 0, 5)), "10.0.0.5:4000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback owns its copies of the answers and of this pointer, because it may run on a
    // thread that outlives the call to resolve.
    auto seen = std::make_shared<std::string>();
    const auto answers = c.answers;
    const auto r = host.resolve(kit, [answers, seen](const std::string& name, std::uint16_t port) {
      *seen = name + ":" + std::to_string(port);
      return std::expected<std::vector<net::SocketAddress>, net::IoError>(answers);
    });
    if (c.endpoint != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->endpoint.to_string(), c.endpoint);
      // Only the endpoint may change; the key and world identity must come through from the kit
      // untouched.
      EXPECT_EQ(r->server_key, kit.server_key);
      EXPECT_EQ(r->world, kit.world);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.message);
    }
    // Checked for refused rows too: the lookup always gets the dotted name and the port of the
    // kit.
    EXPECT_EQ(*seen, "edge.example.org.:4000");
  }
  // A failed lookup hides the resolver's own error.
  const auto failed = host.resolve(kit, [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<net::SocketAddress>, net::IoError>(
        std::unexpected(net::IoError::fixed("name resolution failed")));
  });
  EXPECT_EQ(failed.error().text(), msg::UNAVAILABLE);
}

TEST(DiscoveryHost, PortZeroStartsNoThread) {
  LoopbackPeer peer;
  ServerKit kit = peer.kit();
  kit.endpoint = v4(127, 0, 0, 1, 0);
  // Atomic because the callback, if it ran at all, could do so on another thread.
  std::atomic<bool> called{false};
  const auto r = DiscoveryHost::parse("localhost")->resolve(kit, [&](const std::string&, std::uint16_t) {
    called = true;
    return std::expected<std::vector<net::SocketAddress>, net::IoError>(std::vector<net::SocketAddress>{});
  });
  EXPECT_EQ(r.error().text(), msg::FIXED_PORT);
  EXPECT_FALSE(called.load());
}

// The resolver answers only once the test releases it, after the wait has ended: the refusal
// cannot have waited for the answer, and the late answer is dropped by the discovery thread
// without error.
TEST(DiscoveryHost, SlowResolverTimesOutAfterThreeSeconds) {
  LoopbackPeer peer;
  ServerKit kit = peer.kit();
  kit.endpoint = v4(127, 0, 0, 1, 4000);
  // Members are initialised in the order they are declared, so release has to stay above released,
  // which is made from it.
  struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> answered;
  };
  // Shared ownership keeps the promises alive for the discovery thread, which still uses them
  // after resolve has returned.
  const auto gate = std::make_shared<Gate>();
  const auto start = std::chrono::steady_clock::now();
  const auto r = DiscoveryHost::parse("slow.example.org")->resolve(kit, [gate](const std::string&, std::uint16_t port) {
    gate->released.wait();
    std::expected<std::vector<net::SocketAddress>, net::IoError> answer(
        std::vector<net::SocketAddress>{net::SocketAddress::v4({10, 0, 0, 1}, port)});
    gate->answered.set_value();
    return answer;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  auto answered = gate->answered.get_future();
  // The release comes before the assertions because a failed ASSERT leaves the test at once, and
  // the discovery thread would then wait forever. The time is taken earlier, so it covers the wait
  // in resolve alone.
  gate->release.set_value();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().text(), msg::TIMED_OUT);
  // A lower bound a little under three seconds allows for timer slack; there is no upper bound, so
  // a busy machine cannot fail the test.
  EXPECT_GE(took, 2900ms);
  answered.wait();  // the discovery thread gets its answer after the caller has gone
}

TEST(DiscoveryHost, LocalhostThroughTheSystemResolver) {
  LoopbackPeer peer;
  ServerKit kit = peer.kit();
  // The kit starts with an address that localhost does not have, so the loopback result shows that
  // the address came from the lookup and the port from the kit.
  kit.endpoint = v4(192, 0, 2, 9, 4000);
  const auto r = DiscoveryHost::parse("localhost")->resolve(kit);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->endpoint.to_string(), "127.0.0.1:4000");
}

}  // namespace
}  // namespace discovery_test
}  // namespace sl_transport
