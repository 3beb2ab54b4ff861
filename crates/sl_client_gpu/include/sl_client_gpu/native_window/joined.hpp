#pragma once
// native_window/joined: what a joined window adds to the window application, in the parts that
// do not need the window itself: the key signal of a keyboard event, the diagnostic key of a
// physical key and the title composition.
//
//   auto key = diagnostic_key(PhysicalKey::letter('w'), host);       // Key::W
//   host.key(*key, key_signal(true, false, false), consumed);         // KeySignal::Press
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sl_client_gpu/joined/host.hpp"

namespace sl_client_gpu::native_window {

inline constexpr std::chrono::milliseconds TITLE_PERIOD{250};
inline constexpr std::string_view PLAYBACK_SUFFIX =
    " | LOCAL PLAYBACK: no gameplay input; live session still updating";

// The signal of a keyboard event from its state and the window library's marks.
constexpr joined::KeySignal key_signal(bool pressed, bool synthetic, bool repeat) noexcept {
  if (!pressed) return synthetic ? joined::KeySignal::SyntheticRelease : joined::KeySignal::Release;
  if (synthetic) return joined::KeySignal::SyntheticPress;
  return repeat ? joined::KeySignal::Repeat : joined::KeySignal::Press;
}

// A physical key as far as the joined session cares: one of the 26 letter keys (by its
// lower-case letter), left or right Shift, Tab, or anything else.
struct PhysicalKey {
  enum class Kind : std::uint8_t { Letter, ShiftLeft, ShiftRight, Tab, Other };
  Kind kind = Kind::Other;
  char letter = 0;  // 'a'..'z' for Letter

  static constexpr PhysicalKey of_letter(char lower) noexcept { return {Kind::Letter, lower}; }
  static constexpr PhysicalKey of(Kind kind) noexcept { return {kind, 0}; }
};

// Letters through the host's keyboard bindings (movement and turn letters only); Shift and Tab
// directly; every other key gives none.
std::optional<joined::Key> diagnostic_key(PhysicalKey key, const joined::DiagnosticHost& host) noexcept;

// The window title: the host's status text, relabelled for the public session, with the
// playback suffix and the lifecycle notice appended.
std::string compose_title(std::string_view status_text, bool public_joined, bool playback,
                          std::optional<std::string_view> lifecycle_notice);

}  // namespace sl_client_gpu::native_window
