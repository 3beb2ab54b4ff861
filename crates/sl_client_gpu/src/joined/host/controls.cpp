/*
 * Turns key events into motion, turn and cycle requests on the session's held input. Three masks
 * with one bit per key carry the state: down_ for held keys, active_ for those acting, and
 * suppressed_ for those barred until released. When input stops being allowed, held keys become
 * suppressed, so they need a fresh press to act again.
 */
#include "sl_client_gpu/joined/host/controls.hpp"

#include "sl_client_gpu/joined/host/keyboard.hpp"
#include "sl_client_gpu/joined/session.hpp"

namespace sl_client_gpu::joined {

bool Controls::allowed(const DevelopmentSession& session) const noexcept {
  return gates_allow(gates_, source_) && session.fresh() && !session.status().is_stopped();
}

// down_ is kept, because the later release must still be matched to clear the suppression.
void Controls::cancel(DevelopmentSession& session) noexcept {
  suppressed_ = static_cast<std::uint16_t>(suppressed_ | down_);
  active_ = 0;
  session.set_input_enabled(false);
}

// While input is disallowed this cancels on each call, which also catches keys pressed since the
// last one.
void Controls::reconcile(DevelopmentSession& session) noexcept {
  const bool allow = allowed(session);
  if (!allow) cancel(session);
  if (session.input().enabled() != allow) session.set_input_enabled(allow);
}

void Controls::set_gates(Gates gates, DevelopmentSession& session) noexcept {
  // XOR leaves the gates that differ. Focus is masked out for the Developer source, so a focus
  // change does not drop its keys; other changes cancel held keys even when a gate opens.
  std::uint8_t changed = static_cast<std::uint8_t>(gates.bits() ^ gates_.bits());
  if (source_ == InputSource::Developer) changed = static_cast<std::uint8_t>(changed & ~Gates::UNFOCUSED);
  if (changed != 0) cancel(session);
  gates_ = gates;
  reconcile(session);
}

void Controls::set_source(InputSource source, DevelopmentSession& session) noexcept {
  if (source != source_) cancel(session);
  source_ = source;
}

// Suppresses keys that are not in down_ too, since a key held before events arrived is unknown
// here. Each must be seen released once before it can act.
void Controls::quarantine_all() noexcept {
  suppressed_ = ALL_KEYS;
  active_ = 0;
}

std::expected<void, InputError> Controls::motion_from_keys(bool released, DevelopmentSession& session) noexcept {
  HeldInput& input = session.input_mut();
  const int turn = (is_active(Key::E) ? 1 : 0) - (is_active(Key::Q) ? 1 : 0);
  // Uses down, not active, so a suppressed turn key still counts as held.
  const bool neutral = !is_down(Key::Q) && !is_down(Key::E);
  if (auto r = input.set_turn(static_cast<std::int8_t>(turn), released, neutral); !r) return r;
  Motion motion;
  // Opposite keys cancel out: W with D gives {1000, 1000}, while A with D gives 0 on the first
  // axis.
  motion.axis = {((is_active(Key::D) ? 1 : 0) - (is_active(Key::A) ? 1 : 0)) * 1000,
                 ((is_active(Key::W) ? 1 : 0) - (is_active(Key::S) ? 1 : 0)) * 1000};
  motion.sprint = is_active(Key::ShiftLeft) || is_active(Key::ShiftRight);
  return released ? input.release_motion(motion) : input.set_motion(motion);
}

std::expected<void, InputError> Controls::key(Key key, KeySignal signal, bool consumed,
                                              DevelopmentSession& session) noexcept {
  const std::uint16_t bit = key_bit(key);
  const bool was_down = (down_ & bit) != 0;
  const bool release = is_release(signal);
  // A release clears its bit from all three masks even when input is blocked, so no key stays
  // stuck.
  if (release) {
    down_ = static_cast<std::uint16_t>(down_ & ~bit);
    suppressed_ = static_cast<std::uint16_t>(suppressed_ & ~bit);
    active_ = static_cast<std::uint16_t>(active_ & ~bit);
  } else {
    down_ = static_cast<std::uint16_t>(down_ | bit);
  }
  reconcile(session);
  const bool allow = allowed(session);
  // A press that may not act is barred until its release. A consumed or synthetic release still
  // stops motion, but passes false so it does not count as a genuine tap.
  if (!allow || consumed || is_synthetic(signal)) {
    if (!release) {
      suppressed_ = static_cast<std::uint16_t>(suppressed_ | bit);
      return {};
    }
    if (allow) return motion_from_keys(false, session);
    return {};
  }
  if (!release && (is_repeat(signal) || was_down || (suppressed_ & bit) != 0)) return {};
  if (!release) active_ = static_cast<std::uint16_t>(active_ | bit);

  if (key == Key::Tab) {
    if (release) return {};
    const bool backwards = is_active(Key::ShiftLeft) || is_active(Key::ShiftRight);
    // Held turn keys are barred until released, so a turn does not run on past the cycle. The turn
    // is dropped even if the queue then refuses the action.
    const std::uint16_t turn_down = static_cast<std::uint16_t>(down_ & (key_bit(Key::Q) | key_bit(Key::E)));
    suppressed_ = static_cast<std::uint16_t>(suppressed_ | turn_down);
    active_ = static_cast<std::uint16_t>(active_ & ~(key_bit(Key::Q) | key_bit(Key::E)));
    HeldInput& input = session.input_mut();
    if (auto r = input.set_turn(0, false, !is_down(Key::Q) && !is_down(Key::E)); !r) return r;
    return input.cycle(backwards);
  }
  return motion_from_keys(release, session);
}

// ---------------------------------------------------------------------------------------------
// Keyboard bindings

std::expected<KeyboardBindings, std::string_view> KeyboardBindings::parse(std::string_view movement,
                                                                          std::string_view turn) {
  if (movement.size() != 4 || turn.size() != 2)
    return std::unexpected(std::string_view("keyboard binding requires four movement and two turn letters"));
  KeyboardBindings out;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto c = static_cast<std::uint8_t>(i < 4 ? movement[i] : turn[i - 4]);
    bool fine = c >= 'a' && c <= 'z';
    // Compares with the letters already accepted: "wasw" fails at index 3 because w is taken.
    for (std::size_t j = 0; j < i && fine; ++j) fine = out.letters_[j] != c;
    if (!fine) return std::unexpected(std::string_view("keyboard binding letters must be distinct lowercase ASCII"));
    out.letters_[i] = c;
  }
  return out;
}

std::optional<Key> KeyboardBindings::resolve(std::uint8_t letter) const noexcept {
  // Must match the order parse stores, movement then turn. After parse("ijkl", "uo"), i resolves
  // to W and u to Q.
  static constexpr Key ORDER[6] = {Key::W, Key::A, Key::S, Key::D, Key::Q, Key::E};
  for (std::size_t i = 0; i < 6; ++i)
    if (letters_[i] == letter) return ORDER[i];
  return std::nullopt;
}

}  // namespace sl_client_gpu::joined
