/*
 * Keeps what the player currently asks for and gives out at most one tick step per call. Setters
 * record motion, turn and queued cycles; next_disclosed serves an owed stop first, then a queued
 * action, then motion combined with any turn. The caller reports frames through sent, which is how
 * this class knows whether movement went out and a stop is owed.
 */
#include "sl_client_gpu/joined/input.hpp"

namespace sl_client_gpu::joined {

using sl_client_core::ScriptStep;
using sl_client_core::TickStep;
using sl_intent::Action;

std::string_view debug_form(InputError error) noexcept {
  return error == InputError::Disabled ? "Disabled" : "Capacity";
}

void HeldInput::set_enabled(bool enabled) noexcept {
  // Disabling clears on each call, while enabling marks a change only on the off-to-on edge.
  if (!enabled) clear();
  else if (!enabled_) changed_ = true;
  enabled_ = enabled;
}

void HeldInput::clear() noexcept {
  changed_ = true;
  motion_ = Motion{};
  turn_ = HeldTurn{};
  unsampled_motion_.reset();
  head_ = 0;
  count_ = 0;
  // If movement was sent, a zero move is still owed even though everything else is forgotten.
  if (movement_sent_) release_pending_ = true;
}

std::expected<void, InputError> HeldInput::set_motion(const Motion& motion) noexcept {
  if (!enabled_) return std::unexpected(InputError::Disabled);
  const bool differs = motion != motion_;
  if (differs) changed_ = true;
  if (motion.axis_zero() && movement_sent_) release_pending_ = true;
  // A new nonzero motion is kept until sampled, so a change between two ticks is not lost; a zero
  // motion discards it.
  if (differs || motion.axis_zero()) {
    if (motion.axis_zero()) unsampled_motion_.reset();
    else unsampled_motion_ = motion;
  }
  motion_ = motion;
  return {};
}

// Keeps a quick tap alive. If W goes down and up between ticks, set_motion would drop the
// unsampled {0, 1000}; restoring it lets one step move. Once that step is reported sent, motion_
// is already zero, so a stop follows.
std::expected<void, InputError> HeldInput::release_motion(const Motion& motion) noexcept {
  const auto kept = unsampled_motion_;
  if (auto r = set_motion(motion); !r) return r;
  if (motion.axis_zero()) unsampled_motion_ = kept;
  return {};
}

std::expected<void, InputError> HeldInput::set_turn(std::int8_t axis, bool genuine_release, bool neutral) noexcept {
  if (!enabled_) return std::unexpected(InputError::Disabled);
  if (turn_.set(axis, genuine_release, neutral)) changed_ = true;
  return {};
}

std::expected<void, InputError> HeldInput::cycle(bool backwards) noexcept {
  if (!enabled_) return std::unexpected(InputError::Disabled);
  if (count_ == QUEUED_ACTIONS) return std::unexpected(InputError::Capacity);
  // Ring buffer write: with a capacity of 4, head 3 and count 2, the slot is 1. A full queue is
  // refused above instead of overwriting the oldest entry.
  actions_[(head_ + count_) % QUEUED_ACTIONS] = backwards ? Action::CycleBack : Action::Cycle;
  ++count_;
  changed_ = true;
  return {};
}

void HeldInput::sent(const sl_intent::IntentFrame& frame) noexcept {
  const auto& kind = frame.kind;
  if (const auto* aim = kind.get_if<sl_intent::IntentKind::Aim>()) turn_.sent(aim->facing_millideg);
  if (const auto* both = kind.get_if<sl_intent::IntentKind::MoveAim>()) turn_.sent(both->facing_millideg);
  // Stays empty for frames without movement, so an aim on its own does not alter movement_sent_.
  std::optional<bool> nonzero;
  if (const auto* move = kind.get_if<sl_intent::IntentKind::Move>())
    nonzero = move->intent_x_mm != 0 || move->intent_z_mm != 0;
  if (const auto* both = kind.get_if<sl_intent::IntentKind::MoveAim>())
    nonzero = both->intent_x_mm != 0 || both->intent_z_mm != 0;
  if (nonzero) {
    movement_sent_ = *nonzero;
    if (*nonzero && motion_.axis_zero()) release_pending_ = true;
  }
}

std::optional<TickStep> HeldInput::next_disclosed(const std::optional<DisclosedHeading>& disclosed,
                                                  std::uint64_t period_ns) noexcept {
  // Comes before the enabled check, so the stop still goes out after input is disabled.
  if (release_pending_) {
    release_pending_ = false;
    return TickStep::one(ScriptStep{Action::MoveAxis, 0, 0});
  }
  if (!enabled_) return std::nullopt;
  if (count_ > 0) {
    const Action action = actions_[head_];
    head_ = (head_ + 1) % QUEUED_ACTIONS;
    --count_;
    // Ends the held turn and forgets its anchor, so it does not resume after the cycle.
    turn_ = HeldTurn{};
    return TickStep::one(ScriptStep{action, 0, 0});
  }
  // The unsampled motion is taken (and so consumed), else the held one is read.
  const Motion& motion = unsampled_motion_ ? *unsampled_motion_ : motion_;
  const auto turned = turn_.next(disclosed, period_ns);
  // A keyboard turn takes precedence over an aim carried by the motion.
  const bool has_aim = turned.has_value() || motion.aim_millideg.has_value();
  const std::int32_t aim_facing = turned ? turned->first : (motion.aim_millideg ? motion.aim_millideg->first : 0);
  const std::int32_t aim_elevation = turned ? turned->second : (motion.aim_millideg ? motion.aim_millideg->second : 0);
  // Copied before the reset below, because motion may refer to the value inside unsampled_motion_.
  const auto axis = motion.axis;
  const bool sprint = motion.sprint;
  unsampled_motion_.reset();
  if (axis[0] == 0 && axis[1] == 0) {
    if (!has_aim) return std::nullopt;
    return TickStep::one(ScriptStep{Action::Aim, aim_facing, aim_elevation});
  }
  std::optional<ScriptStep> turn;
  if (has_aim) turn = ScriptStep{Action::Aim, aim_facing, aim_elevation};
  std::optional<ScriptStep> sprint_step;
  if (sprint) sprint_step = ScriptStep{Action::Sprint, 0, 0};
  return TickStep::held(ScriptStep{Action::MoveAxis, axis[0], axis[1]}, turn, sprint_step);
}

}  // namespace sl_client_gpu::joined
