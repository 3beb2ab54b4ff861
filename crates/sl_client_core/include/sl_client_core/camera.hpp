#pragma once
// sl_client_core/camera: the camera rig and the ranges a renderer can draw.
//
// The core holds one `CameraRig` exactly as its host set it and never limits it. A renderer
// declares the ranges it can draw (`RigRanges`), and frame preparation clamps the core's rig to
// them for one frame, reporting what had to change (`RigClamp`). Lengths are millimetres,
// angles millidegrees; no floating point.
//
//   RigRange wrap{0, 359000, 1000, true};
//   wrap.clamp(359600);                 // {359000, true}: the snap gives 360000, capped at max
//   RigRange::closed(0, 250000).clamp(300000);   // {250000, true}
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "sl_intent/social.hpp"

namespace sl_client_core {

// ------------------------------------------------------------------------------------------
// Rig
// ------------------------------------------------------------------------------------------

// A fixed point of the ground plane (the two horizontal coordinates, millimetres).
struct PointAttachment {
  std::int32_t x_mm = 0;
  std::int32_t y_mm = 0;
  friend constexpr bool operator==(const PointAttachment&, const PointAttachment&) = default;
};

// One disclosed row, named by its stream handle and local id.
struct EntityAttachment {
  sl_intent::SubscriptionHandle handle;
  std::uint16_t local_id = 0;
  friend constexpr bool operator==(const EntityAttachment&, const EntityAttachment&) = default;
};

// What the camera looks at: `Point` (index 0) or `Entity` (index 1). The default is a point
// at (0, 0).
struct RigAttachment {
  std::variant<PointAttachment, EntityAttachment> value;

  static constexpr RigAttachment point(std::int32_t x_mm, std::int32_t y_mm) noexcept {
    return RigAttachment{PointAttachment{x_mm, y_mm}};
  }
  static constexpr RigAttachment entity(sl_intent::SubscriptionHandle handle,
                                        std::uint16_t local_id) noexcept {
    return RigAttachment{EntityAttachment{handle, local_id}};
  }

  constexpr bool is_point() const noexcept { return value.index() == 0; }
  constexpr bool is_entity() const noexcept { return value.index() == 1; }
  // The point or entity, or nullptr when the attachment is of the other kind.
  constexpr const PointAttachment* as_point() const noexcept {
    return std::get_if<PointAttachment>(&value);
  }
  constexpr const EntityAttachment* as_entity() const noexcept {
    return std::get_if<EntityAttachment>(&value);
  }

  friend constexpr bool operator==(const RigAttachment&, const RigAttachment&) = default;
};

// The client's own description of its camera. The default is a point at (0, 0) with distance,
// pitch and yaw 0. Compared field by field.
struct CameraRig {
  RigAttachment attachment;
  std::uint32_t distance_mm = 0;
  std::int32_t pitch_millideg = 0;  // negative looks down
  std::int32_t yaw_millideg = 0;

  friend constexpr bool operator==(const CameraRig&, const CameraRig&) = default;
};

// ------------------------------------------------------------------------------------------
// Ranges
// ------------------------------------------------------------------------------------------

// The range one rig field may take. Empty when `max` < `min`. `step` <= 0 means no grid;
// `wrapping` is honoured only with `step` > 0 (a wrapping range without a step limits).
struct RigRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  bool wrapping = false;

  // [min, max] with no grid and no wrap.
  static constexpr RigRange closed(std::int64_t lo, std::int64_t hi) noexcept {
    return RigRange{lo, hi, 0, false};
  }

  // The adjusted value and whether it differs from `value`:
  //  1. empty range: (min, true), even when value == min;
  //  2. wrapping with step > 0: min + Euclidean (value - min) mod (max - min + step);
  //     otherwise value limited to [min, max];
  //  3. step > 0: snapped to the grid from min, halves rounding up, then capped at max.
  // Arithmetic that would leave 64 bits saturates.
  std::pair<std::int64_t, bool> clamp(std::int64_t value) const noexcept;

  friend constexpr bool operator==(const RigRange&, const RigRange&) = default;
};

// The report of one clamp: how many rig fields were adjusted (0 to 4) and which.
struct RigClamp {
  std::size_t adjusted = 0;
  std::size_t distance = 0;
  std::size_t pitch = 0;
  std::size_t yaw = 0;
  std::size_t attachment = 0;

  constexpr bool clamped_anything() const noexcept { return adjusted != 0; }
  friend constexpr bool operator==(const RigClamp&, const RigClamp&) = default;
};

// What one renderer can draw.
struct RigRanges {
  std::string_view renderer;  // static text naming the declaring renderer
  RigRange distance_mm;
  RigRange pitch_millideg;
  RigRange yaw_millideg;
  bool attachment_entity = false;
  bool attachment_point = false;

  // The rig limited to these ranges, and what changed. An attachment of a kind the renderer
  // cannot draw becomes the default point (0, 0). Narrowing back: distance raised to 0 and
  // saturated at u32 max; a pitch or yaw that would not fit 32 bits keeps the input's value.
  std::pair<CameraRig, RigClamp> clamp(CameraRig rig) const noexcept;
};

// A renderer that declares the rig ranges it draws.
class DeclaresRigRanges {
 public:
  virtual ~DeclaresRigRanges() = default;
  virtual RigRanges declared_rig_ranges() const = 0;
};

}  // namespace sl_client_core
