#include "native_window/busy_display.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace busy_display {
namespace {

// Display numbers tried, from a start that depends on the process so that test processes side by
// side rarely try the same ones first.
constexpr int FIRST_NUMBER = 600;
constexpr int NUMBERS = 400;
// A send that the other end does not take within this time ends the connection, so the thread
// never waits for long on one connection.
constexpr int SEND_TIMEOUT_S = 5;
// The most file descriptors one read takes along (libxcb passes at most 16 with a request).
constexpr std::size_t MAX_DESCRIPTORS = 64;

// The abstract address of display `number`, with its length.
std::pair<sockaddr_un, socklen_t> abstract_address(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())};
}

// Binds `fd` to the abstract address of a free display number; the number, none when every one
// tried was taken.
std::optional<int> bind_free_display(int fd) {
  const int start = static_cast<int>(::getpid()) % NUMBERS;
  for (int i = 0; i < NUMBERS; ++i) {
    const int number = FIRST_NUMBER + (start + i) % NUMBERS;
    const std::string n = std::to_string(number);
    std::error_code ec;
    if (std::filesystem::exists("/tmp/.X11-unix/X" + n, ec) || std::filesystem::exists("/tmp/.X" + n + "-lock", ec))
      continue;
    const auto [address, length] = abstract_address(number);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return number;
    if (errno != EADDRINUSE) return std::nullopt;
  }
  return std::nullopt;
}

// The display number in $DISPLAY (":<n>" or "unix:<n>", with or without a screen).
std::optional<int> real_display_number() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return std::nullopt;
  std::string_view text(display);
  if (text.starts_with("unix:")) text.remove_prefix(4);
  if (!text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  int number = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 6)
    number = number * 10 + (text[digits++] - '0');
  if (digits == 0 || (digits < text.size() && text[digits] != '.')) return std::nullopt;
  return number;
}

// A connection to the real X server as libxcb makes one: its abstract socket, else its socket file.
int connect_server(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto [abstract, abstract_length] = abstract_address(number);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&abstract), abstract_length) == 0) return fd;
  sockaddr_un file{};
  file.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  std::memcpy(file.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&file), sizeof file) == 0) return fd;
  ::close(fd);
  return -1;
}

void set_send_timeout(int fd) {
  const timeval timeout{SEND_TIMEOUT_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Sends all of `data` to `to`, the descriptors with its first byte; false when `to` is gone or
// does not take it in time.
bool send_all(int to, const char* data, std::size_t size, const std::vector<int>& descriptors) {
  std::array<char, CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)> control{};
  iovec iov{const_cast<char*>(data), size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  while (iov.iov_len > 0) {
    const ssize_t sent = ::sendmsg(to, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    iov.iov_base = static_cast<char*>(iov.iov_base) + sent;
    iov.iov_len -= static_cast<std::size_t>(sent);
    message.msg_control = nullptr;  // the descriptors went with the first bytes
    message.msg_controllen = 0;
  }
  return true;
}

enum class Moved { Some, FromEnded, ToFailed };

// Moves what `from` has ready to `to` (none when `to` is -1: it is dropped), with the descriptors
// that came with it. `passed` counts the descriptors.
Moved forward(int from, int to, std::atomic<int>& passed) {
  std::array<char, 1 << 16> data;
  std::array<char, CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)> control{};
  iovec iov{data.data(), data.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(from, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Moved::Some;
  std::vector<int> descriptors;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* first = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, first + i, sizeof fd);
      descriptors.push_back(fd);
    }
  }
  Moved moved = Moved::Some;
  if (got <= 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
    moved = Moved::FromEnded;
  } else if (to >= 0 && !send_all(to, data.data(), static_cast<std::size_t>(got), descriptors)) {
    moved = Moved::ToFailed;
  } else if (to >= 0) {
    passed += static_cast<int>(descriptors.size());
  }
  for (int fd : descriptors) ::close(fd);
  return moved;
}

}  // namespace
}  // namespace busy_display

namespace window_test {

BusyDisplay::BusyDisplay(int refusals) : refusals_(refusals) {
  const std::optional<int> server = busy_display::real_display_number();
  if (!server) {
    why_ = "no X display of the form :<n> in $DISPLAY";
    return;
  }
  server_number_ = *server;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener_ < 0 || stop_ < 0) {
    why_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  const std::optional<int> number = busy_display::bind_free_display(listener_);
  if (!number) {
    why_ = "no free display number";
    return;
  }
  if (::listen(listener_, 16) != 0) {
    why_ = std::string("listen: ") + std::strerror(errno);
    return;
  }
  name_ = ":" + std::to_string(*number);
  thread_ = std::thread([this] { serve(); });
}

BusyDisplay::~BusyDisplay() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
}

void BusyDisplay::serve() {
  using busy_display::forward;
  using busy_display::Moved;
  // A connection from a client, forwarded to the server until either ends. A connection without
  // a server (refused, or one the server has ended) has the client's side shut for sending only:
  // the client reads the end at once, before any setup reply, and a write of its own is taken and
  // dropped rather than meeting a closed socket (SIGPIPE); it is closed once the client closes.
  struct Link {
    int client;
    int server;  // -1: none
  };
  std::vector<Link> links;
  int accepted = 0;
  for (;;) {
    // The stop, the listener, then each link's two ends.
    std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});  // poll passes over a negative descriptor
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    std::size_t at = 2;
    for (Link& l : links) {
      const bool from_client = fds[at++].revents != 0;
      const bool from_server = fds[at++].revents != 0;
      const Moved up = from_client ? forward(l.client, l.server, passed_) : Moved::Some;
      const Moved down = from_server && up == Moved::Some ? forward(l.server, l.client, passed_) : Moved::Some;
      if (up == Moved::ToFailed || down == Moved::FromEnded) {
        ::close(l.server);
        l.server = -1;
        ::shutdown(l.client, SHUT_WR);
      }
      if (up == Moved::FromEnded || down == Moved::ToFailed) {
        if (l.server >= 0) ::close(l.server);
        ::close(l.client);
        l.client = -1;
      }
    }
    std::erase_if(links, [](const Link& l) { return l.client < 0; });
    if (fds[1].revents == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    busy_display::set_send_timeout(client);
    int server = -1;
    if (accepted++ < refusals_) {
      ++refused_;
    } else if ((server = busy_display::connect_server(server_number_)) >= 0) {
      busy_display::set_send_timeout(server);
      ++forwarded_;
    }
    if (server < 0) ::shutdown(client, SHUT_WR);
    links.push_back({client, server});
  }
  for (const Link& l : links) {
    ::close(l.client);
    if (l.server >= 0) ::close(l.server);
  }
}

SilentDisplay::SilentDisplay() {
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  if (const std::optional<int> number = busy_display::bind_free_display(socket_)) name_ = ":" + std::to_string(*number);
}

SilentDisplay::~SilentDisplay() {
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace window_test
