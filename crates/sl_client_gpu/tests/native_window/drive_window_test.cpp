// The GUI drive against a running joined window on a real X display and device: a host connected
// to the loopback world-server peer, the report form, a launcher's lifecycle channel, and an
// outside driver that writes command documents into the drive directory and reads the window's
// acknowledgements, snapshots and screenshots back from it.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_platform/png.hpp"
#include "support/drive_driver.hpp"
#include "support/launcher.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace drive_window_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
namespace json = sl_platform::json;
namespace pw = sl_platform::window;
using drive_test::exists;
using drive_test::ScratchDir;
using drive_test::WindowDriver;
using Clock = std::chrono::steady_clock;

using drive_test::Launcher;
using drive_test::monotonic_ns;

std::string member_text(const json::Value& value, std::string_view key) {
  const auto* member = value.find(key);
  return member && member->is_string() ? member->as_string() : std::string("<absent>");
}

// An integer member as a signed number (the reader keeps non-negative integers unsigned).
std::int64_t integer(const json::Value& value) {
  std::int64_t out = -1;
  EXPECT_TRUE(json::json_read(value, out).has_value()) << json::describe(value);
  return out;
}

// Repeats `step` until it reports done, however long the window takes on a busy machine; only a
// broken run gives up, after a minute.
void repeat_until(const std::function<bool()>& step, std::chrono::milliseconds pause) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!step() && Clock::now() < give_up) std::this_thread::sleep_for(pause);
}

std::vector<std::string> member_names(const json::Value& value) {
  std::vector<std::string> names;
  if (!value.is_object()) return names;
  for (const auto& member : value.as_object()) names.push_back(member.key);
  return names;
}

// A joined window with a drive attached, run on the main thread while a driver thread steers it.
// The window ends once the driver is done (the host's finish instant is moved to now), or with
// the launcher's lifecycle step, whichever comes first.
struct DrivenWindow {
  ScratchDir scratch;
  sl_transport::test::LoopbackPeer peer;
  Launcher launcher;
  std::optional<App> app;
  std::string drive_dir;
  std::atomic<bool> done{false};

  explicit DrivenWindow(std::uint8_t generation = 1) {
    auto kit = peer.kit();
    for (std::uint16_t id = 1; id <= 3; ++id) kit.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
    auto host = joined::DiagnosticHost::connect(kit, peer.credential(), std::chrono::seconds(120));
    if (!host) throw std::runtime_error(host.error().display());
    peer.run([](sl_transport::test::PeerSession& s) {
      s.send_downstream(joined_fixtures::heartbeat(1, 5));
      s.send_downstream(joined_fixtures::state(1, 1, 5,
                                               {joined_fixtures::actor(1, 0, 0, 0, 1), joined_fixtures::actor(2, 3000, 0),
                                                joined_fixtures::actor(3, -3000, 0)}));
    });
    app.emplace(App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{},
                            {}, {}, std::nullopt, 0));
    app->report_options.root = scratch / "reports";
    std::filesystem::create_directories(scratch / "lifecycle");
    auto channel = lifecycle::LocalLifecycle::prepare(scratch / "lifecycle", generation,
                                                      monotonic_ns() + 600'000'000'000u, {},
                                                      lifecycle::LifecycleSources{.input_fd = launcher.input()});
    if (!channel) throw std::runtime_error(channel.error().display());
    app->local_lifecycle.emplace(std::move(*channel));
    auto prepared = drive::prepare_gui_drive(scratch / "drive", {}, {});
    if (!prepared) throw std::runtime_error(prepared.error().display());
    drive_dir = prepared->directory();
    app->drive.emplace(std::move(*prepared));
    app->drive_configured = true;
  }

  // Runs the window; `each_redraw` sees the App at every redraw on the main thread.
  Result<json::Value> run(std::function<void(App&)> each_redraw = {}) {
    app->faults.before_redraw = [this, each_redraw](App& a) {
      if (each_redraw) each_redraw(a);
      if (done.load()) a.source.joined_host_mut()->set_finish(Clock::now());
    };
    testing::internal::CaptureStdout();
    auto result = execute(std::move(*app));
    (void)testing::internal::GetCapturedStdout();
    app.reset();
    return result;
  }
};

// The snapshot document as written (members in byte order of their names), checked member by
// member against a joined window on the loopback peer. The snapshot is made in the servicing of
// the host service it reports, and every servicing runs between two redraws: its age is below
// the longest time the window took between two redraws.
void expect_snapshot(const json::Value& snapshot, const std::string& session, Instant::duration longest_redraw_gap) {
  EXPECT_EQ(member_names(snapshot),
            (std::vector<std::string>{"armed", "camera", "dimensions", "disclosed", "highlight", "occluded",
                                      "physical_focus", "presented", "process", "report", "schema", "scope",
                                      "screenshot_contaminates_measurement", "service", "session", "transport"}));
  EXPECT_EQ(member_text(snapshot, "schema"), "tessary.gui-drive.snapshot/1");
  EXPECT_EQ(member_text(snapshot, "scope"), "disclosed-client-presentation-not-world-proof");
  EXPECT_EQ(member_text(snapshot, "session"), session);
  EXPECT_EQ(snapshot.find("process")->as_u64(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_TRUE(snapshot.find("armed")->is_bool());
  EXPECT_TRUE(snapshot.find("physical_focus")->is_bool());
  EXPECT_FALSE(snapshot.find("occluded")->as_bool());
  const auto& dims = snapshot.find("dimensions")->as_array();
  ASSERT_EQ(dims.size(), 2u);
  EXPECT_EQ(dims[0].as_u64(), INITIAL_WIDTH);
  EXPECT_EQ(dims[1].as_u64(), INITIAL_HEIGHT);
  EXPECT_GT(integer(*snapshot.find("presented")), 0);
  // The local joined diagnostic is not the public joined host: no transport sub-document.
  EXPECT_TRUE(snapshot.find("transport")->is_null());
  const json::Value& service = *snapshot.find("service");
  ASSERT_TRUE(service.is_object());
  EXPECT_EQ(member_names(service),
            (std::vector<std::string>{"age_us", "availability", "deadline_lateness_us", "duration_unit_cap_us",
                                      "duration_us", "entry_spacing_us", "poll_budget_hits", "pumps", "scope"}));
  const std::chrono::microseconds age(service.find("age_us")->as_u64());
  EXPECT_EQ(member_text(service, "availability"), age <= drive::SERVICE_FRESHNESS ? "observed" : "stale");
  EXPECT_EQ(member_text(service, "scope"), "last-host-service-callback-only");
  EXPECT_EQ(service.find("duration_unit_cap_us")->as_u64(), 60'000'000u);
  EXPECT_LE(age, longest_redraw_gap);
  EXPECT_GT(service.find("pumps")->as_u64(), 0u);
  // Null only for the first callback the drive saw.
  EXPECT_TRUE(service.find("entry_spacing_us")->is_integer() || service.find("entry_spacing_us")->is_null());
  EXPECT_LE(integer(*service.find("duration_us")), 60'000'000);
  const json::Value& disclosed = *snapshot.find("disclosed");
  ASSERT_TRUE(disclosed.is_object());
  EXPECT_EQ(member_text(disclosed, "schema"), "tessary.disclosed_report_snapshot/1");
  const json::Value& camera = *snapshot.find("camera");
  EXPECT_EQ(member_names(camera), (std::vector<std::string>{"distance_mm", "pitch_millideg", "yaw_millideg"}));
  const json::Value& highlight = *snapshot.find("highlight");
  EXPECT_EQ(member_names(highlight),
            (std::vector<std::string>{"closed", "cursor", "last_cursor", "operation", "pending", "playback"}));
  EXPECT_FALSE(highlight.find("playback")->as_bool());
  EXPECT_TRUE(highlight.find("cursor")->is_null());
  EXPECT_EQ(member_text(highlight, "operation"), "unknown");
  const json::Value& report = *snapshot.find("report");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"busy", "draft", "export_acknowledged", "listed", "open", "ready", "status"}));
  EXPECT_FALSE(report.find("open")->as_bool());
}

// The window's and the worker's files for one acknowledgement: the exact member order written.
void expect_ack(const std::optional<json::Value>& ack, const std::string& session, std::uint64_t id, bool snapshot) {
  ASSERT_TRUE(ack.has_value()) << "no acknowledgement of command " << id;
  EXPECT_EQ(member_names(*ack), (std::vector<std::string>{"id", "meaning", "schema", "session", "snapshot", "status"}));
  EXPECT_EQ(ack->find("id")->as_u64(), id);
  EXPECT_EQ(member_text(*ack, "meaning"), "dispatch-only-not-server-outcome-or-persistence");
  EXPECT_EQ(member_text(*ack, "schema"), "tessary.gui-drive.ack/1");
  EXPECT_EQ(member_text(*ack, "session"), session);
  EXPECT_EQ(ack->find("snapshot")->is_object(), snapshot);
  EXPECT_EQ(ack->find("snapshot")->is_null(), !snapshot);
}

// One verb's round trip as the driver saw it.
struct Trip {
  std::string verb;
  std::uint64_t id = 0;
  std::optional<json::Value> ack;
};

TEST(DriveWindow, EveryVerbRoundTripsOnARunningJoinedWindow) {
  DrivenWindow window(1);
  std::vector<Trip> trips;
  std::mutex lock;
  std::string failure;
  // Observed on the window's thread.
  std::atomic<bool> inject{false};
  std::atomic<int> after_injection{-1};
  std::atomic<bool> w_down_after_focus_loss{false};
  std::atomic<bool> held_after_focus_loss{false};
  // Every redraw's instant with the release instant of the key the drive held then (main thread).
  std::vector<std::pair<Instant, std::optional<Instant>>> redraws;
  std::atomic<bool> hold_released{false};

  std::thread driver_thread([&] {
    WindowDriver driver(window.drive_dir);
    const auto trip = [&](std::string_view verb, std::string_view args = "{}") {
      Trip t{std::string(verb), driver.next_id(), driver.round_trip(verb, args)};
      std::lock_guard guard(lock);
      trips.push_back(t);
      return t;
    };
    const auto quiet_report = [&] {
      // The report form takes one store command at a time: wait until it is idle.
      repeat_until(
          [&] {
            Trip t = trip("snapshot");
            const json::Value* report = t.ack ? t.ack->find("snapshot")->find("report") : nullptr;
            return !t.ack || (report && report->is_object() && !report->find("busy")->as_bool());
          },
          std::chrono::milliseconds(20));
    };
    if (driver.session().empty()) {
      failure = "no session.json";
      window.done = true;
      return;
    }
    trip("snapshot");
    trip("hold", R"({"key":"w","ms":500})");  // before any neutral: refused
    trip("cycle", R"({"backwards":false})");  // likewise
    // The session must be fresh before the host takes developer input.
    repeat_until([&] { return WindowDriver::status(trip("neutral").ack) == "dispatched"; },
                 std::chrono::milliseconds(50));
    // The longest hold there is, so that W is still down while the window takes the injected
    // events below; when it is let go is judged by the hold's own instant.
    trip("hold", R"({"key":"w","ms":3000})");
    trip("hold", R"({"key":"a","ms":100})");  // one key at a time: refused
    inject = true;  // physical keys, mouse, text and a focus loss while the drive holds W
    repeat_until([&] { return after_injection.load() >= 1; }, std::chrono::milliseconds(5));
    trip("cycle", R"({"backwards":true})");
    trip("camera", R"({"yaw_steps":12,"pitch_steps":-12,"zoom_steps":0})");
    trip("snapshot");
    trip("screenshot");
    // The highlight verbs drop a held key: let the hold run out first.
    repeat_until([&] { return hold_released.load(); }, std::chrono::milliseconds(5));
    trip("highlight_seek", R"({"cursor":0})");  // no playback: refused
    trip("highlight_save", R"({"slot":8})");
    trip("highlight_load", R"({"slot":1})");
    trip("highlight_live");
    trip("report_create");
    quiet_report();
    trip("report_edit", R"({"field":"description","text":"The gate stays shut when driven"})");
    trip("report_save");
    quiet_report();
    trip("report_find");
    quiet_report();
    trip("report_reopen", R"({"index":0})");
    quiet_report();
    trip("report_export");
    quiet_report();
    trip("report_close");
    quiet_report();
    trip("reattach");  // not allowed in generation 1: refused, the window goes on
    trip("resume");    // allowed: the lifecycle request is pending from now on
    trip("camera", R"({"yaw_steps":1,"pitch_steps":0,"zoom_steps":0})");  // held back
    trip("snapshot");                                                      // still answered
    trip("finish");                                                        // held back
    // The launcher answers the pending step; the window may now end through it.
    window.launcher.send(lifecycle::close_text(1));
    window.launcher.close_input();
    window.done = true;
  });

  const auto started = Clock::now();
  auto result = window.run([&](App& a) {
    std::optional<Instant> held_until;
    if (a.drive && a.drive->held) held_until = a.drive->held->second;
    if (!held_until && !redraws.empty() && redraws.back().second) hold_released = true;
    redraws.emplace_back(Clock::now(), held_until);
    if (inject.exchange(false)) {
      // Without the drive Escape would end the window and the focus loss would cancel held input.
      a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
      a.window->push_event(pw::KeyInput{pw::Key::W, false, false, false});
      a.window->push_event(pw::MouseInput{pw::MouseButton::Right, true});
      a.window->push_event(pw::CursorMoved{400.0, 300.0});
      a.window->push_event(pw::MouseWheel{0.0, 3.0});
      a.window->push_event(pw::TextInput{"x"});
      a.window->push_event(pw::Focused{true});
      a.window->push_event(pw::Focused{false});
      after_injection = 0;
    } else if (after_injection.load() >= 0) {
      // The pushed events wait in the platform's queue, which the loop drains whole before the
      // next redraw.
      const int n = ++after_injection;
      if (n == 1) {
        const auto& controls = a.source.joined_host()->controls();
        w_down_after_focus_loss = (controls.active() & joined::key_bit(joined::Key::W)) != 0;
        held_after_focus_loss = a.drive && a.drive->held.has_value();
      }
    }
  });
  driver_thread.join();
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(100));

  WindowDriver reader(window.drive_dir);
  const std::string session = reader.session();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(member_text(reader.session_document(), "schema"), "tessary.gui-drive.session/1");

  // Every verb went round, each acknowledged with its own id, the snapshot verb with a snapshot.
  std::map<std::string, std::vector<Trip>> by_verb;
  for (const Trip& t : trips) {
    SCOPED_TRACE(t.verb + " #" + std::to_string(t.id));
    expect_ack(t.ack, session, t.id, t.verb == "snapshot");
    by_verb[t.verb].push_back(t);
  }
  for (const std::string_view verb : drive::DRIVE_VERB_NAMES) EXPECT_TRUE(by_verb.contains(std::string(verb))) << verb;
  const auto status = [&](std::string_view verb, std::size_t nth = 0) {
    const auto& list = by_verb[std::string(verb)];
    return nth < list.size() ? WindowDriver::status(list[nth].ack) : std::string("<missing>");
  };

  Instant::duration longest_redraw_gap{};
  for (std::size_t i = 1; i < redraws.size(); ++i)
    longest_redraw_gap = std::max(longest_redraw_gap, redraws[i].first - redraws[i - 1].first);
  expect_snapshot(*by_verb["snapshot"].front().ack->find("snapshot"), session, longest_redraw_gap);
  EXPECT_FALSE(by_verb["snapshot"].front().ack->find("snapshot")->find("armed")->as_bool());
  EXPECT_EQ(status("hold", 0), "refused");
  EXPECT_EQ(status("cycle", 0), "refused");
  EXPECT_EQ(by_verb["neutral"].back().ack->find("status")->as_string(), "dispatched");
  EXPECT_EQ(status("hold", 1), "dispatched");
  EXPECT_EQ(status("hold", 2), "refused");
  EXPECT_EQ(status("cycle", 1), "dispatched");
  EXPECT_EQ(status("camera", 0), "dispatched");
  EXPECT_EQ(status("screenshot"), "dispatched");
  EXPECT_EQ(status("highlight_seek"), "refused");
  EXPECT_EQ(status("highlight_save"), "dispatched");
  EXPECT_EQ(status("report_create"), "dispatched");
  EXPECT_EQ(status("report_edit"), "dispatched");
  EXPECT_EQ(status("report_save"), "dispatched");
  EXPECT_EQ(status("report_find"), "dispatched");
  EXPECT_EQ(status("report_reopen"), "dispatched");
  EXPECT_EQ(status("report_export"), "dispatched");
  EXPECT_EQ(status("report_close"), "dispatched");
  EXPECT_EQ(status("reattach"), "refused");
  EXPECT_EQ(status("resume"), "dispatched");
  EXPECT_EQ(status("camera", 1), "refused");
  EXPECT_EQ(status("finish"), "refused");
  EXPECT_EQ(by_verb["snapshot"].back().ack->find("status")->as_string(), "dispatched");

  // The physical focus loss left the drive's held key down; the physical W release was dropped.
  EXPECT_TRUE(held_after_focus_loss.load());
  EXPECT_TRUE(w_down_after_focus_loss.load());
  // The hold was let go at its time, judged by its own release instant against the redraws
  // around it: every servicing runs between two redraws, and each one releases a key whose
  // instant has come. So the release instant is 3000 ms after a dispatch made between the last
  // redraw without the key and the first one with it; the first redraw without it again is not
  // before that instant; and the redraw before the last one with it came before that instant.
  const auto first_held = std::find_if(redraws.begin(), redraws.end(), [](const auto& r) { return r.second; });
  ASSERT_NE(first_held, redraws.end());
  ASSERT_NE(first_held, redraws.begin());
  const Instant release = *first_held->second;
  const auto last_held = std::find_if(first_held, redraws.end(), [](const auto& r) { return !r.second; }) - 1;
  ASSERT_NE(last_held + 1, redraws.end());
  EXPECT_TRUE(std::all_of(first_held, last_held + 1, [&](const auto& r) { return r.second == release; }));
  // Nanoseconds from the release instant.
  const auto from_release = [&](Instant at) { return std::chrono::nanoseconds(at - release).count(); };
  EXPECT_LE(from_release((first_held - 1)->first), -3'000'000'000);
  EXPECT_GE(from_release(first_held->first), -3'000'000'000);
  EXPECT_GE(from_release((last_held + 1)->first), 0);
  EXPECT_LT(from_release((last_held - 1)->first), 0);

  // The snapshot after "hold" and "camera": armed, the camera turned by 60,000 and -36,000.
  const json::Value& after_camera = *by_verb["snapshot"][1].ack->find("snapshot");
  expect_snapshot(after_camera, session, longest_redraw_gap);
  EXPECT_TRUE(after_camera.find("armed")->as_bool());
  // The window's focus bookkeeping goes on under the drive: the last pushed focus was a loss.
  EXPECT_FALSE(after_camera.find("physical_focus")->as_bool());
  EXPECT_TRUE(after_camera.find("service")->find("entry_spacing_us")->is_integer());
  EXPECT_FALSE(after_camera.find("screenshot_contaminates_measurement")->as_bool());
  EXPECT_TRUE(by_verb["snapshot"].back().ack->find("snapshot")->find("screenshot_contaminates_measurement")->as_bool());
  const json::Value& first_camera = *by_verb["snapshot"].front().ack->find("snapshot")->find("camera");
  const json::Value& second_camera = *after_camera.find("camera");
  EXPECT_EQ(integer(*second_camera.find("yaw_millideg")) - integer(*first_camera.find("yaw_millideg")), 60'000);
  EXPECT_EQ(second_camera.find("distance_mm")->as_u64(), first_camera.find("distance_mm")->as_u64());

  // The screenshot's capture document and PNG, named by the command's id.
  const std::uint64_t shot = by_verb["screenshot"].front().id;
  auto capture = drive_test::wait_for_document(reader.file(drive::numbered_name("screenshot-", shot, ".json")));
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(member_text(*capture, "status"), "written");
  EXPECT_EQ(member_text(*capture, "scope"), "disclosed-scene-only-no-report-overlay");
  EXPECT_EQ(capture->find("width")->as_u64(), INITIAL_WIDTH);
  EXPECT_EQ(capture->find("height")->as_u64(), INITIAL_HEIGHT);
  const std::string png_name = drive::numbered_name("screenshot-", shot, ".png");
  EXPECT_EQ(member_text(*capture, "file"), png_name);
  auto png = drive_test::read_text(reader.file(png_name));
  ASSERT_TRUE(png.has_value());
  auto decoder = sl_platform::png::Decoder::open(
      std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()), std::size_t{64} << 20,
      {1920, 1080, std::uint64_t{1920} * 1080 * 4});
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  EXPECT_EQ(decoder->header().width, INITIAL_WIDTH);
  EXPECT_EQ(decoder->header().height, INITIAL_HEIGHT);
  EXPECT_EQ(decoder->header().color_type, sl_platform::png::ColorType::Rgba);
  std::vector<std::uint8_t> rgba(*decoder->output_bytes());
  ASSERT_TRUE(decoder->decode(rgba).has_value());
  // Kept for a look.
  const auto keep = std::filesystem::temp_directory_path() / "tessary_native_window_test";
  std::filesystem::create_directories(keep);
  std::filesystem::copy_file(reader.file(png_name), keep / "drive-screenshot.png",
                             std::filesystem::copy_options::overwrite_existing);
  // Three markers on the disclosed scene: magenta columns somewhere in the middle rows.
  std::size_t magenta = 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) magenta += rgba[i] > 180 && rgba[i + 2] > 180 && rgba[i + 1] < 120;
  EXPECT_GT(magenta, 100u);

  // The export went to report-export-<id> inside the drive directory.
  const std::uint64_t exported = by_verb["report_export"].front().id;
  const std::string export_dir = reader.file(drive::numbered_name("report-export-", exported, ""));
  EXPECT_TRUE(exists(export_dir));
  // It carries the description the drive typed, although the form had put the keyboard focus on
  // that very field when it opened.
  bool described = false;
  if (exists(export_dir)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(export_dir)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const auto text = drive_test::read_text(entry.path().string());
      described = described || (text && text->find("The gate stays shut when driven") != std::string::npos);
    }
  }
  EXPECT_TRUE(described);
  EXPECT_FALSE(exists(reader.file("refused.json")));
  // The lifecycle request of "resume" was published for the launcher.
  EXPECT_TRUE(exists((window.scratch / "lifecycle") + "/request-1.json"));
}

// A malformed, an oversized and an unknown command each end the drive run with "refused.json";
// the window goes on without physical input, cancels the host's input once and forgets the key
// the drive held.
TEST(DriveWindow, RefusedCommandsEndTheDriveAndTheWindowDisarms) {
  struct Case {
    std::string name;
    std::function<std::string(const WindowDriver&, std::uint64_t)> document;
    std::string left;  // the file the refusal leaves in place
  };
  const std::vector<Case> cases = {
      {"malformed", [](const WindowDriver&, std::uint64_t) { return std::string(R"({"schema":"tessary.gui-drive.command/2",)"); },
       "consuming.json"},
      {"oversized",
       [](const WindowDriver& d, std::uint64_t id) {
         std::string text = d.command(id, "snapshot");
         text.append(drive::MAX_COMMAND_BYTES + 1 - text.size(), ' ');
         return text;
       },
       "command.json"},
      {"unknown verb", [](const WindowDriver& d, std::uint64_t id) { return d.command(id, "jump"); }, "consuming.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenWindow window(0);
    std::optional<json::Value> hold_ack;
    std::optional<json::Value> refusal;
    std::uint64_t refused_id = 0;
    std::thread driver_thread([&] {
      WindowDriver driver(window.drive_dir);
      repeat_until([&] { return WindowDriver::status(driver.round_trip("neutral")) == "dispatched"; },
                   std::chrono::milliseconds(50));
      hold_ack = driver.round_trip("hold", R"({"key":"w","ms":3000})");
      refused_id = driver.next_id();
      driver.put(c.document(driver, refused_id));
      refusal = drive_test::wait_for_document(driver.file("refused.json"));
    });
    std::atomic<int> frames_after_stop{-1};
    bool w_active_after_stop = true;
    bool held_after_stop = true;
    bool armed_after_stop = true;
    auto result = window.run([&](App& a) {
      if (!a.drive || a.drive->running() || !a.drive->stop_handled) return;
      const int n = ++frames_after_stop;
      if (n == 0) {
        w_active_after_stop = (a.source.joined_host()->controls().active() & joined::key_bit(joined::Key::W)) != 0;
        held_after_stop = a.drive->held.has_value();
        armed_after_stop = a.drive->armed;
      }
      if (n >= 10) window.done = true;
    });
    driver_thread.join();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(WindowDriver::status(hold_ack), "dispatched");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(json::write(*refusal, {.order = json::MemberOrder::Sorted}),
              R"({"outcomes":"unknown","schema":"tessary.gui-drive.refusal/1","session":")" +
                  WindowDriver(window.drive_dir).session() + R"(","status":"unavailable"})");
    EXPECT_TRUE(exists(window.drive_dir + "/" + c.left));
    EXPECT_FALSE(exists(window.drive_dir + "/" + drive::numbered_name("ack-", refused_id, ".json")));
    // The window kept presenting after the drive stopped, with the held key let go.
    EXPECT_GE(frames_after_stop.load(), 10);
    EXPECT_FALSE(w_active_after_stop);
    EXPECT_FALSE(held_after_stop);
    EXPECT_FALSE(armed_after_stop);
  }
}

// Eight screenshots per drive session: each is written with its capture document, the ninth is
// refused, and every snapshot after the first dispatched one says the measurement is touched.
TEST(DriveWindow, ScreenshotsAreBoundedToEightPerSession) {
  DrivenWindow window;
  std::vector<std::optional<json::Value>> acks;
  std::vector<std::optional<json::Value>> captures;
  std::optional<json::Value> snapshot;
  std::thread driver_thread([&] {
    WindowDriver driver(window.drive_dir);
    // The first disclosed state must be on the screen before there is a frame to capture.
    repeat_until(
        [&] {
          auto ack = driver.round_trip("snapshot");
          const json::Value* disclosed = ack ? ack->find("snapshot")->find("disclosed") : nullptr;
          return disclosed && disclosed->is_object() &&
                 json::write(*disclosed, {}).find("\"actors\":[]") == std::string::npos;
        },
        std::chrono::milliseconds(20));
    for (int i = 0; i < 9; ++i) {
      const std::uint64_t id = driver.next_id();
      acks.push_back(driver.round_trip("screenshot"));
      if (WindowDriver::status(acks.back()) == "dispatched")
        captures.push_back(drive_test::wait_for_document(driver.file(drive::numbered_name("screenshot-", id, ".json"))));
    }
    snapshot = driver.round_trip("snapshot");
    window.done = true;
  });
  auto result = window.run();
  driver_thread.join();
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(acks.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(WindowDriver::status(acks[i]), "dispatched") << i;
  EXPECT_EQ(WindowDriver::status(acks[8]), "refused");
  ASSERT_EQ(captures.size(), 8u);
  for (const auto& capture : captures) {
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(member_text(*capture, "status"), "written");
  }
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->find("snapshot")->find("screenshot_contaminates_measurement")->as_bool());
}

// The verb table on an App that was never opened: a joined host over a scripted transport that
// answers fresh, a prepared drive, no window, no renderer and no report form.
struct DispatchTable : testing::Test {
  ScratchDir scratch;
  std::optional<App> app;
  joined_fixtures::Env env;
  Launcher launcher;
  std::uint64_t next_id = 1;

  void SetUp() override {
    auto host = joined::DiagnosticHost::connect_with(
        joined_fixtures::kit(), joined_fixtures::scripted(std::make_shared<joined_fixtures::Script>()),
        std::chrono::seconds(60), env.environment());
    ASSERT_TRUE(host.has_value()) << host.error().display();
    app.emplace(App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Joined{std::move(*host)}), Bindings{},
                            {}, {}, std::nullopt, 0));
    auto prepared = drive::prepare_gui_drive(scratch / "drive", {}, {});
    ASSERT_TRUE(prepared.has_value());
    app->drive.emplace(std::move(*prepared));
    app->drive_configured = true;
    app->refresh_joined_gates();
  }
  bool dispatch(drive::DriveVerb verb) {
    return app->dispatch_drive(*app->drive, drive::DriveCommand{next_id++, std::move(verb)}, Clock::now());
  }
  std::int32_t yaw() const { return app->displayed_core().rig().yaw_millideg; }
};

TEST_F(DispatchTable, CameraNeedsAVisibleWindowWithAnArea) {
  const std::int32_t start = yaw();
  ASSERT_TRUE(dispatch(drive::Camera{12, -12, 0}));
  EXPECT_EQ(yaw() - start, 60'000);
  app->host_gates.occluded = true;
  EXPECT_FALSE(dispatch(drive::Camera{1, 0, 0}));
  app->host_gates.occluded = false;
  app->dimensions = {0, 640};
  EXPECT_FALSE(dispatch(drive::Camera{1, 0, 0}));
  EXPECT_EQ(yaw() - start, 60'000);
}

// The drive's camera steps turn round past north the way the arrow keys do.
TEST_F(DispatchTable, CameraStepsTurnRoundPastNorth) {
  ASSERT_EQ(yaw(), 0);
  ASSERT_TRUE(dispatch(drive::Camera{-1, 0, 0}));
  EXPECT_EQ(yaw(), 355'000);
  ASSERT_TRUE(dispatch(drive::Camera{1, 0, 0}));
  EXPECT_EQ(yaw(), 0);
  ASSERT_TRUE(dispatch(drive::Camera{-12, 0, 0}));
  EXPECT_EQ(yaw(), 300'000);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(dispatch(drive::Camera{12, 0, 0}));
  EXPECT_EQ(yaw(), 60'000);  // two full turns and one step more
}

TEST_F(DispatchTable, WhatAWindowWithoutRendererFormOrLauncherRefuses) {
  // No renderer: no screenshot, and the count is untouched.
  EXPECT_FALSE(dispatch(drive::Screenshot{}));
  EXPECT_EQ(app->drive->screenshots, 0u);
  EXPECT_FALSE(app->drive->flags().capture.load());
  // No report form: every report verb but "report_create" is refused; a refused export is not
  // counted.
  EXPECT_FALSE(dispatch(drive::ReportEdit{drive::TextField::Steps, "1. open the gate"}));
  EXPECT_FALSE(dispatch(drive::ReportSave{}));
  EXPECT_FALSE(dispatch(drive::ReportFind{}));
  EXPECT_FALSE(dispatch(drive::ReportReopen{0}));
  EXPECT_FALSE(dispatch(drive::ReportExport{}));
  EXPECT_EQ(app->drive->exports, 0u);
  EXPECT_FALSE(dispatch(drive::ReportClose{}));
  // No launcher: the lifecycle verbs are refused after the drive was disarmed.
  ASSERT_TRUE(dispatch(drive::Neutral{}));
  ASSERT_TRUE(app->drive->armed);
  EXPECT_FALSE(dispatch(drive::Reattach{}));
  EXPECT_FALSE(app->drive->armed);
  EXPECT_FALSE(dispatch(drive::Resume{}));
  EXPECT_FALSE(dispatch(drive::Finish{}));
  // The highlight verbs name a numbered file in the drive directory.
  ASSERT_TRUE(dispatch(drive::HighlightSave{8}));
  EXPECT_EQ(app->highlights.path(), app->drive->directory() + "/highlight-8.json");
}

TEST_F(DispatchTable, HeldKeysAndTheVerbsThatDropThem) {
  ASSERT_TRUE(dispatch(drive::Neutral{}));
  ASSERT_TRUE(dispatch(drive::Hold{drive::Key::D, 3000}));
  const auto& controls = app->source.joined_host()->controls();
  EXPECT_NE(controls.active() & joined::key_bit(joined::Key::D), 0);
  // "camera" and "snapshot" leave the key held; "report_create" cancels input and disarms.
  ASSERT_TRUE(dispatch(drive::Camera{1, 0, 0}));
  ASSERT_TRUE(dispatch(drive::Snapshot{}));
  EXPECT_TRUE(app->drive->held.has_value());
  EXPECT_TRUE(dispatch(drive::ReportCreate{}));  // no form to open: nothing fails
  EXPECT_FALSE(app->drive->held.has_value());
  EXPECT_FALSE(app->drive->armed);
  EXPECT_EQ(controls.active(), 0);
  EXPECT_FALSE(dispatch(drive::Hold{drive::Key::D, 100}));
}

TEST_F(DispatchTable, APendingLifecycleRequestHoldsEveryVerbButSnapshot) {
  std::filesystem::create_directories(scratch / "lifecycle");
  auto channel = lifecycle::LocalLifecycle::prepare(scratch / "lifecycle", 2, monotonic_ns() + 600'000'000'000u, {},
                                                    lifecycle::LifecycleSources{.input_fd = launcher.input()});
  ASSERT_TRUE(channel.has_value()) << channel.error().display();
  app->local_lifecycle.emplace(std::move(*channel));
  ASSERT_TRUE(dispatch(drive::Finish{}));
  ASSERT_TRUE(app->local_lifecycle->blocked());
  const std::int32_t start = yaw();
  for (std::size_t i = 0; i < std::variant_size_v<drive::DriveVerb>; ++i) {
    drive::DriveVerb verb = [&]() -> drive::DriveVerb {
      switch (i) {
        case 0: return drive::Snapshot{};
        case 1: return drive::Neutral{};
        case 2: return drive::Hold{drive::Key::W, 100};
        case 3: return drive::Cycle{};
        case 4: return drive::Camera{3, 0, 0};
        case 5: return drive::HighlightSave{1};
        case 6: return drive::HighlightLoad{1};
        case 7: return drive::HighlightSeek{0};
        case 8: return drive::HighlightLive{};
        case 9: return drive::ReportCreate{};
        case 10: return drive::ReportEdit{drive::TextField::Expected, "open"};
        case 11: return drive::ReportSave{};
        case 12: return drive::ReportFind{};
        case 13: return drive::ReportReopen{0};
        case 14: return drive::ReportExport{};
        case 15: return drive::ReportClose{};
        case 16: return drive::Screenshot{};
        case 17: return drive::Reattach{};
        case 18: return drive::Resume{};
        default: return drive::Finish{};
      }
    }();
    ASSERT_EQ(verb.index(), i);
    EXPECT_EQ(dispatch(verb), i == 0) << drive::verb_name(verb);
  }
  // Nothing moved: the camera, the input source, the highlights panel.
  EXPECT_EQ(yaw(), start);
  EXPECT_EQ(app->source.joined_host()->controls().source(), joined::InputSource::Window);
  EXPECT_FALSE(app->highlights.action().has_value());
}

TEST_F(DispatchTable, AStoppedWorkerDisarmsOnceAndTakesNothingMore) {
  ASSERT_TRUE(dispatch(drive::Neutral{}));
  ASSERT_TRUE(dispatch(drive::Hold{drive::Key::W, 3000}));
  app->drive->flags().running.store(false);
  app->expire_drive_input();
  EXPECT_TRUE(app->drive->stop_handled);
  EXPECT_FALSE(app->drive->armed);
  EXPECT_FALSE(app->drive->held.has_value());
  EXPECT_EQ(app->source.joined_host()->controls().active(), 0);
  app->service_drive();
  EXPECT_TRUE(app->drive->stop_handled);
  EXPECT_FALSE(app->drive->armed);
}


// The servicing lets a held key go once its time has come, after which "hold" is taken again, and
// disarms the drive as soon as the host cannot take developer input.
TEST_F(DispatchTable, TheServicingReleasesAtTheKeysTimeAndDisarmsAnUnreadyHost) {
  ASSERT_TRUE(dispatch(drive::Neutral{}));
  ASSERT_TRUE(dispatch(drive::Hold{drive::Key::W, 1}));
  const auto& controls = app->source.joined_host()->controls();
  ASSERT_NE(controls.active() & joined::key_bit(joined::Key::W), 0);
  EXPECT_FALSE(dispatch(drive::Hold{drive::Key::A, 3000}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app->service_drive();
  EXPECT_FALSE(app->drive->held.has_value());
  EXPECT_EQ(controls.active() & joined::key_bit(joined::Key::W), 0);
  EXPECT_TRUE(app->drive->armed);
  ASSERT_TRUE(dispatch(drive::Hold{drive::Key::A, 3000}));
  // Not yet due: the key stays down through a servicing.
  app->service_drive();
  EXPECT_TRUE(app->drive->held.has_value());
  EXPECT_NE(controls.active() & joined::key_bit(joined::Key::A), 0);
  // Occluded: the host takes no input, and the drive is no longer armed.
  app->host_gates.occluded = true;
  app->service_drive();
  EXPECT_FALSE(app->drive->armed);
  EXPECT_FALSE(dispatch(drive::Cycle{}));
}

// A finished or given-up screenshot whose reply finds the worker's channel full ends the drive in
// that servicing: a command already waiting is no longer carried out, since it could not be
// answered, and the window disarms.
TEST_F(DispatchTable, AScreenshotReplyThatCannotBeSentStopsTheCommandsBehindIt) {
  // A worker that sleeps two seconds between passes: it hands "neutral" over, then takes no reply
  // before the servicing below.
  app->drive.reset();
  auto slow = drive::prepare_gui_drive(scratch / "slow", {}, {}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(slow.has_value());
  app->drive.emplace(std::move(*slow));
  drive::Drive& d = *app->drive;
  // A screenshot in flight whose 10 s have run out.
  app->renderer.emplace(render_test::make_renderer());
  auto still = app->renderer->start_local_still(render_test::facing_quads(), 64, 64);
  ASSERT_TRUE(still.has_value()) << still.error().debug();
  d.flags().capture.store(true);
  d.pending_screenshot.emplace(
      drive::PendingScreenshot{Clock::now() - std::chrono::seconds(11), 99, 64, 64, std::move(*still)});
  WindowDriver driver(d.directory());
  ASSERT_FALSE(driver.session().empty());
  ASSERT_TRUE(driver.put(driver.command(1, "neutral")));
  for (int i = 0; i < 1000 && (exists(driver.file("command.json")) || exists(driver.file("consuming.json"))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(exists(driver.file("command.json")));
  ASSERT_FALSE(exists(driver.file("consuming.json")));
  // Four replies fill the channel while the worker sleeps.
  for (std::uint64_t id = 100; id < 104; ++id) d.send_ack(id, false, std::nullopt);
  ASSERT_TRUE(d.running());
  app->service_drive();
  EXPECT_FALSE(d.running());
  EXPECT_FALSE(d.pending_screenshot.has_value());
  EXPECT_FALSE(d.armed);
  // "neutral" was not carried out: the host still takes the window's input.
  EXPECT_EQ(app->source.joined_host()->controls().source(), joined::InputSource::Window);
  EXPECT_FALSE(exists(driver.file(drive::numbered_name("ack-", 1, ".json"))));
}

}  // namespace
}  // namespace drive_window_test
