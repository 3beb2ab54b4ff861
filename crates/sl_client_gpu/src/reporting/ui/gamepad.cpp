/*
 * Turns controller library events into button events that carry a small device index instead of a
 * library identity. poll() maps each library event to a raw event, and translate() swaps the
 * identity for its position in devices_. That list only grows, so a controller that returns with
 * the same identity gets its old index back.
 */
#include "sl_client_gpu/reporting/ui/gamepad.hpp"

#include <algorithm>

#include "sl_platform/gamepad.hpp"

namespace sl_client_gpu::reporting::ui {

namespace pad = sl_platform::gamepad;

std::vector<PadEvent> PadTranslator::translate(const std::vector<RawPadEvent>& raw) {
  std::vector<PadEvent> out;
  for (const RawPadEvent& e : raw) {
    // The index comes with the first event of any kind, before translation.
    auto it = std::find(devices_.begin(), devices_.end(), e.identity);
    std::size_t device = static_cast<std::size_t>(it - devices_.begin());
    if (it == devices_.end()) {
      // With the list full, events of further controllers are dropped, their disconnects included,
      // so an index stays below MAX_DEVICES.
      if (devices_.size() >= MAX_DEVICES) continue;
      devices_.push_back(e.identity);
      device = devices_.size() - 1;
    }
    switch (e.kind) {
      case RawPadEvent::Kind::Pressed:
      case RawPadEvent::Kind::Released:
        // A button without a mapping arrives empty and is dropped here, though its controller
        // already has an index by now.
        if (e.button)
          out.push_back(PadEvent{PadEvent::Kind::Button, device, *e.button, e.kind == RawPadEvent::Kind::Pressed});
        break;
      case RawPadEvent::Kind::Disconnected: out.push_back(PadEvent{PadEvent::Kind::Disconnected, device, {}, false}); break;
      case RawPadEvent::Kind::Other: break;
    }
  }
  return out;
}

struct Gamepads::Library {
  pad::Library library;
};

// A library that fails to start is no error: library_ stays null, started() answers false and
// poll() gives an empty list.
Gamepads::Gamepads() {
  if (auto started = pad::Library::start()) library_ = std::make_unique<Library>(Library{std::move(*started)});
}
Gamepads::Gamepads(Gamepads&&) noexcept = default;
Gamepads& Gamepads::operator=(Gamepads&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete Library type to destroy it.
Gamepads::~Gamepads() = default;
bool Gamepads::started() const noexcept { return library_ != nullptr; }

std::vector<PadEvent> Gamepads::poll() {
  if (!library_) return {};
  std::vector<RawPadEvent> raw;
  for (const pad::Event& e : library_->library.poll(MAX_EVENTS_PER_POLL)) {
    RawPadEvent r;
    r.identity = e.identity;
    switch (e.kind) {
      case pad::EventKind::Pressed: r.kind = RawPadEvent::Kind::Pressed; break;
      case pad::EventKind::Released: r.kind = RawPadEvent::Kind::Released; break;
      case pad::EventKind::Disconnected: r.kind = RawPadEvent::Kind::Disconnected; break;
      case pad::EventKind::Other: r.kind = RawPadEvent::Kind::Other; break;
    }
    // North, West and Other leave r.button empty, which makes translate() skip the press and the
    // release alike.
    switch (e.button) {
      case pad::Button::Start: r.button = PadButton::Menu; break;
      case pad::Button::South: r.button = PadButton::South; break;
      case pad::Button::East: r.button = PadButton::East; break;
      case pad::Button::DpadUp: r.button = PadButton::DpadUp; break;
      case pad::Button::DpadDown: r.button = PadButton::DpadDown; break;
      case pad::Button::DpadLeft: r.button = PadButton::DpadLeft; break;
      case pad::Button::DpadRight: r.button = PadButton::DpadRight; break;
      case pad::Button::LeftShoulder: r.button = PadButton::LeftShoulder; break;
      case pad::Button::RightShoulder: r.button = PadButton::RightShoulder; break;
      case pad::Button::North:
      case pad::Button::West:
      case pad::Button::Other: break;
    }
    raw.push_back(std::move(r));
  }
  return translator_.translate(raw);
}

}  // namespace sl_client_gpu::reporting::ui
