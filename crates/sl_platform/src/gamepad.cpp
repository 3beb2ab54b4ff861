/*
 * Turns SDL game controller events into the library's own `Event` values and offers a virtual pad
 * to produce such events. `Library` and `VirtualPad` each start the SDL controller subsystem once
 * and stop it once. SDL counts these starts, so both can live side by side in any order of
 * destruction. Input set on a pad goes through SDL's own queue and comes out of `Library::poll`.
 */
#include "sl_platform/gamepad.hpp"

#include <utility>

#include "sdl_api.hpp"

namespace sl_platform::gamepad {
namespace {

// SDL's functions. Library::start and VirtualPad::attach are the ways in and check that they
// loaded; everything else here runs on what they started.
const sdl_api::Api& sdl() { return *sdl_api::functions(); }

// Face buttons are named by position, following SDL's layout with A at the bottom and Y at the
// top. Buttons without a counterpart, such as Back or the stick clicks, all become Other.
Button button_of(std::uint8_t b) {
  switch (b) {
    case SDL_CONTROLLER_BUTTON_START: return Button::Start;
    case SDL_CONTROLLER_BUTTON_A: return Button::South;
    case SDL_CONTROLLER_BUTTON_B: return Button::East;
    case SDL_CONTROLLER_BUTTON_Y: return Button::North;
    case SDL_CONTROLLER_BUTTON_X: return Button::West;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return Button::DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return Button::DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return Button::DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return Button::DpadRight;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return Button::LeftShoulder;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return Button::RightShoulder;
    default: return Button::Other;
  }
}

// The reverse of `button_of` for the named buttons. Other stands for several SDL buttons at once,
// so it has no way back and gives the invalid value.
SDL_GameControllerButton sdl_button(Button b) {
  switch (b) {
    case Button::Start: return SDL_CONTROLLER_BUTTON_START;
    case Button::South: return SDL_CONTROLLER_BUTTON_A;
    case Button::East: return SDL_CONTROLLER_BUTTON_B;
    case Button::North: return SDL_CONTROLLER_BUTTON_Y;
    case Button::West: return SDL_CONTROLLER_BUTTON_X;
    case Button::DpadUp: return SDL_CONTROLLER_BUTTON_DPAD_UP;
    case Button::DpadDown: return SDL_CONTROLLER_BUTTON_DPAD_DOWN;
    case Button::DpadLeft: return SDL_CONTROLLER_BUTTON_DPAD_LEFT;
    case Button::DpadRight: return SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
    case Button::LeftShoulder: return SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
    case Button::RightShoulder: return SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
    case Button::Other: break;
  }
  return SDL_CONTROLLER_BUTTON_INVALID;
}

// GUID text plus the device path or serial when the system gives one.
std::string identity_of(SDL_JoystickID instance) {
  SDL_GameController* controller = sdl().SDL_GameControllerFromInstanceID(instance);
  SDL_Joystick* joystick = controller != nullptr ? sdl().SDL_GameControllerGetJoystick(controller) : nullptr;
  if (joystick == nullptr) return "instance-" + std::to_string(instance);
  // SDL writes 32 hex digits and a NUL, so 64 bytes leave room to spare.
  char guid[64] = {};
  sdl().SDL_JoystickGetGUIDString(sdl().SDL_JoystickGetGUID(joystick), guid, sizeof guid);
  std::string out = guid;
  if (const char* serial = sdl().SDL_JoystickGetSerial(joystick)) out += std::string("/") + serial;
  if (const char* path = sdl().SDL_JoystickPath(joystick)) out += std::string("@") + path;
  return out;
}

}  // namespace

std::optional<Library> Library::start() {
  // SDL2 is loaded by the first start; without it the controller subsystem cannot start.
  if (!sdl_api::functions()) return std::nullopt;
  // Each successful start has to be matched by one stop. `active_` records that this object owes
  // it, and on failure nothing is owed.
  if (sdl().SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return std::nullopt;
  Library library;
  library.active_ = true;
  // Controllers present before the start announce themselves as added devices.
  return library;
}

// The debt to stop the subsystem moves along: the source becomes inactive, its destructor does
// nothing and its `poll` returns no events.
Library::Library(Library&& other) noexcept : active_(std::exchange(other.active_, false)) {}
Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (active_) sdl().SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}
Library::~Library() {
  if (active_) sdl().SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Returns at most `max_events` events, in queue order; further ones stay in SDL's queue for the
// next call. An inactive library or a maximum of 0 gives an empty result without touching SDL.
std::vector<Event> Library::poll(std::size_t max_events) {
  std::vector<Event> out;
  if (!active_ || max_events == 0) return out;
  sdl().SDL_PumpEvents();
  std::vector<SDL_Event> events(max_events);
  // Only the controller range is taken out, so window, keyboard and other events stay queued for
  // whoever else reads them. An error gives a negative count, and the loop below then does not
  // run.
  const int n = sdl().SDL_PeepEvents(events.data(), static_cast<int>(max_events), SDL_GETEVENT,
                                     SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERSENSORUPDATE);
  for (int i = 0; i < n; ++i) {
    const SDL_Event& e = events[static_cast<std::size_t>(i)];
    Event event;
    switch (e.type) {
      case SDL_CONTROLLERDEVICEADDED: {
        // For an added device `which` is a device index, while the other events carry an instance
        // id, so the id has to be fetched from the opened controller. Opening is also what makes
        // SDL send its button events. If it fails, the event is still reported, named by the
        // index.
        SDL_GameController* controller = sdl().SDL_GameControllerOpen(e.cdevice.which);
        event.identity =
            controller != nullptr
                ? identity_of(sdl().SDL_JoystickInstanceID(sdl().SDL_GameControllerGetJoystick(controller)))
                : "device-" + std::to_string(e.cdevice.which);
        break;
      }
      case SDL_CONTROLLERDEVICEREMOVED:
        event.kind = EventKind::Disconnected;
        // The identity must be read before the close below. Afterwards SDL no longer finds the
        // instance, and the name would not match the one given when the device was added.
        event.identity = identity_of(e.cdevice.which);
        if (SDL_GameController* c = sdl().SDL_GameControllerFromInstanceID(e.cdevice.which))
          sdl().SDL_GameControllerClose(c);
        break;
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        event.kind = e.type == SDL_CONTROLLERBUTTONDOWN ? EventKind::Pressed : EventKind::Released;
        event.identity = identity_of(e.cbutton.which);
        event.button = button_of(e.cbutton.button);
        break;
      default:
        event.identity = identity_of(static_cast<SDL_JoystickID>(e.cdevice.which));
        break;
    }
    out.push_back(std::move(event));
  }
  return out;
}

// Creates the pad or returns nothing. SDL must load, the subsystem must start and the device must
// attach.
std::optional<VirtualPad> VirtualPad::attach(const std::string& name) {
  if (!sdl_api::functions()) return std::nullopt;
  // A test process has no focused window; its pad events must still arrive.
  sdl().SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (sdl().SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return std::nullopt;
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = name.c_str();
  const int index = sdl().SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    // Takes back the start made above, since no `VirtualPad` exists yet whose `detach` would do
    // it.
    sdl().SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return std::nullopt;
  }
  VirtualPad pad;
  pad.index_ = index;
  // If this open gives null, the pad is still returned: `set` then does nothing and `detach` skips
  // the close.
  pad.joystick_ = sdl().SDL_JoystickOpen(index);
  return pad;
}

// The source is left with index -1, which `detach` takes as nothing to do, so the device is given
// back only once.
VirtualPad::VirtualPad(VirtualPad&& other) noexcept
    : index_(std::exchange(other.index_, -1)), joystick_(std::exchange(other.joystick_, nullptr)) {}
VirtualPad& VirtualPad::operator=(VirtualPad&& other) noexcept {
  if (this != &other) {
    // The pad held so far has to go first; overwriting its index and pointer would leave its
    // device attached and its subsystem start unmatched.
    detach();
    index_ = std::exchange(other.index_, -1);
    joystick_ = std::exchange(other.joystick_, nullptr);
  }
  return *this;
}
VirtualPad::~VirtualPad() { detach(); }

void VirtualPad::set(Button button, bool down) {
  if (joystick_ == nullptr) return;
  sdl().SDL_JoystickSetVirtualButton(static_cast<SDL_Joystick*>(joystick_), sdl_button(button), down ? 1 : 0);
  // Setting the button only stores the state. The update makes SDL compare it with the previous
  // one and queue an event, so a press can be seen by the next `poll`, and setting the same state
  // twice gives no second event.
  sdl().SDL_JoystickUpdate();
}

void VirtualPad::detach() {
  // An index of -1 marks a pad that is empty, moved from or already detached, which makes repeated
  // calls harmless.
  if (index_ < 0) return;
  if (joystick_ != nullptr) sdl().SDL_JoystickClose(static_cast<SDL_Joystick*>(joystick_));
  // The virtual device's index may have moved: detach the one with our instance.
  for (int i = 0; i < sdl().SDL_NumJoysticks(); ++i)
    if (sdl().SDL_JoystickIsVirtual(i)) {
      sdl().SDL_JoystickDetachVirtual(i);
      break;
    }
  joystick_ = nullptr;
  index_ = -1;
  // Comes last because the calls above need the subsystem running. It matches the one start made
  // in `attach`; a `Library` still active keeps the subsystem going.
  sdl().SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace sl_platform::gamepad
