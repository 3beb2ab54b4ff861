#pragma once
// A UDP relay on loopback between a client and a peer that loses, duplicates and reorders
// datagrams in both directions (never part of the product). The client sends to `endpoint()`;
// the relay forwards to the server address it was made with and sends the server's datagrams to
// the last client address it heard from. It runs on its own thread and counts what it did.
//
//   LossyRelay relay(peer.endpoint(), 7);
//   relay.set_impairment({.loss = 0.1, .duplicate = 0.1, .reorder = 0.1});
//   auto client = Client::connect(relay.endpoint(), ...);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sl_platform/net.hpp"

namespace sl_transport::test {

struct Impairment {
  double loss = 0.0;       // chance that a datagram is dropped
  double duplicate = 0.0;  // chance that a delivered datagram is sent twice
  double reorder = 0.0;    // chance that a datagram is held back until the next one has passed
};

// What one direction saw. `delivered` counts every datagram sent on, duplicates included.
struct RelayCounts {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t delivered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_delivered = 0;
};

class LossyRelay {
 public:
  LossyRelay(const sl_platform::net::SocketAddress& server, std::uint64_t seed);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  const sl_platform::net::SocketAddress& endpoint() const { return endpoint_; }
  void set_impairment(const Impairment& impairment);
  RelayCounts to_server() const;
  RelayCounts to_client() const;
  // Waits (wall time) until no datagram has passed for `quiet` and none is held back; false after
  // `limit`.
  bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

 private:
  struct Direction {
    RelayCounts counts;
    std::optional<std::vector<std::uint8_t>> held;
    std::chrono::steady_clock::time_point held_since;
  };
  void loop();
  void pass(Direction& d, std::span<const std::uint8_t> datagram, const sl_platform::net::SocketAddress& to);
  void send(Direction& d, std::span<const std::uint8_t> datagram, const sl_platform::net::SocketAddress& to);
  void flush_held(Direction& d, const sl_platform::net::SocketAddress& to);

  sl_platform::net::SocketAddress server_;
  sl_platform::net::SocketAddress endpoint_;
  sl_platform::net::UdpSocket socket_;
  std::optional<sl_platform::net::SocketAddress> client_;
  std::mt19937_64 random_;
  mutable std::mutex mutex_;
  Impairment impairment_;
  Direction to_server_;
  Direction to_client_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sl_transport::test
