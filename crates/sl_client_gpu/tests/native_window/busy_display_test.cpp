// `tessary_gpu window` on an X display that refuses its first connections (a busy X server), on one
// that drops one connection or every one whole (a resetting X server), and on one where no server
// listens, with nothing naming SDL's driver or a Wayland display: the window layer's SDL hints hold
// for every connection attempt, so the program writes only its own lines, a dropped connection
// never ends it by SIGPIPE, and SIGINT and SIGTERM end it as they do without a refusal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "native_window/busy_display.hpp"
#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"

namespace busy_display_test {
namespace {

using namespace std::chrono_literals;
using window_test::BusyDisplay;
using window_test::SilentDisplay;

// Far above what a run takes (a second or two on lavapipe), only so that no run hangs a test.
constexpr auto RUN_LIMIT = 120s;
// Frames of a finite run: enough to present through the display's forwarding for a while; at
// Xvfb's pace (FIFO, about 33 per second) each costs some 30 ms.
constexpr int FRAMES = 60;

// The program's environment with `changes` made (the display, and for a BusyDisplay what its
// client needs there) and SDL_VIDEODRIVER, WAYLAND_DISPLAY and XDG_RUNTIME_DIR unset, so only the
// program's own hints keep SDL off Wayland, and Wayland's library would say so.
std::vector<std::string> environment_on(std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
  for (const char* name : {"SDL_VIDEODRIVER", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) changes.emplace_back(name, std::nullopt);
  return program_test::environment_with(changes);
}

// The lines of `text` that are not the window's own (beginning "native-window:").
std::vector<std::string> foreign_lines(const std::string& text) { return program_test::lines_without(text, "native-window:"); }

// The signals process `pid` has handlers for (SigCgt in its status, bit `signal - 1`).
std::optional<std::uint64_t> caught_signals(pid_t pid) {
  std::istringstream status(program_test::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  return std::nullopt;
}

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A connection that the real X server accepts, in a few tries: a server that resets whenever its
// last client leaves (Xvfb without -noreset) drops the connections that arrive meanwhile.
std::optional<int> screen_width_in_a_few_tries(const std::string& display) {
  std::optional<int> width;
  for (int i = 0; i < 10 && !width; ++i) width = window_test::screen_width(display);
  return width;
}

// The helper itself: the first connections end before the X setup reply, with nothing written to
// standard error; the later ones reach the real X server and work.
TEST(BusyDisplay, RefusesTheFirstConnectionsThenForwardsTheRest) {
  BusyDisplay busy(2);
  ASSERT_FALSE(busy.name().empty()) << busy.why();
  testing::internal::CaptureStderr();
  const std::optional<int> first = window_test::screen_width(busy.name());
  const std::optional<int> second = window_test::screen_width(busy.name());
  const std::optional<int> later = screen_width_in_a_few_tries(busy.name());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  const char* real = std::getenv("DISPLAY");
  ASSERT_NE(real, nullptr);
  EXPECT_NE(later, std::nullopt);
  EXPECT_EQ(later, screen_width_in_a_few_tries(real));
  EXPECT_EQ(err, "");
  EXPECT_EQ(busy.refused(), 2);
  EXPECT_GE(busy.forwarded(), 1);
}

// The drop, as the held-write library asks for it: the chosen connection stays open, writable and
// with no end to read, until the client asks; then the display closes it whole, and the client's
// write meets a closed socket. The connections before and after it reach the real X server.
TEST(BusyDisplay, DropsTheChosenConnectionWholeWhenAskedAndForwardsTheOthers) {
  BusyDisplay busy(BusyDisplay::Drop{2});
  ASSERT_FALSE(busy.name().empty()) << busy.why();
  EXPECT_NE(window_test::screen_width(busy.name()), std::nullopt);
  const int dropped = busy.connect();
  ASSERT_GE(dropped, 0) << std::strerror(errno);
  const int limit = static_cast<int>(std::chrono::milliseconds(RUN_LIMIT).count());
  pollfd watched{dropped, POLLIN | POLLOUT, 0};
  ASSERT_EQ(::poll(&watched, 1, limit), 1);
  EXPECT_EQ(watched.revents, POLLOUT);
  EXPECT_EQ(busy.dropped(), 0);
  ASSERT_TRUE(busy.request_drop()) << std::strerror(errno);
  watched = {dropped, 0, 0};
  ASSERT_EQ(::poll(&watched, 1, limit), 1);
  EXPECT_NE(watched.revents & POLLHUP, 0) << watched.revents;
  EXPECT_EQ(::send(dropped, "l", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(dropped);
  EXPECT_NE(window_test::screen_width(busy.name()), std::nullopt);
  EXPECT_EQ(busy.dropped(), 1);
  EXPECT_EQ(busy.refused(), 0);
  EXPECT_EQ(busy.forwarded(), 2);
}

// `window --frames 5` in `environment`, where no server accepts a connection on `display`: it ends
// by itself, not by a signal, with status 1, and all it writes is the one error line, which names
// the display.
void expect_refused_on(const std::string& display, const std::vector<std::string>& environment) {
  program_test::TempDir reports;
  program_test::Child child({"window", "--frames", "5", "--report-dir", reports.path().string()}, environment);
  const std::optional<int> status = child.wait(RUN_LIMIT);
  ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
  EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status) << "\n" << child.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "Error: Error { code: Surface, detail: \"no video device: no server accepted the connection on "
                        "display \\\"" + display + "\\\"\" }\n");
  EXPECT_EQ(std::count(child.err().begin(), child.err().end(), '\n'), 1) << child.err();
  EXPECT_TRUE(child.err().ends_with("\n")) << child.err();
}

// No server: every attempt is refused at once, and the one line the failed command writes is its
// error, which names the display.
TEST(BusyDisplay, WhereNoServerListensTheErrorLineIsAllOnStandardError) {
  SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  expect_refused_on(silent.name(), environment_on({{"DISPLAY", silent.name()}}));
}

// Refused connections are tried again on X11 alone: the window opens, presents its frames and
// closes with its line, and standard error holds only the window's own lines. Nine refusals leave
// the last of the window layer's attempts.
TEST(WindowOnABusyDisplay, OpensAfterRefusalsAndWritesOnlyItsOwnLines) {
  for (const int refusals : {1, 3, 9}) {
    SCOPED_TRACE("refusals " + std::to_string(refusals));
    BusyDisplay busy(refusals);
    ASSERT_FALSE(busy.name().empty()) << busy.why();
    program_test::TempDir reports;
    program_test::Child child(
        {"window", "--frames", std::to_string(FRAMES), "--report-dir", reports.path().string()},
        environment_on(busy.client_environment()));
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << child.err();
    EXPECT_EQ(child.out(), "native preview closed after " + std::to_string(FRAMES) + " frames; no performance claim\n");
    EXPECT_NE(child.err().find("native-window: first-presented\n"), std::string::npos) << child.err();
    EXPECT_EQ(foreign_lines(child.err()), std::vector<std::string>{}) << child.err();
    EXPECT_EQ(busy.refused(), refusals);
    EXPECT_GE(busy.forwarded(), 1);
  }
}

// A display that drops one connection whole, met for certain by the program's first write there
// (the held-write library asks for the drop just before it).
// A window run opens four: the 1st and 2nd are SDL's, in the window layer's start (a refused
// attempt, tried again), the 3rd and 4th the Vulkan device selection layer's, while the adapter is
// requested (it goes on without). None of them ends the program by SIGPIPE: the window opens,
// presents and closes as usual, with only its own lines on standard error.
TEST(WindowOnADroppingDisplay, ADroppedConnectionNeverEndsTheProgram) {
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("connection " + std::to_string(nth) + " dropped");
    BusyDisplay busy(BusyDisplay::Drop{nth});
    ASSERT_FALSE(busy.name().empty()) << busy.why();
    program_test::TempDir reports;
    program_test::Child child({"window", "--frames", "5", "--report-dir", reports.path().string()},
                              environment_on(busy.client_environment()));
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
    EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status) << "\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << child.err();
    EXPECT_EQ(child.out(), "native preview closed after 5 frames; no performance claim\n");
    EXPECT_NE(child.err().find("native-window: first-presented\n"), std::string::npos) << child.err();
    EXPECT_EQ(foreign_lines(child.err()), std::vector<std::string>{}) << child.err();
    EXPECT_EQ(busy.dropped(), 1);
  }
}

// A display that drops every connection whole, each met for certain by the program's first write
// there: every attempt of the window layer's start is refused, none ends the program by SIGPIPE,
// and after the last one the program ends with its one error line, which names the display.
TEST(WindowOnADroppingDisplay, ADisplayThatDropsEveryConnectionGetsTheOneErrorLine) {
  BusyDisplay busy(BusyDisplay::DropEvery{});
  ASSERT_FALSE(busy.name().empty()) << busy.why();
  expect_refused_on(busy.name(), environment_on(busy.client_environment()));
  EXPECT_GE(busy.dropped(), 1);
  EXPECT_EQ(busy.forwarded(), 0);
  EXPECT_EQ(busy.refused(), 0);
}

// `smoke` draws offscreen, yet the device selection layer connects to the display in $DISPLAY at
// every renderer creation: the 1st and 2nd connection are the first renderer's, the 3rd and 4th
// those of the renderer made again after the device is dropped. A drop of any of them leaves the
// run whole: its receipt and every capture, no failure document, nothing on standard error.
TEST(SmokeOnADroppingDisplay, ADroppedConnectionNeverEndsTheRun) {
  const std::vector<std::string> files = {"receipt.json",        "before.png",     "withdrawn.png", "missing-content.png",
                                          "depth-order.png",     "resized.png",    "recreated.png"};
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("connection " + std::to_string(nth) + " dropped");
    BusyDisplay busy(BusyDisplay::Drop{nth});
    ASSERT_FALSE(busy.name().empty()) << busy.why();
    program_test::TempDir dir;
    const std::string out = dir / "out";
    program_test::Child child({"smoke", "--out", out}, environment_on(busy.client_environment()));
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
    EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status) << "\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << child.err();
    EXPECT_TRUE(child.out().starts_with("GPU fixture passed on ")) << child.out();
    EXPECT_EQ(child.err(), "");
    for (const std::string& file : files) EXPECT_TRUE(std::filesystem::is_regular_file(out + "/" + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(out + "/failure.json"));
    EXPECT_EQ(busy.dropped(), 1);
  }
}

// The program has no handler for SIGINT or SIGTERM, and SDL must install none: each ends the
// program, killed by it, whether or not the display refused a connection first. The first
// presented frame comes long after SDL's video start, so its handlers would be in place by then.
TEST(WindowOnABusyDisplay, SigintAndSigtermEndItAsWithoutARefusal) {
  struct Case {
    int refusals;
    int signal;
  };
  for (const Case c : {Case{0, SIGINT}, Case{0, SIGTERM}, Case{1, SIGINT}, Case{1, SIGTERM}, Case{3, SIGINT},
                       Case{3, SIGTERM}}) {
    SCOPED_TRACE("refusals " + std::to_string(c.refusals) + ", signal " + std::to_string(c.signal));
    BusyDisplay busy(c.refusals);
    ASSERT_FALSE(busy.name().empty()) << busy.why();
    program_test::TempDir reports;
    program_test::Child child({"window", "--frames", "0", "--report-dir", reports.path().string()},
                              environment_on(busy.client_environment()));
    ASSERT_TRUE(child.wait_for_line("native-window: first-presented", RUN_LIMIT)) << child.err();
    const std::optional<std::uint64_t> caught = caught_signals(child.pid());
    ASSERT_TRUE(caught);
    EXPECT_EQ(*caught & bit(SIGINT), 0u) << std::hex << *caught;
    EXPECT_EQ(*caught & bit(SIGTERM), 0u) << std::hex << *caught;
    ASSERT_TRUE(child.signal(c.signal));
    const std::optional<int> status = child.wait(RUN_LIMIT);
    ASSERT_TRUE(status) << "still running after " << RUN_LIMIT.count() << " s; stderr:\n" << child.err();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(foreign_lines(child.err()), std::vector<std::string>{}) << child.err();
    EXPECT_EQ(busy.refused(), c.refusals);
  }
}

}  // namespace
}  // namespace busy_display_test
