// The native window and its event loop over SDL2, and the Vulkan surface of the window.
#include "sl_platform/window.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "sdl_api.hpp"
#include "sl_platform/gpu/native.hpp"
#include "sl_platform/signals.hpp"
#include "sl_platform/text.hpp"

namespace sl_platform::window {

namespace {

std::atomic<bool> loop_exists{false};

// SDL's functions. EventLoop::create is the way in and checks that they loaded; everything else
// here runs on what it made.
const sdl_api::Api& sdl() { return *sdl_api::functions(); }

constexpr int CONNECT_ATTEMPTS = 10;
constexpr std::uint32_t CONNECT_RETRY_MS = 50;

// Holds SDL's video subsystem for the loop and its window; the last holder shuts SDL down.
struct Video {
  Video() = default;
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;
  ~Video() {
    sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sdl().SDL_Quit();
    loop_exists.store(false, std::memory_order_release);
  }
};

// What the window layer asks of SDL, set before every start of its video subsystem: SDL_Quit,
// after a refused attempt, clears every hint.
void set_hints(bool x11_only) {
  // SIGINT and SIGTERM keep their default action: SDL must not turn them into a quit event.
  sdl().SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Only an X display is named: SDL stays on X11, so a refused connection is tried again rather
  // than handed on to Wayland, whose library writes its own complaint to standard error. SDL
  // prefers the environment to a hint of normal priority, and an empty SDL_VIDEODRIVER (which
  // chooses nothing) would then send it through every driver: the hint overrides it.
  if (x11_only) sdl().SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
}

// One start of SDL's video subsystem; 0 when it started. The connection to the display is opened on
// this thread, and a display that closes it at once (an X server resetting, a busy one) makes
// libxcb's first write raise SIGPIPE: held here, the write fails, and so does this attempt.
int start_video() {
  const signals::SigpipeGuard guard;
  return sdl().SDL_InitSubSystem(SDL_INIT_VIDEO);
}

// SDL's reason for the last failure; empty when it gives none.
std::string_view sdl_reason() {
  const char* reason = sdl().SDL_GetError();
  return reason != nullptr ? reason : "";
}

std::string sdl_error(std::string_view what) {
  std::string message(what);
  if (const std::string_view reason = sdl_reason(); !reason.empty()) {
    message += ": ";
    message += reason;
  }
  return message;
}

// The value of the environment variable `name`; null when it is unset or empty (an empty DISPLAY
// names no display, and SDL takes an empty driver list for none).
const char* environment_value(const char* name) {
  const char* value = sdl().SDL_getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

constexpr std::string_view NO_DISPLAY_NAMED =
    "no video device: no display is named (DISPLAY and WAYLAND_DISPLAY are unset or empty)";
constexpr std::string_view NO_X_DISPLAY_NAMED = "no video device: no X display is named (DISPLAY is unset or empty)";

// Whether SDL's video start just failed because no driver would start, so none reached a display.
// These are SDL 2's fixed strings: "x11 not available" (the window layer's hint) or "No available
// video device". Any other reason comes from a driver that did start.
bool no_driver_started() {
  const std::string_view said = sdl_reason();
  return said == "x11 not available" || said == "No available video device";
}

// Whether SDL's video start just failed because the driver `chosen` in SDL_VIDEODRIVER is X11 and
// it reached no X server. SDL matches a driver's name without regard to case and then says
// "<chosen> not available", as it does for any chosen driver that does not start.
bool chosen_x11_not_available(std::string_view chosen) {
  return (chosen == "x11" || chosen == "X11") && sdl_reason() == std::string(chosen) + " not available";
}

// The refusal after every attempt on the displays named (at least one); the names come from the
// environment and are quoted.
std::string refused_on(const char* x11_display, const char* wayland_display) {
  std::string message = "no video device: no server accepted the connection on ";
  if (x11_display != nullptr) message += "display " + text::quoted(x11_display);
  if (x11_display != nullptr && wayland_display != nullptr) message += " or on ";
  if (wayland_display != nullptr) message += "Wayland display " + text::quoted(wayland_display);
  return message;
}

// The refusal after SDL's video failed to start. Where SDL says only that no driver would start,
// or that the X11 driver chosen would not, the refusal names the X display where no server
// accepted the connection (or says that none is named); SDL's own words name a driver, not the
// display. Any other reason is SDL's.
std::string start_refusal(const char* chosen, const char* x11_display, const char* wayland_display) {
  if (chosen == nullptr && no_driver_started()) return refused_on(x11_display, wayland_display);
  if (chosen != nullptr && chosen_x11_not_available(chosen)) {
    if (x11_display != nullptr) return refused_on(x11_display, nullptr);
    return std::string(wayland_display == nullptr ? NO_DISPLAY_NAMED : NO_X_DISPLAY_NAMED);
  }
  return sdl_error("no video device");
}

struct KeyCode {
  Key key;
  SDL_Scancode scancode;
};

constexpr KeyCode KEY_CODES[] = {
    {Key::Escape, SDL_SCANCODE_ESCAPE}, {Key::Left, SDL_SCANCODE_LEFT},      {Key::Right, SDL_SCANCODE_RIGHT},
    {Key::Up, SDL_SCANCODE_UP},         {Key::Down, SDL_SCANCODE_DOWN},      {Key::Equal, SDL_SCANCODE_EQUALS},
    {Key::Minus, SDL_SCANCODE_MINUS},   {Key::F6, SDL_SCANCODE_F6},          {Key::F7, SDL_SCANCODE_F7},
    {Key::F8, SDL_SCANCODE_F8},         {Key::F9, SDL_SCANCODE_F9},          {Key::F10, SDL_SCANCODE_F10},
    {Key::Tab, SDL_SCANCODE_TAB},       {Key::ShiftLeft, SDL_SCANCODE_LSHIFT}, {Key::ShiftRight, SDL_SCANCODE_RSHIFT},
};

Key key_of(SDL_Scancode scancode) {
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
    return static_cast<Key>(static_cast<int>(Key::A) + (scancode - SDL_SCANCODE_A));
  for (const KeyCode& code : KEY_CODES)
    if (code.scancode == scancode) return code.key;
  return Key::Other;
}

SDL_Scancode scancode_of(Key key) {
  if (key >= Key::A && key <= Key::Z)
    return static_cast<SDL_Scancode>(SDL_SCANCODE_A + (static_cast<int>(key) - static_cast<int>(Key::A)));
  for (const KeyCode& code : KEY_CODES)
    if (code.key == key) return code.scancode;
  return SDL_SCANCODE_UNKNOWN;
}

MouseButton button_of(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MouseButton::Left;
    case SDL_BUTTON_RIGHT: return MouseButton::Right;
    case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
    default: return MouseButton::Other;
  }
}

std::uint8_t sdl_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return SDL_BUTTON_LEFT;
    case MouseButton::Right: return SDL_BUTTON_RIGHT;
    case MouseButton::Middle: return SDL_BUTTON_MIDDLE;
    case MouseButton::Other: return SDL_BUTTON_X1;
  }
  return SDL_BUTTON_X1;
}

}  // namespace

std::string_view key_name(Key key) noexcept {
  static constexpr std::string_view LETTERS[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                                 "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  if (key >= Key::A && key <= Key::Z) return LETTERS[static_cast<int>(key) - static_cast<int>(Key::A)];
  switch (key) {
    case Key::Other: return "Other";
    case Key::Escape: return "Escape";
    case Key::Left: return "Left";
    case Key::Right: return "Right";
    case Key::Up: return "Up";
    case Key::Down: return "Down";
    case Key::Equal: return "Equal";
    case Key::Minus: return "Minus";
    case Key::F6: return "F6";
    case Key::F7: return "F7";
    case Key::F8: return "F8";
    case Key::F9: return "F9";
    case Key::F10: return "F10";
    case Key::Tab: return "Tab";
    case Key::ShiftLeft: return "ShiftLeft";
    case Key::ShiftRight: return "ShiftRight";
    default: return "Other";
  }
}

bool is_physical_input(const WindowEvent& event) noexcept {
  return std::holds_alternative<KeyInput>(event) || std::holds_alternative<MouseInput>(event) ||
         std::holds_alternative<MouseWheel>(event) || std::holds_alternative<CursorMoved>(event) ||
         std::holds_alternative<CursorEntered>(event) || std::holds_alternative<CursorLeft>(event) ||
         std::holds_alternative<TextInput>(event);
}

// ---------------------------------------------------------------------------------------------
// Window

struct Window::Impl {
  std::shared_ptr<Video> video;
  SDL_Window* window = nullptr;
  std::uint32_t id = 0;
  bool redraw_requested = false;
  bool occluded = false;
  ~Impl() {
    if (window != nullptr) sdl().SDL_DestroyWindow(window);
  }
};

Window::Window(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Window::~Window() = default;

std::pair<std::uint32_t, std::uint32_t> Window::inner_size() const {
  int w = 0;
  int h = 0;
  sdl().SDL_Vulkan_GetDrawableSize(impl_->window, &w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

double Window::scale_factor() const {
  int w = 0;
  int h = 0;
  sdl().SDL_GetWindowSize(impl_->window, &w, &h);
  int dw = 0;
  int dh = 0;
  sdl().SDL_Vulkan_GetDrawableSize(impl_->window, &dw, &dh);
  if (w <= 0 || dw <= 0) return 1.0;
  return static_cast<double>(dw) / static_cast<double>(w);
}

bool Window::has_focus() const {
  return (sdl().SDL_GetWindowFlags(impl_->window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void Window::set_title(std::string_view title) {
  sdl().SDL_SetWindowTitle(impl_->window, std::string(title).c_str());
}

std::string Window::title() const {
  const char* title = sdl().SDL_GetWindowTitle(impl_->window);
  return title == nullptr ? std::string() : std::string(title);
}

void Window::request_redraw() { impl_->redraw_requested = true; }

std::expected<gpu::Surface, Error> Window::create_surface(const gpu::Instance& instance) const {
  VkInstance vk = gpu::native::instance(instance);
  if (vk == VK_NULL_HANDLE) {
    // The instance's own reason ("no Vulkan instance: ...") comes with an adapter request.
    auto adapter = instance.request_adapter();
    return std::unexpected(Error{ErrorCode::Surface, adapter ? "no Vulkan instance" : adapter.error().message});
  }
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (sdl().SDL_Vulkan_CreateSurface(impl_->window, vk, &surface) != SDL_TRUE)
    return std::unexpected(Error{ErrorCode::Surface, sdl_error("creating a Vulkan surface")});
  gpu::Surface adopted = gpu::native::adopt_surface(instance, surface);
  if (!adopted.valid()) return std::unexpected(Error{ErrorCode::Surface, "creating a Vulkan surface"});
  return adopted;
}

bool Window::push_event(const WindowEvent& event) {
  SDL_Event e{};
  const double scale = scale_factor();
  auto window_event = [&](SDL_WindowEventID id, int data1 = 0, int data2 = 0) {
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = impl_->id;
    e.window.event = static_cast<std::uint8_t>(id);
    e.window.data1 = data1;
    e.window.data2 = data2;
  };
  if (std::holds_alternative<CloseRequested>(event)) {
    window_event(SDL_WINDOWEVENT_CLOSE);
  } else if (const auto* resized = std::get_if<Resized>(&event)) {
    window_event(SDL_WINDOWEVENT_SIZE_CHANGED, static_cast<int>(std::lround(resized->width / scale)),
                 static_cast<int>(std::lround(resized->height / scale)));
  } else if (const auto* focused = std::get_if<Focused>(&event)) {
    window_event(focused->focused ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST);
  } else if (const auto* occluded = std::get_if<Occluded>(&event)) {
    window_event(occluded->occluded ? SDL_WINDOWEVENT_HIDDEN : SDL_WINDOWEVENT_SHOWN);
  } else if (const auto* key = std::get_if<KeyInput>(&event)) {
    e.type = key->pressed ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = impl_->id;
    e.key.state = key->pressed ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = key->repeat ? 1 : 0;
    e.key.keysym.scancode = scancode_of(key->key);
    e.key.keysym.sym = sdl().SDL_GetKeyFromScancode(e.key.keysym.scancode);
  } else if (const auto* button = std::get_if<MouseInput>(&event)) {
    e.type = button->pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = impl_->id;
    e.button.button = sdl_button(button->button);
    e.button.state = button->pressed ? SDL_PRESSED : SDL_RELEASED;
  } else if (const auto* wheel = std::get_if<MouseWheel>(&event)) {
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = impl_->id;
    e.wheel.preciseX = static_cast<float>(wheel->x);
    e.wheel.preciseY = static_cast<float>(wheel->y);
    e.wheel.x = static_cast<int>(wheel->x);
    e.wheel.y = static_cast<int>(wheel->y);
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  } else if (const auto* moved = std::get_if<CursorMoved>(&event)) {
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = impl_->id;
    e.motion.x = static_cast<int>(std::lround(moved->x / scale));
    e.motion.y = static_cast<int>(std::lround(moved->y / scale));
  } else if (std::holds_alternative<CursorEntered>(event)) {
    window_event(SDL_WINDOWEVENT_ENTER);
  } else if (std::holds_alternative<CursorLeft>(event)) {
    window_event(SDL_WINDOWEVENT_LEAVE);
  } else if (std::holds_alternative<ScaleFactorChanged>(event)) {
    window_event(SDL_WINDOWEVENT_DISPLAY_CHANGED);
  } else if (const auto* typed = std::get_if<TextInput>(&event)) {
    e.type = SDL_TEXTINPUT;
    e.text.windowID = impl_->id;
    typed->text.copy(e.text.text, sizeof e.text.text - 1);
  } else if (std::holds_alternative<RedrawRequested>(event)) {
    request_redraw();
    return true;
  }
  return sdl().SDL_PushEvent(&e) == 1;
}

// ---------------------------------------------------------------------------------------------
// Event loop

enum class ControlFlow : std::uint8_t { Wait, WaitUntil, Poll };

struct EventLoop::Impl {
  std::shared_ptr<Video> video;
  std::shared_ptr<Window> window;  // the one window, once created (shared with the handler)
  ControlFlow flow = ControlFlow::Wait;
  Instant deadline{};
  bool exit = false;
  bool ran = false;

  // The window event an SDL event means, if any.
  std::optional<WindowEvent> map(const SDL_Event& e) {
    if (!window) return std::nullopt;
    Window::Impl& w = window->impl();
    switch (e.type) {
      case SDL_QUIT: return CloseRequested{};
      case SDL_WINDOWEVENT: {
        if (e.window.windowID != w.id) return std::nullopt;
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE: return CloseRequested{};
          case SDL_WINDOWEVENT_SIZE_CHANGED: {
            const double scale = window->scale_factor();
            auto physical = [scale](int logical) {
              return static_cast<std::uint32_t>(std::max<long>(std::lround(logical * scale), 0));
            };
            return Resized{physical(e.window.data1), physical(e.window.data2)};
          }
          case SDL_WINDOWEVENT_FOCUS_GAINED: return Focused{true};
          case SDL_WINDOWEVENT_FOCUS_LOST: return Focused{false};
          case SDL_WINDOWEVENT_HIDDEN:
          case SDL_WINDOWEVENT_MINIMIZED:
            if (w.occluded) return std::nullopt;
            w.occluded = true;
            return Occluded{true};
          case SDL_WINDOWEVENT_SHOWN:
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_EXPOSED:
            // The system asks for the window's contents again.
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED) w.redraw_requested = true;
            if (!w.occluded) return std::nullopt;
            w.occluded = false;
            return Occluded{false};
          case SDL_WINDOWEVENT_ENTER: return CursorEntered{};
          case SDL_WINDOWEVENT_LEAVE: return CursorLeft{};
          case SDL_WINDOWEVENT_DISPLAY_CHANGED: return ScaleFactorChanged{window->scale_factor()};
          default: return std::nullopt;
        }
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        if (e.key.windowID != w.id && e.key.windowID != 0) return std::nullopt;
        return KeyInput{key_of(e.key.keysym.scancode), e.type == SDL_KEYDOWN, e.key.repeat != 0, false};
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (e.button.which == SDL_TOUCH_MOUSEID) return std::nullopt;
        return MouseInput{button_of(e.button.button), e.type == SDL_MOUSEBUTTONDOWN};
      case SDL_MOUSEWHEEL: {
        const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
        return MouseWheel{sign * e.wheel.preciseX, sign * e.wheel.preciseY};
      }
      case SDL_MOUSEMOTION: {
        if (e.motion.which == SDL_TOUCH_MOUSEID) return std::nullopt;
        const double scale = window->scale_factor();
        return CursorMoved{e.motion.x * scale, e.motion.y * scale};
      }
      case SDL_TEXTINPUT: return TextInput{std::string(e.text.text, ::strnlen(e.text.text, sizeof e.text.text))};
      case SDL_TEXTEDITING: return TextInput{};
      default: return std::nullopt;
    }
  }
};

EventLoop::EventLoop(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

std::expected<EventLoop, Error> EventLoop::create() {
  // SDL2 is loaded by the first loop; without it no video device can start.
  if (const auto& loaded = sdl_api::functions(); !loaded)
    return std::unexpected(Error{ErrorCode::Unavailable, "no video device: " + loaded.error()});
  if (loop_exists.exchange(true, std::memory_order_acq_rel))
    return std::unexpected(Error{ErrorCode::Unavailable, "an event loop exists already"});
  // Without a display SDL falls back to drivers that show nothing; only an explicit choice of
  // one (SDL_VIDEODRIVER) keeps it. A display that is named but refuses the connection for a
  // moment (a busy X server) is tried a few more times.
  const char* chosen = environment_value("SDL_VIDEODRIVER");
  const char* x11_display = environment_value("DISPLAY");
  const char* wayland_display = environment_value("WAYLAND_DISPLAY");
  const bool display_named = x11_display != nullptr || wayland_display != nullptr;
  // Nothing named and nothing chosen: SDL's video is not started. It starts only for a display
  // named or a driver chosen in SDL_VIDEODRIVER (kmsdrm or wayland, for example, find their device
  // or socket without either variable); started here, it would try every driver in turn, and
  // Wayland's library would write its own complaint to standard error on the way.
  if (!display_named && chosen == nullptr) {
    loop_exists.store(false, std::memory_order_release);
    return std::unexpected(Error{ErrorCode::Unavailable, std::string(NO_DISPLAY_NAMED)});
  }
  const bool x11_only = chosen == nullptr && x11_display != nullptr && wayland_display == nullptr;
  std::string refusal;
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    if (attempt > 0) sdl().SDL_Delay(CONNECT_RETRY_MS);
    set_hints(x11_only);
    if (start_video() != 0) {
      refusal = start_refusal(chosen, x11_display, wayland_display);
      sdl().SDL_Quit();
      if (!display_named) break;
      continue;
    }
    const char* driver = sdl().SDL_GetCurrentVideoDriver();
    const bool shows_nothing = driver != nullptr && (std::string_view(driver) == "offscreen" || std::string_view(driver) == "dummy");
    if (!shows_nothing || (chosen != nullptr && std::string_view(chosen) == driver)) {
      refusal.clear();
      break;
    }
    sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sdl().SDL_Quit();
    refusal = display_named ? refused_on(x11_display, wayland_display) : std::string(NO_DISPLAY_NAMED);
    if (!display_named) break;
  }
  if (!refusal.empty()) {
    loop_exists.store(false, std::memory_order_release);
    return std::unexpected(Error{ErrorCode::Unavailable, std::move(refusal)});
  }
  // Typed text arrives as text events (the report form's fields read them).
  sdl().SDL_StartTextInput();
  auto impl = std::make_unique<Impl>();
  impl->video = std::make_shared<Video>();
  return EventLoop(std::move(impl));
}

std::expected<std::shared_ptr<Window>, Error> EventLoop::create_window(const WindowAttributes& attributes) {
  if (impl_->window) return std::unexpected(Error{ErrorCode::Window, "a window exists already"});
  const auto clamp = [](std::uint32_t v) {
    return static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(v, 1), 16384));
  };
  // SDL reads the hint when it shows the window; it is put back at once.
  sdl().SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, attributes.active ? "0" : "1");
  SDL_Window* w = sdl().SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         clamp(attributes.width), clamp(attributes.height),
                                         SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  sdl().SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "0");
  if (w == nullptr) return std::unexpected(Error{ErrorCode::Window, sdl_error("creating the window")});
  auto impl = std::make_unique<Window::Impl>();
  impl->video = impl_->video;
  impl->window = w;
  impl->id = sdl().SDL_GetWindowID(w);
  impl_->window = std::make_shared<Window>(std::move(impl));
  return impl_->window;
}

void EventLoop::set_wait() noexcept { impl_->flow = ControlFlow::Wait; }

void EventLoop::set_wait_until(Instant deadline) noexcept {
  impl_->flow = ControlFlow::WaitUntil;
  impl_->deadline = deadline;
}

void EventLoop::set_poll() noexcept { impl_->flow = ControlFlow::Poll; }

void EventLoop::exit() noexcept { impl_->exit = true; }

bool EventLoop::exiting() const noexcept { return impl_->exit; }

std::expected<void, Error> EventLoop::run(Handler& handler) {
  if (impl_->ran) return {};
  impl_->ran = true;
  handler.new_events(*this, StartCause::Init);
  if (!impl_->exit) handler.resumed(*this);
  while (!impl_->exit) {
    SDL_Event e;
    while (!impl_->exit && sdl().SDL_PollEvent(&e) == 1) {
      if (std::optional<WindowEvent> event = impl_->map(e)) handler.window_event(*this, *event);
    }
    if (!impl_->exit && impl_->window && impl_->window->impl().redraw_requested) {
      impl_->window->impl().redraw_requested = false;
      handler.window_event(*this, RedrawRequested{});
    }
    if (!impl_->exit) handler.about_to_wait(*this);
    if (impl_->exit) break;

    StartCause cause = StartCause::Poll;
    const bool redraw_pending = impl_->window && impl_->window->impl().redraw_requested;
    if (!redraw_pending && impl_->flow == ControlFlow::Wait) {
      sdl().SDL_WaitEvent(nullptr);
      cause = StartCause::WaitCancelled;
    } else if (!redraw_pending && impl_->flow == ControlFlow::WaitUntil) {
      // SDL may return before the time asked for: wait again until the instant has passed.
      for (;;) {
        const auto now = Clock::now();
        if (impl_->deadline <= now) {
          cause = StartCause::ResumeTimeReached;
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(impl_->deadline - now).count();
        const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<int>::max()));
        if (sdl().SDL_WaitEventTimeout(nullptr, ms) == 1) {
          cause = StartCause::WaitCancelled;
          break;
        }
      }
    }
    handler.new_events(*this, cause);
  }
  return {};
}

}  // namespace sl_platform::window
