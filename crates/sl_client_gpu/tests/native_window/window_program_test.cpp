// `tessary_gpu window` as a user runs it: on the display in $DISPLAY over the built-in fixture,
// and without a display or a Vulkan driver.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native_window/busy_display.hpp"
#include "program/program_support.hpp"

namespace window_program_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pins = tessary::release_pins;
using program_test::run;

// Far beyond a five-frame window on a slow machine; reached only by a run that hangs.
constexpr auto RUN_LIMIT = 180s;

// Sets (or removes) an environment variable for the programs started meanwhile.
class EnvSet {
 public:
  EnvSet(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvSet() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WindowProgram, PresentsTheRequestedFramesAndCloses) {
  const program_test::Run r = run({"window", "--frames", "120"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "native preview closed after 120 frames; no performance claim\n");
  EXPECT_EQ(count(r.err, "native-window: first-redraw-entered\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "native-window: first-presented\n"), 1u) << r.err;
  EXPECT_LT(r.err.find("native-window: first-redraw-entered\n"), r.err.find("native-window: first-presented\n"));
}

TEST(WindowProgram, WithoutADisplayOrAVulkanDriverItEndsWithAnErrorLine) {
  {
    EnvSet display("DISPLAY", nullptr);
    EnvSet wayland("WAYLAND_DISPLAY", nullptr);
    const program_test::Run r = run({"window", "--frames", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Error { code: Surface, detail: \"no video device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("native-window:"), std::string::npos);
  }
  {
    EnvSet icd("VK_ICD_FILENAMES", "/nonexistent/no_driver.json");
    EnvSet driver("VK_DRIVER_FILES", "/nonexistent/no_driver.json");
    const program_test::Run r = run({"window", "--frames", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Error { code: Surface, detail: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Vulkan"), std::string::npos) << r.err;
  }
}

// `scene` over the shipped release's public scene, writing into `out`, with its orbit window.
std::vector<std::string> scene_with_window(const fs::path& out) {
  std::vector<std::string> args = program_test::release_scene_args(out);
  args.insert(args.end(), {"--window-frames", "5"});
  return args;
}

// Where no window can open, a command that opens one ends with its one line on standard error,
// which says why: no display named and nothing choosing SDL's driver (were SDL's video started,
// Wayland's library would first complain that XDG_RUNTIME_DIR is unset), or a display where no
// server listens, named as the environment gives it (after every attempt). An empty
// SDL_VIDEODRIVER chooses nothing, and X11 chosen (x11 or X11: SDL ignores the case) is refused in
// the same words as X11 reached unasked. The scene's capture comes first and is kept.
TEST(WindowProgram, WhereNoWindowCanOpenTheErrorLineIsAllOnStandardError) {
  window_test::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  const std::string unnamed =
      "Error: Error { code: Surface, detail: \"no video device: no display is named (DISPLAY and WAYLAND_DISPLAY are "
      "unset or empty)\" }\n";
  const std::string refused = "Error: Error { code: Surface, detail: \"no video device: no server accepted the "
                              "connection on display \\\"" + silent.name() + "\\\"\" }\n";
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> driver;  // SDL_VIDEODRIVER
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, unnamed},
      {"", std::nullopt, unnamed},
      {std::nullopt, "X11", unnamed},
      {silent.name(), std::nullopt, refused},
      {silent.name(), "", refused},
      {silent.name(), "x11", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DISPLAY " + (c.display ? "\"" + *c.display + "\"" : "unset") + ", SDL_VIDEODRIVER " +
                 (c.driver ? "\"" + *c.driver + "\"" : "unset"));
    const std::vector<std::string> environment = program_test::environment_with(
        {{"DISPLAY", c.display}, {"SDL_VIDEODRIVER", c.driver}, {"WAYLAND_DISPLAY", std::nullopt},
         {"XDG_RUNTIME_DIR", std::nullopt}});
    program_test::TempDir cwd;
    // The release's rules data directory, where `scene` looks for it.
    fs::create_directory_symlink(fs::path(pins::RELEASE_DIR) / "rules", cwd.path() / "data");
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"window", {"window", "--frames", "5", "--report-dir", cwd / "reports"}},
        {"scene", scene_with_window(cwd.path() / "preview")}};
    for (const auto& [command, args] : commands) {
      program_test::Child child(args, environment, program_test::Spawn{.cwd = cwd.path()});
      const std::optional<int> status = child.wait(RUN_LIMIT);
      ASSERT_TRUE(status) << command << " still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << command << ": wait status " << *status;
      EXPECT_EQ(child.out(), "") << command;
      EXPECT_EQ(child.err(), c.line) << command;
    }
    EXPECT_TRUE(fs::exists(cwd.path() / "preview" / "public-scene.png"));
  }
}

TEST(WindowProgram, WithoutAReportDirectoryNoWindowOpens) {
  EnvSet home("HOME", nullptr);
  EnvSet data("XDG_DATA_HOME", nullptr);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"window", "--frames", "5"},
        std::vector<std::string>{"joined-diagnostic", "--kit", "/nonexistent/kit", "--operator-credential-file",
                                 "/nonexistent/token", "--duration-secs", "1"}}) {
    const program_test::Run r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("local report directory unavailable; specify --report-dir"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("native-window:"), std::string::npos) << r.err;
  }
}

// The draft store opens only an absolute root without "." or ".." components: any other
// --report-dir ends the command before a window opens, and nothing is created.
TEST(WindowProgram, AReportDirectoryTheStoreCannotOpenNoWindowOpens) {
  const std::vector<std::vector<std::string>> commands = {
      {"window", "--frames", "5"},
      {"joined-diagnostic", "--kit", "/nonexistent/kit", "--operator-credential-file", "/nonexistent/token",
       "--duration-secs", "1"}};
  for (const auto& command : commands) {
    for (const auto& [dir, detail] : std::vector<std::pair<std::string, std::string>>{
             {"reports", "diagnostic/report path must be absolute"},
             {"./reports/new", "diagnostic/report path must be absolute"},
             {"@/new/../reports", "path alias refused"},
             {"@/./reports", "path alias refused"}}) {
      program_test::TempDir cwd;
      std::vector<std::string> args = command;
      args.push_back("--report-dir");
      args.push_back(dir.starts_with("@") ? cwd.path().string() + dir.substr(1) : dir);
      const program_test::Run r = run(args, cwd.path());
      EXPECT_EQ(r.status, 1) << command[0] << " " << dir;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: Error { code: Diagnostics, detail: \"" + detail + "\" }\n") << command[0] << " " << dir;
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << command[0] << " " << dir;
    }
    // An empty path never reaches the store: the parser refuses it, given apart or inline.
    for (const auto& empty : std::vector<std::vector<std::string>>{{"--report-dir", ""}, {"--report-dir="}}) {
      program_test::TempDir cwd;
      std::vector<std::string> args = command;
      args.insert(args.end(), empty.begin(), empty.end());
      const program_test::Run r = run(args, cwd.path());
      EXPECT_EQ(r.status, 2) << command[0] << " " << empty.front();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "--report-dir: an empty path is refused\nRun with --help for more information.\n");
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << command[0] << " " << empty.front();
    }
  }
}

// The lines of `text` that are not the window's own markers.
std::vector<std::string> foreign_lines(const std::string& text) { return program_test::lines_without(text, "native-window:"); }

// Standard output on a full device: the window runs and closes, then its closing line is lost
// (and, with diagnostics, their summary line before it): status 1, and besides the window's own
// markers exactly one line on standard error, the system's text.
TEST(WindowProgram, AFullStandardOutputFailsTheWindowWithOneLine) {
  program_test::TempDir dir;
  const std::vector<std::vector<std::string>> extras = {
      {}, {"--diagnostics", dir / "run.jsonl", "--consent-diagnostics"}};
  for (const std::vector<std::string>& extra : extras) {
    SCOPED_TRACE(extra.empty() ? "window" : "with diagnostics");
    std::vector<std::string> args{"window", "--frames", "5", "--report-dir", dir.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    program_test::Child child(args, program_test::environment_with({}),
                              program_test::Spawn{{}, {}, program_test::Stream::file("/dev/full"),
                                                  program_test::Stream::read()});
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running; stderr:\n" << child.err();
    if (child.err().find("source commit unavailable") != std::string::npos) {
      GTEST_SKIP() << "built outside a Git checkout: " << child.err();
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status << "\n" << child.err();
    EXPECT_EQ(foreign_lines(child.err()), std::vector<std::string>{"Error: No space left on device (os error 28)"})
        << child.err();
    EXPECT_NE(child.err().find("native-window: first-presented\n"), std::string::npos) << child.err();
  }
}

// Standard output closed, and both output streams closed: each closed one is /dev/null to the
// program, so no X connection takes its place and no marker or line is written into one; the
// window runs its frames and ends by itself with status 0.
TEST(WindowProgram, ClosedStandardStreamsLeaveTheWindowAsUsual) {
  struct Case {
    std::string name;
    program_test::Stream err;
  };
  for (const Case& c : {Case{"standard output closed", program_test::Stream::read()},
                        Case{"both closed", program_test::Stream::closed()}}) {
    SCOPED_TRACE(c.name);
    program_test::TempDir reports;
    program_test::Child child({"window", "--frames", "5", "--report-dir", reports.path().string()},
                              program_test::environment_with({}),
                              program_test::Spawn{{}, {}, program_test::Stream::closed(), c.err});
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << child.err();
    EXPECT_EQ(foreign_lines(child.err()), std::vector<std::string>{}) << child.err();
  }
}

}  // namespace
}  // namespace window_program_test
