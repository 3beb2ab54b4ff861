#pragma once
// window: the program's native window and its event loop, over SDL2.
//
// An application-handler loop on the main thread. `run` calls the handler's `resumed` once, then
// on every wake-up: `new_events` (with why the loop woke), one `window_event` per window event
// (redraw requests last, at most one per window per wake-up; an exposed window asks for one
// itself), then `about_to_wait`; then it
// waits for the next event (Wait), or for one until an instant (WaitUntil), or not at all (Poll).
// `exit` ends the loop after the current wake-up.
//
//   struct App : window::Handler { ... };
//   auto loop = window::EventLoop::create();            // fails without a display
//   loop->run(app);
//   // inside resumed:
//   auto w = loop.create_window({"title", 960, 640});
//   auto surface = w->create_surface(gpu_instance);     // a presentable gpu::Surface
//
// Sizes are physical pixels (the drawable size); cursor positions too. The scale factor is
// drawable size / window size. Only one event loop exists at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sl_platform/gpu.hpp"

namespace sl_platform::window {

enum class ErrorCode : std::uint8_t {
  Unavailable,  // no video device / display / SDL2, or a second loop
  Window,       // the window could not be created
  Surface,      // no Vulkan surface for the window
};

struct Error {
  ErrorCode code = ErrorCode::Unavailable;
  std::string message;
};

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Physical keys the program tells apart; every other key is Other.
enum class Key : std::uint8_t {
  Other,
  Escape,
  Left,
  Right,
  Up,
  Down,
  Equal,
  Minus,
  F6,
  F7,
  F8,
  F9,
  F10,
  Tab,
  ShiftLeft,
  ShiftRight,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
};
// "Escape", "Left", "A", ...
std::string_view key_name(Key key) noexcept;

enum class MouseButton : std::uint8_t { Left, Right, Middle, Other };

struct CloseRequested {};
struct Resized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Focused {
  bool focused = false;
};
struct Occluded {
  bool occluded = false;
};
struct KeyInput {
  Key key = Key::Other;
  bool pressed = false;
  bool repeat = false;
  bool synthetic = false;  // SDL has none: always false from the system
};
struct MouseInput {
  MouseButton button = MouseButton::Other;
  bool pressed = false;
};
// A wheel step in lines (SDL reports lines only), positive y away from the user.
struct MouseWheel {
  double x = 0.0;
  double y = 0.0;
};
struct CursorMoved {
  double x = 0.0;  // physical pixels
  double y = 0.0;
};
struct CursorEntered {};
struct CursorLeft {};
struct ScaleFactorChanged {
  double scale = 1.0;
};
// Typed text as UTF-8 (empty for a composition still in progress).
struct TextInput {
  std::string text;
};
struct RedrawRequested {};

using WindowEvent = std::variant<CloseRequested, Resized, Focused, Occluded, KeyInput, MouseInput, MouseWheel,
                                 CursorMoved, CursorEntered, CursorLeft, ScaleFactorChanged, TextInput,
                                 RedrawRequested>;

// Physical input: keys, buttons, wheel, cursor moves and crossings, text composition.
bool is_physical_input(const WindowEvent& event) noexcept;

// Why the loop woke.
enum class StartCause : std::uint8_t {
  Init,               // the first wake-up, before resumed
  Poll,               // control flow Poll
  WaitCancelled,      // an event arrived while waiting
  ResumeTimeReached,  // the WaitUntil instant passed
};

struct WindowAttributes {
  std::string title;
  std::uint32_t width = 960;   // physical pixels asked for
  std::uint32_t height = 640;
  // false: the window is shown without taking the input focus from the active window.
  bool active = true;
};

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl) noexcept;
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The drawable size in physical pixels.
  std::pair<std::uint32_t, std::uint32_t> inner_size() const;
  // drawable width / window width; 1.0 when either is zero.
  double scale_factor() const;
  bool has_focus() const;
  void set_title(std::string_view title);
  std::string title() const;
  // The loop delivers one RedrawRequested for this window at its next wake-up.
  void request_redraw();
  // Called just before a frame of this window is presented (nothing to do under SDL).
  void pre_present_notify() const noexcept {}
  // A Vulkan surface of this window on `instance`.
  std::expected<gpu::Surface, Error> create_surface(const gpu::Instance& instance) const;
  // Puts `event` on the loop's queue as if the system had sent it (tests; Xvfb has no window
  // manager, so focus never arrives on its own). Returns false when the queue refused it.
  bool push_event(const WindowEvent& event);

  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class EventLoop;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void new_events(EventLoop& loop, StartCause cause) = 0;
  virtual void resumed(EventLoop& loop) = 0;
  virtual void window_event(EventLoop& loop, const WindowEvent& event) = 0;
  virtual void about_to_wait(EventLoop& loop) = 0;
};

class EventLoop {
 public:
  struct Impl;
  // Starts the video subsystem: Unavailable with SDL's reason when there is no display, or with
  // the loader's when SDL2 cannot be loaded (the first loop loads it).
  static std::expected<EventLoop, Error> create();
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // Runs until exit(); then returns. A second run of one loop does nothing.
  std::expected<void, Error> run(Handler& handler);

  // The window is created hidden-free and shown; only one window may exist per loop.
  std::expected<std::shared_ptr<Window>, Error> create_window(const WindowAttributes& attributes);

  void set_wait() noexcept;
  void set_wait_until(Instant deadline) noexcept;
  void set_poll() noexcept;
  void exit() noexcept;
  bool exiting() const noexcept;

 private:
  explicit EventLoop(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_platform::window
