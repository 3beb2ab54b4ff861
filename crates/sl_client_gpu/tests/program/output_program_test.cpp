// Standard streams as a user's shell can leave them: standard output on a full device
// (`>/dev/full`), standard output closed (`>&-`), and a pipe whose reader has gone. Lost output
// is never a success, a closed stream is never taken by a file the program opens, and a closed
// pipe still ends the program by SIGPIPE.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program/program_support.hpp"
#include "sl_platform/json.hpp"
#include "support/fake_browser.hpp"

namespace output_program_test {
namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
namespace pins = tessary::release_pins;
using namespace std::chrono_literals;
using program_test::Child;
using program_test::read_text;
using program_test::Spawn;
using program_test::Stream;
using program_test::TempDir;

// Far beyond any of these commands on a slow machine; reached only by a program that hangs.
constexpr auto RUN_LIMIT = 180s;

const std::string NO_SPACE = "Error: No space left on device (os error 28)\n";

// A command as a test runs it: its arguments and the directory it runs in, both in a fresh
// temporary directory (`@` in an argument stands for it), and what it must leave there when it
// succeeds apart from its output.
struct Command {
  std::string name;
  std::vector<std::string> args;
  // Checks the files a run left in `dir`; empty for a command that writes none.
  void (*files)(const fs::path& dir) = nullptr;
};

void smoke_files(const fs::path& dir) {
  // The capture passed: its receipt stands, and there is no failure document.
  auto receipt = json::parse(read_text(dir / "smoke/receipt.json"));
  ASSERT_TRUE(receipt) << "no receipt";
  EXPECT_EQ(*receipt->find("status"), json::Value("passed"));
  EXPECT_FALSE(fs::exists(dir / "smoke/failure.json"));
}

void scene_files(const fs::path& dir) {
  auto receipt = json::parse(read_text(dir / "preview/receipt.json"));
  ASSERT_TRUE(receipt) << "no receipt";
  EXPECT_EQ(*receipt->find("status"), json::Value("captured"));
}

std::vector<Command> commands() {
  const fs::path release(pins::RELEASE_DIR);
  return {
      {"provenance", {"provenance"}},
      {"help", {"--help"}},
      {"subcommand help", {"smoke", "--help"}},
      {"smoke", {"smoke", "--out", "@/smoke"}, smoke_files},
      {"scene",
       {"--pack-root", (release / "standard").string(), "--sha256", std::string(pins::STANDARD_PACK_MANIFEST_SHA256),
        "--profile", "standard", "scene", "--scope", (release / "world/standard_scope.json").string(), "--scene",
        (release / "world/public_scene.json").string(), "--layout", (release / "world/world_layout.json").string(),
        "--layout-sha256", std::string(pins::WORLD_LAYOUT_SHA256), "--source-revision",
        std::string(pins::SOURCE_REVISION), "--plan-sha256", std::string(pins::SOURCE_PLAN_SHA256),
        "--recipe-sha256", std::string(pins::SOURCE_RECIPE_SHA256), "--projector-sha256",
        std::string(pins::SOURCE_PROJECTOR_SHA256), "--out", "@/preview"},
       scene_files},
  };
}

struct Ended {
  std::optional<int> status;  // the wait status; none when it had to be killed
  std::string out;
  std::string err;
};

// Runs `command` in `dir` with standard output as `out`, standard error read.
Ended run_in(const Command& command, const TempDir& dir, Stream out) {
  // The rules content data directory of the release, where the program looks for it when its
  // source tree holds none (the scene preview).
  std::error_code ec;
  fs::create_directory_symlink(fs::path(pins::RELEASE_DIR) / "rules", dir.path() / "data", ec);
  std::vector<std::string> args = command.args;
  for (std::string& arg : args)
    if (arg.starts_with("@")) arg = dir.path().string() + arg.substr(1);
  Child child(args, program_test::environment_with({}), Spawn{{}, dir.path(), std::move(out), Stream::read()});
  const auto status = child.wait(RUN_LIMIT);
  return {status, child.out(), child.err()};
}

std::string lines_of(const std::string& text) { return std::to_string(std::ranges::count(text, '\n')) + " lines"; }

// Standard output on a full device: status 1 and exactly one line, the system's text; files the
// command writes are complete all the same (the lost line is the last thing it does).
TEST(OutputProgram, AFullStandardOutputFailsTheCommandWithOneLine) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    TempDir dir;
    const Ended r = run_in(command, dir, Stream::file("/dev/full"));
    ASSERT_TRUE(r.status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << r.err;
    EXPECT_TRUE(WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 1) << "wait status " << *r.status << "\n" << r.err;
    EXPECT_EQ(r.err, NO_SPACE) << lines_of(r.err);
    if (command.files) command.files(dir.path());
  }
}

// The lines of `text` that some regular file under `dir` holds, with the file's name.
std::vector<std::string> lines_held_in_files(const fs::path& dir, const std::string& text) {
  std::vector<std::string> held;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!fs::is_regular_file(entry.symlink_status())) continue;
    const std::string content = read_text(entry.path());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (!line.empty() && content.find(line) != std::string::npos)
        held.push_back(entry.path().lexically_relative(dir).string() + ": " + line);
    }
  }
  return held;
}

// Standard output closed: it is /dev/null to the program, which succeeds with nothing on standard
// error, and no file it wrote holds a line meant for standard output (as a run with standard
// output read shows them, its directory's name changed to this run's). Left closed, the slot goes
// to a descriptor these commands only read (their line then fails with EBADF), so the file check
// guards against a written file taking it rather than meets a fault today.
TEST(OutputProgram, AClosedStandardOutputIsNullAndTheCommandSucceeds) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    TempDir shown_dir;
    const Ended shown = run_in(command, shown_dir, Stream::read());
    ASSERT_TRUE(shown.status && WIFEXITED(*shown.status) && WEXITSTATUS(*shown.status) == 0) << shown.err;
    ASSERT_NE(shown.out, "");
    TempDir dir;
    std::string meant = shown.out;
    for (std::size_t at; (at = meant.find(shown_dir.path().string())) != std::string::npos;)
      meant.replace(at, shown_dir.path().string().size(), dir.path().string());
    const Ended r = run_in(command, dir, Stream::closed());
    ASSERT_TRUE(r.status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << r.err;
    EXPECT_TRUE(WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0) << "wait status " << *r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_held_in_files(dir.path(), meant), std::vector<std::string>{});
    if (command.files) command.files(dir.path());
  }
}

// A pipe whose reader has gone ends the program by SIGPIPE at its default action, as before:
// no line on standard error, no exit status.
TEST(OutputProgram, AClosedPipeStillEndsTheProgramBySigpipe) {
  for (const Command& command : {commands()[0], commands()[1]}) {
    SCOPED_TRACE(command.name);
    TempDir dir;
    const Ended r = run_in(command, dir, Stream::broken_pipe());
    ASSERT_TRUE(r.status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << r.err;
    EXPECT_TRUE(WIFSIGNALED(*r.status) && WTERMSIG(*r.status) == SIGPIPE) << "wait status " << *r.status;
    EXPECT_EQ(r.err, "");
  }
}

// The sign-in started with standard output closed: the loopback listener it opens first must not
// take the empty slot, or its lines would be written into that socket. With /dev/null there, the
// browser's callback completes it as usual.
TEST(OutputProgram, SignInWithStandardOutputClosedCompletes) {
  TempDir dir;
  test_support::write_fake_opener(dir.path(), "code=c&state=%s");
  const char* path = std::getenv("PATH");
  Child child({"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "tessary"},
              program_test::environment_with({{"PATH", dir.path().string() + ":" + (path ? path : "")}}),
              Spawn{{}, {}, Stream::closed(), Stream::read()});
  const auto status = child.wait(RUN_LIMIT);
  ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << child.err();
  EXPECT_EQ(child.err(), "");
}

}  // namespace
}  // namespace output_program_test
