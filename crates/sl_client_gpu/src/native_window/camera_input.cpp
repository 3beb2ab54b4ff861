/*
 * Turns key steps and mouse events into bounded camera changes, and applies such a change to a
 * rig. Pointer keeps the cursor position, the drag anchor and the button state between events;
 * event() reads them to build a Delta, and apply() adds that Delta to the yaw, pitch and distance.
 * A consumed event, a closed gate, a gate change, a leave, or a non-finite move or wheel value
 * clears that state.
 */
#include "sl_client_gpu/native_window/camera_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sl_client_gpu::native_window {

namespace {

// Keys and mouse share the same largest change: 12 * 5000 and 300 * 200 both give 60000 of yaw, 12
// * 3000 and 180 * 200 both give 36000 of pitch.
constexpr std::int32_t MAX_KEY_STEPS = 12;
constexpr std::int32_t YAW_PER_STEP = 5000;
constexpr std::int32_t PITCH_PER_STEP = 3000;
constexpr std::int32_t ZOOM_PER_STEP = 1000;
constexpr double MAX_DRAG_X = 300.0;
constexpr double MAX_DRAG_Y = 180.0;
constexpr double MILLIDEG_PER_PIXEL = 200.0;
constexpr double MAX_WHEEL_LINES = 12.0;
constexpr double MM_PER_LINE = 1000.0;

std::int32_t add_i32(std::int32_t value, std::int32_t step) noexcept {
  const std::int64_t sum = std::int64_t{value} + step;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The yaw after a turn by `step`: the exact sum (64 bits hold any two i32) reduced to its
// Euclidean remainder of a full turn. A zero step keeps the yaw exactly as stored.
std::int32_t turn(std::int32_t yaw, std::int32_t step) noexcept {
  if (step == 0) return yaw;
  const std::int64_t rest = (std::int64_t{yaw} + step) % FULL_TURN_MILLIDEG;
  return static_cast<std::int32_t>(rest < 0 ? rest + FULL_TURN_MILLIDEG : rest);
}

}  // namespace

std::int32_t round_saturating(double value) noexcept {
  // NaN would pass both range checks below, so it leaves first; those checks in turn come before
  // the cast, because converting a double outside the integer's range is undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

Delta Delta::steps(std::int32_t yaw_steps, std::int32_t pitch_steps, std::int32_t zoom_steps) noexcept {
  const auto bounded = [](std::int32_t n) { return std::clamp(n, -MAX_KEY_STEPS, MAX_KEY_STEPS); };
  return {bounded(yaw_steps) * YAW_PER_STEP, bounded(pitch_steps) * PITCH_PER_STEP, bounded(zoom_steps) * ZOOM_PER_STEP};
}

sl_client_core::CameraRig Delta::apply(sl_client_core::CameraRig rig) const noexcept {
  rig.yaw_millideg = turn(rig.yaw_millideg, std::clamp(yaw, -MAX_YAW_STEP, MAX_YAW_STEP));
  rig.pitch_millideg = add_i32(rig.pitch_millideg, std::clamp(pitch, -MAX_PITCH_STEP, MAX_PITCH_STEP));
  // Summed in 64 bits, so that a zoom past zero ends at 0 instead of wrapping to a huge unsigned
  // distance.
  const std::int64_t distance = std::int64_t{rig.distance_mm} + std::clamp(zoom, -MAX_ZOOM_STEP, MAX_ZOOM_STEP);
  rig.distance_mm = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(distance, 0, std::numeric_limits<std::uint32_t>::max()));
  return rig;
}

void Pointer::cancel() noexcept {
  cursor_.reset();
  anchor_.reset();
  dragging_ = false;
}

void Pointer::set_gate(const PointerGate& gate) noexcept {
  if (gate_ != gate) cancel();
  gate_ = gate;
}

std::optional<Delta> Pointer::event(const PointerInput& input, bool consumed) noexcept {
  if (consumed || !gate_ || !gate_->allows()) {
    cancel();
    return std::nullopt;
  }
  Delta delta;
  switch (input.kind) {
    case PointerInput::Kind::Button:
      dragging_ = input.pressed;
      // A press before any move leaves the anchor empty; the next move then sets it and yields no
      // turn.
      anchor_ = input.pressed ? cursor_ : std::nullopt;
      return std::nullopt;
    case PointerInput::Kind::Wheel:
      if (!std::isfinite(input.x)) {
        cancel();
        return std::nullopt;
      }
      // Positive lines give a negative zoom: 3 lines become -3000, which shortens the distance.
      delta.zoom = round_saturating(-std::clamp(input.x, -MAX_WHEEL_LINES, MAX_WHEEL_LINES) * MM_PER_LINE);
      break;
    case PointerInput::Kind::Leave:
      cancel();
      return std::nullopt;
    case PointerInput::Kind::Moved: {
      if (!std::isfinite(input.x) || !std::isfinite(input.y)) {
        cancel();
        return std::nullopt;
      }
      cursor_ = std::pair(input.x, input.y);
      if (!dragging_) return std::nullopt;
      const std::optional<std::pair<double, double>> previous = anchor_;
      // The anchor takes the full position even when the turn is cut: a jump of 500 pixels turns
      // by 60000, and the other 200 pixels are dropped, not carried into the next move.
      anchor_ = std::pair(input.x, input.y);
      if (!previous) return std::nullopt;
      delta.yaw = round_saturating(std::clamp(input.x - previous->first, -MAX_DRAG_X, MAX_DRAG_X) * MILLIDEG_PER_PIXEL);
      delta.pitch = round_saturating(std::clamp(input.y - previous->second, -MAX_DRAG_Y, MAX_DRAG_Y) * MILLIDEG_PER_PIXEL);
      break;
    }
  }
  if (delta.is_zero()) return std::nullopt;
  return delta;
}

}  // namespace sl_client_gpu::native_window
