/*
 * Wraps POSIX sockets for IPv4 and IPv6 behind move-only owners of a file descriptor, and reports
 * failures as std::expected values rather than exceptions. A SocketAddress is built from text,
 * from octets or by resolve; to_native turns it into the sockaddr that the kernel takes, and
 * from_native turns kernel answers back. Each socket class closes its descriptor in its destructor
 * and uses -1 to mean that it owns none. System call failures pass through last_error, which reads
 * errno, so it has to run before another call can change that value. TCP streams made here come
 * from TcpListener::accept, which also records the peer.
 */
#include "sl_platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sl_platform::net {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

IoError IoError::from_errno(int code) noexcept { return IoError{fs::io_kind_from_errno(code), code, {}}; }

// Picks the most specific text there is: a fixed message first, then the name of the kind when
// there is no system code, and otherwise the system's own text with the number added. On Linux,
// code 2 gives "No such file or directory (os error 2)".
std::string IoError::text() const {
  if (!message.empty()) return std::string(message);
  if (os_code == 0) return std::string(io_kind_name(kind));
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* t = strerror_r(os_code, buffer, sizeof buffer);
  std::string out = t != nullptr ? t : "unknown error";
  out += " (os error ";
  out += std::to_string(os_code);
  out += ")";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Socket addresses
// ---------------------------------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
  // inet_pton takes exactly four decimal parts and refuses leading zeros, unlike inet_aton.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buffer[16];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

// Works like parse_ipv4 with a larger limit: the longest form has six groups of four hex digits
// and a dotted IPv4 tail, 30 + 15 = 45 characters. Brackets must already be removed, and a zone
// suffix such as "%eth0" is refused by inet_pton.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) noexcept {
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
  SocketAddress a;
  a.family_ = Family::V4;
  // The octet store has room for sixteen bytes; an IPv4 address uses the first four, and
  // to_native, from_native and to_string rely on that layout.
  std::copy(octets.begin(), octets.end(), a.octets_.begin());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) noexcept {
  SocketAddress a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  a.port_ = port;
  a.flowinfo_ = flowinfo;
  a.scope_id_ = scope_id;
  return a;
}

// The all-zero address with port 0. Passed to a bind, it means every local interface and a port
// that the kernel picks, which local_address then reports.
SocketAddress SocketAddress::unspecified(Family family) noexcept {
  return family == Family::V4 ? v4({0, 0, 0, 0}, 0) : v6({}, 0);
}

SocketAddress SocketAddress::loopback(Family family, std::uint16_t port) noexcept {
  if (family == Family::V4) return v4({127, 0, 0, 1}, port);
  // The IPv6 loopback address is ::1, fifteen zero bytes followed by a one.
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return v6(one, port);
}

namespace {

// Accepts one to five decimal digits and nothing else, so signs and spaces fail. Leading zeros
// pass: "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  // The length limit also rules out overflow below: five digits reach 99999 at most, which fits in
  // 32 bits and is then refused by the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Takes "a.b.c.d:port" or "[ipv6]:port"; the port is required in both forms and host names are not
// looked up. Flow info and scope of a parsed IPv6 address stay at the defaults of v6.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The test of close + 1 against the size comes before the index, so "[::1]" without a port is
    // refused instead of being read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:53" the bracket closes at index 4, so the address is the three characters from
    // index 1, "::1", and the port starts at index 6.
    const auto ip = parse_ipv6(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return v6(*ip, *port);
  }
  // An IPv6 address without brackets fails here: "::1:53" splits at its last colon into "::1" and
  // "53", and parse_ipv4 refuses the first part.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return v4(*ip, *port);
}

// Writes the form that parse reads, with brackets around IPv6 so that the port's colon stands
// apart. Flow info and scope are not written, so they are lost on a round trip through text.
std::string SocketAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, octets_.data(), buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, octets_.data(), buffer, sizeof buffer);
  return "[" + std::string(buffer) + "]:" + std::to_string(port_);
}

namespace {

// Fills `out` for the address's family and returns the length of the structure used. Callers must
// pass that length on to the kernel, not the size of the whole storage.
socklen_t to_native(const SocketAddress& a, sockaddr_storage& out) noexcept {
  // Clears the padding and the fields not set below, so no stack contents reach the kernel.
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port());
    std::memcpy(&s->sin_addr, a.octets().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port());
  // Port and flow info travel in network byte order, but the scope id is an interface index in
  // host order and is copied as it is. from_native mirrors this.
  s->sin6_flowinfo = htonl(a.flowinfo());
  s->sin6_scope_id = a.scope_id();
  std::memcpy(&s->sin6_addr, a.octets().data(), 16);
  return sizeof(sockaddr_in6);
}

// The reverse of to_native. A null pointer or a family other than IPv4 and IPv6 gives nullopt,
// which callers must handle as a case of its own, since errno says nothing about it.
std::optional<SocketAddress> from_native(const sockaddr* sa) noexcept {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &s->sin_addr, 4);
    return SocketAddress::v4(octets, ntohs(s->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &s->sin6_addr, 16);
    return SocketAddress::v6(octets, ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
  }
  return std::nullopt;
}

// Must be called straight after the failing system call. In a return statement it reads errno
// before local objects are destroyed, so a close in their destructors cannot replace the code.
std::unexpected<IoError> last_error() noexcept { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// UDP
// ---------------------------------------------------------------------------------------------

std::expected<UdpSocket, IoError> UdpSocket::bind(const SocketAddress& local) noexcept {
  const int domain = local.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return last_error();
  // Hands the descriptor to its owner before anything else can fail, so a failed bind closes it on
  // return.
  UdpSocket socket(fd);
  sockaddr_storage storage;
  const socklen_t len = to_native(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), nonblocking_(other.nonblocking_), timeout_(other.timeout_) {
  // Without this, both objects would close the same descriptor, and the second close could hit an
  // unrelated file that had been given the number since.
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // A self-move would otherwise close the descriptor and then mark it as gone.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    nonblocking_ = other.nonblocking_;
    timeout_ = other.timeout_;
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// For UDP this exchanges no packets: it sets the peer that send uses and makes the kernel drop
// datagrams from other senders.
std::expected<void, IoError> UdpSocket::connect(const SocketAddress& peer) noexcept {
  sockaddr_storage storage;
  const socklen_t len = to_native(peer, storage);
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

std::expected<void, IoError> UdpSocket::set_nonblocking(bool nonblocking) noexcept {
  // nonblocking_ mirrors the descriptor's flag and saves two system calls when nothing changes. It
  // is updated only after fcntl succeeds, so a failed change can be tried again.
  if (nonblocking == nonblocking_) return {};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return last_error();
  // Starts from the flags just read, so the other status flags keep their values.
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, wanted) != 0) return last_error();
  nonblocking_ = nonblocking;
  return {};
}

// Limits how long a blocking receive waits; when the time is up, the receive fails with EAGAIN or
// EWOULDBLOCK. Zero and negative values are refused because the kernel takes a zero timeout as
// waiting without end.
std::expected<void, IoError> UdpSocket::set_receive_timeout(std::chrono::nanoseconds timeout) noexcept {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::unexpected(IoError{IoKind::InvalidInput, EINVAL, {}});
  // Whole microseconds, rounded up: a remainder below one microsecond never becomes zero.
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout);
  // Skips the system call when the rounded value is already in force: 1500 ns and 1900 ns both
  // round up to 2 microseconds. A timeout_ of zero counts as not set yet.
  if (micros == std::chrono::ceil<std::chrono::microseconds>(timeout_) && timeout_ > timeout_.zero()) return {};
  timeval tv{};
  // Splits into seconds and the rest: 1,500,000 microseconds become 1 s and 500,000 microseconds.
  tv.tv_sec = static_cast<time_t>(micros.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(micros.count() % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
  timeout_ = timeout;
  return {};
}

// Sends one datagram to the peer set by connect, starting again when a signal interrupts the call.
std::expected<std::size_t, IoError> UdpSocket::send(std::span<const std::uint8_t> datagram) noexcept {
  ssize_t n;
  do {
    n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

// Like send, but names the peer for this one datagram, so no connect is needed before it.
std::expected<std::size_t, IoError> UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                                       const SocketAddress& peer) noexcept {
  sockaddr_storage storage;
  const socklen_t len = to_native(peer, storage);
  ssize_t n;
  do {
    n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&storage), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

// Reads one datagram. One longer than `buffer` is cut to fit and its rest is lost, so the buffer
// must hold the largest datagram expected. Zero is a valid result, an empty datagram, and does not
// mean the end of anything.
std::expected<std::size_t, IoError> UdpSocket::receive(std::span<std::uint8_t> buffer) noexcept {
  ssize_t n;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

// MSG_DONTWAIT makes only this call non-blocking; the descriptor's flag and nonblocking_ stay as
// they are. With nothing queued it fails with EAGAIN or EWOULDBLOCK.
std::expected<std::size_t, IoError> UdpSocket::receive_nowait(std::span<std::uint8_t> buffer) noexcept {
  ssize_t n;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

std::expected<std::pair<std::size_t, SocketAddress>, IoError> UdpSocket::receive_from(
    std::span<std::uint8_t> buffer) noexcept {
  sockaddr_storage storage;
  socklen_t len;
  ssize_t n;
  do {
    // recvfrom overwrites the length with the size of the address it stored, so it is set again
    // for each attempt.
    len = sizeof storage;
    n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  const auto from = from_native(reinterpret_cast<const sockaddr*>(&storage));
  if (!from) return std::unexpected(IoError{IoKind::Other, EAFNOSUPPORT, {}});
  return std::pair{static_cast<std::size_t>(n), *from};
}

std::expected<SocketAddress, IoError> UdpSocket::local_address() const noexcept {
  sockaddr_storage storage;
  socklen_t len = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return last_error();
  const auto a = from_native(reinterpret_cast<const sockaddr*>(&storage));
  if (!a) return std::unexpected(IoError{IoKind::Other, EAFNOSUPPORT, {}});
  return *a;
}

// ---------------------------------------------------------------------------------------------
// Name resolution
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Loopback TCP

namespace {

// Shared by TcpStream and TcpListener. It only turns the mode on and keeps no record of it, unlike
// UdpSocket::set_nonblocking.
std::expected<void, IoError> make_nonblocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    peer_ = other.peer_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> TcpStream::set_nonblocking() noexcept { return make_nonblocking(fd_); }

// Makes a single recv call, so it may return fewer bytes than the buffer holds. For a non-empty
// buffer, zero means that the peer has closed its sending side.
std::expected<std::size_t, IoError> TcpStream::receive(std::span<std::uint8_t> buffer) noexcept {
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

// May take only part of `bytes`; the caller sends the rest, starting at the returned count.
// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE that
// would end the process by default.
std::expected<std::size_t, IoError> TcpStream::send(std::span<const std::uint8_t> bytes) noexcept {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

std::expected<TcpListener, IoError> TcpListener::bind(const SocketAddress& local) noexcept {
  const int domain = local.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return last_error();
  // As in UdpSocket::bind, ownership comes first, so a failing bind or listen closes the
  // descriptor.
  TcpListener listener(fd);
  sockaddr_storage storage;
  const socklen_t len = to_native(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  if (::listen(fd, 8) != 0) return last_error();
  return listener;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> TcpListener::set_nonblocking() noexcept { return make_nonblocking(fd_); }

// Takes one waiting connection. On Linux the new socket does not inherit the listener's
// non-blocking mode, so a caller that wants it calls set_nonblocking on the stream as well.
std::expected<TcpStream, IoError> TcpListener::accept() noexcept {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
  if (fd < 0) return last_error();
  const auto peer = from_native(reinterpret_cast<const sockaddr*>(&storage));
  // No TcpStream owns the descriptor yet, so this path has to close it by hand.
  if (!peer) {
    ::close(fd);
    return std::unexpected(IoError::fixed("unsupported peer address family"));
  }
  return TcpStream(fd, *peer);
}

std::expected<SocketAddress, IoError> TcpListener::local_address() const noexcept {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return last_error();
  const auto addr = from_native(reinterpret_cast<const sockaddr*>(&storage));
  if (!addr) return std::unexpected(IoError::fixed("unsupported local address family"));
  return *addr;
}

// Looks up both IPv4 and IPv6 addresses and keeps the order that getaddrinfo gives. The port goes
// in as the service text, so each answer already carries it. The call blocks until the lookup
// ends.
std::expected<std::vector<SocketAddress>, IoError> resolve(const std::string& name, std::uint16_t port,
                                                          std::size_t max_answers) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one answer per address, not one per socket type
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  // getaddrinfo returns codes of its own and not errno values, so last_error would not fit here.
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    return std::unexpected(IoError::fixed("name resolution failed"));
  }
  std::vector<SocketAddress> out;
  // Counts the addresses kept, not the entries visited: an entry that from_native refuses takes no
  // place under max_answers. A limit of 0 gives an empty list, not an error.
  for (const addrinfo* p = list; p != nullptr && out.size() < max_answers; p = p->ai_next) {
    if (const auto a = from_native(p->ai_addr)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace sl_platform::net
