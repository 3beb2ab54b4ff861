#pragma once
// reporting/ui/input: the report form's input gate, focus ring and controller mapping.
//
// The gate decides for every physical button edge whether the world may see it: while the form
// is open every edge is consumed, and a button still held when the form opens or closes stays
// quarantined until it is released (that release is consumed too), so closing the form never
// manufactures a gameplay press.
//
//   InputGate gate;
//   gate.edge(key_slot(KEY_W), true);   // false: reaches the world
//   gate.set_open(true);                // true: clear held gameplay input; W quarantined
//   gate.set_open(false);
//   gate.edge(key_slot(KEY_W), false);  // true: the release that ends the quarantine
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sl_client_gpu::reporting::ui {

enum class UiAction : std::uint8_t { OpenReport, Next, Previous, Activate, Back, Left, Right, Up, Down };

enum class PadButton : std::uint8_t { Menu, South, East, DpadUp, DpadDown, DpadLeft, DpadRight, LeftShoulder, RightShoulder };

// Physical key codes: the window library's scancode numbers, all below 400.
using KeyCode = std::uint32_t;
inline constexpr KeyCode KEY_TAB = 43;
inline constexpr KeyCode KEY_ESCAPE = 41;
inline constexpr KeyCode KEY_F8 = 65;
inline constexpr KeyCode KEY_F9 = 66;
inline constexpr KeyCode KEY_F10 = 67;
inline constexpr KeyCode KEY_W = 26;

// Bindings: the report form's open key and open controller button.
struct Bindings {
  KeyCode open_key = KEY_F8;
  PadButton open_pad = PadButton::Menu;

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

inline constexpr std::size_t TRACKED_BUTTONS = 512;
inline constexpr std::size_t PAD_SLOT_START = 448;
inline constexpr std::size_t SLOTS_PER_PAD = 16;
inline constexpr std::size_t MAX_DEVICES = 4;
inline constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

// Slot numbers: keys 0-399, mouse 400-447 (left, right, middle, back, forward, then 405 + n),
// controller buttons 448 + 16 x device + ordinal. NO_SLOT for anything outside.
std::size_t key_slot(KeyCode code) noexcept;
enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward, Other };
std::size_t mouse_slot(MouseButton button, std::uint32_t other_index = 0) noexcept;
std::size_t pad_slot(std::size_t device, PadButton button) noexcept;

class InputGate {
 public:
  // Records the form's open state; true when it changed (the host clears its gameplay input).
  bool set_open(bool open) noexcept;
  bool focused() const noexcept { return focused_; }
  bool is_open() const noexcept { return open_; }
  bool quarantined() const noexcept { return quarantine_; }
  bool blocks_world() const noexcept { return open_ || quarantine_ || !focused_; }
  bool blocks_developer_world() const noexcept { return open_ || quarantine_; }
  // One physical edge; true when the host must keep it from the world.
  bool edge(std::size_t slot, bool down) noexcept;
  // Window focus gained or lost: every slot released, quarantine cleared.
  void focus(bool focused) noexcept;
  // Releases the slots [first, first + count); the quarantine stays only while a slot is held.
  void device_disconnected(std::size_t first, std::size_t count) noexcept;

 private:
  bool any_held() const noexcept;
  bool open_ = false;
  bool quarantine_ = false;
  bool focused_ = true;
  std::array<bool, TRACKED_BUTTONS> held_{};
};

// pad_action: a controller press to a form action.
std::optional<UiAction> pad_action(PadButton button, const Bindings& bindings, bool form_open) noexcept;

// Field: the stable focus identities of the form's controls.
enum class FieldKind : std::uint8_t {
  Description,
  Expected,
  Steps,
  Category,
  Save,
  Export,
  Delete,
  Close,
  ExportPath,
  ExportLocation,
  CopyExport,
  List,
  Reopen,
  Discard,
  CaptureSnapshot,
  CaptureDiagnostics,
  EvidencePreview,
  EvidenceConsent,
  EvidenceRemove,
  Keyboard,
};

struct Field {
  FieldKind kind = FieldKind::Description;
  std::uint8_t index = 0;  // Reopen, EvidencePreview/Consent/Remove and Keyboard only

  static constexpr Field of(FieldKind k, std::uint8_t i = 0) noexcept { return Field{k, i}; }
  // A number unique per field, used as the toolkit identity.
  std::uint32_t key() const noexcept { return (std::uint32_t{static_cast<std::uint8_t>(kind)} << 8) | index; }
  friend bool operator==(const Field&, const Field&) = default;
};

class FocusRing {
 public:
  static constexpr std::size_t LIMIT = 128;

  void update(const std::vector<Field>& fields);
  std::optional<Field> selected() const noexcept { return selected_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  void select(Field field);
  void prefer(Field field) noexcept { selected_ = field; }
  std::optional<Field> step(bool forward);

 private:
  std::vector<Field> fields_;
  std::optional<Field> selected_;
};

}  // namespace sl_client_gpu::reporting::ui
