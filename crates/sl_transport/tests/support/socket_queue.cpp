/*
 * Finds this process's UDP sockets by address, then sizes and inspects their kernel receive
 * queues. Both lookups share one scan over descriptor numbers and differ only in asking for the
 * local or the remote address. The number returned is borrowed: the socket's owner still closes
 * it, and it is stale after that.
 */
#include "support/socket_queue.hpp"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace sl_transport::test {

namespace net = sl_platform::net;

namespace {

// Ports and flow information arrive in network byte order; the scope id is already in host order.
// Another family gives none, which equals no wanted address.
std::optional<net::SocketAddress> from_native(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &s->sin_addr, 4);
    return net::SocketAddress::v4(octets, ntohs(s->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &s->sin6_addr, 16);
    return net::SocketAddress::v6(octets, ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
  }
  return std::nullopt;
}

// The first UDP descriptor whose address (`name` is getsockname or getpeername) is `wanted`.
template <typename Name>
int udp_socket_named(const net::SocketAddress& wanted, Name name) {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_len = sizeof type;
    // Closed numbers and plain files fail getsockopt here, so gaps in the descriptor table do not
    // end the scan.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    // getpeername fails on an unconnected socket, which is then passed over.
    if (name(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) continue;
    if (from_native(storage) == wanted) return fd;
  }
  return -1;
}

}  // namespace

int udp_socket_bound_to(const net::SocketAddress& local) { return udp_socket_named(local, ::getsockname); }

int udp_socket_connected_to(const net::SocketAddress& peer) { return udp_socket_named(peer, ::getpeername); }

std::optional<int> widen_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // Linux doubles the size it is given, so 16 << 20 granted in full reads back as 33554432.
  int held = 0;
  socklen_t len = sizeof held;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &held, &len) != 0) return std::nullopt;
  return held;
}

std::optional<std::uint32_t> kernel_drops(int fd) {
  // The drop count is cumulative over the socket's life; reading it does not reset it.
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t len = sizeof meminfo;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &len) != 0) return std::nullopt;
  return meminfo[SK_MEMINFO_DROPS];
}

}  // namespace sl_transport::test
