#pragma once
// reporting/ui/gamepad: the report form's bounded adapter over the game controllers.
//
// At most 128 events and four devices per poll, no thread of its own. A device keeps its index
// for the host's lifetime, so a pad that reconnects gets its index back with every button
// released; events of a fifth pad are dropped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sl_client_gpu/reporting/ui/input.hpp"

namespace sl_client_gpu::reporting::ui {

inline constexpr std::size_t MAX_EVENTS_PER_POLL = 128;

struct PadEvent {
  enum class Kind : std::uint8_t { Button, Disconnected } kind = Kind::Button;
  std::size_t device = 0;
  PadButton button = PadButton::Menu;
  bool pressed = false;
  friend bool operator==(const PadEvent&, const PadEvent&) = default;
};

// One event of the controller library as the adapter sees it.
struct RawPadEvent {
  enum class Kind : std::uint8_t { Pressed, Released, Disconnected, Other } kind = Kind::Other;
  std::string identity;
  std::optional<PadButton> button;  // none for buttons the form does not know
};

// Translates raw events: device indexes by first appearance (at most four), buttons that map.
class PadTranslator {
 public:
  std::vector<PadEvent> translate(const std::vector<RawPadEvent>& raw);
  const std::vector<std::string>& devices() const noexcept { return devices_; }

 private:
  std::vector<std::string> devices_;
};

class Gamepads {
 public:
  // Starts the controller library; a failed start leaves the adapter without one (empty polls).
  Gamepads();
  Gamepads(Gamepads&&) noexcept;
  Gamepads& operator=(Gamepads&&) noexcept;
  ~Gamepads();
  bool started() const noexcept;
  std::vector<PadEvent> poll();
  static std::size_t slot(std::size_t device, PadButton button) noexcept { return pad_slot(device, button); }

 private:
  struct Library;
  std::unique_ptr<Library> library_;
  PadTranslator translator_;
};

}  // namespace sl_client_gpu::reporting::ui
