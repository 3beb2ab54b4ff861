/*
 * Exercises the networking layer against the real system: strict address parsing, UDP exchange
 * over loopback, the mapping of errno values to error kinds, and name resolution. Socket tests
 * follow one path: bind to port 0, read the chosen address back with local_address, connect a
 * second socket to it, then send and receive. A receive timeout is set before a receive that might
 * wait, so a lost datagram fails the test instead of hanging it. Results are checked for a value
 * before they are dereferenced, and failures are compared by kind, with errno and text where these
 * matter.
 */
#include "sl_platform/net.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace {

using namespace sl_platform::net;
using namespace std::chrono_literals;

// Borrows the characters without copying, so the string must outlive the span; the literals passed
// here last for the whole program. The terminator is not counted: "ping" gives 4 bytes.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SocketAddress, ParsesOnlyStrictForms) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr when refused
  };
  // Accepted forms must also print back unchanged, so parsing and to_string are checked as
  // inverses. Ports run from 0 to 65535 in plain digits: 65536, a sign or a space is refused. Host
  // names are refused because parsing never resolves; an IPv6 address needs its brackets, since
  // "::1:4000" would not show where the address ends.
  const Case cases[] = {
      {"192.0.2.7:4000", "192.0.2.7:4000"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:4000", "[::1]:4000"},
      {"[2001:db8::7]:1", "[2001:db8::7]:1"},
      {"localhost:4000", nullptr},
      {"example.org:4000", nullptr},
      {"192.0.2.7", nullptr},
      {"192.0.2.7:", nullptr},
      {"192.0.2.7:65536", nullptr},
      {"192.0.2.7:+80", nullptr},
      {"192.0.2.7:-1", nullptr},
      {"192.0.2.7: 80", nullptr},
      {"192.0.2:80", nullptr},
      {"192.0.02.7:80", nullptr},
      {"192.0.2.256:80", nullptr},
      {"::1:4000", nullptr},
      {"[::1]", nullptr},
      {"[::1]4000", nullptr},
      {"[fe80::1%eth0]:4000", nullptr},
      {"[192.0.2.7]:4000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = SocketAddress::parse(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(a.has_value());
    } else {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->to_string(), c.formatted);
    }
  }
  // The bare address parsers take no port. The IPv6 one accepts a dotted IPv4 tail, while a purely
  // dotted address inside brackets is refused in the table above.
  EXPECT_FALSE(parse_ipv4("1.2.3").has_value());
  EXPECT_TRUE(parse_ipv6("::ffff:1.2.3.4").has_value());
}

TEST(UdpSocket, LoopbackExchangeOnBothFamilies) {
  for (Family family : {Family::V4, Family::V6}) {
    SCOPED_TRACE(family == Family::V4 ? "v4" : "v6");
    // Port 0 lets the system pick a free port, which keeps parallel runs from colliding;
    // local_address then tells the client where to connect.
    auto server = UdpSocket::bind(SocketAddress::loopback(family, 0));
    ASSERT_TRUE(server.has_value());
    const auto server_address = server->local_address();
    ASSERT_TRUE(server_address.has_value());
    EXPECT_NE(server_address->port(), 0);

    auto client = UdpSocket::bind(SocketAddress::unspecified(family));
    ASSERT_TRUE(client.has_value());
    // Connecting a UDP socket sends nothing: it fixes the peer, so send needs no address and
    // receive takes datagrams from that peer alone.
    ASSERT_TRUE(client->connect(*server_address).has_value());
    ASSERT_TRUE(client->set_receive_timeout(2s).has_value());
    ASSERT_EQ(client->send(bytes_of("ping")).value(), 4u);

    std::array<std::uint8_t, 16> buffer{};
    ASSERT_TRUE(server->set_receive_timeout(2s).has_value());
    const auto got = server->receive_from(buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 4u);
    // The reply goes to the address receive_from reported, which is the only way the server learns
    // the client's system-chosen port.
    ASSERT_EQ(server->send_to(bytes_of("pong!"), got->second).value(), 5u);
    const auto back = client->receive(buffer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "pong!");

    // Nothing queued: would-block without waiting.
    const auto none = client->receive_nowait(buffer);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, IoKind::WouldBlock);
    // After this switch the plain receive reports an empty queue with the same kind as
    // receive_nowait did on the blocking socket.
    ASSERT_TRUE(client->set_nonblocking(true).has_value());
    EXPECT_EQ(client->receive(buffer).error().kind, IoKind::WouldBlock);
  }
}

// A timeout shorter than the system's resolution must still end the wait: zero would mean
// "block forever". Nothing is ever sent to the socket, so each receive can only end by its
// timeout; a zero one would never return.
TEST(UdpSocket, TinyReceiveTimeoutIsNeverZero) {
  auto socket = UdpSocket::bind(SocketAddress::loopback(Family::V4, 0));
  ASSERT_TRUE(socket.has_value());
  std::array<std::uint8_t, 8> buffer{};
  // Counted in whole microseconds, 1 ns and 999 ns truncate to 0 and 1500 ns to 1, so the first
  // two have to be raised to stay above zero.
  for (auto timeout : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(999), std::chrono::nanoseconds(1500)}) {
    ASSERT_TRUE(socket->set_receive_timeout(timeout).has_value());
    const auto r = socket->receive(buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::WouldBlock);
  }
  // An explicit zero is refused as bad input and is not taken as a request to wait forever.
  EXPECT_EQ(socket->set_receive_timeout(std::chrono::nanoseconds(0)).error().kind, IoKind::InvalidInput);
}

// A connected socket whose peer port is closed gets ECONNREFUSED on Linux (ICMP port
// unreachable): a distinct error kind, not a timeout.
TEST(UdpSocket, ClosedPeerIsConnectionRefused) {
  SocketAddress closed;
  {
    // Binding and then dropping the probe yields a port number that was free a moment ago. The
    // inner scope must end before the client sends, or the port would still be open.
    auto probe = UdpSocket::bind(SocketAddress::loopback(Family::V4, 0));
    ASSERT_TRUE(probe.has_value());
    closed = probe->local_address().value();
  }
  auto client = UdpSocket::bind(SocketAddress::unspecified(Family::V4));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->connect(closed).has_value());
  ASSERT_TRUE(client->set_receive_timeout(2s).has_value());
  // This send succeeds although nobody listens: UDP only hands the datagram over. The refusal
  // arrives afterwards and surfaces in the next receive on the connected socket.
  ASSERT_TRUE(client->send(bytes_of("hello")).has_value());
  std::array<std::uint8_t, 8> buffer{};
  const auto r = client->receive(buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::ConnectionRefused);
  EXPECT_EQ(r.error().os_code, ECONNREFUSED);
  EXPECT_EQ(r.error().text(), "Connection refused (os error 111)");
}

TEST(IoError, TextsAndKinds) {
  // A fixed error shows its text alone; one made from errno gets the system's message with the
  // number appended.
  EXPECT_EQ(IoError::fixed("name resolution failed").text(), "name resolution failed");
  EXPECT_EQ(IoError::from_errno(EAGAIN).kind, IoKind::WouldBlock);
  EXPECT_EQ(IoError::from_errno(EADDRINUSE).kind, IoKind::AddressInUse);
  EXPECT_EQ(io_kind_name(IoKind::ConnectionRefused), "ConnectionRefused");
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
}

// One errno table for the whole platform layer: a socket's, a file's and a started process's
// errno give the same kind here as in sl_platform/fs.
TEST(IoError, KindsAreThePlatformsOne) {
  struct Case {
    int code;
    const char* name;
  };
  // Kinds are coarser than errno: EACCES and EPERM share one, as do EAGAIN and ETIMEDOUT, and the
  // two unreachable codes. EPIPE and the unknown 12345 fall to Other, where os_code still keeps
  // the exact number.
  const Case cases[] = {
      {ENOENT, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ELOOP, "FilesystemLoop"},
      {ENOSPC, "StorageFull"},
      {ETXTBSY, "ResourceBusy"},
      {ENOMEM, "OutOfMemory"},
      {EAGAIN, "WouldBlock"},
      {ETIMEDOUT, "WouldBlock"},
      {ECONNREFUSED, "ConnectionRefused"},
      {EADDRINUSE, "AddressInUse"},
      {EADDRNOTAVAIL, "AddressNotAvailable"},
      {ENETUNREACH, "NetworkUnreachable"},
      {EHOSTUNREACH, "NetworkUnreachable"},
      {EINTR, "Interrupted"},
      {EINVAL, "InvalidInput"},
      {EPIPE, "Other"},
      {12345, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(io_kind_name(error.kind), c.name);
    EXPECT_EQ(error.kind, sl_platform::fs::IoError::from_errno(c.code).kind);
    EXPECT_EQ(error.os_code, c.code);
  }
}

TEST(Resolve, LocalhostAndBoundedAnswers) {
  // The last argument caps the number of answers. "localhost" may resolve to an IPv4 and an IPv6
  // address, so the later call with a cap of 1 must still give exactly one.
  const auto answers = resolve("localhost", 4000, 17);
  ASSERT_TRUE(answers.has_value());
  ASSERT_FALSE(answers->empty());
  for (const auto& a : *answers) EXPECT_EQ(a.port(), 4000);
  const auto one = resolve("localhost", 4000, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
