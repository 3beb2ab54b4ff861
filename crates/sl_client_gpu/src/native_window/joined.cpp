/*
 * Translates physical keys into the joined host's keys and builds the window title, keeping no
 * state of its own. Letters go through the host's keyboard mapping, while the shifts and Tab map
 * directly and other keys give nothing. The title is the status text, reworded for a public
 * session, then the playback suffix, then the lifecycle notice.
 */
#include "sl_client_gpu/native_window/joined.hpp"

namespace sl_client_gpu::native_window {

std::optional<joined::Key> diagnostic_key(PhysicalKey key, const joined::DiagnosticHost& host) noexcept {
  switch (key.kind) {
    case PhysicalKey::Kind::Letter:
      if (key.letter < 'a' || key.letter > 'z') return std::nullopt;
      return host.keyboard_letter(static_cast<std::uint8_t>(key.letter));
    case PhysicalKey::Kind::ShiftLeft: return joined::Key::ShiftLeft;
    case PhysicalKey::Kind::ShiftRight: return joined::Key::ShiftRight;
    case PhysicalKey::Kind::Tab: return joined::Key::Tab;
    case PhysicalKey::Kind::Other: break;
  }
  return std::nullopt;
}

std::string compose_title(std::string_view status_text, bool public_joined, bool playback,
                          std::optional<std::string_view> lifecycle_notice) {
  std::string title(status_text);
  if (public_joined) {
    constexpr std::string_view local = "LOCAL DIAGNOSTIC: synthetic plane/markers";
    constexpr std::string_view green = "THISTLECOMBE GREEN: public exteriors; authored Idle; gear deferred";
    // The search resumes behind the inserted text, so a replacement is never scanned again.
    for (auto at = title.find(local); at != std::string::npos; at = title.find(local, at + green.size()))
      title.replace(at, local.size(), green);
  }
  if (playback) title += PLAYBACK_SUFFIX;
  if (lifecycle_notice) title += *lifecycle_notice;
  return title;
}

}  // namespace sl_client_gpu::native_window
