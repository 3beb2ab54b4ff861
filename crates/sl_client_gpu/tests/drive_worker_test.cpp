/*
 * Runs the drive's worker on real directories and checks what it writes, takes, refuses and leaves
 * behind. `DriveRun` gives a test the outer ends of the worker: its directory, both channels and
 * the shared flags. A command file placed there is taken, parsed and passed on as a value, and
 * replies sent back become numbered files. A run ends either with a refusal document, which
 * `expect_refused` checks, or quietly without one. The storage tests at the end call the writers,
 * the directory guard and the highlight opener directly, with no worker.
 */
#include "sl_client_gpu/native_window/drive/worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "sl_platform/png.hpp"
#include "support/drive_driver.hpp"

namespace drive_worker_test {
namespace {

using namespace sl_client_gpu::native_window::drive;
using drive_test::DriveRun;
using drive_test::exists;
using drive_test::ScratchDir;
using drive_test::wait_for_document;
using drive_test::write_text;
namespace json = sl_platform::json;
namespace fs = sl_platform::fs;

// Members go in out of alphabetical order on purpose of nothing more than convenience: the written
// file is compared in sorted order, so the order here does not matter.
json::Value ack(std::uint64_t id, std::string_view session) {
  json::Value doc = json::Value::object();
  doc.insert("schema", "tessary.gui-drive.ack/1");
  doc.insert("session", session);
  doc.insert("id", id);
  doc.insert("status", "dispatched");
  doc.insert("meaning", "dispatch-only-not-server-outcome-or-persistence");
  doc.insert("snapshot", nullptr);
  return doc;
}

// Expects the same document whatever the cause, so a reader of the directory learns only that the
// outcomes are unknown. The assertions leave just this helper when they fail; the calling test
// goes on.
void expect_refused(DriveRun& run) {
  ASSERT_TRUE(run.wait_stopped());
  auto refusal = wait_for_document(run.file(REFUSAL_FILE));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(json::write(*refusal), R"({"outcomes":"unknown","schema":"tessary.gui-drive.refusal/1","session":")" +
                                       run.session() + R"(","status":"unavailable"})");
}

// Sorted, because directory iteration has no fixed order. It lists every entry, so a leftover
// temporary file would show up too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DriveWorker, SessionCommandAndAcknowledgementRoundTrip) {
  DriveRun run;
  auto session = wait_for_document(run.file(SESSION_FILE));
  ASSERT_TRUE(session.has_value());
  // Once the session document can be read, nothing else lies beside it, not even a temporary file.
  EXPECT_EQ(names_in(run.dir()), std::vector<std::string>{"session.json"});
  // Compares the raw text, so member order and the absence of blanks count as well. The process id
  // is the test's own, because the worker is a thread of this process.
  EXPECT_EQ(*drive_test::read_text(run.file(SESSION_FILE)),
            R"({"max_command_bytes":16384,"max_requests":512,"process":)" + std::to_string(::getpid()) +
                R"(,"schema":"tessary.gui-drive.session/1","session":")" + run.session() +
                R"(","status":"channel-only-not-authenticated"})");

  // The key "e" exists only in the second schema, so this command also shows which schema the
  // run's documents carry.
  run.put_command(run.command(1, "hold", R"({"key":"e","ms":40})"));
  auto first = run.next_command();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(std::get<Hold>(first->verb).key, Key::E);
  // A consuming.json that is still present when a command arrives ends the run, as the case
  // "consuming present" shows. The test therefore waits until the first command has been dealt
  // with.
  ASSERT_TRUE(run.wait_taken());
  ASSERT_TRUE(run.replies().try_send(DriveReply{DriveReply::Ack{1, ack(1, run.session())}}));
  auto written = wait_for_document(run.file("ack-0001.json"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*drive_test::read_text(run.file("ack-0001.json")),
            R"({"id":1,"meaning":"dispatch-only-not-server-outcome-or-persistence","schema":"tessary.gui-drive.ack/1",)"
            R"("session":")" + run.session() + R"(","snapshot":null,"status":"dispatched"})");

  // The next command carries id 2; id 1 again ends the run.
  run.put_command(run.command(2, "snapshot"));
  auto second = run.next_command();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, 2u);
  ASSERT_TRUE(run.wait_taken());
  // Id 2 has just been used, so the worker now expects 3 and refuses the repeat.
  run.put_command(run.command(2, "snapshot"));
  expect_refused(run);
  // The file was renamed from command.json before its content was judged, so a refused command
  // stays behind under this name.
  EXPECT_TRUE(exists(run.file(CONSUMING_FILE)));
}

TEST(DriveWorker, HostileCommandFilesEndTheRunWithoutFollowingOrBlocking) {
  struct Case {
    std::string_view name;
    // The second directory lies outside the drive and holds the files that the links point to.
    std::function<void(const DriveRun&, const ScratchDir&)> place;
    std::string_view stays;  // the entry left in place
  };
  // Where the entry stays tells how far the worker got. A wrong size or kind of file is refused
  // under its own name, command.json. Wrong content is noticed only after the rename, so it stays
  // as consuming.json. The fifo also checks for blocking: a plain open for reading would wait for
  // a writer that never comes, and the run would not stop in time.
  const std::vector<Case> cases = {
      {"16385 bytes", [](const DriveRun& r, const ScratchDir&) {
         std::string doc = r.command(1, "snapshot");
         // Padded with blanks to one byte over the limit. The text is still a valid command, so
         // its size is the only reason to refuse it.
         r.put_command(doc + std::string(MAX_COMMAND_BYTES + 1 - doc.size(), ' '));
       }, "command.json"},
      {"directory", [](const DriveRun& r, const ScratchDir&) { ::mkdir(r.file(COMMAND_FILE).c_str(), 0700); },
       "command.json"},
      {"symbolic link", [](const DriveRun& r, const ScratchDir& outside) {
         // The target is a valid command, so only the link itself can be the cause of the refusal.
         write_text(outside / "target.json", r.command(1, "snapshot"));
         ASSERT_EQ(::symlink((outside / "target.json").c_str(), r.file(COMMAND_FILE).c_str()), 0);
       }, "command.json"},
      {"second hard link", [](const DriveRun& r, const ScratchDir& outside) {
         // Here command.json is a regular file with valid content, but it has a second name
         // outside the directory.
         write_text(outside / "held.json", r.command(1, "snapshot"));
         ASSERT_EQ(::link((outside / "held.json").c_str(), r.file(COMMAND_FILE).c_str()), 0);
       }, "command.json"},
      {"fifo", [](const DriveRun& r, const ScratchDir&) { ::mkfifo(r.file(COMMAND_FILE).c_str(), 0600); },
       "command.json"},
      {"consuming present", [](const DriveRun& r, const ScratchDir&) {
         // Written first: with the order reversed, the worker could take the command before this
         // file was there.
         write_text(r.file(CONSUMING_FILE), "{}");
         r.put_command(r.command(1, "snapshot"));
       }, "consuming.json"},
      {"not a command", [](const DriveRun& r, const ScratchDir&) { r.put_command(R"({"schema":1})"); },
       "consuming.json"},
      {"deep nesting", [](const DriveRun& r, const ScratchDir&) {
         // 16,000 bytes stay below the limit of 16,384, so the size check lets this through and
         // the refusal comes from the content.
         r.put_command(std::string(8000, '[') + std::string(8000, ']'));
       }, "consuming.json"},
      {"wrong session", [](const DriveRun& r, const ScratchDir&) {
         std::string doc = r.command(1, "snapshot");
         // Replaces one character, so the session keeps its length and only its value is wrong.
         doc.replace(doc.find(r.session()), 1, "X");
         r.put_command(doc);
       }, "consuming.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir outside;
    // Each case needs a run of its own, since a refusal ends the worker for good.
    DriveRun run;
    ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
    c.place(run, outside);
    expect_refused(run);
    EXPECT_TRUE(exists(run.file(std::string(c.stays))));
    // No wait is needed: the worker has stopped, so no further command can arrive.
    EXPECT_FALSE(run.next_command(std::chrono::milliseconds(0)).has_value());
    // Nothing was written through a link or outside the directory.
    EXPECT_EQ(names_in(outside.path()).size(), c.name == "symbolic link" || c.name == "second hard link" ? 1u : 0u);
  }
}

TEST(DriveWorker, ScreenshotRepliesWriteAPngAndTheirCaptureDocuments) {
  DriveRun run;
  ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
  std::vector<std::uint8_t> pixels(3 * 2 * 4);
  // 3 by 2 pixels of 4 bytes make 24 values, the largest being 23 * 9 = 207. None wraps at 256, so
  // all differ, and swapped rows or channels would show after decoding.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 9);
  // The test raises the flag as the asking side, and the worker lowers it when it has dealt with
  // the reply.
  run.flags().capture.store(true);
  ASSERT_TRUE(run.replies().try_send(DriveReply{DriveReply::Screenshot{3, 3, 2, pixels}}));
  auto written = wait_for_document(run.file("screenshot-0003.json"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(json::write(*written), R"({"file":"screenshot-0003.png","height":2,"id":3,)"
                                   R"("schema":"tessary.gui-drive.capture/1",)"
                                   R"("scope":"disclosed-scene-only-no-report-overlay","session":")" +
                                       run.session() + R"(","status":"written","width":3})");
  EXPECT_FALSE(run.flags().capture.load());
  // The image is decoded again and compared with the pixels, so the test depends on the picture
  // and not on how it was compressed.
  auto png = sl_platform::fs::read_file(run.file("screenshot-0003.png"));
  ASSERT_TRUE(png.has_value());
  auto decoder = sl_platform::png::Decoder::open(*png, 1 << 20, {16, 16, 1 << 12});
  ASSERT_TRUE(decoder.has_value());
  std::vector<std::uint8_t> decoded(*decoder->output_bytes());
  ASSERT_TRUE(decoder->decode(decoded).has_value());
  EXPECT_EQ(decoded, pixels);

  // Too wide: no PNG, a "failed" document, and the run goes on.
  run.flags().capture.store(true);
  // The buffer has exactly 1921 * 1080 * 4 bytes, so its length is right and the width is what
  // fails. The document still reports the size, with a null file.
  ASSERT_TRUE(run.replies().try_send(
      DriveReply{DriveReply::Screenshot{4, 1921, 1080, std::vector<std::uint8_t>(1921ull * 1080 * 4)}}));
  auto failed = wait_for_document(run.file("screenshot-0004.json"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(json::write(*failed), R"({"file":null,"height":1080,"id":4,"schema":"tessary.gui-drive.capture/1",)"
                                  R"("scope":"disclosed-scene-only-no-report-overlay","session":")" +
                                      run.session() + R"(","status":"failed","width":1921})");
  EXPECT_FALSE(exists(run.file("screenshot-0004.png")));
  // A failed capture lowers the flag as well, not just a written one.
  EXPECT_FALSE(run.flags().capture.load());

  ASSERT_TRUE(run.replies().try_send(DriveReply{DriveReply::ScreenshotUnavailable{5}}));
  auto unavailable = wait_for_document(run.file("screenshot-0005.json"));
  ASSERT_TRUE(unavailable.has_value());
  // With no pixels there is nothing to describe, so file, width and height are left out.
  EXPECT_EQ(json::write(*unavailable), R"({"id":5,"schema":"tessary.gui-drive.capture/1",)"
                                       R"("scope":"disclosed-scene-only-no-report-overlay","session":")" +
                                           run.session() + R"(","status":"unavailable"})");
  EXPECT_TRUE(run.flags().running.load());

  // The same id twice cannot be created new: the run ends.
  ASSERT_TRUE(run.replies().try_send(DriveReply{DriveReply::ScreenshotUnavailable{5}}));
  expect_refused(run);
}

TEST(DriveWorker, QuietEnds) {
  {
    DriveRun run;
    ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
    // The first quiet end: the host clears the flag, as it may at any time, and the worker leaves
    // without a refusal.
    run.flags().running.store(false);
    // The worker has ended once its end of the command channel is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No command has been placed yet, so each receive yields an error that can be read. It turns
    // into `Disconnected` when the worker drops its end of the channel.
    while (run.commands().try_receive().error() != sl_platform::thread::ReceiveError::Disconnected &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Placed only after the worker has gone; before that, it could still have been taken.
    run.put_command(run.command(1, "snapshot"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(exists(run.file(COMMAND_FILE)));
    EXPECT_FALSE(exists(run.file(REFUSAL_FILE)));
  }
  {
    DriveRun run;
    ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
    // The second quiet end: with the sending side of the replies gone, the worker stops by itself
    // and again writes no refusal.
    run.drop_replies();
    ASSERT_TRUE(run.wait_stopped());
    EXPECT_FALSE(exists(run.file(REFUSAL_FILE)));
  }
}

TEST(DriveWorker, AFullCommandChannelEndsTheRun) {
  DriveRun run;
  ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
  // None of these commands is received, so four of them fill the channel.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    run.put_command(run.command(id, "neutral"));
    ASSERT_TRUE(run.wait_taken());
  }
  // Valid and with the right id, but there is no room to pass it on. It had already been renamed,
  // which is why consuming.json remains.
  run.put_command(run.command(5, "neutral"));
  expect_refused(run);
  EXPECT_TRUE(exists(run.file(CONSUMING_FILE)));
}

TEST(DriveWorker, A513thCommandIsAlwaysRefused) {
  // No pause between passes, because 512 round trips follow.
  DriveRun run(std::chrono::milliseconds(0));
  ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
  for (std::uint64_t id = 1; id <= MAX_REQUESTS; ++id) {
    run.put_command(run.command(id, "snapshot"));
    // Each command is received at once, otherwise the channel would be full after four and the run
    // would end early.
    auto got = run.next_command();
    ASSERT_TRUE(got.has_value()) << id;
    ASSERT_EQ(got->id, id);
  }
  ASSERT_TRUE(run.wait_taken());
  // 513 is the next id in sequence, so the refusal comes from the limit on requests and not from a
  // wrong order.
  run.put_command(run.command(MAX_REQUESTS + 1, "snapshot"));
  expect_refused(run);
}

TEST(DriveWorker, ADirectorySwappedUnderTheWorkerEndsTheRun) {
  DriveRun run;
  ASSERT_TRUE(wait_for_document(run.file(SESSION_FILE)).has_value());
  const std::string moved = run.dir() + ".moved";
  // The worker keeps hold of the directory it opened, which now has another name, while a new one
  // takes over the old path. The command placed next lands in the new one.
  ASSERT_EQ(::rename(run.dir().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(run.dir().c_str(), 0700), 0);
  run.put_command(run.command(1, "snapshot"));
  // `expect_refused` would not do here, since it looks for the refusal at the run's path.
  ASSERT_TRUE(run.wait_stopped());
  // The refusal goes to the directory the worker held, not to the new one at its path.
  EXPECT_TRUE(exists(moved + "/" + std::string(REFUSAL_FILE)));
  EXPECT_FALSE(exists(run.file(REFUSAL_FILE)));
  EXPECT_TRUE(exists(run.file(COMMAND_FILE)));
}

TEST(DriveStorage, WritersRefuseOversizeAndExistingFiles) {
  ScratchDir scratch;
  auto dir = fs::Dir::open(scratch.path());
  ASSERT_TRUE(dir.has_value());
  json::Value big = json::Value::object();
  // The text alone fills the limit; the braces, the name and the quotes add 11 bytes more.
  big.insert("text", std::string(MAX_JSON_BYTES, 'x'));
  EXPECT_EQ(write_drive_json(*dir, "big.json", big).error(), storage_refused());
  EXPECT_FALSE(exists(scratch / "big.json"));
  ASSERT_TRUE(write_drive_json(*dir, "a.json", json::Value::object()));
  auto again = write_drive_json(*dir, "a.json", json::Value::object());
  ASSERT_FALSE(again.has_value());
  // The error has two forms: `refused` marks a rule of the drive's own, otherwise `io` carries the
  // system's cause. An existing file is the second kind, as files are only ever created new.
  EXPECT_FALSE(again.error().refused);
  EXPECT_EQ(again.error().io.kind, fs::IoKind::AlreadyExists);
  // The empty buffer matches 0 * 1 * 4 bytes, so it is the zero width that is refused.
  EXPECT_EQ(write_drive_screenshot(*dir, "s.png", 0, 1, {}).error(), storage_refused());
  // 2 by 2 pixels need 16 bytes, and 15 is one short.
  EXPECT_EQ(write_drive_screenshot(*dir, "s.png", 2, 2, std::vector<std::uint8_t>(15)).error(), storage_refused());
  EXPECT_FALSE(exists(scratch / "s.png"));
  EXPECT_EQ(storage_refused().display(), "local drive storage refused");
  EXPECT_EQ(numbered_name("ack-", 7, ".json"), "ack-0007.json");
  EXPECT_EQ(numbered_name("screenshot-", 512, ".png"), "screenshot-0512.png");
  // Four digits are the minimum width, not a limit: a longer number is written in full.
  EXPECT_EQ(numbered_name("report-export-", 12345, ""), "report-export-12345");
}

TEST(DriveStorage, PrepareDirectoryGuards) {
  ScratchDir scratch;
  ::mkdir((scratch / "kit").c_str(), 0700);
  write_text(scratch / "kit/server.kit", "k");
  ::mkdir((scratch / "content").c_str(), 0700);
  ::mkdir((scratch / "real").c_str(), 0700);
  ::symlink((scratch / "real").c_str(), (scratch / "via").c_str());
  // The source is a file, but the guard covers its whole directory: "kit/drive" is refused below.
  const std::vector<std::string> sources{scratch / "kit/server.kit"};
  const std::vector<std::string> roots{scratch / "content"};

  struct Case {
    std::string_view name;
    std::string path;
  };
  // These paths break a rule of the guard and must come back as `refused`. A missing parent,
  // checked after the loop, is a system error instead.
  const std::vector<Case> refused = {
      {"relative", "drive"},
      {"root", "/"},
      {"existing", scratch / "real"},
      {"parent is a link", scratch / "via/drive"},
      {"inside the kit's directory", scratch / "kit/drive"},
      {"inside a content root", scratch / "content/drive"},
      {"inside the workspace", build_workspace_root() + "/build/drive-test-never"},
      {"dot dot", scratch / "real/.."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = prepare_drive_directory(c.path, sources, roots);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().refused);
  }
  // The refusal must come before anything is created, so no trace may remain in the workspace.
  EXPECT_FALSE(exists(build_workspace_root() + "/build/drive-test-never"));
  // Only the last part of the path is created; a missing parent is not made along the way.
  auto missing = prepare_drive_directory(scratch / "absent/drive", sources, roots);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().refused);
  EXPECT_EQ(missing.error().io.kind, fs::IoKind::NotFound);

  auto made = prepare_drive_directory(scratch / "drive", sources, roots);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The result is the resolved path, so the expected value resolves the scratch directory as well,
  // which may itself be reached through a link.
  EXPECT_EQ(*made, *fs::canonicalize(scratch.path()) + "/drive");
  auto info = fs::entry_info(*made);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, fs::EntryKind::Directory);
}

TEST(DriveStorage, HoldHighlightTakesOnlyAPlainFile) {
  ScratchDir scratch;
  write_text(scratch / "highlight-1.json", "{}");
  write_text(scratch / "two.json", "{}");
  ::link((scratch / "two.json").c_str(), (scratch / "two-b.json").c_str());
  ::symlink((scratch / "highlight-1.json").c_str(), (scratch / "link.json").c_str());
  ::mkfifo((scratch / "fifo.json").c_str(), 0600);
  EXPECT_TRUE(hold_highlight(scratch / "highlight-1.json").has_value());
  // One file with two names, one symbolic link and one fifo. The fifo has no writer, so an opener
  // that waited for one would hang the test here.
  for (const char* name : {"two.json", "link.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    auto held = hold_highlight(scratch / name);
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().refused);
  }
  // A missing file is reported with the system's cause, so a caller can tell an empty slot from a
  // refused one.
  EXPECT_EQ(hold_highlight(scratch / "absent.json").error().io.kind, fs::IoKind::NotFound);
}

}  // namespace
}  // namespace drive_worker_test
