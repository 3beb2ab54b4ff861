/*
 * Exercises the host's side of the GUI drive through the `Drive` handle. The first tests let its
 * worker thread exchange files with them: a command renamed into the directory comes out of
 * `take_command`, and `send_ack` ends as a numbered file. Because the worker runs at its own pace,
 * they wait for a document, a command or the thread's end before they check anything that depends
 * on it. The later tests need no files: they feed `observe_service` with chosen times and run
 * `host_command` on a host with a scripted transport.
 */
#include "sl_client_gpu/native_window/drive.hpp"
#include "sl_client_gpu/native_window/drive/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/drive_driver.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace drive_test {
namespace {

using namespace sl_client_gpu::native_window::drive;
using drive_test::exists;
using drive_test::read_text;
using drive_test::ScratchDir;
using drive_test::wait_for_document;
using drive_test::write_text;
namespace json = sl_platform::json;

// Asks again every millisecond, since the worker delivers a command in its own time. After 10
// seconds it gives up with an empty result, so a lost command fails the test instead of hanging
// it.
std::optional<DriveCommand> wait_command(Drive& drive) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (auto command = drive.take_command()) return command;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Whether a thread of this process carries the worker's name (the system keeps its first 15
// bytes).
bool worker_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this read; a name that cannot be read counts as
    // empty.
    std::string comm = read_text((task.path() / "comm").string()).value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The system may have cut the name short, so the test is whether the full name begins with it.
    // The empty name must be ruled out first, because every string begins with it.
    if (!comm.empty() && WORKER_THREAD_NAME.starts_with(comm)) return true;
  }
  return false;
}

// The arguments are fixed to `{}`, so this suits only verbs that take none.
std::string command(const Drive& drive, std::uint64_t id, std::string_view verb) {
  return R"({"schema":"tessary.gui-drive.command/1","session":")" + drive.session() + R"(","id":)" +
         std::to_string(id) + R"(,"verb":")" + std::string(verb) + R"(","args":{}})";
}

// The text is written under another name and then renamed within the same directory. A rename is
// atomic, so the worker finds either no command or a whole one, never half a file.
void put(const Drive& drive, const std::string& text) {
  write_text(drive.directory() + "/command.tmp", text);
  std::filesystem::rename(drive.directory() + "/command.tmp", drive.directory() + "/command.json");
}

TEST(GuiDrive, PreparedDriveCarriesCommandsAndAcknowledgements) {
  ScratchDir scratch;
  // The last argument is the worker's pause between passes; 2 ms keeps the round trip short.
  auto drive = prepare_gui_drive(scratch / "drive", {}, {}, std::chrono::milliseconds(2));
  ASSERT_TRUE(drive.has_value()) << drive.error().display();
  EXPECT_EQ(drive->session().size(), 32u);
  EXPECT_EQ(drive->session().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_session_id(), drive->session());
  auto session = wait_for_document(drive->directory() + "/session.json");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->find("session")->as_string(), drive->session());
  // The highlight number is written as it is, while the export number is padded to four digits.
  EXPECT_EQ(drive->highlight_path(3), drive->directory() + "/highlight-3.json");
  EXPECT_EQ(drive->export_path(12), drive->directory() + "/report-export-0012");

  put(*drive, command(*drive, 1, "snapshot"));
  auto first = wait_command(*drive);
  ASSERT_TRUE(first.has_value());
  // "b" goes in before "a", yet the file below has "a" first: members are sorted by name inside
  // the nested snapshot too.
  json::Value snapshot = json::Value::object();
  snapshot.insert("b", 1);
  snapshot.insert("a", 2);
  drive->send_ack(first->id, true, snapshot);
  ASSERT_TRUE(wait_for_document(drive->directory() + "/ack-0001.json").has_value());
  EXPECT_EQ(read_text(drive->directory() + "/ack-0001.json"),
            R"({"id":1,"meaning":"dispatch-only-not-server-outcome-or-persistence","schema":"tessary.gui-drive.ack/1",)"
            R"("session":")" + drive->session() + R"(","snapshot":{"a":2,"b":1},"status":"dispatched"})");
  EXPECT_TRUE(drive->running());
}

TEST(GuiDrive, RefusedPreparationDropsItsCause) {
  ScratchDir scratch;
  // The scratch directory already exists, and the drive accepts only a path it can create. The
  // message is one fixed text that tells neither the path nor the reason.
  auto drive = prepare_gui_drive(scratch.path(), {}, {});
  ASSERT_FALSE(drive.has_value());
  EXPECT_EQ(drive.error().display(), "Admission: local GUI drive unavailable");
}

TEST(GuiDrive, AReplyTheWorkerCannotTakeEndsTheDrive) {
  ScratchDir scratch;
  // A slow worker: the fifth reply finds the channel full.
  auto drive = prepare_gui_drive(scratch / "drive", {}, {}, std::chrono::seconds(5));
  ASSERT_TRUE(drive.has_value());
  ASSERT_TRUE(wait_for_document(drive->directory() + "/session.json").has_value());
  // The worker's first pass may take up to 4 replies before it sleeps.
  std::uint64_t sent = 0;
  while (drive->running() && sent < 9) drive->send_ack(++sent, false, std::nullopt);
  // A reply that does not fit clears `running`, which ends the loop. If the worker has taken none,
  // four replies wait and the fifth fails. If it took four first, four more fit and the ninth
  // fails. Hence the limit of 9 above and the least count of 5 below.
  EXPECT_FALSE(drive->running());
  EXPECT_GE(sent, 5u);
}

TEST(GuiDrive, DroppingTheHandleStopsTheWorkerQuietly) {
  ScratchDir scratch;
  std::string dir;
  {
    auto drive = prepare_gui_drive(scratch / "drive", {}, {}, std::chrono::milliseconds(2));
    ASSERT_TRUE(drive.has_value());
    // The path is copied out because the handle is gone once this block closes, and the checks
    // below still need the directory.
    dir = drive->directory();
    ASSERT_TRUE(wait_for_document(dir + "/session.json").has_value());
  }
  // The worker stops at the start of its next pass; then its thread ends. A command written
  // after that stays where it is, and nothing is refused.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The search goes by name through the whole process, so a worker from an earlier test that is
  // still in its 5 s pause would count as well. The limit of 60 s leaves ample room for that.
  while (worker_thread_running() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(worker_thread_running());
  // `{}` is not a valid command, so a worker still at work would take the file and write a
  // refusal. Both checks below would notice it.
  write_text(dir + "/command.json", "{}");
  // Long enough for about 15 passes at the 2 ms pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(exists(dir + "/command.json"));
  EXPECT_FALSE(exists(dir + "/refused.json"));
}

}  // namespace
}  // namespace drive_test

namespace drive_test {
namespace {

TEST(GuiDrive, HostServiceObservationAndItsSnapshot) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ScratchDir scratch;
  auto drive = prepare_gui_drive(scratch / "drive", {}, {});
  ASSERT_TRUE(drive.has_value());
  EXPECT_FALSE(drive->service().has_value());
  // All times are made up from this instant, so the results are exact. The arguments are entry,
  // end and deadline, followed by the counts that come out below as "pumps" and
  // "poll_budget_hits".
  const Instant t0 = Instant(std::chrono::hours(10));
  // Entered 3 ms before its deadline: no lateness; the first callback has no spacing.
  drive->observe_service(t0, t0 + milliseconds(4), t0 + milliseconds(3), 7, 1);
  ASSERT_TRUE(drive->service().has_value());
  EXPECT_FALSE(drive->service()->entry_spacing_us.has_value());
  EXPECT_EQ(drive->service()->deadline_lateness_us, 0u);
  EXPECT_EQ(drive->service()->duration_us, 4000u);
  // Entered 2 ms after its deadline, 75 s long.
  const Instant t1 = t0 + milliseconds(10);
  drive->observe_service(t1, t1 + seconds(75), t1 - milliseconds(2), 8, 1);
  // Spacing runs from entry to entry: 10 ms, or 10,000 us. Measured from the end of the first
  // callback, at 4 ms, it would be 6,000.
  EXPECT_EQ(drive->service()->entry_spacing_us, 10'000u);
  EXPECT_EQ(drive->service()->deadline_lateness_us, 2000u);
  // 75 s would be 75,000,000 us; the value stops at the cap of 60,000,000.
  EXPECT_EQ(drive->service()->duration_us, MICROSECOND_CAP);

  // Age counts from the callback's entry, not its end: 250 ms after `t1` gives 250,000 us although
  // the callback is recorded as lasting 75 s.
  const auto at = [&](Instant now) { return json::write(service_snapshot(*drive->service(), now), {.order = json::MemberOrder::Sorted}); };
  EXPECT_EQ(at(t1 + milliseconds(250)),
            R"({"age_us":250000,"availability":"observed","deadline_lateness_us":2000,"duration_unit_cap_us":60000000,)"
            R"("duration_us":60000000,"entry_spacing_us":10000,"poll_budget_hits":1,"pumps":8,)"
            R"("scope":"last-host-service-callback-only"})");
  // Exactly 250 ms still counts as "observed"; one microsecond more makes it "stale".
  EXPECT_EQ(service_snapshot(*drive->service(), t1 + milliseconds(250) + std::chrono::microseconds(1))
                .find("availability")->as_string(), "stale");
  EXPECT_EQ(service_snapshot(*drive->service(), t1 + seconds(90)).find("age_us")->as_u64(), MICROSECOND_CAP);
  // A span from `t1` back to the earlier `t0` gives 0 instead of wrapping round to a huge unsigned
  // number.
  EXPECT_EQ(capped_us(t1, t0), 0u);
}

}  // namespace
}  // namespace drive_test

namespace drive_test {
namespace {

// The host commands on a joined host over a scripted transport, without a window.
struct HostCommands : testing::Test {
  ScratchDir scratch;
  // Shared with the scripted transport, so a test can change the liveness after the host has
  // connected.
  std::shared_ptr<joined_fixtures::Script> script = std::make_shared<joined_fixtures::Script>();
  joined_fixtures::Env env;
  std::optional<sl_client_gpu::joined::DiagnosticHost> host;
  // Declared last and so destroyed first, while the host and the scratch directory still exist.
  std::optional<Drive> drive;

  // A fatal failure in here makes the test framework skip the test body, so the bodies may use
  // `host` and `drive` without checking them.
  void SetUp() override {
    auto connected = sl_client_gpu::joined::DiagnosticHost::connect_with(
        joined_fixtures::kit(), joined_fixtures::scripted(script), std::chrono::seconds(60), env.environment());
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    host.emplace(std::move(*connected));
    // A drawable, unfocused window: the developer source ignores the focus.
    host->set_gates(sl_client_gpu::joined::Gates::create(false, true));
    auto prepared = prepare_gui_drive(scratch / "drive", {}, {});
    ASSERT_TRUE(prepared.has_value());
    drive.emplace(std::move(*prepared));
  }
  std::uint16_t active() const { return host->controls().active(); }
};

using sl_client_gpu::joined::key_bit;
namespace joined = sl_client_gpu::joined;

TEST_F(HostCommands, NeutralArmsOnlyAFreshHostAndHoldAndCycleNeedIt) {
  // Read once and passed to each command, so that the end of a hold can be compared exactly.
  const Instant now = *env.now;
  EXPECT_FALSE(drive->host_command(*host, Hold{Key::W, 100}, now));
  EXPECT_FALSE(drive->host_command(*host, Cycle{false}, now));
  // Not fresh: refused and unarmed, yet the drive's input source is selected.
  script->liveness = sl_transport::Liveness{};
  EXPECT_FALSE(drive->host_command(*host, Neutral{}, now));
  EXPECT_FALSE(drive->armed);
  EXPECT_EQ(host->controls().source(), joined::InputSource::Developer);
  script->liveness = sl_transport::Liveness::fresh(0, 1);
  // Same command and same instant as the refused one; the liveness has changed in between.
  ASSERT_TRUE(drive->host_command(*host, Neutral{}, now));
  EXPECT_TRUE(drive->armed);

  ASSERT_TRUE(drive->host_command(*host, Hold{Key::Q, 3000}, now));
  ASSERT_TRUE(drive->held.has_value());
  EXPECT_EQ(drive->held->first, joined::Key::Q);
  // The hold is stored with its key and its end time, while the key itself goes down at once, as
  // the next check shows.
  EXPECT_EQ(drive->held->second, now + std::chrono::milliseconds(3000));
  EXPECT_NE(active() & key_bit(joined::Key::Q), 0);
  // One key at a time.
  EXPECT_FALSE(drive->host_command(*host, Hold{Key::W, 100}, now));
  // A cycle backwards presses and releases Tab inside ShiftLeft: neither stays down.
  EXPECT_TRUE(drive->host_command(*host, Cycle{true}, now));
  // Only the bits of Tab and ShiftLeft are tested, because the hold of Q above has put another key
  // down.
  EXPECT_EQ(active() & (key_bit(joined::Key::Tab) | key_bit(joined::Key::ShiftLeft)), 0);
  // "neutral" again releases everything and forgets the held key.
  EXPECT_TRUE(drive->host_command(*host, Neutral{}, now));
  EXPECT_FALSE(drive->held.has_value());
  EXPECT_EQ(active(), 0);
  // The neutral before it succeeded, so a false result here does not mean that the drive is
  // unarmed.
  EXPECT_FALSE(drive->host_command(*host, Camera{}, now));
}

// The drive's keys and fields are types of their own, apart from the host's. Each pair is checked
// by name, so a mix-up between two entries shows up even if both enums have the same size.
TEST(DriveMapping, KeysAndFields) {
  EXPECT_EQ(host_key(Key::W), joined::Key::W);
  EXPECT_EQ(host_key(Key::A), joined::Key::A);
  EXPECT_EQ(host_key(Key::S), joined::Key::S);
  EXPECT_EQ(host_key(Key::D), joined::Key::D);
  EXPECT_EQ(host_key(Key::Q), joined::Key::Q);
  EXPECT_EQ(host_key(Key::E), joined::Key::E);
  namespace ru = sl_client_gpu::reporting::ui;
  EXPECT_EQ(report_field(TextField::Description), ru::TextField::Description);
  EXPECT_EQ(report_field(TextField::Expected), ru::TextField::Expected);
  EXPECT_EQ(report_field(TextField::Steps), ru::TextField::Steps);
}

}  // namespace
}  // namespace drive_test
