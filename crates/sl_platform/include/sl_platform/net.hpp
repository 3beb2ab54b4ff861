#pragma once
// sl_platform/net: UDP sockets over POSIX, strict socket-address text, name resolution.
//
//   auto a = SocketAddress::parse("127.0.0.1:4000");      // IPv4 127.0.0.1 port 4000
//   SocketAddress::parse("localhost:4000");               // std::nullopt: no names here
//   auto s = UdpSocket::bind(SocketAddress::unspecified(a->family()));
//   s->connect(*a); s->send(bytes); s->receive(buffer);  // IoError on failure
//
// Every operation returns an IoError instead of throwing; the error names the operating-system
// error it came from (or a fixed message) and never any data.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_platform/fs.hpp"

namespace sl_platform::net {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// The closed kinds of input-output error, the platform layer's one set (sl_platform/fs): a socket's
// errno and a file's map to the same kind; `Other` covers everything without a kind of its own.
using fs::IoKind;

// The name of a kind ("WouldBlock", "ConnectionRefused", "NotFound", ...).
using fs::io_kind_name;

// IoError
// An operating-system error (`os_code` is its errno) or a fixed message of kind Other
// (`os_code` 0). Copyable; compares by kind, code and message.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string_view message;  // a fixed phrase with static storage, or empty

  static IoError from_errno(int code) noexcept;
  static IoError fixed(std::string_view phrase) noexcept { return IoError{IoKind::Other, 0, phrase}; }

  // The fixed message, or the operating system's text for the code followed by
  // " (os error N)".
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// ---------------------------------------------------------------------------------------------
// Socket addresses
// ---------------------------------------------------------------------------------------------

enum class Family : std::uint8_t { V4, V6 };

// parse_ipv4
// Dotted-decimal IPv4 text of exactly four parts (no leading zeros, each at most 255).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept;
// parse_ipv6
// IPv6 text in the standard forms (no zone index, no brackets).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) noexcept;

// SocketAddress
// An IPv4 or IPv6 address with a port. Compared as a whole.
class SocketAddress {
 public:
  SocketAddress() noexcept = default;  // 0.0.0.0:0
  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
  static SocketAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                          std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) noexcept;
  // 0.0.0.0:0 or [::]:0.
  static SocketAddress unspecified(Family family) noexcept;
  // 127.0.0.1 or ::1 with `port`.
  static SocketAddress loopback(Family family, std::uint16_t port) noexcept;

  // parse
  // "a.b.c.d:port" or "[ipv6]:port" with a decimal port of at most 65535; nothing else (no
  // host names, no zone index, no sign or blank). None for anything else.
  static std::optional<SocketAddress> parse(std::string_view text) noexcept;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  std::uint16_t port() const noexcept { return port_; }
  // The first 4 bytes for IPv4, all 16 for IPv6.
  std::span<const std::uint8_t> octets() const noexcept {
    return std::span(octets_).first(is_v4() ? 4 : 16);
  }
  std::array<std::uint8_t, 4> v4_octets() const noexcept { return {octets_[0], octets_[1], octets_[2], octets_[3]}; }
  std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }

  SocketAddress with_port(std::uint16_t port) const noexcept {
    SocketAddress copy = *this;
    copy.port_ = port;
    return copy;
  }

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

// ---------------------------------------------------------------------------------------------
// UDP
// ---------------------------------------------------------------------------------------------

// UdpSocket
// One UDP socket. Movable, not copyable; closed when destroyed. Blocking by default.
class UdpSocket {
 public:
  // bind
  // A socket of the address's family bound to it (port 0 picks a free port).
  static std::expected<UdpSocket, IoError> bind(const SocketAddress& local) noexcept;

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // connect
  // Fixes the peer: send goes there, and only its datagrams are received.
  std::expected<void, IoError> connect(const SocketAddress& peer) noexcept;

  // set_nonblocking
  // Switches the blocking mode; a call that changes nothing makes no system call.
  std::expected<void, IoError> set_nonblocking(bool nonblocking) noexcept;

  // set_receive_timeout
  // Bounds each blocking receive. A positive timeout below one microsecond is raised to one
  // microsecond, never rounded down to zero (which the system reads as "wait forever"). A zero
  // or negative timeout is InvalidInput. A call that changes nothing makes no system call.
  std::expected<void, IoError> set_receive_timeout(std::chrono::nanoseconds timeout) noexcept;

  // send / send_to
  // The number of bytes sent.
  std::expected<std::size_t, IoError> send(std::span<const std::uint8_t> datagram) noexcept;
  std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> datagram,
                                              const SocketAddress& peer) noexcept;

  // receive / receive_from
  // One datagram into `buffer` (a longer one is cut to the buffer); the number of bytes kept.
  // In blocking mode waits up to the receive timeout; WouldBlock when it runs out or, in
  // non-blocking mode, when nothing is queued.
  std::expected<std::size_t, IoError> receive(std::span<std::uint8_t> buffer) noexcept;
  std::expected<std::pair<std::size_t, SocketAddress>, IoError> receive_from(
      std::span<std::uint8_t> buffer) noexcept;

  // receive_nowait
  // One datagram without blocking, whatever the socket's mode.
  std::expected<std::size_t, IoError> receive_nowait(std::span<std::uint8_t> buffer) noexcept;

  // The address the socket is bound to.
  std::expected<SocketAddress, IoError> local_address() const noexcept;

 private:
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
  bool nonblocking_ = false;
  std::chrono::nanoseconds timeout_{0};
};

// ---------------------------------------------------------------------------------------------
// Loopback TCP
// ---------------------------------------------------------------------------------------------

// TcpStream
// One accepted TCP connection. Movable, not copyable; closed when destroyed.
class TcpStream {
 public:
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_), peer_(other.peer_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // The address of the connecting peer, as accept reported it.
  const SocketAddress& peer() const noexcept { return peer_; }
  std::expected<void, IoError> set_nonblocking() noexcept;
  // Up to buffer.size() bytes; 0 at the end of the stream. WouldBlock when nothing is there in
  // non-blocking mode.
  std::expected<std::size_t, IoError> receive(std::span<std::uint8_t> buffer) noexcept;
  // One write of `bytes` (never raising SIGPIPE); the number of bytes written.
  std::expected<std::size_t, IoError> send(std::span<const std::uint8_t> bytes) noexcept;

 private:
  friend class TcpListener;
  TcpStream(int fd, SocketAddress peer) noexcept : fd_(fd), peer_(peer) {}
  int fd_ = -1;
  SocketAddress peer_;
};

// TcpListener
// A listening TCP socket. Movable, not copyable; closed when destroyed.
class TcpListener {
 public:
  // bind
  // A socket listening on `local` (port 0 picks a free port), with a small backlog.
  static std::expected<TcpListener, IoError> bind(const SocketAddress& local) noexcept;

  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::expected<void, IoError> set_nonblocking() noexcept;
  // One pending connection; WouldBlock when none is waiting in non-blocking mode. The accepted
  // socket starts blocking.
  std::expected<TcpStream, IoError> accept() noexcept;
  std::expected<SocketAddress, IoError> local_address() const noexcept;

 private:
  explicit TcpListener(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Name resolution
// ---------------------------------------------------------------------------------------------

// resolve
// Asks the operating system's resolver for the datagram socket addresses of `name` at `port`;
// keeps at most `max_answers` of them, in the resolver's order. Errors: the resolver's failure
// as an IoError of kind Other with a fixed message ("name resolution failed").
std::expected<std::vector<SocketAddress>, IoError> resolve(const std::string& name, std::uint16_t port,
                                                          std::size_t max_answers);

}  // namespace sl_platform::net
