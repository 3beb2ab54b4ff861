// A library a test loads into the program it starts (LD_PRELOAD) so that a display's drop of a
// connection meets the program's first write there every time: the write finds the socket closed
// by the other end (EPIPE, and SIGPIPE unless the writer holds it).
//
// A client library such as libxcb waits until its socket can take the write before it writes; a
// close seen there is read as the end of the connection, and the write never comes. So the close
// has to fall between that wait and the write, as when a server drops the connection at that
// moment. This library holds the first write on the chosen connection, asks the display to drop
// it, waits until the socket shows the close (POLLHUP) and only then writes.
//
//   HELD_WRITE_SOCKET  the display's socket: an abstract name (after its leading zero byte) or a path
//   HELD_WRITE_NTH     which successful connection to it is held, counted from 1; 0 holds every one
//   HELD_WRITE_DROP    the abstract name of the display's datagram socket that takes the request
//
// libxcb writes with writev, or sendmsg when it passes descriptors: those two are held. Connections
// elsewhere and the other connections to that socket are left alone. Connections to the socket are
// taken to be made one after another, each written to before the next is made (libxcb's are): only
// the latest one made is held. The wait has no limit of its
// own: the test that started the program bounds its run and kills it.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace held_write {
namespace {

std::atomic<int> connections{0};
std::atomic<int> held_fd{-1};  // the latest chosen connection until its first write

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Whether `address` names the socket `name`, as an abstract name or as a path.
bool names(const sockaddr* address, socklen_t length, std::string_view name) {
  if (address == nullptr || address->sa_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return false;
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
  const std::size_t size = length - offsetof(sockaddr_un, sun_path);
  const std::string_view path(unix_address->sun_path, std::min(size, sizeof unix_address->sun_path));
  if (path.starts_with('\0')) return path.substr(1) == name;
  return path.substr(0, path.find('\0')) == name;
}

// Before the first write on `fd`, when it is the chosen connection: asks the display to drop it
// and waits until the close shows on the socket.
void before_write(int fd) {
  int expected = fd;
  if (fd < 0 || !held_fd.compare_exchange_strong(expected, -1)) return;
  const int saved_errno = errno;
  const char* drop = std::getenv("HELD_WRITE_DROP");
  const int request = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (drop != nullptr && request >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(std::strlen(drop), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, drop, size);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    if (::sendto(request, "d", 1, 0, reinterpret_cast<const sockaddr*>(&address), length) == 1) {
      pollfd watched{fd, 0, 0};
      for (;;) {
        const int ready = ::poll(&watched, 1, -1);
        if (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
        if (ready < 0 && errno != EINTR) break;
      }
    }
  }
  if (request >= 0) ::close(request);
  errno = saved_errno;
}

}  // namespace
}  // namespace held_write

extern "C" {

__attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length) {
  using Fn = int (*)(int, const sockaddr*, socklen_t);
  static const Fn real = held_write::next<Fn>("connect");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(fd, address, length);
  const char* display = std::getenv("HELD_WRITE_SOCKET");
  const char* nth = std::getenv("HELD_WRITE_NTH");
  if (result != 0 || display == nullptr || nth == nullptr || !held_write::names(address, length, display)) return result;
  const int chosen = std::atoi(nth);
  if (held_write::connections.fetch_add(1) + 1 == chosen || chosen == 0) held_write::held_fd.store(fd);
  return result;
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const iovec* vector, int count) {
  using Fn = ssize_t (*)(int, const iovec*, int);
  static const Fn real = held_write::next<Fn>("writev");
  held_write::before_write(fd);
  return real(fd, vector, count);
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static const Fn real = held_write::next<Fn>("sendmsg");
  held_write::before_write(fd);
  return real(fd, message, flags);
}

}  // extern "C"
