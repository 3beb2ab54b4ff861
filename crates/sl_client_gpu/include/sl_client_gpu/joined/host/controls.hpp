#pragma once
// joined/host/controls: the key layer between the window (or a developer source) and the
// session's held input.
//
// Three masks of nine keys (down, suppressed, active) are reconciled against a mask of host
// gates and the session's freshness. Input flows only while no gate blocks (the developer
// source ignores focus), the transport is fresh and the session is not stopped. Every reason to
// stop input cancels it, and a key held across a cancellation stays suppressed until it is
// physically released and pressed again.
#include <cstdint>
#include <expected>
#include <string_view>

#include "sl_client_gpu/joined/input.hpp"

namespace sl_client_gpu::joined {

class DevelopmentSession;
class KeyboardBindings;

// An 8-bit mask of host gates; a set bit blocks input.
//   bit 0 (1) not focused, bit 1 (2) not drawable, bit 2 (4) occluded, bit 3 (8) modal.
class Gates {
 public:
  static constexpr std::uint8_t UNFOCUSED = 1, UNDRAWABLE = 2, OCCLUDED = 4, MODAL = 8;

  // A drawable window that is not focused: 1.
  constexpr Gates() noexcept = default;
  static constexpr Gates create(bool focused, bool drawable) noexcept {
    return Gates(static_cast<std::uint8_t>((focused ? 0 : UNFOCUSED) | (drawable ? 0 : UNDRAWABLE)));
  }
  constexpr Gates with_occlusion(bool occluded) const noexcept { return with(OCCLUDED, occluded); }
  constexpr Gates with_modal(bool modal) const noexcept { return with(MODAL, modal); }
  constexpr std::uint8_t bits() const noexcept { return bits_; }
  constexpr static Gates from_bits(std::uint8_t bits) noexcept { return Gates(bits); }

  friend constexpr bool operator==(const Gates&, const Gates&) = default;

 private:
  constexpr explicit Gates(std::uint8_t bits) noexcept : bits_(bits) {}
  constexpr Gates with(std::uint8_t bit, bool set) const noexcept {
    return Gates(static_cast<std::uint8_t>(set ? (bits_ | bit) : (bits_ & ~bit)));
  }
  std::uint8_t bits_ = UNFOCUSED;
};

// Local input ownership only; never control of a server unit.
enum class InputSource : std::uint8_t { Window, Developer };

// Whether `gates` let `source` act (focus is ignored for the developer source).
constexpr bool gates_allow(Gates gates, InputSource source) noexcept {
  const std::uint8_t mask = source == InputSource::Developer
                                ? static_cast<std::uint8_t>(gates.bits() & ~Gates::UNFOCUSED)
                                : gates.bits();
  return mask == 0;
}

// Nine keys with fixed ordinals; the letter keys name roles (W is whatever moves forward).
enum class Key : std::uint8_t { W = 0, A = 1, S = 2, D = 3, ShiftLeft = 4, ShiftRight = 5, Tab = 6, Q = 7, E = 8 };
constexpr std::uint16_t key_bit(Key key) noexcept {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(key));
}
inline constexpr std::uint16_t ALL_KEYS = 0x1FF;

enum class KeySignal : std::uint8_t { Press, Release, Repeat, SyntheticPress, SyntheticRelease };
constexpr bool is_release(KeySignal s) noexcept { return s == KeySignal::Release || s == KeySignal::SyntheticRelease; }
constexpr bool is_synthetic(KeySignal s) noexcept {
  return s == KeySignal::SyntheticPress || s == KeySignal::SyntheticRelease;
}
constexpr bool is_repeat(KeySignal s) noexcept { return s == KeySignal::Repeat; }

class Controls {
 public:
  Controls() noexcept = default;

  bool allowed(const DevelopmentSession& session) const noexcept;
  void cancel(DevelopmentSession& session) noexcept;
  void set_gates(Gates gates, DevelopmentSession& session) noexcept;
  void reconcile(DevelopmentSession& session) noexcept;
  InputSource source() const noexcept { return source_; }
  void set_source(InputSource source, DevelopmentSession& session) noexcept;
  std::expected<void, InputError> key(Key key, KeySignal signal, bool consumed, DevelopmentSession& session) noexcept;
  void quarantine_all() noexcept;

  Gates gates() const noexcept { return gates_; }
  std::uint16_t down() const noexcept { return down_; }
  std::uint16_t suppressed() const noexcept { return suppressed_; }
  std::uint16_t active() const noexcept { return active_; }

 private:
  bool is_active(Key k) const noexcept { return (active_ & key_bit(k)) != 0; }
  bool is_down(Key k) const noexcept { return (down_ & key_bit(k)) != 0; }
  std::expected<void, InputError> motion_from_keys(bool released, DevelopmentSession& session) noexcept;

  Gates gates_;
  InputSource source_ = InputSource::Window;
  std::uint16_t down_ = 0;
  std::uint16_t suppressed_ = 0;
  std::uint16_t active_ = 0;
};

}  // namespace sl_client_gpu::joined
