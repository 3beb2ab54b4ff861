#pragma once
// joined/host/keyboard: which physical letters move and turn.
//
//   auto b = KeyboardBindings::parse("zqsd", "ae");   // z forward, q left, a turn left
//   b->resolve('z');                                  // Key::W
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sl_client_gpu/joined/host/controls.hpp"

namespace sl_client_gpu::joined {

class KeyboardBindings {
 public:
  // "wasd" then "qe".
  KeyboardBindings() noexcept = default;

  // Errors (fixed texts): "keyboard binding requires four movement and two turn letters",
  // "keyboard binding letters must be distinct lowercase ASCII".
  static std::expected<KeyboardBindings, std::string_view> parse(std::string_view movement, std::string_view turn);
  // The key a letter stands for (W, A, S, D, Q, E in binding order), or none. Changes nothing.
  std::optional<Key> resolve(std::uint8_t letter) const noexcept;
  const std::array<std::uint8_t, 6>& letters() const noexcept { return letters_; }

  friend bool operator==(const KeyboardBindings&, const KeyboardBindings&) = default;

 private:
  std::array<std::uint8_t, 6> letters_{'w', 'a', 's', 'd', 'q', 'e'};
};

}  // namespace sl_client_gpu::joined
