// The public town window over the shipped content release and a loopback world server that serves
// the release's world and catalog: the local highlights panel inside the real window (save, open,
// seek, return live), the playback suffix in the title, the panel on the screen with its em dash,
// the displayed core and gates while a playback is shown, and the live view turned by the arrows.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"
#include "sl_client_gpu/joined/public.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/native_window/joined.hpp"
#include "sl_client_gpu/native_window/public_joined.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "sl_platform/png.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"
#include "support/public_release.hpp"

namespace public_window_test {
namespace {

namespace fs = std::filesystem;
using program_test::TempDir;
using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using sl_client_gpu::public_highlight::Action;
namespace start = sl_client_gpu::native_window::public_joined;

// The admitted public sources of the shipped release, loaded once for the binary.
const sl_client_gpu::public_joined::sources::Prepared& sources() {
  static const TempDir release;
  static const auto prepared = [] {
    const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, release.path());
    auto loaded = sl_client_gpu::public_joined::sources::Prepared::load(layout.standard, layout.geometry, layout.rules,
                                                         layout.visual.string(), "pack.json",
                                                         tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
    if (!loaded) throw std::runtime_error(loaded.error().debug());
    return std::move(*loaded);
  }();
  return prepared;
}

sl_transport::ServerKit release_kit() {
  const std::string text = test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:40000");
  auto kit = sl_transport::ServerKit::parse(text);
  if (!kit) throw std::runtime_error("release kit");
  return *kit;
}

// A loopback peer serving the release's world and catalog.
sl_transport::test::PeerOptions release_peer() {
  const auto kit = release_kit();
  sl_transport::test::PeerOptions options;
  options.world = kit.world;
  options.catalog = kit.catalog;
  return options;
}

// A Trinity actor (definitions 51 to 53) on the green.
sl_intent::StateRecord green_actor(std::uint16_t id, std::int32_t east, std::uint16_t def, bool controlled) {
  auto row = joined_fixtures::actor(id, east, 10'000, 1800, controlled ? std::optional<std::uint8_t>(1) : std::nullopt);
  row.presentation = sl_intent::PresentationDefId::from_raw(def);
  return row;
}

// Three actors disclosed on the green, the controlled one walking east: a recording with several
// events.
void disclose_walk(sl_transport::test::LoopbackPeer& peer) {
  peer.run([](sl_transport::test::PeerSession& s) {
    s.send_downstream(joined_fixtures::heartbeat(1, 5));
    for (std::uint32_t i = 0; i < 6; ++i) {
      s.send_downstream(joined_fixtures::state(1, 1 + i, 5 + i,
                                               {green_actor(1, -7000 + 200 * static_cast<std::int32_t>(i), 51, true),
                                                green_actor(2, -5000, 52, false), green_actor(3, -3000, 53, false)}));
      s.send_downstream(joined_fixtures::heartbeat(1, 6 + i));
    }
  });
}

// The start's handler with `hook` as the App's redraw fault as soon as the App exists.
struct HookedStart final : sl_platform::window::Handler {
  start::Startup& startup;
  std::function<void(App&)> hook;
  HookedStart(start::Startup& s, std::function<void(App&)> h) : startup(s), hook(std::move(h)) {}
  void new_events(sl_platform::window::EventLoop& loop, sl_platform::window::StartCause cause) override {
    startup.new_events(loop, cause);
  }
  void resumed(sl_platform::window::EventLoop& loop) override {
    const bool had_app = startup.app.has_value();
    startup.resumed(loop);
    if (!had_app && startup.app) startup.app->faults.before_redraw = hook;
  }
  void window_event(sl_platform::window::EventLoop& loop, const sl_platform::window::WindowEvent& event) override {
    startup.window_event(loop, event);
  }
  void about_to_wait(sl_platform::window::EventLoop& loop) override { startup.about_to_wait(loop); }
};

// The public window started as the player's start runs it: the window, the device, the uploads
// and the report form's overlay (rooted in `reports`) first, then the connect to `peer` with the
// release's definitions, which starts the session's clock, and the walk disclosed; `hook` runs
// first in every redraw. The run ends `duration` after the connect; its result is the summary.
Result<sl_platform::json::Value> run_public(sl_transport::test::LoopbackPeer& peer, const fs::path& reports, std::chrono::seconds duration,
                        std::function<void(App&)> hook) {
  const auto& s = sources();
  auto prepared = joined::PreparedPublicJoined::prepare(s.frame, s.visual, s.scene, s.catalog);
  if (!prepared) throw std::runtime_error(prepared.error().display());
  start::Connect connect = [&peer, duration]() -> Result<joined::DiagnosticHost> {
    auto kit = peer.kit();
    kit.defs = release_kit().defs;
    joined::SessionEnvironment env{[](std::string_view) {}, [] { return joined::Clock::now(); }};
    auto host = joined::DiagnosticHost::connect(kit, peer.credential(), duration, env);
    if (!host) return std::unexpected(Error(ErrorCode::Admission, host.error().display()));
    disclose_walk(peer);
    return std::move(*host);
  };
  ReportOptions options;
  options.root = reports;
  auto startup = start::Startup::create(std::move(*prepared), std::move(connect), std::move(options),
                                                std::nullopt, std::nullopt, std::nullopt, 0);
  HookedStart handler(startup, std::move(hook));
  auto loop = sl_platform::window::EventLoop::create();
  if (!loop) throw std::runtime_error(loop.error().message);
  loop->set_wait();
  auto ran = loop->run(handler);
  Result<void> result;
  if (!ran) result = std::unexpected(Error(ErrorCode::Surface, ran.error().message));
  // A running start ends as the App's runs do, with the closing line and the summary.
  if (startup.app) return finish(*startup.app, std::move(result));
  auto ended = std::move(startup).conclude(std::move(result));
  if (!ended) return std::unexpected(std::move(ended.error()));
  return std::unexpected(Error(ErrorCode::Admission, "public window never initialized"));
}

void save_png(const window_test::ScreenImage& screen, const fs::path& path) {
  auto png = sl_platform::png::encode_rgba8(screen.width, screen.height, screen.rgba, {}, std::size_t{64} << 20);
  ASSERT_TRUE(png);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// Bright text pixels of the panel's top bar (the playback label sits right of the button).
std::size_t light_pixels(const window_test::ScreenImage& screen, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                         std::uint32_t y1) {
  std::size_t n = 0;
  for (std::uint32_t y = y0; y < std::min(y1, screen.height); ++y)
    for (std::uint32_t x = x0; x < std::min(x1, screen.width); ++x) {
      const std::size_t i = (std::size_t{y} * screen.width + x) * 4;
      if (screen.rgba[i] > 200 && screen.rgba[i + 1] > 200 && screen.rgba[i + 2] > 200) ++n;
    }
  return n;
}

// The playback label's text in the panel's top bar: more bright pixels than this.
constexpr std::size_t LABEL_LIGHT_PIXELS = 200;
bool label_shown(const window_test::ScreenImage& screen) {
  return light_pixels(screen, 140, 12, 700, 40) > LABEL_LIGHT_PIXELS;
}
// Frames presented after the playback is shown within which its label must reach the screen.
constexpr std::uint64_t LABEL_FRAMES = 30;

TEST(NativeWindowScreen, PublicHighlightsPanelSavesOpensSeeksAndReturnsLive) {
  sl_transport::test::LoopbackPeer peer(release_peer());
  TempDir dir;
  fs::create_directories(dir.path() / "reports");
  const std::string clip = (dir.path() / "clip.highlight").string();

  enum class Stage { Disclose, Saving, Opening, Shown, Seeking, Returning, Done };
  Stage stage = Stage::Disclose;
  std::vector<std::string> notices;
  std::optional<window_test::ScreenImage> screen;
  std::optional<window_test::ScreenImage> live_screen;
  std::optional<window_test::ScreenImage> seek_screen;
  std::optional<std::string> playback_title;
  std::optional<std::string> live_title;
  std::size_t last_cursor = 0;
  bool playback_displayed = false;
  bool modal_during_playback = false;
  bool modal_after_live = true;
  bool live_displayed_after = false;
  std::chrono::steady_clock::time_point shown_at;
  std::optional<std::chrono::steady_clock::time_point> seek_at;
  // When the title was next due and how many frames were presented as the view changed: a title
  // set after that instant, and a frame presented after those, show the change.
  Instant title_due{};
  std::uint64_t presented_at_change = 0;
  bool back_live = false;
  const auto changed_since = [&](const App& a) {
    return a.next_title > title_due && a.presented > presented_at_change;
  };
  std::int32_t live_rig_before = 0, playback_rig_before = 0, live_rig_final = 0;
  std::optional<std::int32_t> playback_rig_after, live_rig_after;
  std::string why;

  const auto hook = [&](App& a) {
    auto* host = a.source.joined_host_mut();
    auto& panel = a.highlights;
    const auto now = std::chrono::steady_clock::now();
    const auto modal = [&] { return (host->controls().gates().bits() & joined::Gates::MODAL) != 0; };
    switch (stage) {
      case Stage::Disclose:
        if (host->core().known().size() == 3 && a.presented >= 5) {
          live_screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
          panel.set_open(true);
          panel.set_path(clip);
          panel.request(Action::save());
          stage = Stage::Saving;
        }
        break;
      case Stage::Saving:
        if (!panel.has_job() && !panel.action() && panel.drive_result() != "pending") {
          notices.push_back(panel.notice());
          if (panel.drive_result() != "saved") {
            stage = Stage::Done;
            break;
          }
          panel.request(Action::load());
          stage = Stage::Opening;
        }
        break;
      case Stage::Opening:
        if (!panel.has_job() && !panel.action() && panel.drive_result() != "pending" &&
            panel.drive_result() != "saved") {
          notices.push_back(panel.notice());
          if (panel.view() == nullptr) {
            stage = Stage::Done;
            break;
          }
          last_cursor = panel.view()->last_cursor();
          playback_displayed = &a.displayed_core() == &panel.view()->core();
          modal_during_playback = modal();
          shown_at = now;
          title_due = a.next_title;
          presented_at_change = a.presented;
          stage = Stage::Shown;
          // The arrow keys turn the playback's camera, never the live one.
          live_rig_before = host->core().rig().yaw_millideg;
          playback_rig_before = panel.view()->core().rig().yaw_millideg;
          a.window->push_event(sl_platform::window::KeyInput{sl_platform::window::Key::Left, true, false, false});
        }
        break;
      case Stage::Shown:
        if (!playback_rig_after) {
          playback_rig_after = panel.view()->core().rig().yaw_millideg;
          live_rig_after = host->core().rig().yaw_millideg;
        }
        // The title was replaced and the panel drawn since the playback was shown. A presented
        // frame may reach the X server a little after its present returns: the screen is taken
        // again at each later frame until the label shows, for as many frames as the surface can
        // hold back and more.
        if (changed_since(a)) {
          if (!playback_title) playback_title = window_test::window_title(a.dimensions.width, a.dimensions.height);
          screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
          if (screen && !label_shown(*screen) && a.presented < presented_at_change + LABEL_FRAMES) break;
          panel.request(Action::seek(last_cursor));
          stage = Stage::Seeking;
        }
        break;
      case Stage::Seeking:
        if (!panel.has_job() && !panel.action() && panel.drive_result() == "loaded" && panel.view() != nullptr &&
            panel.view()->cursor() == last_cursor) {
          if (seek_screen || now - shown_at > std::chrono::seconds(5)) {
            notices.push_back(panel.notice() + " @" + std::to_string(panel.seek_cursor()));
            panel.request(Action::live());
            stage = Stage::Returning;
            shown_at = now;
          } else if (!seek_at) {
            seek_at = now;
          } else if (now - *seek_at > std::chrono::milliseconds(300)) {
            seek_screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
          }
        }
        break;
      case Stage::Returning:
        if (panel.view() != nullptr) break;
        if (!back_live) {
          back_live = true;
          title_due = a.next_title;
          presented_at_change = a.presented;
        }
        if (changed_since(a)) {
          notices.push_back(panel.notice());
          live_title = window_test::window_title(a.dimensions.width, a.dimensions.height);
          live_displayed_after = &a.displayed_core() == &host->core();
          live_rig_final = host->core().rig().yaw_millideg;
          modal_after_live = modal();
          host->set_finish(now);  // ends the run at the next servicing
          stage = Stage::Done;
        }
        break;
      case Stage::Done: break;
    }
  };

  testing::internal::CaptureStdout();
  auto result = run_public(peer, dir.path() / "reports", std::chrono::seconds(120), hook);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(out.starts_with("public Green joined preview closed after ")) << out;
  ASSERT_EQ(stage, Stage::Done);
  ASSERT_EQ(notices.size(), 4u) << (notices.empty() ? "" : notices.back());
  EXPECT_EQ(notices[0], "Saved on this device: " + clip + ". Nothing submitted.");
  EXPECT_EQ(notices[1], "Local playback; the live session remains separate.");
  EXPECT_EQ(notices[2], "Local playback; the live session remains separate. @" + std::to_string(last_cursor));
  EXPECT_EQ(notices[3], "Returned to the actual live session.");
  EXPECT_GT(last_cursor, 0u);
  EXPECT_TRUE(fs::is_regular_file(clip));

  // While the playback is shown: its core is displayed, the world is modal, the title says so.
  EXPECT_TRUE(playback_displayed);
  EXPECT_TRUE(modal_during_playback);
  ASSERT_TRUE(playback_title.has_value());
  EXPECT_TRUE(playback_title->starts_with("Tessary | THISTLECOMBE GREEN: public exteriors; authored Idle; gear deferred | "))
      << *playback_title;
  EXPECT_TRUE(playback_title->ends_with(PLAYBACK_SUFFIX)) << *playback_title;
  // The key moved the playback's camera only; the summary reports the live one.
  ASSERT_TRUE(playback_rig_after && live_rig_after);
  // One Left arrow: 5 degrees, round past north from the town's opening yaw of 0.
  EXPECT_EQ(*playback_rig_after, (playback_rig_before + 360000 - 5000) % 360000);
  EXPECT_EQ(*live_rig_after, live_rig_before);
  const auto* camera = result->find("camera_final");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->find("yaw_millideg")->integer_as<std::int32_t>(), live_rig_final);
  // Back live, with the panel closed: the live core, no modal gate, no suffix.
  EXPECT_TRUE(live_displayed_after);
  EXPECT_FALSE(modal_after_live);
  ASSERT_TRUE(live_title.has_value());
  EXPECT_EQ(live_title->find("LOCAL PLAYBACK"), std::string::npos) << *live_title;

  // The open panel on the screen: its top bar (button and the playback label) and its window.
  ASSERT_TRUE(screen.has_value()) << why;
  save_png(*screen, fs::temp_directory_path() / "tessary-public-highlights-panel.png");
  if (live_screen) save_png(*live_screen, fs::temp_directory_path() / "tessary-public-live.png");
  if (seek_screen) save_png(*seek_screen, fs::temp_directory_path() / "tessary-public-highlight-seek.png");
  EXPECT_TRUE(label_shown(*screen));  // the playback label's text
}

// The public town opens facing north (yaw 0). One Left arrow turns the live view, and Right
// brings the same view back: the camera of the frame the window prepares is compared exactly,
// the screen (whose actors keep their idle animation going) by how much of it changed. Every
// wait is counted in presented frames.
TEST(NativeWindowScreen, PublicTownArrowKeysTurnTheLiveViewRoundPastNorth) {
  sl_transport::test::LoopbackPeer peer(release_peer());
  TempDir dir;
  fs::create_directories(dir.path() / "reports");

  struct Step {
    const char* name;
    std::optional<sl_platform::window::Key> key;
    std::int32_t yaw;
  };
  const Step steps[] = {{"north", std::nullopt, 0},
                        {"left", sl_platform::window::Key::Left, 355000},
                        {"back", sl_platform::window::Key::Right, 0}};
  struct Seen {
    Frame frame;
    window_test::ScreenImage screen;
  };
  // Frames presented with a step's view before its screen is taken: more than the two frames a
  // surface keeps in flight.
  constexpr std::uint64_t SETTLE_FRAMES = 6;
  constexpr int REDRAWS_PER_STEP = 600;  // a broken run only
  std::vector<Seen> seen;
  std::vector<std::int32_t> stored;  // the live yaw of each step
  std::size_t step = 0;
  bool pressed = false;
  int redraws = 0;
  std::optional<Frame> frame;
  std::uint64_t drawn_from = 0;
  std::string why;
  const auto hook = [&](App& a) {
    auto* host = a.source.joined_host_mut();
    if (step == std::size(steps)) return;
    // The walk is disclosed whole (its last heartbeat is tick 11) before the camera moves.
    if (host->core().known().size() != 3 || host->core().client_tick() < 11 || a.presented < 5) return;
    const auto end = [&](std::string reason) {
      why = std::move(reason);
      step = std::size(steps);
      host->set_finish(std::chrono::steady_clock::now());
    };
    if (!pressed) {
      if (steps[step].key) a.window->push_event(sl_platform::window::KeyInput{*steps[step].key, true, false, false});
      pressed = true;
      redraws = 0;
      frame.reset();
      return;
    }
    if (++redraws > REDRAWS_PER_STEP) return end(std::string(steps[step].name) + ": never settled");
    if (a.highlights.view() != nullptr || &a.displayed_core() != &host->core()) return end("not the live core");
    if (!frame) {
      stored.push_back(host->core().rig().yaw_millideg);
      auto prepared = a.prepare_frame();
      if (!prepared || !*prepared) return end(std::string(steps[step].name) + ": no live frame");
      frame = std::move(**prepared);
      drawn_from = a.presented;
      return;
    }
    if (a.presented < drawn_from + SETTLE_FRAMES) return;
    auto screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
    if (!screen) return end("no screen: " + why);
    save_png(*screen, fs::temp_directory_path() / ("tessary-public-turn-" + std::string(steps[step].name) + ".png"));
    seen.push_back({std::move(*frame), std::move(*screen)});
    pressed = false;
    if (++step == std::size(steps)) host->set_finish(std::chrono::steady_clock::now());
  };

  testing::internal::CaptureStdout();
  auto result = run_public(peer, dir.path() / "reports", std::chrono::seconds(120), hook);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(seen.size(), std::size(steps)) << why;
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(stored[i], steps[i].yaw) << steps[i].name;

  // The drawn camera: turned by the Left arrow, exactly back after the Right arrow.
  EXPECT_NE(seen[1].frame.view_projection, seen[0].frame.view_projection);
  EXPECT_EQ(seen[2].frame.view_projection, seen[0].frame.view_projection);
  EXPECT_EQ(seen[2].frame.eye, seen[0].frame.eye);
  // The screen: the turn moves the view across a tenth of it or more; back north, nothing but
  // animated poses may differ.
  const std::size_t turned = window_test::differing_pixels(seen[0].screen.rgba, seen[1].screen.rgba);
  const std::size_t returned = window_test::differing_pixels(seen[0].screen.rgba, seen[2].screen.rgba);
  const std::size_t pixels = seen[0].screen.rgba.size() / 4;
  EXPECT_GT(turned, pixels / 10) << "of " << pixels;
  EXPECT_LT(returned, turned / 10) << "turned " << turned;
}

// A window without area (minimised) still shows a playback that finished loading meanwhile: the
// public presentation accepts the view whatever the window's size.
TEST(NativeWindowPublic, APlaybackLoadedWhileTheWindowHasNoAreaIsStillShown) {
  sl_transport::test::LoopbackPeer peer(release_peer());
  TempDir dir;
  fs::create_directories(dir.path() / "reports");
  const std::string clip = (dir.path() / "clip.highlight").string();

  bool done = false;
  std::size_t known = 0;
  std::vector<std::string> results;
  std::string notice;
  bool shown = false;
  bool drawn = false;
  const auto hook = [&](App& a) {
    auto* host = a.source.joined_host_mut();
    auto& panel = a.highlights;
    known = host->core().known().size();
    if (done || known != 3 || a.presented < 5) return;
    done = true;
    // One servicing starts the request; the next one after the worker finished takes it.
    const auto settle = [&] {
      a.service_highlights();
      while (panel.has_job() && !panel.job_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      a.service_highlights();
      results.push_back(panel.drive_result());
    };
    panel.set_path(clip);
    panel.request(Action::save());
    settle();
    // Minimised while the file is read, then while the playback moves to its last event (where
    // the controlled actor and its camera are disclosed).
    const Dimensions size = a.dimensions;
    a.dimensions = Dimensions{0, size.height};
    panel.request(Action::load());
    settle();
    a.dimensions = Dimensions{size.width, 0};
    if (panel.view() != nullptr) panel.request(Action::seek(panel.view()->last_cursor()));
    settle();
    notice = panel.notice();
    shown = panel.view() != nullptr;
    a.dimensions = size;
    // Back to its size, the window draws the playback's frame.
    if (shown) {
      auto frame = a.prepare_frame();
      drawn = frame && frame->has_value();
    }
    host->set_finish(std::chrono::steady_clock::now());
  };
  testing::internal::CaptureStdout();
  auto result = run_public(peer, dir.path() / "reports", std::chrono::seconds(120), hook);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_TRUE(done) << "known actors " << known;
  EXPECT_EQ(results, (std::vector<std::string>{"saved", "loaded", "loaded"})) << notice;
  EXPECT_EQ(notice, "Local playback; the live session remains separate.");
  EXPECT_TRUE(shown);
  EXPECT_TRUE(drawn);
}

}  // namespace
}  // namespace public_window_test
