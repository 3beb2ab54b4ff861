#include "sl_platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace sl_platform::process {

namespace {

// The errno of the first failed print; 0 while none failed.
std::atomic<int> g_output_failure{0};

// The errno a failed call left, or EIO where it left none.
int failure_code() noexcept { return errno != 0 ? errno : EIO; }

// Waits, without a bound, until `fd` takes a write again (or says why it never will: a write then
// gives the error).
std::expected<void, net::IoError> wait_writable(int fd) noexcept {
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0)
    if (errno != EINTR) return std::unexpected(net::IoError::from_errno(failure_code()));
  return {};
}

}  // namespace

std::expected<void, net::IoError> open_standard_streams() noexcept {
  for (int slot = 0; slot <= 2; ++slot) {
    if (::fcntl(slot, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by the programs this one starts, as any standard stream is.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return std::unexpected(net::IoError::from_errno(failure_code()));
    // The lowest free descriptor is this slot, since the ones below it are open; moved there
    // all the same should that ever not hold.
    if (null != slot) {
      const bool moved = ::dup2(null, slot) == slot;
      const int code = failure_code();
      ::close(null);
      if (!moved) return std::unexpected(net::IoError::from_errno(code));
    }
  }
  return {};
}

std::expected<void, net::IoError> write_all(std::FILE* stream, std::string_view text) noexcept {
  errno = 0;
  if (std::fflush(stream) != 0) return std::unexpected(net::IoError::from_errno(failure_code()));
  const int fd = ::fileno(stream);
  if (fd < 0) return std::unexpected(net::IoError::from_errno(EBADF));
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // A descriptor another program left non-blocking: wait until it takes more, as a blocking
      // write would, however long that is.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_writable(fd); !ready) return std::unexpected(ready.error());
        continue;
      }
      return std::unexpected(net::IoError::from_errno(failure_code()));
    }
    // A device that takes nothing and names no error would hold the loop for good.
    if (written == 0) return std::unexpected(net::IoError::from_errno(EIO));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, net::IoError> print(std::string_view text) noexcept {
  auto written = write_all(stdout, text);
  if (!written) {
    int none = 0;
    g_output_failure.compare_exchange_strong(none, written.error().os_code);
  }
  return written;
}

std::optional<net::IoError> output_failure() noexcept {
  if (const int code = g_output_failure.load(); code != 0) return net::IoError::from_errno(code);
  errno = 0;
  if (std::fflush(stdout) != 0) return net::IoError::from_errno(failure_code());
  if (std::ferror(stdout)) return net::IoError::from_errno(EIO);
  return std::nullopt;
}

std::expected<void, net::IoError> open_url(const std::string& url, std::string_view opener) {
  const std::string program(opener);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (started != 0) return std::unexpected(net::IoError::from_errno(started));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(net::IoError::from_errno(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(net::IoError::fixed("The browser could not be opened."));
  return {};
}

}  // namespace sl_platform::process
