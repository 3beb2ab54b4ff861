// `tessary_gpu window --report-dir D` under a low descriptor limit, on the display in $DISPLAY:
// however few descriptors its draft store gets, the run ends by itself and leaves no lock in D,
// so a store opens there afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program/program_support.hpp"
#include "sl_client_gpu/reporting/storage.hpp"
#include "test_paths.hpp"

namespace window_descriptor_limit_test {
namespace {

// Runs the program (argument 0 is added) with descriptors 0 to 2 open and no other, standard
// input from /dev/null, standard output and error to "out" and "err" in `streams`, and at most
// `limit` descriptors. Its wait status, or none when it has not ended within `timeout` (or its end
// could not be watched): it is then killed and reaped.
std::optional<int> run_with_descriptor_limit(const std::vector<std::string>& args, rlim_t limit,
                                             const program_test::TempDir& streams, std::chrono::seconds timeout) {
  std::vector<std::string> argv_text{test_paths::GPU_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = streams / "out";
  const std::string err_path = streams / "err";
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(127);
    nofile.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Its end is the process descriptor turning readable, waited for up to the bound.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (ended < 0 || left.count() <= 0) break;
    pollfd end{ended, POLLIN, 0};
    if (::poll(&end, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::close(ended);
      return status;
    }
  }
  if (ended >= 0) ::close(ended);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

TEST(WindowDescriptorLimit, AWindowWhoseDraftStoreRunsOutOfDescriptorsLeavesNoLock) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe memory before it reports
  // a type check), so with none left it reports a fault the program does not have and ends it.
  // The draft store's own tests reach the same failure points under the sanitizers.
  GTEST_SKIP() << "the sanitizers' runtime needs free descriptors";
#endif
  // From 9 to 12 descriptors the draft store's worker, racing the window for them, mostly creates
  // its lock and then finds none left for its first scan; the window itself runs its frames. How
  // far the store gets varies, and wherever it stops, no lock stays behind.
  for (const rlim_t limit : {9, 10, 11, 12}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    program_test::TempDir dir;
    program_test::TempDir streams;
    const std::string reports = dir / "reports";
    const auto status = run_with_descriptor_limit({"window", "--frames", "5", "--report-dir", reports}, limit,
                                                  streams, std::chrono::seconds(300));
    const std::string err = program_test::read_text(streams.path() / "err");
    ASSERT_TRUE(status.has_value()) << "the window did not end by itself\n" << err;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << err;
    EXPECT_EQ(program_test::read_text(streams.path() / "out"),
              "native preview closed after 5 frames; no performance claim\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(reports + "/.draft-store.lock")));
    auto store = sl_client_gpu::reporting::Storage::open(reports, {});
    EXPECT_TRUE(store.has_value()) << store.error().display();
  }
}

}  // namespace
}  // namespace window_descriptor_limit_test
