#pragma once
// joined/input: the device-independent held input of a joined session.
//
// `HeldInput` holds the current movement, a relative keyboard turn and queued one-shot actions,
// and turns them into at most one tick step per input tick. A short tap sends exactly one
// movement followed by one neutral release; a release is owed only after a nonzero movement was
// actually sent.
//
//   HeldInput input;
//   input.set_motion({{0, 1000}, std::nullopt, false});   // W held
//   auto step = input.next_disclosed(std::nullopt, 50'000'000);   // Held walk (0, 1000)
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "sl_client_core/compound.hpp"
#include "sl_client_gpu/joined/input/turn.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/codec.hpp"

namespace sl_client_gpu::joined {

// A world-plane deflection in thousandths (sideways +right, forward +forward), an optional
// absolute aim (facing, elevation) in millidegrees, and sprint.
struct Motion {
  std::array<std::int32_t, 2> axis{0, 0};
  std::optional<std::pair<std::int32_t, std::int32_t>> aim_millideg;
  bool sprint = false;

  bool axis_zero() const noexcept { return axis[0] == 0 && axis[1] == 0; }
  friend bool operator==(const Motion&, const Motion&) = default;
};

enum class InputError : std::uint8_t { Disabled, Capacity };
// "Disabled" or "Capacity".
std::string_view debug_form(InputError error) noexcept;

class HeldInput {
 public:
  static constexpr std::size_t QUEUED_ACTIONS = 16;

  HeldInput() = default;

  // Disabling clears everything; an enable never restores an earlier hold.
  void set_enabled(bool enabled) noexcept;
  bool enabled() const noexcept { return enabled_; }
  // Drops motion, turn and queued actions; one neutral movement stays owed after a sent movement.
  void clear() noexcept;
  std::expected<void, InputError> set_motion(const Motion& motion) noexcept;
  // A real, accepted key release: a tap pressed and released between two ticks still sends once.
  std::expected<void, InputError> release_motion(const Motion& motion) noexcept;
  std::expected<void, InputError> set_turn(std::int8_t axis, bool genuine_release, bool neutral) noexcept;
  // Queues Cycle (or CycleBack when `backwards`). Capacity with 16 queued.
  std::expected<void, InputError> cycle(bool backwards) noexcept;

  bool turn_needs_heading() const noexcept { return turn_.active(); }
  bool take_changed() noexcept {
    const bool was = changed_;
    changed_ = false;
    return was;
  }
  // After an intent was sent.
  void sent(const sl_intent::IntentFrame& frame) noexcept;
  // The step of the next tick, or none.
  std::optional<sl_client_core::TickStep> next_disclosed(const std::optional<DisclosedHeading>& disclosed,
                                                         std::uint64_t period_ns) noexcept;

  const Motion& motion() const noexcept { return motion_; }
  const HeldTurn& turn() const noexcept { return turn_; }
  std::size_t queued_actions() const noexcept { return count_; }
  bool release_pending() const noexcept { return release_pending_; }
  bool movement_sent() const noexcept { return movement_sent_; }
  bool changed() const noexcept { return changed_; }

 private:
  bool enabled_ = true;
  Motion motion_;
  HeldTurn turn_;
  std::optional<Motion> unsampled_motion_;
  // A fixed ring of queued actions (no allocation).
  std::array<sl_intent::Action, QUEUED_ACTIONS> actions_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool release_pending_ = false;
  bool movement_sent_ = false;
  bool changed_ = false;
};

}  // namespace sl_client_gpu::joined
