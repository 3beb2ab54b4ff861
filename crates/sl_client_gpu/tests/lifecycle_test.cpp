/*
 * Tests the channel through which a client asks its launcher to finish, resume or reattach, and
 * then waits for the launcher's close text. Preparing a channel checks its root directory,
 * generation, deadline and guarded directories; a request then records one action, and repeated
 * polls carry it to an answer of true or a refusal. The request goes out as a file in the root,
 * and the answer comes back on the launcher's input stream. Polls take the current instant as an
 * argument, so the deadline tests move time without sleeping. The clock arithmetic underneath is
 * tested first, with fixed readings.
 */
#include "sl_client_gpu/native_window/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "support/drive_driver.hpp"
#include "support/launcher.hpp"

namespace lifecycle_test {
namespace {

using namespace sl_client_gpu::native_window::lifecycle;
using drive_test::exists;
using drive_test::read_text;
using drive_test::ScratchDir;
using drive_test::write_text;
using std::chrono::steady_clock;

constexpr std::uint64_t SECOND = drive_test::SECOND_NS;
using drive_test::Launcher;
using drive_test::monotonic_ns;

// Polls until the channel answers true or refuses, or 10 s pass.
sl_client_gpu::Result<bool> poll_until_settled(LocalLifecycle& channel) {
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto result = channel.poll(steady_clock::now());
    // Running out of time returns the last answer, false, as a success. That fails both kinds of
    // caller: those waiting for true see false, and those expecting a refusal see a value.
    if (!result || *result || steady_clock::now() >= until) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The default of 600 s lies under the 1,200 s bound and well above the 65 s at which a poll
// requests a finish by itself, so tests that use it see only the actions they request.
sl_client_gpu::Result<LocalLifecycle> open_channel(const ScratchDir& scratch, std::uint8_t generation,
                                                   const Launcher& launcher, std::uint64_t ahead = 600 * SECOND) {
  return LocalLifecycle::prepare(scratch.path(), generation, monotonic_ns() + ahead, {},
                                 LifecycleSources{.input_fd = launcher.input()});
}

TEST(LifecycleClock, RemainingDuration) {
  // The arguments are the deadline, the current count and the ticks per second. A deadline equal
  // to the count has already expired.
  EXPECT_EQ(remaining_duration(10, 10, SECOND).error(), DEADLINE_EXPIRED);
  EXPECT_EQ(remaining_duration(9, 10, SECOND).error(), DEADLINE_EXPIRED);
  EXPECT_EQ(remaining_duration(11, 10, SECOND).value(), std::chrono::nanoseconds(1));
  // Less than a nanosecond rounds down to 0.
  EXPECT_EQ(remaining_duration(11, 10, 2 * SECOND).error(), DEADLINE_BOUND);
  EXPECT_EQ(remaining_duration(1'200 * SECOND, 0, SECOND).value(), std::chrono::nanoseconds(1'200 * SECOND));
  // The bound includes its end: exactly 1,200 s passes, and one nanosecond more is refused.
  EXPECT_EQ(remaining_duration(1'200 * SECOND + 1, 0, SECOND).error(), DEADLINE_BOUND);
  // 10 MHz ticks, computed wide: no overflow at the top of the range.
  EXPECT_EQ(remaining_duration(10'000'000, 0, 10'000'000).value(), std::chrono::seconds(1));
  EXPECT_EQ(remaining_duration(UINT64_MAX, 0, 1).error(), DEADLINE_BOUND);
  EXPECT_EQ(remaining_duration(UINT64_MAX, 0, UINT64_MAX).value(), std::chrono::seconds(1));
}

TEST(LifecycleClock, FinishInstantAndCounterFailures) {
  const auto before = steady_clock::now();
  auto finish = finish_instant(monotonic_ns() + 30 * SECOND);
  ASSERT_TRUE(finish.has_value());
  // The clocks are read at different moments, so the instant is held to a window: a second of
  // slack below, and above it 30 s from a reading taken afterwards.
  EXPECT_GT(*finish, before + std::chrono::seconds(29));
  EXPECT_LE(*finish, steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(finish_instant(monotonic_ns() + 21 * 60 * SECOND).error(), DEADLINE_BOUND);
  EXPECT_EQ(finish_instant(1).error(), DEADLINE_EXPIRED);
  // A negative count, a zero frequency and a failed read all end as the same clock error; the
  // reader's own text, "x" below, is not passed on.
  auto negative = [] { return std::expected<CounterReading, std::string_view>(CounterReading{-1, 1'000'000'000}); };
  EXPECT_EQ(finish_instant(100, negative).error(), CLOCK_UNAVAILABLE);
  auto no_frequency = [] { return std::expected<CounterReading, std::string_view>(CounterReading{5, 0}); };
  EXPECT_EQ(finish_instant(100, no_frequency).error(), CLOCK_UNAVAILABLE);
  auto failing = [] { return std::expected<CounterReading, std::string_view>(std::unexpected("x")); };
  EXPECT_EQ(finish_instant(100, failing).error(), CLOCK_UNAVAILABLE);
  auto fixed = [] { return std::expected<CounterReading, std::string_view>(CounterReading{1'000, 1'000}); };
  // At 1,000 ticks per second and a count of 1,000, a deadline of 1,000 has nothing left, while
  // 1,001 leaves one tick, or 1 ms.
  EXPECT_EQ(finish_instant(1'000, fixed).error(), DEADLINE_EXPIRED);
  EXPECT_TRUE(finish_instant(1'001, fixed).has_value());
}

TEST(Lifecycle, DocumentsAndNames) {
  const std::string finish = request_document(Action::Finish, 2);
  EXPECT_EQ(finish, R"({"action":"finish","generation":2,"schema":"tessary.local-lifecycle-request/1"})");
  // The document has no spaces and no final line feed, unlike the close text below, which ends in
  // one.
  EXPECT_EQ(finish.size(), 79u);
  EXPECT_EQ(request_document(Action::Reattach, 0),
            R"({"action":"reattach","generation":0,"schema":"tessary.local-lifecycle-request/1"})");
  EXPECT_EQ(request_file_name(1), "request-1.json");
  EXPECT_EQ(close_text(1), "tessary.local-lifecycle-close/1 1\n");
  EXPECT_EQ(lifecycle_refused().display(), "Admission: local lifecycle refused; retained state, no retry");
  // Resume passes for generation 1 alone, and Reattach passes for 0 but not for 1. Finish is also
  // accepted for generation 1 in a later test.
  EXPECT_TRUE(action_allowed(Action::Finish, 2));
  EXPECT_TRUE(action_allowed(Action::Reattach, 0));
  EXPECT_FALSE(action_allowed(Action::Reattach, 1));
  EXPECT_TRUE(action_allowed(Action::Resume, 1));
  EXPECT_FALSE(action_allowed(Action::Resume, 0));
  EXPECT_FALSE(action_allowed(Action::Resume, 2));
}

TEST(Lifecycle, PrepareRefusals) {
  ScratchDir scratch;
  ::mkdir((scratch / "root").c_str(), 0700);
  ::mkdir((scratch / "root/inner").c_str(), 0700);
  ::symlink((scratch / "root").c_str(), (scratch / "via").c_str());
  Launcher launcher;
  const std::uint64_t ahead = monotonic_ns() + 600 * SECOND;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A guarded directory rules out a root that contains it as well as one inside it, so the rows
  // below try the pair both ways round.
  const std::vector<std::string> guarded{scratch / "root/inner"};
  struct Case {
    std::string_view name;
    std::string root;
    std::uint8_t generation;
    std::vector<std::string> guarded;
  };
  // The deadline is good for each row, and the last call of this test shows that the plain root
  // with generation 0 and nothing guarded is accepted. A refusal therefore comes from what the row
  // changes.
  const std::vector<Case> cases = {
      {"generation 3", scratch / "root", 3, {}},
      {"relative", "root", 0, {}},
      {"missing", scratch / "absent", 0, {}},
      {"through a link", scratch / "via/inner", 0, {}},
      {"a link itself", scratch / "via", 0, {}},
      {"a file", scratch / "file", 0, {}},
      {"the current directory", cwd, 0, {}},
      {"around a guarded root", scratch / "root", 0, guarded},
      {"inside a guarded root", scratch / "root/inner", 0, {scratch / "root"}},
      {"equal to a guarded root spelt differently", scratch / "root/inner", 0, {scratch / "root/./inner/"}},
      {"a guarded root that cannot be read", scratch / "root", 0, {scratch / "absent"}},
  };
  // Must come before the loop: without this file, the row "a file" would only repeat the missing
  // path.
  write_text(scratch / "file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = LocalLifecycle::prepare(c.root, c.generation, ahead, c.guarded, {.input_fd = launcher.input()});
    ASSERT_FALSE(channel.has_value());
    // Each cause gives the same error, so the trace name is what tells a failing row apart.
    EXPECT_EQ(channel.error(), lifecycle_refused());
  }
  // Deadlines: at the counter read at preparation, or more than 20 minutes ahead.
  auto fixed = [] { return std::expected<CounterReading, std::string_view>(CounterReading{5'000, SECOND}); };
  EXPECT_FALSE(LocalLifecycle::prepare(scratch / "root", 0, 5'000, {}, {launcher.input(), fixed}).has_value());
  EXPECT_FALSE(
      LocalLifecycle::prepare(scratch / "root", 0, 5'000 + 1'200 * SECOND + 1, {}, {launcher.input(), fixed}).has_value());
  // One tick of the fixed clock is 1 ns. This deadline is exactly 1,200 s after the count of 5,000
  // and is the latest one accepted; the call above is one tick later.
  auto ok = LocalLifecycle::prepare(scratch / "root", 0, 5'000 + 1'200 * SECOND, {}, {launcher.input(), fixed});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->root(), *sl_platform::fs::canonicalize(scratch / "root"));
}

TEST(Lifecycle, LauncherFinishesARequestedStep) {
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "close text first" : "request first");
    ScratchDir scratch;
    Launcher launcher;
    auto channel = open_channel(scratch, 1, launcher);
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(channel->notice(), " | F7 strict restart and return; Escape clean stop; release held keys");
    EXPECT_FALSE(channel->blocked());
    // With no request and nothing sent, a poll answers false, which means neither settled nor
    // refused.
    EXPECT_EQ(*channel->poll(steady_clock::now()), false);
    if (close_first) {
      // Sent before the request, but read only once the stream ends: still in time.
      launcher.send(close_text(1));
    }
    ASSERT_TRUE(channel->request(Action::Resume).has_value());
    EXPECT_TRUE(channel->blocked());
    EXPECT_EQ(channel->notice(), DRAIN_NOTICE);
    // A second request of any kind is ignored.
    ASSERT_TRUE(channel->request(Action::Finish).has_value());
    // The first request stays in force. The ignored one still reports success, so a caller learns
    // which action counts from the pending one, not from the result.
    EXPECT_EQ(channel->pending(), Action::Resume);
    if (!close_first) launcher.send(close_text(1));
    // The stream has to end before the text can be accepted, since a byte after the line would
    // make it wrong.
    launcher.close_input();
    auto settled = poll_until_settled(*channel);
    ASSERT_TRUE(settled.has_value()) << settled.error().display();
    EXPECT_TRUE(*settled);
    const std::string expected = R"({"action":"resume","generation":1,"schema":"tessary.local-lifecycle-request/1"})";
    EXPECT_EQ(read_text(scratch / "request-1.json"), expected);
    EXPECT_EQ(read_text(scratch / "request-1.json.pending"), expected);
    struct stat a {}, b {};
    ::stat((scratch / "request-1.json").c_str(), &a);
    ::stat((scratch / "request-1.json.pending").c_str(), &b);
    // One inode with two links: the request file is a hard link to the pending file. It appears
    // under its final name with its content complete, and linking cannot replace a file that
    // already has that name.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
  }
}

TEST(Lifecycle, WrongCloseTextsRefuse) {
  // The one accepted line for generation 1 is 34 bytes long and must match to the byte, so a
  // single byte more, less or different refuses.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"carriage return", "tessary.local-lifecycle-close/1 1\r\n"},
      {"other generation", "tessary.local-lifecycle-close/1 2\n"},
      {"nothing", ""},
      {"more bytes", "tessary.local-lifecycle-close/1 1\nx"},
      {"65 bytes", std::string(65, 'x')},
      {"no line feed", "tessary.local-lifecycle-close/1 1"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ScratchDir scratch;
    Launcher launcher;
    auto channel = open_channel(scratch, 1, launcher);
    ASSERT_TRUE(channel.has_value());
    // With an allowed request pending, the refusal can come only from the text; an answer without
    // a request is the next test.
    ASSERT_TRUE(channel->request(Action::Finish).has_value());
    launcher.send(text);
    launcher.close_input();
    auto settled = poll_until_settled(*channel);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error(), lifecycle_refused());
  }
}

TEST(Lifecycle, CloseTextBeforeAnyRequestRefuses) {
  ScratchDir scratch;
  Launcher launcher;
  auto channel = open_channel(scratch, 0, launcher);
  ASSERT_TRUE(channel.has_value());
  // This is the right text for generation 0, so the refusal rests on nothing having been
  // requested.
  launcher.send(close_text(0));
  launcher.close_input();
  auto settled = poll_until_settled(*channel);
  ASSERT_FALSE(settled.has_value());
  EXPECT_FALSE(exists(scratch / "request-0.json"));
}

TEST(Lifecycle, AnExistingRequestFileRefusesAtTheNextPoll) {
  ScratchDir scratch;
  Launcher launcher;
  write_text(scratch / "request-2.json", "older");
  auto channel = open_channel(scratch, 2, launcher);
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->notice(), " | Escape clean stop; release held keys");
  // The request itself succeeds although the name is taken; the clash comes out in the polls that
  // follow.
  ASSERT_TRUE(channel->request(Action::Finish).has_value());
  // The launcher sends nothing and keeps its stream open, so no close text plays a part in this
  // refusal.
  auto settled = poll_until_settled(*channel);
  ASSERT_FALSE(settled.has_value());
  // The older file keeps its content, and the new document stays behind under the pending name.
  EXPECT_EQ(read_text(scratch / "request-2.json"), "older");
  EXPECT_EQ(read_text(scratch / "request-2.json.pending"),
            R"({"action":"finish","generation":2,"schema":"tessary.local-lifecycle-request/1"})");
}

TEST(Lifecycle, RequestsTheGenerationDoesNotAllowAreRefused) {
  ScratchDir scratch;
  Launcher launcher;
  auto channel = open_channel(scratch, 0, launcher);
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->notice(), " | F6 clean reconnect; Escape clean stop");
  auto refused = channel->request(Action::Resume);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), lifecycle_refused());
  // A refused request leaves nothing pending, so the channel can still take an allowed one.
  EXPECT_FALSE(channel->blocked());
  ASSERT_TRUE(channel->request(Action::Reattach).has_value());
  EXPECT_EQ(channel->pending(), Action::Reattach);
}

TEST(Lifecycle, DeadlineDrainsAndThenRefuses) {
  ScratchDir scratch;
  Launcher launcher;
  auto channel = open_channel(scratch, 0, launcher, 60 * SECOND);
  ASSERT_TRUE(channel.has_value());
  // A deadline 60 s away is already inside the 65 s limit, but preparing the channel requests
  // nothing; the first poll does.
  EXPECT_FALSE(channel->blocked());
  ASSERT_TRUE(channel->poll(steady_clock::now()).has_value());
  EXPECT_EQ(channel->pending(), Action::Finish);
  EXPECT_TRUE(channel->blocked());
  // Polling with the finish instant itself is already too late, even though a finish is pending.
  auto late = channel->poll(channel->finish());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), lifecycle_refused());

  // With more than 65 s left nothing is requested.
  ScratchDir other;
  Launcher second;
  auto roomy = open_channel(other, 0, second, 120 * SECOND);
  ASSERT_TRUE(roomy.has_value());
  ASSERT_TRUE(roomy->poll(steady_clock::now()).has_value());
  EXPECT_FALSE(roomy->blocked());
  // The same channel, polled at 65 s before its finish, drains.
  ASSERT_TRUE(roomy->poll(roomy->finish() - AUTOMATIC_FINISH).has_value());
  // Exactly 65 s left is enough to start the finish, so this limit includes its end.
  EXPECT_EQ(roomy->pending(), Action::Finish);
}

TEST(Lifecycle, ReadCloseLineReadsAtMost65Bytes) {
  Launcher launcher;
  launcher.send(close_text(2) + std::string(100, 'x'));
  // The launcher keeps the stream open: the reader stops at its bound instead of waiting.
  EXPECT_FALSE(read_close_line(launcher.input(), 2));
  char rest[200];
  // Of the 34 + 100 = 134 bytes sent, the reader took 65, which leaves 69 in the stream.
  EXPECT_EQ(::read(launcher.input(), rest, sizeof rest), 69);
}

}  // namespace
}  // namespace lifecycle_test
