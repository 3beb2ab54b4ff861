/*
 * One thread receives on a single socket, takes a datagram as server traffic when its sender is
 * the server's address, and draws first for loss, then for holding back, then forwards it with a
 * possible duplicate. The receive runs unlocked, and all handling after it holds the mutex that
 * the setter, the counter getters and `wait_quiet` also take, so callers see counts from between
 * datagrams. A held datagram leaves behind the next one forwarded in its direction, or on the
 * loop's timer.
 */
#include "support/lossy_relay.hpp"

#include <array>
#include <stdexcept>

namespace sl_transport::test {

namespace net = sl_platform::net;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

net::UdpSocket bind_beside(const net::SocketAddress& server) {
  auto any = net::SocketAddress::parse(server.is_v4() ? "127.0.0.1:0" : "[::1]:0");
  if (!any) throw std::runtime_error("relay address");
  auto socket = net::UdpSocket::bind(*any);
  if (!socket) throw std::runtime_error("relay bind");
  return std::move(*socket);
}

}  // namespace

LossyRelay::LossyRelay(const net::SocketAddress& server, std::uint64_t seed)
    : server_(server), socket_(bind_beside(server)), random_(seed) {
  // The short timeout lets the loop notice `stop_` and release overdue held datagrams while no
  // traffic arrives.
  if (!socket_.set_receive_timeout(milliseconds(1))) throw std::runtime_error("relay timeout");
  auto local = socket_.local_address();
  if (!local) throw std::runtime_error("relay address");
  endpoint_ = *local;
  thread_ = std::thread([this] { loop(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  thread_.join();
}

void LossyRelay::set_impairment(const Impairment& impairment) {
  std::lock_guard lock(mutex_);
  impairment_ = impairment;
}

RelayCounts LossyRelay::to_server() const {
  std::lock_guard lock(mutex_);
  return to_server_.counts;
}

RelayCounts LossyRelay::to_client() const {
  std::lock_guard lock(mutex_);
  return to_client_.counts;
}

bool LossyRelay::wait_quiet(milliseconds quiet, milliseconds limit) const {
  const auto start = steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (steady_clock::now() - last_activity_ >= quiet && !to_server_.held && !to_client_.held) return true;
    }
    if (steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

void LossyRelay::send(Direction& d, std::span<const std::uint8_t> datagram, const net::SocketAddress& to) {
  if (socket_.send_to(datagram, to)) {
    ++d.counts.delivered;
    d.counts.bytes_delivered += datagram.size();
  }
}

void LossyRelay::flush_held(Direction& d, const net::SocketAddress& to) {
  if (!d.held) return;
  // Moving the bytes out leaves the optional engaged, so the reset below is what frees the slot
  // for the next datagram.
  const std::vector<std::uint8_t> held = std::move(*d.held);
  d.held.reset();
  send(d, held, to);
}

void LossyRelay::pass(Direction& d, std::span<const std::uint8_t> datagram, const net::SocketAddress& to) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  ++d.counts.received;
  d.counts.bytes_received += datagram.size();
  // A chance of 0.0 never succeeds, so a default Impairment forwards everything once. With all
  // three at 0.10 and the slot free, 10% are dropped, 9% held and 8.1% sent twice.
  if (chance(random_) < impairment_.loss) {
    ++d.counts.dropped;
    return;
  }
  // The slot holds one datagram: while it is full the draw is skipped and the newcomer overtakes.
  if (!d.held && chance(random_) < impairment_.reorder) {
    // Held back until the next datagram of this direction has passed (or a few milliseconds).
    ++d.counts.reordered;
    d.held.emplace(datagram.begin(), datagram.end());
    d.held_since = steady_clock::now();
    return;
  }
  send(d, datagram, to);
  if (chance(random_) < impairment_.duplicate) {
    ++d.counts.duplicated;
    send(d, datagram, to);
  }
  // With A held, B goes out first and then A. If B is dropped, A stays held.
  flush_held(d, to);
}

void LossyRelay::loop() {
  std::array<std::uint8_t, 2048> buffer{};
  while (!stop_) {
    auto got = socket_.receive_from(buffer);
    std::lock_guard lock(mutex_);
    if (got) {
      const auto datagram = std::span<const std::uint8_t>(buffer).first(got->first);
      last_activity_ = steady_clock::now();
      if (got->second == server_) {
        // Until a client has been heard there is nowhere to forward to, and the datagram is not
        // counted.
        if (client_) pass(to_client_, datagram, *client_);
      } else {
        client_ = got->second;
        pass(to_server_, datagram, server_);
      }
    }
    const auto now = steady_clock::now();
    if (to_server_.held && now - to_server_.held_since > milliseconds(3)) flush_held(to_server_, server_);
    if (to_client_.held && client_ && now - to_client_.held_since > milliseconds(3)) flush_held(to_client_, *client_);
  }
}

}  // namespace sl_transport::test
