// The native window on a real X display (Xvfb in CI) and a real Vulkan device (lavapipe): frame
// limits, the closing line and markers, the screen against an offscreen capture, recovery from a
// lost device or surface, resizes, camera input through the loop's own events (and the fixture
// view turned on the screen), and bad setups.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "native_window/x11_screen.hpp"
#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/replication.hpp"
#include "sl_platform/png.hpp"

namespace window_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
namespace pg = sl_platform::gpu;
namespace pw = sl_platform::window;
namespace json = sl_platform::json;

// After the attachment come distance in millimetres, then pitch and yaw in thousandths of a
// degree, as the summary names them. The input tests work out their expected numbers from these,
// so a change here changes their results too.
constexpr sl_client_core::CameraRig START_RIG{sl_client_core::RigAttachment::point(0, 0), 4000, -10000, 0};

// Bindings are the defaults for a keyboard document with nothing else filled in. The rig is set
// explicitly so that the run starts from known camera numbers; `public_core` builds on this core
// and then moves the rig.
sl_client_core::ClientCore preview_core() {
  sl_intent::BindingDoc doc;
  doc.device = "keyboard";
  sl_client_core::ClientCore core(sl_intent::BindingSet::from_defaults(doc));
  core.set_rig(START_RIG);
  return core;
}

// The translation column is overwritten after the rotation instead of being multiplied in, so the
// yaw turns the quad about its own origin and x, y, z stay the exact world position.
glm::mat4 turned(float x, float y, float z, float yaw) {
  glm::mat4 m = glm::rotate(glm::mat4(1.0f), yaw, glm::vec3(0, 1, 0));
  m[3] = glm::vec4(x, y, z, 1.0f);
  return m;
}

// Two quads in front of the camera, each also turned about, so whichever way the camera looks
// along the axis, it sees their faces.
std::vector<StaticPlacement> scenery() {
  // Four placements result: at each of the two positions one quad at yaw 0 and one turned by about
  // half a circle, back to back.
  std::vector<StaticPlacement> placed;
  for (float yaw : {0.0f, 3.14159265f}) {
    placed.push_back({"quad.red", turned(-0.7f, 1.2f, 0.0f, yaw)});
    placed.push_back({"quad.green", turned(0.7f, 1.4f, 0.0f, yaw)});
  }
  return placed;
}

// A limit of 0 means no limit: such a run goes on until an Escape key or a close request arrives,
// so a test that passes 0 has to push one of them itself. Fault hooks are set on the returned App
// before it is moved into `run`.
App make_app(std::uint64_t frames) {
  return App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Preview{preview_core()}), Bindings{},
                     scenery(), {"quad.red", "quad.green"}, std::nullopt, frames);
}

// `result` holds the run's JSON summary or its error; `out` and `err` hold what was written to the
// two standard streams during the run.
struct WindowRun {
  Result<json::Value> result;
  std::string out;
  std::string err;
};

// Both captures start before the loop and are read after it, so markers and the closing line all
// land in the strings. GoogleTest allows one capture per stream at a time, so calls must not nest,
// and text caught here does not reach the test log unless an assertion prints it.
WindowRun run(App app) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Result<json::Value> result = execute(std::move(app));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(result), std::move(out), std::move(err)};
}

std::string text(const json::Value& v) { return json::write(v, {.style = json::Style::Pretty}); }

// A missing name yields one shared default value in place of a null pointer, so the check that
// reads it fails with a message. A found member is a reference into `v`, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view name) {
  static const json::Value none;
  const json::Value* found = v.find(name);
  return found != nullptr ? *found : none;
}

// The directory has a fixed name and is left in place after the tests, so the images can be looked
// at; a later run writes over files of the same name.
std::filesystem::path artefacts() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessary_native_window_test";
  std::filesystem::create_directories(dir);
  return dir;
}

// The assertion needs a void function and returns from this one only: after a failed encoding the
// test is marked failed, but the caller carries on.
void save_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  auto png = sl_platform::png::encode_rgba8(w, h, rgba, {}, std::size_t{64} << 20);
  ASSERT_TRUE(png.has_value()) << png.error();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
}

TEST(NativeWindow, PresentsTheFrameLimitWithClosingLineMarkersAndSummary) {
  WindowRun r = run(make_app(5));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(r.out, "native preview closed after 5 frames; no performance claim\n");
  // Once each, in this order (the display's libraries may write lines of their own).
  const std::size_t entered = r.err.find("native-window: first-redraw-entered\n");
  const std::size_t presented = r.err.find("native-window: first-presented\n");
  ASSERT_NE(entered, std::string::npos) << r.err;
  ASSERT_NE(presented, std::string::npos) << r.err;
  EXPECT_LT(entered, presented);
  // Searching again from one past the first hit finds a second marker if there is one; the plain
  // search above would stop at the first.
  EXPECT_EQ(r.err.find("native-window: first-redraw-entered\n", entered + 1), std::string::npos);
  EXPECT_EQ(r.err.find("native-window: first-presented\n", presented + 1), std::string::npos);

  const json::Value& summary = *r.result;
  const json::Value& adapter = member(summary, "adapter");
  ASSERT_TRUE(adapter.is_object());
  EXPECT_EQ(member(adapter, "backend"), json::Value("Vulkan"));
  EXPECT_TRUE(member(adapter, "name").is_string());
  EXPECT_TRUE(member(adapter, "vendor").is_integer());
  EXPECT_TRUE(member(adapter, "device").is_integer());
  // The adapter's name and numbers depend on the machine, so they are checked by type above and
  // removed from a copy. What remains is the same everywhere and can be compared as one text,
  // which also catches a member added, dropped or renamed.
  json::Value rest = summary;
  rest.as_object().erase(rest.as_object().begin());  // adapter, first by name
  EXPECT_EQ(text(rest),
            "{\n"
            "  \"camera_final\": {\n"
            "    \"distance_mm\": 4000,\n"
            "    \"pitch_millideg\": -10000,\n"
            "    \"yaw_millideg\": 0\n"
            "  },\n"
            "  \"collector\": \"not_connected\",\n"
            "  \"completed_requested_frames\": true,\n"
            "  \"performance\": null,\n"
            "  \"presented_frames\": 5,\n"
            "  \"recoveries\": 0,\n"
            "  \"requested_frames\": 5\n"
            "}");
}

TEST(NativeWindowScreen, TheScreenShowsTheSameImageAsAnOffscreenCapture) {
  // The limit of 12 leaves room after the tenth presented frame, where the hook takes its picture.
  App app = make_app(12);
  std::optional<window_test::ScreenImage> screen;
  std::optional<Frame> frame;
  Dimensions size;
  std::string why;
  // The App is moved into `run`, so the hook copies what the test needs into locals captured by
  // reference. An assertion in here leaves only the hook, which is why the optionals are checked
  // again once the run is over.
  app.faults.before_redraw = [&](App& a) {
    // Every frame is the same picture; by the tenth redraw earlier ones are on the screen.
    if (a.presented != 10 || screen) return;
    size = a.dimensions;
    screen = window_test::capture_window(size.width, size.height, &why);
    auto prepared = a.prepare_frame();
    ASSERT_TRUE(prepared.has_value());
    frame = std::move(**prepared);
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  ASSERT_TRUE(screen.has_value()) << why;
  ASSERT_TRUE(frame.has_value());

  // A separate renderer with its own library draws the very frame the window prepared, at the
  // window's size. Scene and camera are therefore identical, and a difference can only come from
  // drawing it or bringing it to the screen.
  Renderer offscreen = render_test::make_renderer();
  AssetLibrary library(render_test::quads(), Limits{});
  const std::vector<std::string> ids{"quad.red", "quad.green"};
  ASSERT_TRUE(offscreen.preload(library, ids).has_value());
  auto captured = offscreen.capture(*frame, size.width, size.height);
  ASSERT_TRUE(captured.has_value()) << captured.error().debug();

  save_png(artefacts() / "window-screen.png", size.width, size.height, screen->rgba);
  save_png(artefacts() / "window-offscreen.png", size.width, size.height, captured->pixels);

  std::size_t differing = 0;
  int worst = 0;
  std::map<std::uint32_t, std::size_t> colours;
  for (std::size_t i = 0; i < screen->rgba.size(); i += 4) {
    int d = 0;
    // The difference of a pixel is its largest over red, green and blue; alpha is left out. A
    // pixel whose channels are off by 2, 0 and 1 scores 2 and still counts as equal.
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{screen->rgba[i + c]} - int{captured->pixels[i + c]}));
    worst = std::max(worst, d);
    if (d > 2) ++differing;
    // Packs the channels as 0xRRGGBB, so pure red (255, 0, 0) becomes the key 0xFF0000 looked up
    // below.
    colours[(std::uint32_t{screen->rgba[i]} << 16) | (std::uint32_t{screen->rgba[i + 1]} << 8) | screen->rgba[i + 2]]++;
  }
  // One pixel in a thousand may differ, rounded down: a 1000 by 700 window has 700000 pixels and
  // tolerates 700.
  EXPECT_LE(differing, screen->rgba.size() / 4 / 1000) << "worst channel difference " << worst;
  // Not a blank screen: the clear colour and both quads are there.
  EXPECT_TRUE(colours.contains(0xFF0000));
  EXPECT_TRUE(colours.contains(0x00FF00));
}

// One scripted fault per redraw (by the number of the redraw, from 1).
enum class Fault { None, LoseDevice, LoseSurface, Outdated, Suboptimal, Timeout, LoseDeviceBeforeResize };

// A row that sets `error` is compared on code, detail and an empty standard output; `recoveries`
// and `presenting_nothing` are read only for a row that runs to its frame limit.
struct Script {
  const char* name;
  std::map<int, Fault> faults;
  std::uint64_t frames;
  // Expected: the error, or the presented frames and recoveries; and redraws that presented
  // nothing.
  std::optional<std::pair<ErrorCode, std::string>> error;
  std::uint32_t recoveries;
  std::vector<int> presenting_nothing;
};

// The rows fix the rule that one recovery, of device or surface, is all a run gets. A second loss
// of either kind ends it, even with a presented frame between the two, and the error names the
// kind lost last. Outdated, suboptimal and timeout use up no recovery.
TEST(NativeWindowRecovery, SurfaceOutcomesLossAndRecoveryTable) {
  const Script scripts[] = {
      {"device lost once: repaired within the redraw, which still presents",
       {{3, Fault::LoseDevice}}, 6, std::nullopt, 1, {}},
      {"surface lost once: rebuilt, that redraw presents nothing", {{3, Fault::LoseSurface}}, 6, std::nullopt, 1, {3}},
      {"surface lost, then device lost", {{2, Fault::LoseSurface}, {4, Fault::LoseDevice}}, 8,
       std::pair(ErrorCode::Device, "device recovery failed repeatedly"), 1, {2}},
      {"device lost twice", {{2, Fault::LoseDevice}, {4, Fault::LoseDevice}}, 8,
       std::pair(ErrorCode::Device, "device recovery failed repeatedly"), 1, {}},
      {"device lost, then surface lost", {{2, Fault::LoseDevice}, {4, Fault::LoseSurface}}, 8,
       std::pair(ErrorCode::Surface, "surface recovery failed repeatedly"), 1, {}},
      {"outdated: reconfigured, nothing presented", {{2, Fault::Outdated}}, 4, std::nullopt, 0, {2}},
      {"suboptimal: presented, counted, reconfigured", {{2, Fault::Suboptimal}}, 4, std::nullopt, 0, {}},
      {"timeout: nothing presented", {{2, Fault::Timeout}}, 4, std::nullopt, 0, {2}},
      {"device lost while acquiring, then a resize: that redraw presents nothing, the next recovers",
       {{3, Fault::LoseDeviceBeforeResize}}, 6, std::nullopt, 1, {3}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    App app = make_app(s.frames);
    int redraws = 0;
    std::uint64_t before = 0;
    std::vector<int> nothing;
    const sl_client_core::ClientCore* core_at_start = nullptr;
    const sl_client_core::ClientCore* core_after = nullptr;
    // A redraw's outcome is known only when the next one begins, so this judges the one before.
    // With the surface lost at redraw 3, the count is 2 when redraws 3 and 4 begin, so 3 is noted.
    // The last redraw is not judged here; in a completed run it presented the final frame.
    auto note_previous = [&](App& a) {
      if (redraws > 0 && a.presented == before) nothing.push_back(redraws);
      before = a.presented;
    };
    // The order matters: the previous redraw is judged under its own number before the counter
    // moves on, and the acquire hook later in the same redraw looks up its fault by the new
    // number.
    app.faults.before_redraw = [&](App& a) {
      note_previous(a);
      ++redraws;
      if (redraws == 1) core_at_start = &a.displayed_core();
      core_after = &a.displayed_core();
      auto fault = s.faults.find(redraws);
      // Destroying the device here, before the redraw starts, lets the redraw find the loss early
      // enough to repair it and still present.
      if (fault != s.faults.end() && fault->second == Fault::LoseDevice && a.renderer) a.renderer->device().destroy();
    };
    // Returns the scripted outcome of acquiring the surface, or nothing when this redraw has none.
    // LoseDevice falls to the default because the other hook has already dealt with it.
    app.faults.acquire = [&](App& a) -> std::optional<pg::SurfaceStatus> {
      auto fault = s.faults.find(redraws);
      if (fault == s.faults.end()) return std::nullopt;
      switch (fault->second) {
        // Here the device goes later than with LoseDevice, once the redraw is already acquiring,
        // and a resize to the unchanged size is queued behind it. The loop must then handle a
        // resize while its device is dead; redraw 3 is spent and redraw 4 recovers.
        case Fault::LoseDeviceBeforeResize:
          a.renderer->device().destroy();
          a.window->push_event(pw::Resized{a.dimensions.width, a.dimensions.height});
          return std::nullopt;
        case Fault::LoseSurface: return pg::SurfaceStatus::Lost;
        case Fault::Outdated: return pg::SurfaceStatus::Outdated;
        case Fault::Suboptimal: return pg::SurfaceStatus::Suboptimal;
        case Fault::Timeout: return pg::SurfaceStatus::Timeout;
        default: return std::nullopt;
      }
    };
    WindowRun r = run(std::move(app));
    EXPECT_NE(r.err.find("native-window: first-redraw-entered\n"), std::string::npos);
    if (s.error) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().code, s.error->first);
      EXPECT_EQ(r.result.error().detail, s.error->second);
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
    // The limit counts presented frames, not redraws: a run of 6 that loses its surface at redraw
    // 3 needs 7 redraws to finish.
    EXPECT_EQ(member(*r.result, "presented_frames"), json::Value(s.frames));
    EXPECT_EQ(member(*r.result, "recoveries"), json::Value(s.recoveries));
    EXPECT_EQ(nothing, s.presenting_nothing);
    // Only the addresses are compared, since the App that held the core has been moved away by
    // now.
    EXPECT_EQ(core_at_start, core_after);  // the core survives a recovery in place
    EXPECT_EQ(r.out, "native preview closed after " + std::to_string(s.frames) + " frames; no performance claim\n");
  }
}

// No recovery has been used when the fault strikes at the third redraw, so a run that treated it
// like a lost device would repair itself and finish. The expected detail also differs from the one
// given when recoveries run out.
TEST(NativeWindowRecovery, AnUncapturedGpuFaultEndsTheWindowWithoutRecovery) {
  App app = make_app(6);
  int redraws = 0;
  app.faults.before_redraw = [&](App& a) {
    if (++redraws != 3 || !a.renderer) return;
    // A command buffer submitted twice is a validation error outside any error scope.
    pg::CommandEncoder encoder = a.renderer->device().create_command_encoder();
    pg::CommandBuffer buffer = encoder.finish();
    pg::CommandBuffer copy = buffer;
    a.renderer->queue().submit(std::move(buffer));
    a.renderer->queue().submit(std::move(copy));
  };
  WindowRun r = run(std::move(app));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().code, ErrorCode::Device);
  EXPECT_EQ(r.result.error().detail, "device lost or GPU validation failed; recreate renderer from admitted bytes");
}

// After two presented frames the loop is told its width is 0, five redraws pass, and the old size
// is pushed back. The sizes are only events: the window on the display keeps its real size.
TEST(NativeWindow, AZeroSizeWindowRedrawsNothingAndKeepsRunning) {
  App app = make_app(6);
  int zero_redraws = 0;
  std::optional<std::uint64_t> first_zero;
  std::uint64_t presented_while_zero = 0;
  Dimensions real;
  app.faults.before_redraw = [&](App& a) {
    if (a.dimensions.width == 0) {
      ++zero_redraws;
      // The count is recorded at the first zero-size redraw instead of being assumed, because the
      // redraw that queued the resize may still have presented its own frame. The last zero-size
      // redraw must then see the same count.
      if (!first_zero) first_zero = a.presented;
      presented_while_zero = a.presented;
      if (zero_redraws == 5) a.window->push_event(pw::Resized{real.width, real.height});
      return;
    }
    if (a.presented == 2 && zero_redraws == 0) {
      real = a.dimensions;
      a.window->push_event(pw::Resized{0, real.height});
    }
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_GE(zero_redraws, 5);
  ASSERT_TRUE(first_zero.has_value());
  EXPECT_EQ(presented_while_zero, *first_zero);
  EXPECT_EQ(member(*r.result, "presented_frames"), json::Value(6u));
}

// Unlike the pushed Resized events elsewhere, these change the real window through the display.
// The second resize waits until the loop has reported the first, and the 20 frames left give it
// time to arrive before `last` is read.
TEST(NativeWindowScreen, ResizesDuringPresentationNeverFaultTheRenderer) {
  App app = make_app(40);
  bool resized = false;
  Dimensions last;
  bool healthy = true;
  app.faults.before_redraw = [&](App& a) {
    last = a.dimensions;
    // Once one check fails, `healthy` stays false, so a fault in the middle of the run is not
    // hidden by a later good redraw.
    if (a.renderer) healthy = healthy && a.renderer->check_device().has_value();
    if (a.presented == 3 && !resized) resized = window_test::resize_window(a.dimensions.width, a.dimensions.height, 700, 450);
    if (a.presented == 20 && resized && a.dimensions.width == 700)
      window_test::resize_window(700, 450, 1000, 700);
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  ASSERT_TRUE(resized);
  EXPECT_TRUE(healthy);
  EXPECT_EQ(last.width, 1000u);
  EXPECT_EQ(last.height, 700u);
  EXPECT_EQ(member(*r.result, "presented_frames"), json::Value(40u));
}

// A missing or non-integer field gives a number that no test expects, so the comparison fails in
// place of reading an absent value.
std::int64_t camera(const json::Value& summary, std::string_view field) {
  const json::Value& v = member(member(summary, "camera_final"), field);
  return v.is_integer() ? *v.integer_as<std::int64_t>() : -999999999;
}

// The 40 Down presses add 3000 each, so pitch goes from -10000 to 110000, past straight up or
// down. All but the first are marked as repeats and count just the same. Right adds 5000 to yaw
// and Minus 1000 to distance.
TEST(NativeWindowInput, KeysStepTheCameraWithoutClampingToTheDrawnRange) {
  App app = make_app(0);
  bool pushed = false;
  app.faults.before_redraw = [&](App& a) {
    // The hook runs at each redraw, but the events must be queued once, or the steps would add up.
    // Escape comes last because it ends the run.
    if (pushed) return;
    pushed = true;
    for (int i = 0; i < 40; ++i) a.window->push_event(pw::KeyInput{pw::Key::Down, true, i > 0, false});
    a.window->push_event(pw::KeyInput{pw::Key::Right, true, false, false});
    a.window->push_event(pw::KeyInput{pw::Key::Right, false, false, false});  // a release: nothing
    a.window->push_event(pw::KeyInput{pw::Key::Minus, true, false, false});
    a.window->push_event(pw::KeyInput{pw::Key::A, true, false, false});  // no step
    a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(camera(*r.result, "pitch_millideg"), -10000 + 120000);
  EXPECT_EQ(camera(*r.result, "yaw_millideg"), 5000);
  EXPECT_EQ(camera(*r.result, "distance_mm"), 5000);
  EXPECT_EQ(member(*r.result, "completed_requested_frames"), json::Value(false));
  EXPECT_EQ(member(*r.result, "requested_frames"), json::Value(0u));
}

// Focused, 10 logical pixels to the right give 10 * 200 = 2000 of yaw, 5 upward give -1000 of
// pitch, and 3 wheel steps bring the distance from 4000 to 1000. Unfocused, the start values stay,
// yet Escape still ends the run.
TEST(NativeWindowInput, PointerDragAndWheelNeedFocusWhichTestsForceThroughEvents) {
  for (bool focus : {false, true}) {
    SCOPED_TRACE(focus ? "focused" : "unfocused");
    App app = make_app(0);
    bool pushed = false;
    app.faults.before_redraw = [&](App& a) {
      if (pushed) return;
      pushed = true;
      // Cursor events carry physical pixels while the camera steps by logical ones; scaling the
      // positions keeps the expected angles the same on a display with any scale factor.
      const double s = a.window->scale_factor();
      a.window->push_event(pw::Focused{focus});
      // This first move only gives the pointer a known place, so that the drag is measured from
      // 100, 100.
      a.window->push_event(pw::CursorMoved{100 * s, 100 * s});
      a.window->push_event(pw::MouseInput{pw::MouseButton::Right, true});
      a.window->push_event(pw::CursorMoved{110 * s, 95 * s});
      a.window->push_event(pw::MouseInput{pw::MouseButton::Right, false});
      a.window->push_event(pw::CursorMoved{300 * s, 300 * s});  // not dragging: no step
      a.window->push_event(pw::MouseWheel{0.0, 3.0});
      a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
    };
    WindowRun r = run(std::move(app));
    ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
    EXPECT_EQ(camera(*r.result, "yaw_millideg"), focus ? 2000 : 0);
    EXPECT_EQ(camera(*r.result, "pitch_millideg"), focus ? -10000 - 1000 : -10000);
    EXPECT_EQ(camera(*r.result, "distance_mm"), focus ? 1000 : 4000);
  }
}

// Left from north, through the loop's own events: the arrow and a leftward drag each turn the
// camera round past north instead of stopping below it.
TEST(NativeWindowInput, LeftKeysAndALeftwardDragTurnRoundPastNorth) {
  // Yaw is kept from 0 up to below 360000. Left takes 0 to 355000, the drag takes that to 349000,
  // and 72 more presses of 5000 make exactly 360000, which ends at 349000 again.
  App app = make_app(0);
  bool pushed = false;
  app.faults.before_redraw = [&](App& a) {
    if (pushed) return;
    pushed = true;
    const double s = a.window->scale_factor();
    a.window->push_event(pw::KeyInput{pw::Key::Left, true, false, false});  // 0 - 5000
    a.window->push_event(pw::Focused{true});
    a.window->push_event(pw::CursorMoved{100 * s, 100 * s});
    a.window->push_event(pw::MouseInput{pw::MouseButton::Right, true});
    a.window->push_event(pw::CursorMoved{70 * s, 100 * s});  // 30 logical pixels left: -6000
    a.window->push_event(pw::MouseInput{pw::MouseButton::Right, false});
    for (int i = 0; i < 72; ++i) a.window->push_event(pw::KeyInput{pw::Key::Left, true, i > 0, false});  // a full turn
    a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(camera(*r.result, "yaw_millideg"), 360000 - 5000 - 6000);
  EXPECT_EQ(camera(*r.result, "pitch_millideg"), -10000);
}

// The fixture scene of the `window` command, as `run` builds it, seen from north (yaw 0): the
// arrow keys turn the picture on the screen. Each step waits, redraw by redraw, until the screen
// under the window shows the frame the window prepares now (as an offscreen capture of that
// frame draws it), so it holds however fast the machine presents.
TEST(NativeWindowScreen, ArrowKeysTurnTheFixtureViewRoundPastNorth) {
  auto pack = smoke::admit_fixture();
  ASSERT_TRUE(pack.has_value()) << pack.error().debug();
  auto fixture = smoke::fixture(smoke::ASSET);
  ASSERT_TRUE(fixture.has_value()) << fixture.error().debug();
  // Only the yaw is changed; the fixture's own target, distance and pitch remain. Starting at
  // exactly 0 makes the first Left press cross north.
  sl_client_core::CameraRig north = fixture->core.rig();
  north.yaw_millideg = 0;
  fixture->core.set_rig(north);
  App app = App::create(AssetLibrary(std::move(*pack), Limits{}), Source(Preview{std::move(fixture->core)}),
                        std::move(fixture->bindings), std::move(fixture->scenery), {std::string(smoke::ASSET)},
                        std::nullopt, 0);

  // The first pack was moved into the window's library, so the offscreen renderer needs one of its
  // own, admitted the same way.
  auto offscreen_pack = smoke::admit_fixture();
  ASSERT_TRUE(offscreen_pack.has_value());
  AssetLibrary offscreen_library(std::move(*offscreen_pack), Limits{});
  Renderer offscreen = render_test::make_renderer();
  const std::vector<std::string> ids{std::string(smoke::ASSET)};
  ASSERT_TRUE(offscreen.preload(offscreen_library, ids).has_value());

  // Each step: the keys pressed once the screen showed the step before, and the yaw they store.
  struct Step {
    const char* name;
    std::vector<pw::Key> keys;
    std::int32_t yaw;
  };
  // Yaws follow from 5000 a press: Left from 0 wraps to 355000, and 73 Right presses from 0 make
  // 365000, which is stored as 5000.
  std::vector<Step> steps{{"north", {}, 0},
                          {"left", {pw::Key::Left}, 355000},
                          {"back", {pw::Key::Right}, 0},
                          {"right", {pw::Key::Right}, 5000},
                          {"north-again", {pw::Key::Left}, 0},
                          {"full-turn", std::vector<pw::Key>(73, pw::Key::Right), 5000}};
  // A bound on redraws per step, for a broken run only.
  constexpr int REDRAWS_PER_STEP = 600;
  // These locals carry the hook from redraw to redraw. For each step one redraw queues the keys,
  // the next records the yaw and draws the expected image, and that redraw and those after it
  // compare the screen until it matches; then the next step begins.
  std::size_t step = 0;
  bool pressed = false;
  int redraws = 0;
  std::vector<window_test::ScreenImage> screens;
  std::vector<std::int32_t> stored;  // the yaw of each step
  std::optional<std::vector<std::uint8_t>> expected;
  std::string why;
  app.faults.before_redraw = [&](App& a) {
    if (step == steps.size()) return;
    // Ends a broken run early: the step is moved past the last so the hook does nothing more, and
    // Escape closes the window. Too few screens are then stored, and the assertion after the run
    // prints `why`.
    const auto end = [&](std::string reason) {
      why = std::move(reason);
      step = steps.size();
      a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
    };
    // Without a frame limit the loop sleeps after a frame until an event comes, so a screen that
    // lags behind would not be looked at again without this request.
    a.window->request_redraw();  // keep drawing until every step is on the screen
    if (!pressed) {
      // The loop takes every queued event before its next redraw: the step is stored by then.
      bool held = false;
      for (pw::Key key : steps[step].keys) {
        a.window->push_event(pw::KeyInput{key, true, held, false});
        held = true;
      }
      pressed = true;
      redraws = 0;
      expected.reset();
      return;
    }
    if (++redraws > REDRAWS_PER_STEP) return end(std::string(steps[step].name) + ": the screen never showed it");
    const Dimensions size = a.dimensions;
    // Done once for each step, because the expected image does not change while the screen catches
    // up; later redraws only capture and compare.
    if (!expected) {
      stored.push_back(a.displayed_core().rig().yaw_millideg);
      auto frame = a.prepare_frame();
      if (!frame || !*frame) return end(std::string(steps[step].name) + ": no frame");
      auto captured = offscreen.capture(**frame, size.width, size.height);
      if (!captured) return end(std::string(steps[step].name) + ": " + captured.error().debug());
      expected = std::move(captured->pixels);
    }
    std::optional<window_test::ScreenImage> screen = window_test::capture_window(size.width, size.height, &why);
    // A failed capture or a picture still showing the old step is no error yet: the hook returns
    // and tries at the next redraw, up to the bound. One pixel in a thousand may differ, as in the
    // offscreen comparison above.
    if (!screen || differing_pixels(screen->rgba, *expected) > expected->size() / 4 / 1000) return;
    save_png(artefacts() / ("turn-" + std::string(steps[step].name) + ".png"), size.width, size.height, screen->rgba);
    screens.push_back(std::move(*screen));
    pressed = false;
    if (++step == steps.size()) a.window->push_event(pw::KeyInput{pw::Key::Escape, true, false, false});
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  // This has to come first: each stored screen was preceded by its stored yaw, so equal sizes make
  // the indexing below valid.
  ASSERT_EQ(screens.size(), steps.size()) << why;
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(stored[i], steps[i].yaw) << steps[i].name;
  EXPECT_EQ(camera(*r.result, "yaw_millideg"), 5000);

  const auto differing = [&](std::size_t a, std::size_t b) {
    return differing_pixels(screens[a].rgba, screens[b].rgba);
  };
  const std::size_t pixels = screens[0].rgba.size() / 4;
  // One Left arrow from north turns what is drawn; Right brings back the same picture.
  EXPECT_GT(differing(0, 1), pixels / 100) << "left from north";
  // No tolerance here, unlike against the offscreen image: both pictures come from the same window
  // and renderer, and yaw is back at the same stored integer. A screen still showing the step
  // before would fail here or in the checks for a large difference.
  EXPECT_EQ(differing(0, 2), 0u) << "left, then right";
  EXPECT_GT(differing(0, 3), pixels / 100) << "right from north";
  EXPECT_EQ(differing(0, 4), 0u) << "right, then left";
  // 73 Right arrows from north: a full turn and one step more draw the view of one step.
  EXPECT_EQ(differing(3, 5), 0u) << "a full turn and one step";
}

// The request is only queued during the first redraw, so that redraw still presents its frame
// before the loop takes the event: one frame, not none.
TEST(NativeWindow, ACloseRequestEndsTheRunWithTheClosingLine) {
  App app = make_app(0);
  app.faults.before_redraw = [](App& a) {
    // Without a frame limit a preview waits for events after each frame.
    if (a.presented == 0) a.window->push_event(pw::CloseRequested{});
  };
  WindowRun r = run(std::move(app));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(r.out, "native preview closed after 1 frames; no performance claim\n");
}

// A public scene's core with its camera on the target; with `actor`, one disclosed actor.
sl_client_core::ClientCore public_core(bool actor) {
  // The preview's rig is replaced by one at x 500, z -700, the same spot as the target in
  // `public_window`, with distance and angles unchanged.
  sl_client_core::ClientCore core = preview_core();
  core.set_rig({sl_client_core::RigAttachment::point(500, -700), 4000, -10000, 0});
  if (actor) {
    const sl_intent::CatalogIdentity catalog{3, 0xC0FFEE};
    const auto definition = *sl_intent::PresentationDefId::from_raw(1);
    // The catalog is bound before the state arrives and lists the definition that the row below
    // refers to.
    core.bind_catalog({catalog, {definition}});
    sl_intent::StateRecord row;
    row.local_id = 1;
    row.position_mm = {{0, 0}};
    row.presentation = definition;
    sl_intent::StateHead head;
    head.family = sl_intent::StateFamily::Full;
    head.handle = sl_intent::SubscriptionHandle::from_raw(1);
    head.seq = 1;
    head.generation = 1;
    head.world_tick = 1;
    std::vector<std::uint8_t> frame(sl_intent::MAX_DOWNSTREAM_BYTES);
    // The buffer starts at the largest downstream size, the encoder writes into it and returns the
    // length used, and the resize cuts off the unused rest so that the core receives exactly one
    // frame.
    frame.resize(*sl_intent::encode_state_frame(head, std::span(&row, 1), frame));
    // Were the frame refused, the core would hold no actor and the refusal test would fail for a
    // misleading reason; this check points at the real one.
    EXPECT_TRUE(core.on_downstream(frame).has_value());
  }
  return core;
}

PublicWindow public_window(bool actor) {
  return PublicWindow{AssetLibrary(render_test::quads(), Limits{}), public_core(actor), scenery(),
                      {"quad.green", "quad.red"}, {500, 1700, -700}};
}

TEST(NativeWindowPublicScene, OrbitsTheAdmittedSceneAndReturnsItsSummary) {
  testing::internal::CaptureStdout();
  Result<json::Value> summary = run_public_scene(public_window(false), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(member(*summary, "presented_frames"), json::Value(3u));
  EXPECT_EQ(member(*summary, "requested_frames"), json::Value(3u));
  EXPECT_EQ(member(*summary, "completed_requested_frames"), json::Value(true));
  EXPECT_EQ(out, "native preview closed after 3 frames; no performance claim\n");
}

// The same scene without the actor runs in the test above, so the actor alone causes the refusal.
// An empty standard output and no marker on standard error show that no redraw was reached.
TEST(NativeWindowPublicScene, APreviewWithActorsIsRefusedBeforeAnyWindow) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Result<json::Value> summary = run_public_scene(public_window(true), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), Error(ErrorCode::Admission, "public preview contains actors"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.find("native-window:"), std::string::npos);
}

// Restores an environment variable when it goes.
class EnvOverride {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv that follows. The name is kept only as a pointer, so it must outlive the object; a
  // literal does. A null value removes the variable.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvOverride() {
    // A variable that was unset before is removed again, not left empty, since programs can treat
    // the two differently.
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Both variables go, as either one could still lead to a display. The App is built without
// trouble; the failure comes from running it.
TEST(NativeWindowSetup, WithoutADisplayTheRunFailsAtOnce) {
  EnvOverride display("DISPLAY", nullptr);
  EnvOverride wayland("WAYLAND_DISPLAY", nullptr);
  WindowRun r = run(make_app(5));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().code, ErrorCode::Surface);
  EXPECT_FALSE(r.result.error().detail.empty());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("native-window:"), std::string::npos);
}

// The Vulkan loader reads its driver list from either variable depending on its age, so both point
// at a missing file. The display stays as it was, and as a missing display gives the same error
// code, the word Vulkan in the detail tells the two failures apart.
TEST(NativeWindowSetup, WithoutAVulkanDeviceTheRunFailsWithTheAdapterError) {
  EnvOverride icd("VK_ICD_FILENAMES", "/nonexistent/no_driver.json");
  EnvOverride driver("VK_DRIVER_FILES", "/nonexistent/no_driver.json");
  WindowRun r = run(make_app(5));
  // Without a driver neither a Vulkan window nor its surface can be made.
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().code, ErrorCode::Surface);
  EXPECT_NE(r.result.error().detail.find("Vulkan"), std::string::npos) << r.result.error().detail;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace window_test
