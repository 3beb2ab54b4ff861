// The local highlights panel: actions, completions, fixed notices, drive requests and the close
// rules, with real files and the real highlight worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sl_client_gpu/native_window/public_highlight.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace public_highlight_panel_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::public_highlight;
using joined::Completion;
using joined::HighlightReader;
using joined::LocalHighlight;
using joined::Saved;
namespace fsys = std::filesystem;

// Plays the window's part in service_highlights. The public fields switch on one refusal each, and
// the counters record the calls that the panel's servicing makes back into the window.
struct FakeWindow : HighlightWindow {
  bool is_public = true;
  HighlightReader live_reader = joined_fixtures::reader();
  // When set, capturing fails with this text as the detail of a Capture error; when empty,
  // capturing yields the fixture recording.
  std::optional<std::string> capture_refusal;
  bool refuse_custody = false;
  int cancels = 0;
  int refreshes = 0;

  bool public_joined() const override { return is_public; }
  Result<std::pair<HighlightReader, sl_client_core::Recording>> capture_highlight() override {
    if (capture_refusal) return std::unexpected(Error(ErrorCode::Capture, *capture_refusal));
    return std::pair{live_reader, joined_fixtures::live_recording()};
  }
  Result<HighlightReader> highlight_reader() override { return live_reader; }
  // Called with a view that has already been loaded. Comparing the reader contexts lets a test
  // refuse a view at binding although its file was read without error.
  Result<void> prepare_highlight(const LocalHighlight& view) override {
    if (view.reader().context() != live_reader.context())
      return std::unexpected(Error(ErrorCode::Admission, "highlight public context differs"));
    return {};
  }
  void cancel_gameplay() override { ++cancels; }
  void refresh_joined_gates() override { ++refreshes; }
  // The flag is copied when this is called, not when the returned function runs, so the function
  // never touches the window. A null pointer means refused; otherwise the shared pointer is just a
  // token to hold.
  Custody hold_highlight() override {
    const bool refuse = refuse_custody;
    return [refuse](const std::string&) -> std::shared_ptr<const void> {
      return refuse ? nullptr : std::make_shared<int>(1);
    };
  }
};

// mkdtemp fills in the X characters in place, so the template must be a writable array. Tests
// declare this before their panels, so the directory is removed after those panels are destroyed.
struct TempDir {
  fsys::path path;
  TempDir() {
    char tmpl[] = "/tmp/joined-panel-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Services until the job is gone (wall-time bound).
void settle(Panel& panel, FakeWindow& window) {
  // Each turn sleeps for 1 ms, so a stuck job ends the loop after 5000 turns, five seconds or
  // somewhat more, and shows up as a failed expectation rather than a hang.
  for (int i = 0; i < 5000 && (panel.has_job() || panel.action()); ++i) {
    service_highlights(panel, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This pass runs even if the loop was never entered, so settle always services the panel at
  // least once.
  service_highlights(panel, window);
}

TEST(HighlightsPanel, SaveOpenSeekAndReturnLive) {
  TempDir dir;
  FakeWindow window;
  Panel panel;
  EXPECT_FALSE(panel.blocks_gameplay());
  // Before any request both cursors are null rather than 0, because 0 is a real position in a
  // playback.
  EXPECT_EQ(panel.developer_snapshot(),
            R"({"pending":false,"playback":false,"cursor":null,"last_cursor":null,"closed":false,"operation":"unknown"})");
  // Opening the panel blocks gameplay and cancels held input once.
  panel.set_open(true);
  service_highlights(panel, window);
  service_highlights(panel, window);
  EXPECT_EQ(window.cancels, 1);

  const auto path = dir.file("clip.highlight");
  panel.set_path(path);
  // The request only records an action; the service pass turns it into a job. One pass is used
  // here instead of settle, so that the pending state can still be seen.
  panel.request(Action::save());
  service_highlights(panel, window);
  EXPECT_TRUE(panel.has_job());
  EXPECT_EQ(panel.drive_result(), "pending");
  EXPECT_EQ(panel.notice(), PENDING_NOTICE);
  // A drive request while the save runs is refused.
  EXPECT_FALSE(panel.developer(Action::save(), std::nullopt));
  settle(panel, window);
  EXPECT_EQ(panel.drive_result(), "saved");
  EXPECT_EQ(panel.notice(), "Saved on this device: " + path + ". Nothing submitted.");
  EXPECT_TRUE(fsys::exists(path));

  // The load takes the path that was set for the save, and a freshly loaded highlight stands at
  // cursor 0.
  panel.request(Action::load());
  settle(panel, window);
  ASSERT_NE(panel.view(), nullptr);
  EXPECT_EQ(panel.drive_result(), "loaded");
  EXPECT_EQ(panel.notice(), "Local playback; the live session remains separate.");
  EXPECT_EQ(panel.view()->cursor(), 0u);
  EXPECT_EQ(panel.seek_cursor(), 0u);
  // The last cursor is itself a valid position, so a seek to exactly this value must succeed.
  const auto last = panel.view()->last_cursor();

  panel.request(Action::seek(last));
  settle(panel, window);
  ASSERT_NE(panel.view(), nullptr);
  EXPECT_EQ(panel.view()->cursor(), last);
  EXPECT_EQ(panel.seek_cursor(), last);
  EXPECT_EQ(panel.developer_snapshot(), R"({"pending":false,"playback":true,"cursor":)" + std::to_string(last) +
                                            R"(,"last_cursor":)" + std::to_string(last) +
                                            R"(,"closed":false,"operation":"loaded"})");

  // Going live needs no worker, so a single pass is enough to drop the view, close the panel and
  // release gameplay.
  panel.request(Action::live());
  service_highlights(panel, window);
  EXPECT_EQ(panel.view(), nullptr);
  EXPECT_FALSE(panel.open());
  EXPECT_EQ(panel.drive_result(), "live");
  EXPECT_EQ(panel.notice(), "Returned to the actual live session.");
  EXPECT_FALSE(panel.blocks_gameplay());
  EXPECT_GE(window.refreshes, 4);
}

// The refusals come at three stages: the worker reading a file, the window binding a finished
// view, and the capture that precedes a job. The first two must leave the shown view in place.
TEST(HighlightsPanel, RefusalsKeepThePreviousView) {
  TempDir dir;
  FakeWindow window;
  Panel panel;
  const auto good = dir.file("good.highlight");
  // The file is written directly through the reader, so the panel's own save plays no part in this
  // test.
  ASSERT_TRUE(window.live_reader.save_new(good, joined_fixtures::live_recording()));
  panel.set_path(good);
  panel.request(Action::load());
  settle(panel, window);
  ASSERT_NE(panel.view(), nullptr);
  // Kept as a pointer, so the comparisons below require the very same view object and not merely
  // an equal one.
  const auto* shown = panel.view();

  // A foreign file is refused on the worker.
  const auto foreign = dir.file("foreign.highlight");
  std::ofstream(foreign) << std::string(600, 'x');
  panel.set_path(foreign);
  panel.request(Action::load());
  settle(panel, window);
  EXPECT_EQ(panel.drive_result(), "failed");
  EXPECT_EQ(panel.notice(),
            "Local operation refused: Capture: unsupported or mismatched public highlight. Previous view retained.");
  EXPECT_EQ(panel.view(), shown);

  // A view the presentation refuses at binding (its frame identity differs from the window's).
  auto changed = joined_fixtures::identity();
  // One flipped bit of the frame identity is enough to give different context bytes, while the
  // catalog and the bindings stay the same.
  changed.frame_identity[0] ^= 1;
  FakeWindow binder;
  binder.live_reader = HighlightReader(joined::highlight::context_bytes(changed).value(), joined_fixtures::reader().catalog(),
                                       joined::diagnostic_bindings().value());
  // The job loads with the unchanged fixture reader, so the file is accepted on the worker. The
  // refusal then comes from prepare_highlight of the binder window that settle services.
  panel.start([path = good]() -> Result<Completion> {
    auto v = joined_fixtures::reader().load(path);
    if (!v) return std::unexpected(std::move(v.error()));
    return Completion{std::move(*v)};
  });
  settle(panel, binder);
  EXPECT_EQ(panel.drive_result(), "failed");
  EXPECT_EQ(panel.notice(), "Public playback refused: Admission: highlight public context differs. Previous view retained.");
  EXPECT_EQ(panel.view(), shown);

  // Capture refused.
  window.capture_refusal = "no keyframe precedes tick 3";
  // Capturing happens in the service pass itself, so a refusal is known after one pass and no job
  // is ever created.
  panel.request(Action::save());
  service_highlights(panel, window);
  EXPECT_EQ(panel.notice(), "Capture refused: Capture: no keyframe precedes tick 3");
  EXPECT_EQ(panel.drive_result(), "failed");
  EXPECT_FALSE(panel.has_job());
}

TEST(HighlightsPanel, DriveRequests) {
  TempDir dir;
  FakeWindow window;
  Panel panel;
  EXPECT_FALSE(panel.developer(Action::seek(0), std::nullopt));  // no playback
  // One character over the limit of 512. A drive request with a bad path is refused whole and
  // leaves the panel's path untouched, whereas set_path cuts a long text.
  EXPECT_FALSE(panel.developer(Action::save(), std::string(513, 'a')));
  // The byte 0xFF cannot occur in UTF-8, so this short path is refused for its encoding.
  EXPECT_FALSE(panel.developer(Action::save(), std::string("/tmp/\xff")));
  EXPECT_TRUE(panel.path().empty());
  const auto good = dir.file("drive.highlight");
  ASSERT_TRUE(window.live_reader.save_new(good, joined_fixtures::live_recording()));
  EXPECT_TRUE(panel.developer(Action::load(), good));
  // A load asked for by a drive request is queued as an action of its own kind, distinct from the
  // one that the panel's load makes.
  EXPECT_EQ(panel.action(), Action::drive_load());
  EXPECT_FALSE(panel.developer(Action::live(), std::nullopt));  // an action is pending
  settle(panel, window);
  ASSERT_NE(panel.view(), nullptr);
  // The cursor is checked when the request is made: one past the end is refused at once without
  // queuing anything, so the valid seek on the next line finds no action pending.
  EXPECT_FALSE(panel.developer(Action::seek(panel.view()->last_cursor() + 1), std::nullopt));
  EXPECT_TRUE(panel.developer(Action::seek(panel.view()->last_cursor()), std::nullopt));
  settle(panel, window);

  // Must be set before the load is serviced, because hold_highlight copies the flag when it is
  // called.
  window.refuse_custody = true;
  EXPECT_TRUE(panel.developer(Action::load(), good));
  settle(panel, window);
  EXPECT_EQ(panel.notice(), "Local operation refused: Capture: local highlight source refused. Previous view retained.");

  // In a window whose source is not the public session, nothing runs.
  FakeWindow local;
  local.is_public = false;
  Panel other;
  other.set_path(good);
  other.request(Action::load());
  service_highlights(other, local);
  EXPECT_FALSE(other.has_job());
  // The action must be cleared as well as not run; if it stayed queued, settle would keep looping
  // on it until its bound.
  EXPECT_FALSE(other.action());
}

TEST(HighlightsPanel, ARequestWhileAJobRunsIsDiscarded) {
  FakeWindow window;
  Panel panel;
  // The gate keeps the worker busy until the test opens it, which makes the order of events
  // certain. It is shared by value, so it lives as long as the job does.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  panel.start([gate]() -> Result<Completion> {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Completion{Saved{"/tmp/x"}};
  });
  panel.request(Action::save());
  service_highlights(panel, window);
  // The pass takes the request away without running it, so the save does not start later when the
  // job ends.
  EXPECT_FALSE(panel.action());
  EXPECT_TRUE(panel.has_job());
  // Starting a second job directly is refused with the fixed notice.
  panel.start([]() -> Result<Completion> { return Completion{Saved{"/tmp/y"}}; });
  EXPECT_EQ(panel.notice(), "Local operation already in progress");
  gate->store(true);
  settle(panel, window);
  // The notice names /tmp/x, not /tmp/y, so the refused second job neither replaced the first nor
  // was queued behind it.
  EXPECT_EQ(panel.notice(), "Saved on this device: /tmp/x. Nothing submitted.");
}

TEST(HighlightsPanel, TypedPathIsCutAtFiveHundredTwelveCharacters) {
  Panel panel;
  std::string typed;
  for (int i = 0; i < 600; ++i) typed += "\xc3\xa9";  // é, two bytes each
  panel.set_path(typed);
  // The limit counts characters, not bytes: 600 characters of two bytes are cut to 512, which is
  // 1024 bytes, and no character is split.
  EXPECT_EQ(panel.path().size(), 1024u);
}

TEST(HighlightsPanel, ShutdownWhileASeekRunsReturnsAtOnce) {
  TempDir dir;
  FakeWindow window;
  Panel panel;
  const auto good = dir.file("seek.highlight");
  ASSERT_TRUE(window.live_reader.save_new(good, joined_fixtures::live_recording()));
  panel.set_path(good);
  panel.request(Action::load());
  settle(panel, window);
  ASSERT_NE(panel.view(), nullptr);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // The seek is taken out of the view on this thread and copied into the job, so the worker does
  // not reach back into the panel.
  auto seek = panel.view()->seek_job(panel.view()->last_cursor());
  panel.start([gate, seek]() -> Result<Completion> {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto v = seek();
    if (!v) return std::unexpected(std::move(v.error()));
    return Completion{std::move(*v)};
  });
  ASSERT_TRUE(panel.has_job());
  // The gate opens only after these checks, so a shutdown that waited for the worker would never
  // return.
  const auto before = std::chrono::steady_clock::now();
  const auto closed = panel.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  ASSERT_FALSE(closed);
  // The returned error carries the code as a prefix, while the panel's notice is the bare text.
  EXPECT_EQ(closed.error().display(), "Capture: " + std::string(CLOSED_PENDING_NOTICE));
  EXPECT_EQ(panel.notice(), CLOSED_PENDING_NOTICE);
  gate->store(true);  // the detached worker finishes on its own
  // A closed panel never starts another operation.
  panel.request(Action::load());
  service_highlights(panel, window);
  EXPECT_FALSE(panel.has_job());
  EXPECT_FALSE(panel.developer(Action::live(), std::nullopt));
  EXPECT_TRUE(panel.closed());
}

TEST(HighlightsPanel, ShutdownTakesAFinishedJob) {
  TempDir dir;
  FakeWindow window;
  const auto path = dir.file("close.highlight");
  // Waits without calling service_highlights, so the finished result stays in the panel and
  // shutdown is the one to take it. The three blocks below share one path and depend on their
  // order: the first creates the file, the second loads it, the third tries to save over it.
  const auto wait_done = [](Panel& panel, std::function<Result<Completion>()> job) {
    panel.start(std::move(job));
    while (!panel.job_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  {
    Panel panel;
    wait_done(panel, [path, reader = window.live_reader]() -> Result<Completion> {
      if (auto s = reader.save_new(path, joined_fixtures::live_recording()); !s) return std::unexpected(std::move(s.error()));
      return Completion{Saved{path}};
    });
    EXPECT_TRUE(panel.shutdown());
    EXPECT_EQ(panel.notice(), "Saved on this device: " + path + ". Nothing submitted.");
  }
  {
    Panel panel;
    wait_done(panel, [path, reader = window.live_reader]() -> Result<Completion> {
      auto v = reader.load(path);
      if (!v) return std::unexpected(std::move(v.error()));
      return Completion{std::move(*v)};
    });
    // A finished load counts as success at shutdown, but its view is dropped instead of being
    // shown.
    EXPECT_TRUE(panel.shutdown());
    EXPECT_EQ(panel.notice(), "Local operation completed; playback was not opened before close.");
    EXPECT_EQ(panel.view(), nullptr);
  }
  {
    Panel panel;
    wait_done(panel, [path, reader = window.live_reader]() -> Result<Completion> {
      if (auto s = reader.save_new(path, joined_fixtures::live_recording()); !s) return std::unexpected(std::move(s.error()));
      return Completion{Saved{path}};
    });
    const auto r = panel.shutdown();
    // save_new does not replace an existing file, so this job ends in an error. Shutdown returns
    // that error as it is, and the notice wraps the same text.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Capture: local highlight file: entity already exists");
    EXPECT_EQ(panel.notice(),
              "Local operation refused: Capture: local highlight file: entity already exists. Previous view retained.");
  }
}

}  // namespace
}  // namespace public_highlight_panel_test
