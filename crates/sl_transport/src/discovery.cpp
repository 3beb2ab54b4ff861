/*
 * Checks a host name and turns it into a server kit whose endpoint is one IPv4 address. Parsing
 * yields a lowercase name; resolving looks it up on a detached thread, waits a bounded time for
 * the answers on a channel, and accepts them only if they agree on one usable address. The port
 * comes from the given kit, and only the endpoint of the returned copy changes.
 */
#include "sl_transport/discovery.hpp"

#include <array>
#include <memory>
#include <optional>

#include "sl_platform/thread.hpp"

namespace sl_transport {

namespace net = sl_platform::net;
namespace msg = discovery_message;
using Answers = std::expected<std::vector<net::SocketAddress>, net::IoError>;

namespace {

std::unexpected<net::IoError> refuse(std::string_view message) { return std::unexpected(net::IoError::fixed(message)); }

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::expected<DiscoveryHost, net::IoError> DiscoveryHost::parse(std::string_view name) {
  if (name.empty() || name.size() > MAX_DISCOVERY_NAME) return refuse(msg::INVALID_NAME);
  if (net::parse_ipv4(name) || net::parse_ipv6(name)) return refuse(msg::INVALID_NAME);
  // A name without a dot is refused, except for "localhost". The comparison runs before
  // lowercasing, so it takes just that spelling.
  if (name.find('.') == std::string_view::npos && name != "localhost") return refuse(msg::INVALID_NAME);
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Empty labels cover stray dots: "a.b." splits into "a", "b" and an empty label and is
    // refused, as is "a..b".
    if (label.empty() || label.size() > MAX_DISCOVERY_LABEL || label.front() == '-' || label.back() == '-')
      return refuse(msg::INVALID_NAME);
    for (char c : label)
      if (!label_char(c)) return refuse(msg::INVALID_NAME);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return DiscoveryHost(std::move(lower));
}

// The final dot marks the name as fully qualified, so a resolver does not append its search
// domains.
std::string DiscoveryHost::lookup_name() const { return name_ == "localhost" ? name_ : name_ + "."; }

std::expected<ServerKit, net::IoError> DiscoveryHost::resolve(const ServerKit& kit) const {
  return resolve(kit, [](const std::string& name, std::uint16_t port) {
    // One more than accepted, so that "too many" can be told apart.
    return net::resolve(name, port, MAX_DISCOVERY_ANSWERS + 1);
  });
}

std::expected<ServerKit, net::IoError> DiscoveryHost::resolve(const ServerKit& kit, Lookup lookup) const {
  const std::uint16_t port = kit.endpoint.port();
  if (port == 0) return refuse(msg::FIXED_PORT);

  // One slot is enough for the single answer, so the thread can leave it there even if the caller
  // has stopped waiting.
  auto [sender, receiver] = sl_platform::thread::bounded_channel<Answers>(1);
  // The thread owns the sending side, its copy of the name and the port; it is never joined.
  auto owned = std::make_shared<sl_platform::thread::Sender<Answers>>(std::move(sender));
  // Captured by value below, because after a timeout the lookup can still be running when this
  // call has returned.
  const std::string name = lookup_name();
  auto started = sl_platform::thread::spawn_detached(
      std::string(DISCOVERY_THREAD_NAME), [owned, name, port, lookup = std::move(lookup)]() {
        Answers answers = lookup(name, port);
        if (answers && answers->size() > MAX_DISCOVERY_ANSWERS) {
          // At most 17 are taken; 17 means more than the caller accepts.
          answers = std::unexpected(net::IoError::fixed(msg::TOO_MANY));
        }
        (void)owned->try_send(std::move(answers));  // a caller that stopped waiting drops it
      });
  if (!started) return std::unexpected(net::IoError::from_errno(started.error().value()));

  auto result = receiver.receive_for(DISCOVERY_WAIT);
  if (!result) return refuse(msg::TIMED_OUT);
  if (!*result) return refuse(msg::UNAVAILABLE);
  const std::vector<net::SocketAddress>& answers = **result;
  if (answers.size() > MAX_DISCOVERY_ANSWERS) return refuse(msg::TOO_MANY);

  std::optional<std::array<std::uint8_t, 4>> chosen;
  for (const auto& answer : answers) {
    // IPv6 answers are skipped, not refused; if nothing else came back, the lookup ends with NONE.
    if (!answer.is_v4()) continue;
    const auto octets = answer.v4_octets();
    const bool unspecified = octets == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const bool multicast = octets[0] >= 224 && octets[0] <= 239;
    const bool broadcast = octets == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    // One unusable IPv4 answer fails the whole lookup, even beside a good one.
    if (answer.port() != port || unspecified || multicast || broadcast) return refuse(msg::NOT_ONE);
    // Repeats of the same address are fine; a second, different one is refused rather than picking
    // by order.
    if (chosen && *chosen != octets) return refuse(msg::NOT_ONE);
    chosen = octets;
  }
  if (!chosen) return refuse(msg::NONE);
  ServerKit aimed = kit;
  aimed.endpoint = net::SocketAddress::v4(*chosen, port);
  return aimed;
}

}  // namespace sl_transport
