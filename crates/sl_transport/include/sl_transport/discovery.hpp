#pragma once
// sl_transport/discovery: active-edge discovery. A public world server may be published under a
// host name; discovery checks the name and resolves it once, within 3 seconds, to exactly one
// usable IPv4 address, and aims a copy of the kit at it with the kit's own port.
//
//   auto host = DiscoveryHost::parse("Edge.Example.org");   // held as "edge.example.org"
//   auto aimed = host->resolve(kit);                         // kit with endpoint 192.0.2.7:4000
//
// Every refusal is an IoError of kind Other with one fixed message (the only exception: a
// discovery thread that cannot be started gives the system's own error).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_platform/net.hpp"
#include "sl_transport/kit.hpp"

namespace sl_transport {

inline constexpr std::size_t MAX_DISCOVERY_NAME = 253;
inline constexpr std::size_t MAX_DISCOVERY_LABEL = 63;
inline constexpr std::size_t MAX_DISCOVERY_ANSWERS = 16;
inline constexpr std::chrono::seconds DISCOVERY_WAIT{3};
inline constexpr std::string_view DISCOVERY_THREAD_NAME = "active-edge-discovery";

namespace discovery_message {
inline constexpr std::string_view INVALID_NAME = "invalid active-edge discovery name";
inline constexpr std::string_view FIXED_PORT = "discovery requires a fixed game port";
inline constexpr std::string_view TIMED_OUT = "active-edge discovery unavailable or timed out";
inline constexpr std::string_view UNAVAILABLE = "active-edge discovery unavailable";
inline constexpr std::string_view TOO_MANY = "too many discovery answers";
inline constexpr std::string_view NOT_ONE = "discovery requires one active IPv4 address";
inline constexpr std::string_view NONE = "discovery has no active IPv4 address";
}  // namespace discovery_message

// DiscoveryHost
// A validated host name in ASCII lower case; made only by `parse`.
class DiscoveryHost {
 public:
  // What the discovery thread asks: the addresses of `name` at `port`, in the resolver's order.
  using Lookup = std::function<std::expected<std::vector<sl_platform::net::SocketAddress>, sl_platform::net::IoError>(
      const std::string& name, std::uint16_t port)>;

  // parse
  // 1 to 253 bytes; not an IPv4 or IPv6 address; at least one "." unless exactly "localhost";
  // every label 1 to 63 ASCII letters, digits or "-", neither starting nor ending with "-".
  // Errors: "invalid active-edge discovery name".
  static std::expected<DiscoveryHost, sl_platform::net::IoError> parse(std::string_view name);

  // resolve
  // Looks the name up on a detached thread named "active-edge-discovery" (the absolute name,
  // with a trailing ".", except for localhost), waits at most 3 seconds for its one result on a
  // channel of capacity 1, and returns a copy of `kit` aimed at the one IPv4 address found,
  // with the kit's port. Errors: the fixed messages of `discovery_message`.
  std::expected<ServerKit, sl_platform::net::IoError> resolve(const ServerKit& kit) const;
  // The same with another resolver (tests, and callers with their own resolver).
  std::expected<ServerKit, sl_platform::net::IoError> resolve(const ServerKit& kit, Lookup lookup) const;

  const std::string& name() const noexcept { return name_; }
  // "localhost", or the name followed by one ".".
  std::string lookup_name() const;

 private:
  explicit DiscoveryHost(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace sl_transport
