#pragma once
// gamepad: game controllers over SDL2, as per-device button events.
//
//   auto pads = Library::start();          // none when the controller subsystem cannot start
//   for (const Event& e : pads->poll(128)) // press, release and disconnect, in arrival order
//     ...
//
// The library starts no thread. Each device is named by a stable identity (its GUID and, where
// the system gives one, its path or serial), so the same pad reconnecting is recognised.
// Repeats do not exist for controller buttons; triggers are axes and never become buttons.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sl_platform::gamepad {

// Positional button names.
enum class Button : std::uint8_t {
  Start,
  South,
  East,
  North,
  West,
  DpadUp,
  DpadDown,
  DpadLeft,
  DpadRight,
  LeftShoulder,
  RightShoulder,
  Other,
};

enum class EventKind : std::uint8_t { Pressed, Released, Disconnected, Other };

struct Event {
  EventKind kind = EventKind::Other;
  std::string identity;  // the device's stable identity
  Button button = Button::Other;
};

class Library {
 public:
  // Starts the controller subsystem (loading SDL2 the first time); none when it cannot start.
  static std::optional<Library> start();
  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Takes at most `max_events` controller events (every one taken counts, also those that are
  // not buttons); opens controllers as they are added.
  std::vector<Event> poll(std::size_t max_events);

 private:
  Library() = default;
  bool active_ = false;
};

// For tests: a virtual game controller that the library sees as a real one.
class VirtualPad {
 public:
  static std::optional<VirtualPad> attach(const std::string& name);
  VirtualPad(VirtualPad&&) noexcept;
  VirtualPad& operator=(VirtualPad&&) noexcept;
  ~VirtualPad();
  void set(Button button, bool down);
  void detach();

 private:
  VirtualPad() = default;
  int index_ = -1;
  void* joystick_ = nullptr;
};

}  // namespace sl_platform::gamepad
