#pragma once
// Runs the built tessary_gpu program with an argument list and collects its exit status and
// both output streams; or starts it and leaves it running, to be watched, signalled and waited for.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace program_test {

struct Run {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the program (argument 0 is added) in `cwd` (the current directory when empty).
Run run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});
// The same with another copy of the program; `input`, when not -1, is its standard input.
Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd = {}, int input = -1);

// The arguments of `scene` over the content release the build ships (its standard pack, world
// layout, public scene and standard scope, with the pins compiled in), writing into `out`.
std::vector<std::string> release_scene_args(const std::filesystem::path& out);

// The lines of `text` that do not begin with `prefix`.
std::vector<std::string> lines_without(const std::string& text, std::string_view prefix);

// This process's environment ("NAME=value" entries) with `changes` made: a value sets the
// variable, none removes it.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// Where a started program's standard output or standard error goes.
struct Stream {
  enum class Kind : std::uint8_t {
    Read,        // a pipe this process reads (Child::out, Child::err)
    Closed,      // no descriptor at all
    File,        // `path` opened for writing, as it is (/dev/full, /dev/null)
    BrokenPipe,  // a pipe whose read end is closed before the program starts
  };
  Kind kind = Kind::Read;
  std::string path;

  static Stream read() { return Stream{}; }
  static Stream closed() { return Stream{Kind::Closed, {}}; }
  static Stream file(std::string path) { return Stream{Kind::File, std::move(path)}; }
  static Stream broken_pipe() { return Stream{Kind::BrokenPipe, {}}; }
};

// How a Child starts: which program (the built tessary_gpu when empty), in which directory (this
// process's when empty), and its two output streams.
struct Spawn {
  std::string program;
  std::filesystem::path cwd;
  Stream out;
  Stream err;
};

// The program started and left running, with its environment given whole and its output streams
// read as it runs. Every wait is bounded.
class Child {
 public:
  // Starts the program (argument 0 is added) with exactly `environment` and standard input from
  // /dev/null. SIGINT, SIGTERM and SIGPIPE start at their default actions and no signal is
  // blocked, whatever this process has (a shell leaves SIGINT ignored in a background job).
  Child(const std::vector<std::string>& args, const std::vector<std::string>& environment);
  // The same with the program and its output streams as `spawn` says; a stream not read leaves
  // out() or err() empty.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& environment, const Spawn& spawn);
  // Kills and reaps the program when it has not been waited for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id; -1 when the program could not be started or has been reaped.
  pid_t pid() const { return pid_; }
  // Reads the program's output until standard error holds `line` (a whole line, without its
  // newline); false when the program closed its output first or `timeout` passed.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout);
  // Sends `signal` to the program while it has not been reaped.
  bool signal(int signal) const;
  // Waits for the program to end, reading its output to the end; its wait status as waitpid
  // gives it. None when it has not ended within `timeout`: it is then killed and reaped.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Whether either output stream is still open.
  bool reading() const { return out_fd_ >= 0 || err_fd_ >= 0; }
  // Reads what is ready on either stream, waiting at most `timeout` for something; false when
  // nothing came (both streams closed, or nothing in time).
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);

}  // namespace program_test
