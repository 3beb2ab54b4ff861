/*
 * Starts programs for the tests and hands back what they wrote and how they ended. The blocking
 * path forks, sends both output streams to files in a temporary directory, waits without a time
 * limit and then reads the files. The other path spawns a Child that keeps running; its pipes are
 * drained by read_some, which both wait_for_line and wait call in a loop against a steady-clock
 * deadline. A Child's state is its process id and two read descriptors, each -1 once it is gone,
 * and the other methods test for that before they act.
 */
#include "program/program_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include "test_paths.hpp"

namespace program_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are, which the byte-for-byte comparisons in the tests need.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
  // is copied to path_ only afterwards.
  std::string pattern = (fs::temp_directory_path() / "tessary_program_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Run run(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(test_paths::GPU_PROGRAM, args, cwd);
}

Run run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd, int input) {
  // Files take any amount of output, so the program cannot block on a full pipe while this process
  // sits in waitpid. The directory goes away on return, after both files have been read into the
  // result.
  TempDir streams;
  const std::string out_path = streams / "out";
  const std::string err_path = streams / "err";
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, which must not change from here until execv. Building both
  // before the fork leaves the child only system calls to make.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed setup step ends the child with 127, as a failed execv does, so the caller sees an
    // exit status of 127 and not -1. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (input >= 0 && ::dup2(input, 0) < 0) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Run result;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

std::vector<std::string> release_scene_args(const fs::path& out) {
  namespace pins = tessary::release_pins;
  const fs::path release(pins::RELEASE_DIR);
  // Flags and values are separate neighbouring elements, so a test can find a flag and replace the
  // element after it. The options before "scene" belong to the program as a whole, those after it
  // to the subcommand.
  return {"--pack-root", (release / "standard").string(), "--sha256", std::string(pins::STANDARD_PACK_MANIFEST_SHA256),
          "--profile", "standard", "scene", "--scope", (release / "world/standard_scope.json").string(), "--scene",
          (release / "world/public_scene.json").string(), "--layout", (release / "world/world_layout.json").string(),
          "--layout-sha256", std::string(pins::WORLD_LAYOUT_SHA256), "--source-revision",
          std::string(pins::SOURCE_REVISION), "--plan-sha256", std::string(pins::SOURCE_PLAN_SHA256), "--recipe-sha256",
          std::string(pins::SOURCE_RECIPE_SHA256), "--projector-sha256", std::string(pins::SOURCE_PROJECTOR_SHA256),
          "--out", out.string()};
}

std::vector<std::string> lines_without(const std::string& text, std::string_view prefix) {
  std::vector<std::string> kept;
  std::istringstream lines(text);
  // getline drops the newline and gives no extra line for a final one: "a\n\nb\n" yields "a", ""
  // and "b".
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with(prefix)) kept.push_back(line);
  return kept;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // For "PATH=/bin" the name is "PATH"; an entry without "=" is taken whole as its name.
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    // Changed names are left out here and added below only when they have a value, so a replaced
    // variable does not appear twice.
    if (!changed) environment.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) environment.push_back(name + "=" + *value);
  return environment;
}

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& environment)
    : Child(args, environment, Spawn{}) {}

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& environment, const Spawn& spawn) {
  std::vector<std::string> argv_text{spawn.program.empty() ? std::string(test_paths::GPU_PROGRAM) : spawn.program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each output stream's pipe: {read end kept here (-1 when not read), write end for the program}.
  std::array<std::array<int, 2>, 2> pipes{{{-1, -1}, {-1, -1}}};
  const std::array<const Stream*, 2> streams{&spawn.out, &spawn.err};
  const auto close_pipes = [&] {
    for (auto& ends : pipes)
      for (int& fd : ends)
        if (fd >= 0) ::close(std::exchange(fd, -1));
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added, so a relative Stream::file path is opened from
  // the new directory.
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());
  for (int i = 0; i < 2; ++i) {
    const int slot = i + 1;
    switch (streams[i]->kind) {
      case Stream::Kind::Read:
      case Stream::Kind::BrokenPipe:
        // Close-on-exec keeps the original pipe ends out of the program; the copy that dup2 makes
        // on descriptor 1 or 2 stays open.
        if (::pipe2(pipes[i].data(), O_CLOEXEC) != 0) {
          close_pipes();
          posix_spawn_file_actions_destroy(&actions);
          return;
        }
        if (streams[i]->kind == Stream::Kind::BrokenPipe) ::close(std::exchange(pipes[i][0], -1));
        posix_spawn_file_actions_adddup2(&actions, pipes[i][1], slot);
        break;
      case Stream::Kind::Closed:
        posix_spawn_file_actions_addclose(&actions, slot);
        break;
      case Stream::Kind::File:
        posix_spawn_file_actions_addopen(&actions, slot, streams[i]->path.c_str(), O_WRONLY, 0);
        break;
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores both signal sets, and the program would inherit this
  // process's mask and ignored signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The write ends must be closed here too, or reading would never reach end of file after the
  // program exits.
  for (auto& ends : pipes)
    if (ends[1] >= 0) ::close(std::exchange(ends[1], -1));
  out_fd_ = pipes[0][0];
  err_fd_ = pipes[1][0];
}

Child::~Child() {
  // The test also protects kill: a process id of -1 would address every process this one may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::read_some(std::chrono::milliseconds timeout) {
  if (!reading()) return false;
  // poll skips negative descriptors and leaves their revents at 0, so a closed stream needs no
  // special case.
  std::array<pollfd, 2> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return false;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = i == 0 ? out_fd_ : err_fd_;
    std::string& text = i == 0 ? out_ : err_;
    std::array<char, 4096> buffer;
    // One call takes at most 4096 bytes from each stream, so callers loop. A hang-up also sets
    // revents; read then returns 0 and the descriptor is closed.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
  return true;
}

bool Child::wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
  // The newline on the end, and the start of text or newline in front, make only whole lines
  // match: "ready" is not found in "not ready" or in a half-written "ready".
  const std::string whole = std::string(line) + "\n";
  const auto holds = [&] { return err_.starts_with(whole) || err_.find("\n" + whole) != std::string::npos; };
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as 0 and ends the wait, so poll never gets a negative
    // timeout, which would mean no limit. The text is checked first, so a line in the last output
    // still counts.
    if (left.count() <= 0 || !reading()) return false;
    read_some(left);
  }
  return true;
}

bool Child::signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id may be given to another process, so it is forgotten before anything
      // else can signal it.
      pid_ = -1;
      // All it wrote is in the pipes: read what is there, without waiting for a process it
      // started that may hold them open.
      while (read_some(std::chrono::milliseconds(0))) {
      }
      // This is the raw wait status: an exit with 1 is 256 here, so callers decode it with
      // WIFEXITED and WEXITSTATUS.
      return status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Its output as it comes, and its end looked for at least every 10 ms.
    const auto step = std::min(left, std::chrono::milliseconds(10));
    // With both streams closed read_some returns at once, and without this sleep the loop would
    // spin.
    if (!reading()) std::this_thread::sleep_for(step);
    read_some(step);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return std::nullopt;
}

}  // namespace program_test
