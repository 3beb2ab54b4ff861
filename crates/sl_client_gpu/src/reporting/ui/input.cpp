/*
 * Decides which button edges belong to the form and which to the world, and how controller buttons
 * move through the form. Keys, mouse buttons and controller buttons share one slot numbering,
 * which InputGate uses to remember what is held. When the form opens or closes with something
 * held, a quarantine starts, and after closing it lasts until all tracked buttons are up.
 * FocusRing keeps the selected field valid while the list of fields changes.
 */
#include "sl_client_gpu/reporting/ui/input.hpp"

#include <algorithm>

namespace sl_client_gpu::reporting::ui {

std::size_t key_slot(KeyCode code) noexcept { return code < 400 ? code : NO_SLOT; }

std::size_t mouse_slot(MouseButton button, std::uint32_t other_index) noexcept {
  switch (button) {
    case MouseButton::Left: return 400;
    case MouseButton::Right: return 401;
    case MouseButton::Middle: return 402;
    case MouseButton::Back: return 403;
    case MouseButton::Forward: return 404;
    case MouseButton::Other: break;
  }
  // The sum is made in 64 bits: in 32 bits, an index of 4294967295 would wrap to 404, the slot of
  // the Forward button.
  const std::uint64_t slot = 405ull + other_index;
  return slot < PAD_SLOT_START ? static_cast<std::size_t>(slot) : NO_SLOT;
}

std::size_t pad_slot(std::size_t device, PadButton button) noexcept {
  if (device >= MAX_DEVICES) return NO_SLOT;
  return PAD_SLOT_START + SLOTS_PER_PAD * device + static_cast<std::size_t>(button);
}

bool InputGate::any_held() const noexcept { return std::any_of(held_.begin(), held_.end(), [](bool b) { return b; }); }

bool InputGate::set_open(bool open) noexcept {
  if (open == open_) return false;
  open_ = open;
  quarantine_ = any_held();
  return true;
}

bool InputGate::edge(std::size_t slot, bool down) noexcept {
  // The answer is taken before the slot changes, so the release that ends a quarantine is still
  // judged by the state before it.
  const bool answer = blocks_world();
  // A button without a slot cannot be followed to its release, so it is reported as blocked.
  if (slot >= TRACKED_BUTTONS) return true;
  held_[slot] = down;
  if (!open_ && quarantine_ && !any_held()) quarantine_ = false;
  return answer;
}

void InputGate::focus(bool focused) noexcept {
  focused_ = focused;
  // Releases may go to another window while focus is away, so nothing is kept as held across a
  // focus change.
  held_.fill(false);
  quarantine_ = false;
}

void InputGate::device_disconnected(std::size_t first, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = first + i;
    // The first test catches a sum that wrapped around.
    if (slot < first || slot >= TRACKED_BUTTONS) break;
    held_[slot] = false;
  }
  quarantine_ = quarantine_ && any_held();
}

std::optional<UiAction> pad_action(PadButton button, const Bindings& bindings, bool form_open) noexcept {
  if (!form_open) return button == bindings.open_pad ? std::optional(UiAction::OpenReport) : std::nullopt;
  switch (button) {
    case PadButton::Menu:
    case PadButton::East: return UiAction::Back;
    case PadButton::South: return UiAction::Activate;
    case PadButton::DpadUp: return UiAction::Up;
    case PadButton::DpadDown: return UiAction::Down;
    case PadButton::DpadLeft: return UiAction::Left;
    case PadButton::DpadRight: return UiAction::Right;
    case PadButton::LeftShoulder: return UiAction::Previous;
    case PadButton::RightShoulder: return UiAction::Next;
  }
  return std::nullopt;
}

void FocusRing::update(const std::vector<Field>& fields) {
  fields_.clear();
  const std::size_t n = std::min(fields.size(), LIMIT);
  for (std::size_t i = 0; i < n; ++i)
    if (std::find(fields_.begin(), fields_.end(), fields[i]) == fields_.end()) fields_.push_back(fields[i]);
  // The selection survives a new list if its field is still there; otherwise it moves to the first
  // field, or to none for an empty list.
  if (!selected_ || std::find(fields_.begin(), fields_.end(), *selected_) == fields_.end())
    selected_ = fields_.empty() ? std::nullopt : std::optional<Field>(fields_.front());
}

void FocusRing::select(Field field) {
  if (std::find(fields_.begin(), fields_.end(), field) != fields_.end()) selected_ = field;
}

std::optional<Field> FocusRing::step(bool forward) {
  if (fields_.empty()) {
    selected_.reset();
    return std::nullopt;
  }
  std::size_t position = 0;
  if (selected_) {
    auto it = std::find(fields_.begin(), fields_.end(), *selected_);
    if (it != fields_.end()) position = static_cast<std::size_t>(it - fields_.begin());
  }
  const std::size_t n = fields_.size();
  // Adding n before subtracting keeps the unsigned value from going below zero: with 3 fields,
  // stepping back from 0 gives (0 + 3 - 1) % 3 = 2.
  position = forward ? (position + 1) % n : (position + n - 1) % n;
  selected_ = fields_[position];
  return selected_;
}

}  // namespace sl_client_gpu::reporting::ui
