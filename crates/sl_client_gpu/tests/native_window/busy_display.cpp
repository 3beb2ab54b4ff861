#include "native_window/busy_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "test_paths.hpp"

namespace busy_display {
namespace {

// Display numbers tried, from a start that depends on the process so that test processes side by
// side rarely try the same ones first.
constexpr int FIRST_NUMBER = 600;
constexpr int NUMBERS = 400;
// The most one read takes, and the most file descriptors it takes along (libxcb passes at most 16
// with a request).
constexpr std::size_t READ_SIZE = 1 << 16;
constexpr std::size_t MAX_DESCRIPTORS = 64;
// A side is no longer read while the bytes it has sent wait unsent above this, so the queues stay
// small and a sender the other end does not keep up with is held back by its own full socket.
constexpr std::size_t QUEUE_LIMIT = 1 << 20;

// An owned file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The socket file of display `number`; its abstract socket has the same name after a zero byte.
std::string socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

// The abstract address `name` (after its leading zero byte), with its length.
std::pair<sockaddr_un, socklen_t> abstract_address(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), size);
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size)};
}

// The abstract address of display `number`, with its length.
std::pair<sockaddr_un, socklen_t> abstract_address(int number) { return abstract_address(socket_path(number)); }

// Binds `fd` to the abstract address of a free display number; the number, none when every one
// tried was taken.
std::optional<int> bind_free_display(int fd) {
  const int start = static_cast<int>(::getpid()) % NUMBERS;
  for (int i = 0; i < NUMBERS; ++i) {
    const int number = FIRST_NUMBER + (start + i) % NUMBERS;
    std::error_code ec;
    if (std::filesystem::exists(socket_path(number), ec) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ec))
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

// A connection to display `number` as libxcb makes one: its abstract socket, else its socket file.
// Non-blocking once connected.
Fd connect_display(int number) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const auto [abstract, abstract_length] = abstract_address(number);
  sockaddr_un file{};
  file.sun_family = AF_UNIX;
  const std::string path = socket_path(number);
  std::memcpy(file.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&abstract), abstract_length) != 0 &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&file), sizeof file) != 0)
    return Fd();
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return Fd();
  return fd;
}

// Bytes read in one go, with the file descriptors that came with the first of them.
struct Chunk {
  std::vector<char> bytes;
  std::size_t sent = 0;
  std::vector<Fd> descriptors;  // go with the first byte sent; ours are closed once they have
};

// What one side has sent and the other has not yet taken, in order.
struct Queue {
  std::deque<Chunk> chunks;
  std::size_t bytes = 0;  // not yet sent

  bool empty() const { return chunks.empty(); }
  void push(Chunk chunk) {
    if (chunk.bytes.empty()) return;
    bytes += chunk.bytes.size();
    chunks.push_back(std::move(chunk));
  }
  void clear() {
    chunks.clear();
    bytes = 0;
  }
};

// What `from` has ready: empty when nothing was; none once `from` has ended (its end read, an
// error, or more descriptors than fit, which cannot be passed along whole).
std::optional<Chunk> receive(int from) {
  std::array<char, READ_SIZE> data;
  std::array<char, CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)> control{};
  iovec iov{data.data(), data.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Chunk{};
  Chunk chunk;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* first = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, first + i, sizeof fd);
      chunk.descriptors.emplace_back(fd);
    }
  }
  if (got <= 0 || (message.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
  chunk.bytes.assign(data.data(), data.data() + got);
  return chunk;
}

// Sends what `queue` holds to `to` until it is all sent or the socket is full; false when `to` is
// gone. `passed` counts the descriptors sent.
bool send_queued(int to, Queue& queue, std::atomic<int>& passed) {
  while (!queue.empty()) {
    Chunk& chunk = queue.chunks.front();
    std::array<char, CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)> control{};
    iovec iov{chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (!chunk.descriptors.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(int) * chunk.descriptors.size());
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * chunk.descriptors.size());
      for (std::size_t i = 0; i < chunk.descriptors.size(); ++i) {
        const int fd = chunk.descriptors[i].get();
        std::memcpy(CMSG_DATA(header) + i * sizeof fd, &fd, sizeof fd);
      }
    }
    const ssize_t sent = ::sendmsg(to, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) return false;
    passed += static_cast<int>(chunk.descriptors.size());
    chunk.descriptors.clear();  // the other end has its own now
    chunk.sent += static_cast<std::size_t>(sent);
    queue.bytes -= static_cast<std::size_t>(sent);
    if (chunk.sent == chunk.bytes.size()) queue.chunks.pop_front();
  }
  return true;
}

// Whether `watched` was watched for `wanted` and has it, or has an end or error that a read or a
// send reports.
bool ready(const pollfd& watched, short wanted) {
  return (watched.events & wanted) != 0 && (watched.revents & (wanted | POLLHUP | POLLERR)) != 0;
}

// Watches `fd` for reading and sending as asked; not at all when neither is.
pollfd watch(const Fd& fd, bool read, bool send) {
  const short events = static_cast<short>((read ? POLLIN : 0) | (send ? POLLOUT : 0));
  return {events != 0 ? fd.get() : -1, events, 0};
}

// A connection from a client and, while it lasts, the one made for it to the X server. Without a
// server (refused, or once the server has ended), the client's sending side is shut when all that
// is queued for it is sent: it reads the end, before any setup reply when refused, and a write of
// its own is taken and dropped rather than meeting a closed socket (SIGPIPE). Once the client has
// ended, what comes for it is dropped, and both are closed when what it sent has reached the
// server or the server has gone.
struct Link {
  Fd client;
  Fd server;
  Queue up;    // from the client, for the server
  Queue down;  // from the server, for the client
  bool client_ended = false;
  bool client_shut = false;

  bool closed() const { return !client; }
  bool reads_client() const { return !client_ended && (!server || up.bytes < QUEUE_LIMIT); }
  bool reads_server() const { return server && (client_ended || down.bytes < QUEUE_LIMIT); }

  // Reads what the two sides have ready and sends on what is queued, as far as the sockets take it.
  void step(const pollfd& client_watch, const pollfd& server_watch, std::atomic<int>& passed) {
    if (ready(server_watch, POLLIN)) {
      std::optional<Chunk> chunk = receive(server.get());
      if (!chunk) end_server();
      else if (!client_ended) down.push(std::move(*chunk));
    }
    if (ready(client_watch, POLLIN)) {
      std::optional<Chunk> chunk = receive(client.get());
      if (!chunk) end_client();
      else if (server) up.push(std::move(*chunk));
    }
    if (!up.empty() && !send_queued(server.get(), up, passed)) end_server();
    if (!down.empty() && !send_queued(client.get(), down, passed)) end_client();
    settle();
  }

  // Closes both once the client has ended and nothing more can go to the server; shuts the
  // client's sending side once there is no server and nothing left for the client.
  void settle() {
    if (client_ended && (!server || up.empty())) {
      client.reset();
      server.reset();
    } else if (!server && !client_shut && down.empty()) {
      ::shutdown(client.get(), SHUT_WR);
      client_shut = true;
    }
  }

  void end_server() {
    server.reset();
    up.clear();
  }
  void end_client() {
    client_ended = true;
    down.clear();
  }
};

}  // namespace
}  // namespace busy_display

namespace window_test {

BusyDisplay::BusyDisplay(int refusals) : refusals_(refusals) { start(); }

BusyDisplay::BusyDisplay(Drop drop) : drop_(drop.nth) { start(); }

BusyDisplay::BusyDisplay(DropEvery) : drop_every_(true) { start(); }

int BusyDisplay::connect() const { return number_ < 0 ? -1 : busy_display::connect_display(number_).release(); }

bool BusyDisplay::request_drop() const {
  if (drop_name_.empty()) return false;
  const busy_display::Fd request(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto [address, length] = busy_display::abstract_address(drop_name_);
  return request && ::sendto(request.get(), "d", 1, 0, reinterpret_cast<const sockaddr*>(&address), length) == 1;
}

std::vector<std::pair<std::string, std::optional<std::string>>> BusyDisplay::client_environment() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes{{"DISPLAY", name_}};
  if (drop_name_.empty()) return changes;
  // After a preload the library with the sanitizers' runtime comes second in the program's list,
  // which its check of the order would refuse.
  const char* preload = std::getenv("LD_PRELOAD");
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  changes.emplace_back("LD_PRELOAD", (preload != nullptr && *preload != '\0' ? std::string(preload) + ":" : std::string()) +
                                         test_paths::HELD_WRITE_LIBRARY);
  changes.emplace_back("ASAN_OPTIONS", (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : std::string()) +
                                           "verify_asan_link_order=0");
  changes.emplace_back("HELD_WRITE_SOCKET", busy_display::socket_path(number_));
  changes.emplace_back("HELD_WRITE_NTH", std::to_string(drop_every_ ? 0 : drop_));
  changes.emplace_back("HELD_WRITE_DROP", drop_name_);
  return changes;
}

void BusyDisplay::start() {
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
  if (drop_ > 0 || drop_every_) {
    // Named after the display, whose number this process holds.
    const std::string drop_name = busy_display::socket_path(*number) + "-drop";
    drop_request_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto [address, length] = busy_display::abstract_address(drop_name);
    if (drop_request_ < 0 || ::bind(drop_request_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      why_ = std::string("the drop request's socket: ") + std::strerror(errno);
      return;
    }
    drop_name_ = drop_name;
  }
  number_ = *number;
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
  if (drop_request_ >= 0) ::close(drop_request_);
}

void BusyDisplay::serve() {
  using busy_display::Link;
  std::vector<Link> links;
  std::vector<pollfd> fds;
  int accepted = 0;
  std::deque<busy_display::Fd> held;  // connections to drop, oldest first, each until its client asks
  int asked = 0;                      // requests to drop that no held connection has met yet
  const auto drop_when_asked = [&] {
    for (; asked > 0 && !held.empty(); --asked) {
      ++dropped_;
      held.pop_front();  // closed whole, with nothing read from it or written to it
    }
  };
  for (;;) {
    // The stop, the listener, the drop request, then each link's two sides, watched only for what
    // the link can take in or send on now.
    fds.assign({{stop_, POLLIN, 0}, {listener_, POLLIN, 0}, {drop_request_, POLLIN, 0}});
    for (const Link& l : links) {
      fds.push_back(busy_display::watch(l.client, l.reads_client(), !l.down.empty()));
      fds.push_back(busy_display::watch(l.server, l.reads_server(), !l.up.empty()));
    }
    // Only the stop ends the thread: a failed poll (a signal, memory short for a moment) is tried again.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 0; i < links.size(); ++i) links[i].step(fds[3 + 2 * i], fds[4 + 2 * i], passed_);
    std::erase_if(links, [](const Link& l) { return l.closed(); });
    if (fds[2].revents != 0) {
      char request = 0;
      while (::recv(drop_request_, &request, sizeof request, 0) >= 0) ++asked;
      drop_when_asked();
    }
    if (fds[1].revents == 0) continue;
    Link link;
    link.client = busy_display::Fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (link.closed()) continue;
    if (drops(++accepted)) {
      held.push_back(std::move(link.client));
      drop_when_asked();
      continue;
    }
    if (accepted <= refusals_) {
      ++refused_;
    } else if ((link.server = busy_display::connect_display(server_number_))) {
      ++forwarded_;
    }
    link.settle();  // without a server, the client reads the end at once
    links.push_back(std::move(link));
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
