#pragma once
// A launcher as the lifecycle channel sees it: the monotonic clock its deadlines are written in,
// and its end of the program's standard input (a pipe whose read end the channel reads).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace drive_test {

inline constexpr std::uint64_t SECOND_NS = 1'000'000'000;

inline std::uint64_t monotonic_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * SECOND_NS + static_cast<std::uint64_t>(ts.tv_nsec);
}

class Launcher {
 public:
  // Neither end passes to a program the test starts; it gets the read end as its standard input.
  Launcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Launcher() {
    close_input();
    ::close(read_);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The descriptor the channel reads as its standard input.
  int input() const { return read_; }
  // Writes `text` whole (a pipe takes short texts in one write); false when it did not.
  bool send(std::string_view text) const {
    return ::write(write_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The launcher goes away: the channel reads end of input.
  void close_input() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace drive_test
