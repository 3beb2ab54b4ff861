/*
 * Limits a camera rig to declared ranges and reports which parts changed. RigRanges::clamp passes
 * distance, pitch and yaw through RigRange::clamp, which widens to 128 bits, bounds or wraps the
 * value, snaps it to the step grid and narrows it back. A disallowed attachment is replaced by a
 * default one, and the results are then fitted to the rig's own field widths.
 */
#include "sl_client_core/camera.hpp"

#include <limits>

namespace sl_client_core {
namespace {

__extension__ typedef __int128 Wide;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(Wide v) noexcept {
  if (v > I64_MAX) return I64_MAX;
  if (v < I64_MIN) return I64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::pair<std::int64_t, bool> RigRange::clamp(std::int64_t value) const noexcept {
  // An inverted range collapses to its minimum and counts as changed even when the value already
  // equals min.
  if (max < min) return {min, true};
  // Computed in 128 bits so that no declaration can make the arithmetic undefined; results
  // that leave 64 bits saturate.
  Wide result = 0;
  if (wrapping && step > 0) {
    // The span includes one step past max: min 0, max 359 and step 1 give 360, so -10 leaves
    // remainder -10 and becomes 350.
    const Wide span = static_cast<Wide>(max) - min + step;
    Wide rem = (static_cast<Wide>(value) - min) % span;
    if (rem < 0) rem += span;
    result = min + rem;
  } else {
    result = value < min ? min : (value > max ? max : value);
  }
  if (step > 0) {
    // Rounds to the nearest grid point counted from min, ties upward: min 0 and step 10 turn 25
    // into 30. If max is 25, the cap brings it back to 25.
    const Wide d = result - min;
    Wide snapped = min + ((d + step / 2) / step) * static_cast<Wide>(step);
    if (snapped > max) snapped = max;
    result = snapped;
  }
  const std::int64_t out = saturate(result);
  return {out, out != value};
}

std::pair<CameraRig, RigClamp> RigRanges::clamp(CameraRig rig) const noexcept {
  RigClamp report;
  const auto [distance, distance_changed] = distance_mm.clamp(rig.distance_mm);
  const auto [pitch, pitch_changed] = pitch_millideg.clamp(rig.pitch_millideg);
  const auto [yaw, yaw_changed] = yaw_millideg.clamp(rig.yaw_millideg);
  report.distance = distance_changed ? 1 : 0;
  report.pitch = pitch_changed ? 1 : 0;
  report.yaw = yaw_changed ? 1 : 0;

  RigAttachment attachment = rig.attachment;
  const bool allowed = attachment.is_point() ? attachment_point : attachment_entity;
  if (!allowed) {
    attachment = RigAttachment{};
    report.attachment = 1;
  }
  report.adjusted = report.distance + report.pitch + report.yaw + report.attachment;

  CameraRig out;
  out.attachment = attachment;
  const std::int64_t d = distance < 0 ? 0 : distance;
  out.distance_mm = d > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(d);
  auto narrow = [](std::int64_t v, std::int32_t fallback) {
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
      return fallback;
    return static_cast<std::int32_t>(v);
  };
  out.pitch_millideg = narrow(pitch, rig.pitch_millideg);
  out.yaw_millideg = narrow(yaw, rig.yaw_millideg);
  return {out, report};
}

}  // namespace sl_client_core
