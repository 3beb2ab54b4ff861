#pragma once
// The kernel's receive queues of this process's UDP sockets, for tests that compare exact
// datagram counts across threads (never part of the product). A starved thread leaves its
// socket's queue to fill; once full, the kernel drops what arrives, and no counter of the
// sender or the receiver sees it. A test widens the queues it relies on and asks, at the end,
// whether the kernel dropped anything, so a kernel drop is never mistaken for a counting fault.
//
//   const int fd = udp_socket_bound_to(relay.endpoint());
//   widen_receive_buffer(fd, 16 << 20);
//   ...
//   EXPECT_EQ(kernel_drops(fd), 0u);
#include <cstdint>
#include <optional>

#include "sl_platform/net.hpp"

namespace sl_transport::test {

// The descriptor of this process's UDP socket bound to `local`, or of the one whose peer is
// `peer` (a connected socket, such as a client's); -1 when there is none.
int udp_socket_bound_to(const sl_platform::net::SocketAddress& local);
int udp_socket_connected_to(const sl_platform::net::SocketAddress& peer);

// Raises the socket's receive buffer to `bytes`, past the system's ceiling where the process
// may (SO_RCVBUFFORCE), else up to that ceiling (SO_RCVBUF); the size the kernel now holds, or
// none when the descriptor is not a socket.
std::optional<int> widen_receive_buffer(int fd, int bytes);

// The datagrams the kernel has dropped on arrival at the socket (its queue was full), or none
// when the descriptor is not a socket.
std::optional<std::uint32_t> kernel_drops(int fd);

}  // namespace sl_transport::test
