// The event loop and window on the display given in $DISPLAY (Xvfb in CI), and the window's
// Vulkan surface on a real device (lavapipe).
#include "sl_platform/window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace window_test {
namespace {

namespace pw = sl_platform::window;
namespace pg = sl_platform::gpu;

// A handler that records what the loop hands it and runs a step at each callback.
struct Recorder : pw::Handler {
  // One entry per callback, in arrival order. The two lists below hold only their own kind's
  // arguments, so an index into causes counts turns of the loop and does not match an index into
  // calls.
  std::vector<std::string> calls;
  std::vector<pw::WindowEvent> events;
  std::vector<pw::StartCause> causes;
  // The three steps are optional. An empty std::function throws when called, so each callback
  // tests its step first.
  std::function<void(pw::EventLoop&)> on_resumed;
  std::function<void(pw::EventLoop&)> on_about_to_wait;
  std::function<void(pw::EventLoop&, const pw::WindowEvent&)> on_event;

  void new_events(pw::EventLoop&, pw::StartCause cause) override {
    calls.push_back("new_events");
    causes.push_back(cause);
  }
  void resumed(pw::EventLoop& loop) override {
    calls.push_back("resumed");
    // The step runs after the call is recorded, so a step that inspects the recorder already finds
    // the current callback in it.
    if (on_resumed) on_resumed(loop);
  }
  void window_event(pw::EventLoop& loop, const pw::WindowEvent& event) override {
    calls.push_back("window_event");
    // Events are copied out of the callback because the checks read them after run has returned.
    events.push_back(event);
    if (on_event) on_event(loop, event);
  }
  void about_to_wait(pw::EventLoop& loop) override {
    calls.push_back("about_to_wait");
    if (on_about_to_wait) on_about_to_wait(loop);
  }
};

// All input is pushed inside resumed and the loop exits at its first about_to_wait, so a single
// turn has to deliver everything. The checks run afterwards on what the recorder kept.
TEST(WindowLoop, ResumedOnceThenEventsInOrderThenRedrawThenAboutToWait) {
  auto loop = pw::EventLoop::create();
  ASSERT_TRUE(loop.has_value()) << loop.error().message;
  // The first loop is still held in `loop`, so a second creation must be refused.
  EXPECT_FALSE(pw::EventLoop::create().has_value());  // one loop at a time
  Recorder r;
  std::shared_ptr<pw::Window> window;
  // The window is shared out to the enclosing scope, which keeps it alive past this callback and
  // lets the later checks ask for its scale factor.
  r.on_resumed = [&](pw::EventLoop& l) {
    auto created = l.create_window({"window test", 320, 200});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    window = *created;
    // A loop takes one window: a second is refused while the first exists.
    EXPECT_FALSE(l.create_window({"second", 10, 10}).has_value());
    // Requested before any input is pushed, yet expected as the last event of all: a redraw waits
    // until the turn's input has been delivered.
    window->request_redraw();
    // Cursor positions are pushed multiplied by the scale factor and expected back as the same
    // product. At a scale of 1.5 the pushed position would be 18 by 51.
    const double s = window->scale_factor();
    // Events as the system would send them, through SDL's own queue and mapping.
    ASSERT_TRUE(window->push_event(pw::Focused{true}));
    // A held key: pressed and repeat are set and synthetic is clear. The Q that follows is a
    // release, so both directions pass through the mapping.
    ASSERT_TRUE(window->push_event(pw::KeyInput{pw::Key::Left, true, true, false}));
    ASSERT_TRUE(window->push_event(pw::KeyInput{pw::Key::Q, false, false, false}));
    ASSERT_TRUE(window->push_event(pw::MouseInput{pw::MouseButton::Right, true}));
    ASSERT_TRUE(window->push_event(pw::MouseWheel{0.0, -2.0}));
    ASSERT_TRUE(window->push_event(pw::CursorMoved{12 * s, 34 * s}));
    // Five bytes for three characters. The hex escape before the t ends there because t is not a
    // hex digit.
    ASSERT_TRUE(window->push_event(pw::TextInput{"\xc3\xa9t\xc3\xa9"}));
    // The zero width also marks this event, so the search below can tell it from a resize that the
    // system reports itself.
    ASSERT_TRUE(window->push_event(pw::Resized{0, 0}));
    ASSERT_TRUE(window->push_event(pw::CursorLeft{}));
    ASSERT_TRUE(window->push_event(pw::Occluded{true}));
    ASSERT_TRUE(window->push_event(pw::CloseRequested{}));
  };
  // Without this exit the loop would go on waiting for further events and run would not return.
  r.on_about_to_wait = [](pw::EventLoop& l) { l.exit(); };
  ASSERT_TRUE(loop->run(r).has_value());

  // The three are new_events, resumed and about_to_wait. A fatal check is needed because the lines
  // below index into the vectors.
  ASSERT_GE(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0], "new_events");
  EXPECT_EQ(r.causes[0], pw::StartCause::Init);
  EXPECT_EQ(r.calls[1], "resumed");
  EXPECT_EQ(r.calls.back(), "about_to_wait");

  // The pushed events in order; the system may add its own in between (exposure, crossing).
  std::size_t at = 0;
  // Returns the first T at or after `at` and moves `at` just past it, skipping other kinds. With
  // Focused, Resized, KeyInput recorded and `at` at 1, asking for KeyInput returns index 2 and
  // leaves `at` at 3. Since `at` never goes back, an event delivered too early is not found, which
  // is how the order is checked. The type_identity argument only carries T.
  auto next = [&]<class T>(std::type_identity<T>) -> const T* {
    for (; at < r.events.size(); ++at) {
      if (const T* found = std::get_if<T>(&r.events[at])) {
        ++at;
        return found;
      }
    }
    // By now `at` equals the size, so every later search fails as well.
    return nullptr;
  };
  // The pointers reach into r.events, which no longer grows once run has returned, so they stay
  // valid to the end of the test.
  const auto* focused = next(std::type_identity<pw::Focused>{});
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(focused->focused);
  const auto* left = next(std::type_identity<pw::KeyInput>{});
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->key, pw::Key::Left);
  EXPECT_TRUE(left->pressed);
  EXPECT_TRUE(left->repeat);
  EXPECT_FALSE(left->synthetic);
  // The search resumes after the Left press, so this is the next key event and not the same one
  // again.
  const auto* q = next(std::type_identity<pw::KeyInput>{});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->key, pw::Key::Q);
  EXPECT_FALSE(q->pressed);
  const auto* button = next(std::type_identity<pw::MouseInput>{});
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->button, pw::MouseButton::Right);
  EXPECT_TRUE(button->pressed);
  const auto* wheel = next(std::type_identity<pw::MouseWheel>{});
  ASSERT_NE(wheel, nullptr);
  EXPECT_DOUBLE_EQ(wheel->y, -2.0);
  const auto* moved = next(std::type_identity<pw::CursorMoved>{});
  ASSERT_NE(moved, nullptr);
  EXPECT_DOUBLE_EQ(moved->x, 12 * window->scale_factor());
  EXPECT_DOUBLE_EQ(moved->y, 34 * window->scale_factor());
  const auto* typed = next(std::type_identity<pw::TextInput>{});
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->text, "\xc3\xa9t\xc3\xa9");  // typed text arrives whole, as UTF-8
  const pw::Resized* resized = nullptr;
  // Skips resizes with a real width, such as an initial 320 by 200 from the system, and stops at
  // the pushed zero width or at the end of the events. The check after the loop tells the two
  // endings apart.
  while ((resized = next(std::type_identity<pw::Resized>{})) != nullptr && resized->width != 0) {
  }
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->height, 0u);
  EXPECT_NE(next(std::type_identity<pw::CursorLeft>{}), nullptr);
  const auto* occluded = next(std::type_identity<pw::Occluded>{});
  ASSERT_NE(occluded, nullptr);
  EXPECT_TRUE(occluded->occluded);
  EXPECT_NE(next(std::type_identity<pw::CloseRequested>{}), nullptr);
  EXPECT_TRUE(std::holds_alternative<pw::RedrawRequested>(r.events.back()));
}

// Each turn that was not woken by the deadline sets a new one 30 ms ahead, so stray system events
// only postpone the end. The first turn woken by a deadline exits.
TEST(WindowLoop, WaitUntilWakesWhenTheDeadlinePasses) {
  auto loop = pw::EventLoop::create();
  ASSERT_TRUE(loop.has_value()) << loop.error().message;
  Recorder r;
  const auto start = pw::Clock::now();
  r.on_about_to_wait = [&](pw::EventLoop& l) {
    // new_events has already recorded this turn's cause when about_to_wait runs, so the last entry
    // belongs to the current turn.
    if (r.causes.back() == pw::StartCause::ResumeTimeReached) {
      l.exit();
      return;
    }
    l.set_wait_until(pw::Clock::now() + std::chrono::milliseconds(30));
  };
  ASSERT_TRUE(loop->run(r).has_value());
  EXPECT_EQ(r.causes.back(), pw::StartCause::ResumeTimeReached);
  // `start` was taken before the first deadline was set, so 30 ms is a true lower bound. No upper
  // bound is checked because it would depend on the machine's load.
  EXPECT_GE(pw::Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(WindowLoop, WithoutADisplayCreationFails) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not survive the unsetenv below. `saved` itself
  // still tells an unset variable from an empty one.
  const std::string display = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto loop = pw::EventLoop::create();
  // Put back before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests without a display.
  if (saved != nullptr) ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, pw::ErrorCode::Unavailable);
  EXPECT_FALSE(loop.error().message.empty());
  // The failed attempt leaves no loop behind.
  EXPECT_TRUE(pw::EventLoop::create().has_value());
}

// Sets (a value) or removes (none) environment variables for a scope, then puts them back.
class ScopedEnv {
 public:
  // List each name once: restoring runs in the order of saving, so for a repeated name the last
  // saved value, itself one of the changes, would win.
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name);
      // The old value is copied before the change. No value stands for unset, which differs from
      // set but empty.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  // A copy would restore the same variables a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// No display named and no driver chosen (unset or empty alike): SDL's video is not started, so
// nothing reaches standard error (Wayland's library would complain that XDG_RUNTIME_DIR is unset),
// and the refusal says that no display is named. A driver chosen explicitly is SDL's to start,
// with or without a display: one that shows nothing opens the loop, and one that cannot start is
// refused in SDL's words, except X11 (x11 or X11: SDL ignores the case), refused for want of an X
// display named.
TEST(WindowLoop, WithNoDisplayNamedOnlyAChosenDriverStartsSdlsVideo) {
  // The cast gives both list elements the type const char*; a bare nullptr next to "" would leave
  // the list's element type undeducible.
  for (const char* unnamed : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(unnamed == nullptr ? "unset" : "empty");
    ScopedEnv env({{"DISPLAY", unnamed}, {"WAYLAND_DISPLAY", unnamed}, {"SDL_VIDEODRIVER", unnamed},
                   {"XDG_RUNTIME_DIR", nullptr}});
    // The capture surrounds creation alone and is closed before any assertion, so an early return
    // cannot leave standard error redirected.
    testing::internal::CaptureStderr();
    auto loop = pw::EventLoop::create();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().code, pw::ErrorCode::Unavailable);
    EXPECT_EQ(loop.error().message,
              "no video device: no display is named (DISPLAY and WAYLAND_DISPLAY are unset or empty)");
    EXPECT_EQ(err, "");
  }
  {
    // `env` is declared before `loop`, so the loop is destroyed first, while the driver variable
    // is still set.
    ScopedEnv env({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEODRIVER", "offscreen"}});
    auto loop = pw::EventLoop::create();
    EXPECT_TRUE(loop.has_value()) << loop.error().message;
  }
  // One case: the driver asked for, the Wayland display name (null for unset) and the exact
  // refusal text.
  struct Refused {
    const char* driver;
    const char* wayland_display;
    std::string message;
  };
  const std::string none_named =
      "no video device: no display is named (DISPLAY and WAYLAND_DISPLAY are unset or empty)";
  const std::string no_x_display = "no video device: no X display is named (DISPLAY is unset or empty)";
  // DISPLAY is unset in every case. The third names a Wayland display, which does not help x11, so
  // its message speaks of DISPLAY alone.
  for (const Refused& r : {
           Refused{"x11", nullptr, none_named},
           Refused{"X11", nullptr, none_named},
           Refused{"x11", "tessary-no-such-wayland-display", no_x_display},
           Refused{"tessary-no-such-driver", nullptr, "no video device: tessary-no-such-driver not available"},
       }) {
    SCOPED_TRACE(std::string(r.driver) + (r.wayland_display != nullptr ? ", a Wayland display named" : ""));
    ScopedEnv env({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", r.wayland_display}, {"SDL_VIDEODRIVER", r.driver}});
    auto loop = pw::EventLoop::create();
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().message, r.message);
  }
}

// Members are destroyed in reverse order: the device, adapter, surface and instance go before the
// window, and the window before the loop. Keep the order when adding a member.
struct Presenting {
  std::optional<pw::EventLoop> loop;
  std::shared_ptr<pw::Window> window;
  pg::Instance instance = pg::create_instance();
  pg::Surface surface;
  pg::Adapter adapter;
  pg::Device device;
};

// Fills the members in order of dependence: loop, window, surface, adapter, device. ASSERT needs a
// function returning void and leaves only this one, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void open(Presenting& p) {
  auto loop = pw::EventLoop::create();
  ASSERT_TRUE(loop.has_value()) << loop.error().message;
  p.loop = std::move(*loop);
  auto window = p.loop->create_window({"surface test", 200, 120});
  ASSERT_TRUE(window.has_value()) << window.error().message;
  p.window = *window;
  auto surface = p.window->create_surface(p.instance);
  ASSERT_TRUE(surface.has_value()) << surface.error().message;
  p.surface = *surface;
  pg::RequestAdapterOptions options;
  // Restricts the choice to adapters that can present to this surface, so the surface must be in
  // place first.
  options.compatible_surface = &p.surface;
  auto adapter = p.instance.request_adapter(options);
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
  p.adapter = *adapter;
  auto device = p.adapter.request_device({"surface test", pg::Limits{}, nullptr, nullptr});
  ASSERT_TRUE(device.has_value()) << device.error().message;
  p.device = *device;
}

TEST(WindowSurface, OffersAnSrgbFormatAndFifoAndPresentsConfiguredTextures) {
  Presenting p;
  ASSERT_NO_FATAL_FAILURE(open(p));
  const pg::SurfaceCapabilities caps = p.surface.capabilities(p.adapter);
  ASSERT_FALSE(caps.formats.empty());
  EXPECT_TRUE(std::any_of(caps.formats.begin(), caps.formats.end(), pg::is_srgb));
  // Vulkan requires every surface to support Fifo, so this holds on any device.
  EXPECT_NE(std::find(caps.present_modes.begin(), caps.present_modes.end(), pg::PresentMode::Fifo),
            caps.present_modes.end());

  // Nothing configured, nothing acquired: both report Outdated.
  EXPECT_EQ(p.surface.acquire().status, pg::SurfaceStatus::Outdated);
  EXPECT_EQ(p.surface.present(), pg::SurfaceStatus::Outdated);
  // A zero width has no usable configuration, so the result is empty.
  EXPECT_FALSE(p.surface.default_configuration(p.adapter, 0, 120).has_value());

  // The size is asked of the window, not taken as 200 by 120, because the display may give it
  // another.
  const auto [w, h] = p.window->inner_size();
  auto config = p.surface.default_configuration(p.adapter, w, h);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->present_mode, pg::PresentMode::Fifo);
  EXPECT_EQ(config->desired_maximum_frame_latency, 2u);
  // Fixes the format, so that the frames below can be compared with a known one.
  config->format = pg::TextureFormat::Bgra8UnormSrgb;
  ASSERT_TRUE(p.surface.configure(p.device, *config).has_value());
  // Each refused configuration differs from the accepted one in a single field, which leaves one
  // possible reason for the Validation error.
  pg::SurfaceConfiguration zero = *config;
  zero.width = 0;
  EXPECT_EQ(p.surface.configure(p.device, zero).error().code, pg::ErrorCode::Validation);
  pg::SurfaceConfiguration depth = *config;
  depth.format = pg::TextureFormat::Depth32Float;
  EXPECT_EQ(p.surface.configure(p.device, depth).error().code, pg::ErrorCode::Validation);
  // A valid configuration must still be accepted after the two refusals, and the frames below run
  // on it.
  ASSERT_TRUE(p.surface.configure(p.device, *config).has_value());

  // More frames than the latency of 2, so acquire is also exercised after earlier frames were
  // presented. Each frame keeps the order acquire, record, submit, present.
  for (int frame = 0; frame < 5; ++frame) {
    pg::SurfaceTexture texture = p.surface.acquire();
    ASSERT_EQ(texture.status, pg::SurfaceStatus::Optimal) << pg::surface_status_name(texture.status);
    EXPECT_EQ(texture.texture.width(), w);
    EXPECT_EQ(texture.texture.height(), h);
    EXPECT_EQ(texture.texture.format(), pg::TextureFormat::Bgra8UnormSrgb);
    pg::CommandEncoder encoder = p.device.create_command_encoder();
    pg::RenderPassDescriptor pass;
    // Nothing is drawn: the load operation clears to green, and Store keeps the result for
    // presenting.
    pass.color_attachments = {{texture.texture.create_view(), pg::LoadOp::Clear, pg::StoreOp::Store, {0, 0.5, 0, 1}}};
    encoder.begin_render_pass(pass).end();
    p.device.queue().submit(encoder.finish());
    EXPECT_EQ(p.surface.present(), pg::SurfaceStatus::Optimal);
  }
  EXPECT_TRUE(p.device.poll_wait(std::chrono::seconds(5)).has_value());
}

TEST(WindowSurface, ALostDeviceIsReportedAndMarksTheDevice) {
  Presenting p;
  ASSERT_NO_FATAL_FAILURE(open(p));
  const auto [w, h] = p.window->inner_size();
  auto config = p.surface.default_configuration(p.adapter, w, h);
  ASSERT_TRUE(config.has_value());
  // Configured first because an unconfigured surface answers Outdated, which would hide the loss.
  ASSERT_TRUE(p.surface.configure(p.device, *config).has_value());
  p.device.destroy();
  EXPECT_EQ(p.surface.acquire().status, pg::SurfaceStatus::DeviceLost);
  // The same configuration was accepted above, so the error can only come from the destroyed
  // device.
  EXPECT_EQ(p.surface.configure(p.device, *config).error().code, pg::ErrorCode::DeviceLost);
}

}  // namespace
}  // namespace window_test
