#include "sl_platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace process_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_platform;

// A directory holding a fake opener that records its arguments, one per line, and exits with
// `status`.
struct FakeOpener {
  fs::path dir;
  explicit FakeOpener(int status) {
    char pattern[] = "/tmp/tessary-opener-XXXXXX";
    dir = ::mkdtemp(pattern);
    const fs::path script = dir / "fake-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (dir / "args").string()
                          << "\"; done\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~FakeOpener() { fs::remove_all(dir); }
  std::string args() const {
    std::ifstream in(dir / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(OpenUrl, TheUrlIsOneArgumentNeverAShellLine) {
  FakeOpener ok(0);
  const std::string url = "https://id.example/a?x=1&y=$(touch pwned);z `id` \"q\"";
  auto opened = process::open_url(url, (ok.dir / "fake-open").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(ok.args(), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

// PATH is `dir` alone while the value lives.
struct PathOnly {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit PathOnly(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }
  ~PathOnly() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(OpenUrl, FailuresAreErrors) {
  FakeOpener refuses(3);
  auto failed = process::open_url("https://x/", (refuses.dir / "fake-open").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "The browser could not be opened.");
  EXPECT_EQ(failed.error().kind, net::IoKind::Other);

  // A start that fails is the start's own error, of the kind its errno has for a file.
  auto missing = process::open_url("https://x/", "/nonexistent/opener");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), net::IoError::from_errno(ENOENT));
  EXPECT_EQ(missing.error().kind, net::IoKind::NotFound);
  {
    // No opener anywhere on PATH.
    PathOnly path(refuses.dir);
    auto none = process::open_url("https://x/");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, net::IoKind::NotFound);
    EXPECT_EQ(none.error().os_code, ENOENT);
    EXPECT_EQ(net::io_kind_name(none.error().kind), "NotFound");
  }
  // An opener that may not be run (no execute permission, which root needs too).
  fs::permissions(refuses.dir / "fake-open", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = process::open_url("https://x/", (refuses.dir / "fake-open").string());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, net::IoKind::PermissionDenied);
  EXPECT_EQ(denied.error().os_code, EACCES);
}

TEST(OpenUrl, TheOpenerIsFoundOnPath) {
  FakeOpener ok(0);
  fs::rename(ok.dir / "fake-open", ok.dir / "xdg-open");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (ok.dir.string() + ":" + old_path).c_str(), 1);
  auto opened = process::open_url("https://found/");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ok.args(), "https://found/\n");
}

// ---------------------------------------------------------------------------------------------
// The program's standard streams

// Runs `body` in a forked child with its standard streams as `prepare` leaves them; what it
// writes to `report` (a descriptor above the standard ones) comes back. The child reports the
// exit status of `body`.
struct Forked {
  int status = -1;
  std::string report;
};
Forked in_child(const std::function<void()>& prepare, const std::function<int(int report)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // Both ends well above the standard slots, so closing those leaves the report alone.
  const int report = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    ::_exit(body(report));
  }
  ::close(report);
  Forked out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

void say(int report, const std::string& text) { (void)!::write(report, text.data(), text.size()); }

// What descriptor `fd` is ("/dev/null", "pipe:[...]", "closed") and how it is open.
std::string describe(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return "closed";
  char target[256];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  std::string out(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (out.starts_with("pipe:")) out = "pipe";
  const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  out += mode == O_RDWR ? " rw" : mode == O_WRONLY ? " w" : " r";
  if (flags & FD_CLOEXEC) out += " cloexec";
  return out;
}

// Each closed standard descriptor, whichever they are, is /dev/null afterwards, open for reading
// and writing and inherited by programs started later; the open ones are left as they are, and
// the next descriptor the process opens is above them all.
TEST(StandardStreams, EachClosedOneIsOpenedOnDevNull) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    int keep[2];
    ASSERT_EQ(::pipe(keep), 0);
    const Forked r = in_child(
        [&] {
          // Every standard slot starts as a pipe end, then the case's ones are closed.
          for (int fd = 0; fd <= 2; ++fd) ::dup2(fd == 0 ? keep[0] : keep[1], fd);
          ::close(keep[0]);
          ::close(keep[1]);
          for (int fd : closed) ::close(fd);
        },
        [](int report) {
          auto opened = process::open_standard_streams();
          std::string text = opened ? "ok\n" : opened.error().text() + "\n";
          for (int fd = 0; fd <= 2; ++fd) text += describe(fd) + "\n";
          const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          text += next > 2 ? "next above\n" : "next " + std::to_string(next) + "\n";
          say(report, text);
          return 0;
        });
    ::close(keep[0]);
    ::close(keep[1]);
    EXPECT_EQ(r.status, 0);
    std::string expected = "ok\n";
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      expected += was_closed ? "/dev/null rw\n" : fd == 0 ? "pipe r\n" : "pipe w\n";
    }
    expected += "next above\n";
    EXPECT_EQ(r.report, expected);
  }
}

// About a mebibyte of numbered lines: text whose order shows.
std::string numbered_lines() {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A thread that reads `fd` into `got` until the end of the stream, `chunk` bytes at a time.
std::thread drain(int fd, std::string& got, std::size_t chunk) {
  return std::thread([fd, &got, chunk] {
    std::vector<char> buffer(chunk);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) got.append(buffer.data(), static_cast<std::size_t>(n));
  });
}

// Everything reaches the descriptor in order: what the stream's buffer held first, then all of a
// text far larger than a pipe takes at once.
TEST(StandardStreams, WriteAllWritesEverythingInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* stream = ::fdopen(fds[1], "w");
  ASSERT_NE(stream, nullptr);
  std::string got;
  std::thread reader = drain(fds[0], got, 4096);
  std::fputs("buffered first\n", stream);
  const std::string big = numbered_lines();
  auto written = process::write_all(stream, big);
  EXPECT_TRUE(written.has_value()) << written.error().text();
  std::fclose(stream);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, "buffered first\n" + big);
}

// A descriptor another program left non-blocking is waited on when it is full, as a blocking one
// would be: the pipe starts full and holds a page at a time, so its reader must drain it many
// times over, and everything arrives in order, without an error.
TEST(StandardStreams, WriteAllWaitsOnAFullNonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string first;
  for (;;) {
    const ssize_t n = ::write(fds[1], "f", 1);
    if (n < 0) break;
    first += 'f';
  }
  ASSERT_EQ(errno, EAGAIN);
  std::FILE* stream = ::fdopen(fds[1], "w");
  ASSERT_NE(stream, nullptr);
  std::string got;
  std::thread reader = drain(fds[0], got, 512);
  const std::string big = numbered_lines();
  auto written = process::write_all(stream, big);
  EXPECT_TRUE(written.has_value()) << written.error().text();
  std::fclose(stream);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), first.size() + big.size());
  EXPECT_TRUE(got == first + big) << "the bytes arrived out of order";
}

// A write that fails is the system's error: a full device, a stream whose descriptor is not open
// for writing, a pipe without a reader while SIGPIPE is ignored.
TEST(StandardStreams, WriteAllFailuresAreTheSystemsErrors) {
  {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto written = process::write_all(full, "lost\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), net::IoError::from_errno(ENOSPC));
    EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
    // What stdio held for it fails the same way, before the text.
    std::fputs("held", full);
    written = process::write_all(full, "");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code, ENOSPC);
    std::fclose(full);
  }
  {
    // The stream's descriptor replaced by one open only for reading.
    std::FILE* stream = std::fopen("/dev/null", "we");
    ASSERT_NE(stream, nullptr);
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    ASSERT_EQ(::dup3(read_only, ::fileno(stream), O_CLOEXEC), ::fileno(stream));
    ::close(read_only);
    auto written = process::write_all(stream, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code, EBADF);
    std::fclose(stream);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::FILE* stream = ::fdopen(fds[1], "w");
    ASSERT_NE(stream, nullptr);
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    auto written = process::write_all(stream, "x");
    std::signal(SIGPIPE, old);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code, EPIPE);
    std::fclose(stream);
  }
}

// print keeps its first failure for the program's end, however later lines fare; without one,
// output_failure is none.
TEST(StandardStreams, PrintKeepsTheFirstFailure) {
  const Forked r = in_child([] {},
                            [](int report) {
                              const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                              const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                              std::string text;
                              ::dup2(null, 1);
                              text += process::print("a\n") ? "printed\n" : "failed\n";
                              text += process::output_failure() ? "failure\n" : "none\n";
                              ::dup2(full, 1);
                              auto lost = process::print("b\n");
                              text += lost ? "printed\n" : lost.error().text() + "\n";
                              ::dup2(null, 1);
                              text += process::print("c\n") ? "printed\n" : "failed\n";
                              const auto kept = process::output_failure();
                              text += kept ? kept->text() + "\n" : "none\n";
                              say(report, text);
                              return 0;
                            });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report,
            "printed\nnone\nNo space left on device (os error 28)\nprinted\nNo space left on device (os error "
            "28)\n");
}

}  // namespace
}  // namespace process_test
