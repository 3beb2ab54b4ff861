#pragma once
// Runs the built tessary_gpu program with an argument list and collects its exit status and
// both output streams.
#include <filesystem>
#include <string>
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
