#pragma once
// native_window/camera_input: the camera steps of the window's keys, right-button drag and wheel.
//
//   Delta::steps(1, 0, 0)                      // {yaw 5000, pitch 0, zoom 0}: one Right arrow
//   rig = Delta{0, 3000, 0}.apply(rig);        // one Down arrow
//   rig = Delta{-5000, 0, 0}.apply(rig);       // one Left arrow: yaw 0 becomes 355000
//   Pointer p;  p.set_gate({960, 640, true, false, false});
//   p.event(PointerInput::button(true), false);         // right button down
//   p.event(PointerInput::moved(10.0, 0.0), false);     // first position: no step
//   p.event(PointerInput::moved(20.0, 0.0), false);     // {yaw 2000}
//
// Every step goes through Delta::apply, which bounds one step, keeps a turned yaw within one full
// turn and saturates pitch and distance; no renderer range is applied here (frame preparation
// clamps a copy).
#include <cstdint>
#include <optional>
#include <utility>

#include "sl_client_core/camera.hpp"

namespace sl_client_gpu::native_window {

// Per-step bounds of Delta::apply: 12 key steps of each kind.
inline constexpr std::int32_t MAX_YAW_STEP = 60'000;
inline constexpr std::int32_t MAX_PITCH_STEP = 36'000;
inline constexpr std::int32_t MAX_ZOOM_STEP = 12'000;
// One full turn of yaw: a turned rig's yaw lies in 0 to FULL_TURN_MILLIDEG - 1.
inline constexpr std::int32_t FULL_TURN_MILLIDEG = 360'000;

// Delta: one camera step; millidegrees of yaw and pitch, millimetres of zoom (positive: away from
// the target).
struct Delta {
  std::int32_t yaw = 0;
  std::int32_t pitch = 0;
  std::int32_t zoom = 0;

  // Counts of key steps, each clamped to -12..=12, times 5000, 3000 and 1000.
  static Delta steps(std::int32_t yaw_steps, std::int32_t pitch_steps, std::int32_t zoom_steps) noexcept;
  // The rig moved by this step: each field clamped to its per-step bound, then added. A yaw step
  // turns the camera round: the sum is kept in 0..=359999 by the Euclidean remainder, so turning
  // left from 0 gives 355000 and a turn never ends at a bound; without a yaw step the stored yaw
  // is kept as it is. Pitch saturates at the i32 bounds, the distance at 0 and the u32 maximum.
  sl_client_core::CameraRig apply(sl_client_core::CameraRig rig) const noexcept;
  bool is_zero() const noexcept { return yaw == 0 && pitch == 0 && zoom == 0; }

  friend constexpr bool operator==(const Delta&, const Delta&) = default;
};

// Rounds to the nearest integer, halves away from zero, saturating at the i32 bounds; NaN gives 0.
std::int32_t round_saturating(double value) noexcept;

// PointerGate: the window state the pointer camera is allowed under.
struct PointerGate {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool focused = false;
  bool occluded = false;
  bool modal = false;

  bool allows() const noexcept { return focused && width > 0 && height > 0 && !occluded && !modal; }
  friend constexpr bool operator==(const PointerGate&, const PointerGate&) = default;
};

// PointerInput: Moved (logical pixels), Button (the right button), Wheel (lines, the window
// library's sign), Leave.
struct PointerInput {
  enum class Kind : std::uint8_t { Moved, Button, Wheel, Leave };
  Kind kind = Kind::Leave;
  double x = 0.0;  // Moved: x; Wheel: lines
  double y = 0.0;
  bool pressed = false;

  static PointerInput moved(double x, double y) noexcept { return {Kind::Moved, x, y, false}; }
  static PointerInput button(bool pressed) noexcept { return {Kind::Button, 0.0, 0.0, pressed}; }
  static PointerInput wheel(double lines) noexcept { return {Kind::Wheel, lines, 0.0, false}; }
  static PointerInput leave() noexcept { return {Kind::Leave, 0.0, 0.0, false}; }
};

// Pointer: the right-button orbit and the wheel zoom. Idle until the first gate.
class Pointer {
 public:
  // Forgets the cursor and the anchor and ends a drag; the gate stays.
  void cancel() noexcept;
  // Cancels when `gate` differs from the stored one (or none is stored), then stores it.
  void set_gate(const PointerGate& gate) noexcept;
  // The step of one input; none when nothing moves. `consumed`: the overlay took the event.
  std::optional<Delta> event(const PointerInput& input, bool consumed) noexcept;

  const std::optional<std::pair<double, double>>& cursor() const noexcept { return cursor_; }
  const std::optional<std::pair<double, double>>& anchor() const noexcept { return anchor_; }
  bool dragging() const noexcept { return dragging_; }
  const std::optional<PointerGate>& gate() const noexcept { return gate_; }

 private:
  std::optional<std::pair<double, double>> cursor_;
  std::optional<std::pair<double, double>> anchor_;
  bool dragging_ = false;
  std::optional<PointerGate> gate_;
};

}  // namespace sl_client_gpu::native_window
