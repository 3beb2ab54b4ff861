#pragma once
// sl_client_core/track: camera samples and the target lock.
//
// A `CameraSample` records what the camera showed at one tick. In the recording ring it is a
// 39-byte little-endian camera-track record (kind `Camera`); a highlight replay reads it back to
// put the camera where it was.
//
//   auto s = CameraSample::of(42, rig, false, std::nullopt);
//   auto bytes = s.encode();                    // 39 bytes
//   CameraSample::decode(bytes) == s;           // true
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "sl_client_core/camera.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

// A locked row as stored in a sample: raw stream handle and local id.
using LockedRow = std::pair<std::uint64_t, std::uint16_t>;

struct CameraSample {
  static constexpr std::size_t RECORD_BYTES = 39;

  std::uint64_t tick = 0;
  std::int32_t x_mm = 0;
  std::int32_t y_mm = 0;
  std::uint32_t distance_mm = 0;
  std::int32_t pitch_millideg = 0;
  std::int32_t yaw_millideg = 0;
  bool perspective_third = false;
  std::optional<LockedRow> locked;

  // The sample of `rig` at `tick`. A `Point` attachment gives the target coordinates; an
  // `Entity` attachment gives (0, 0): a sample records a place, not a row reference, so
  // callers replace an entity by the point where it was disclosed first.
  static CameraSample of(std::uint64_t tick, const CameraRig& rig, bool perspective_third,
                         std::optional<LockedRow> locked) noexcept;

  // The rig the sample describes: a `Point` at (x_mm, y_mm) with its distance, pitch and yaw.
  CameraRig rig() const noexcept;

  // The 39-byte camera-track record: tick, distance, pitch, yaw, x, y (little-endian), flags
  // (bit 0 third person, bit 1 locked), locked handle, locked local id (zeros when unlocked).
  std::array<std::uint8_t, RECORD_BYTES> encode() const noexcept;

  // The sample of a camera-track record; nothing unless `bytes` is exactly 39 bytes. The locked
  // pair is read only when flag bit 1 is set; flag bits 2 to 7 are ignored.
  static std::optional<CameraSample> decode(std::span<const std::uint8_t> bytes) noexcept;

  friend bool operator==(const CameraSample&, const CameraSample&) = default;
};

// The core's target lock: unlocked, or locked on one row.
class TargetLock {
 public:
  constexpr TargetLock() noexcept = default;
  static constexpr TargetLock on(sl_intent::SubscriptionHandle handle,
                                 std::uint16_t local_id) noexcept {
    TargetLock lock;
    lock.row_ = std::pair{handle, local_id};
    return lock;
  }

  // The locked row, if any.
  constexpr std::optional<std::pair<sl_intent::SubscriptionHandle, std::uint16_t>> locked()
      const noexcept {
    return row_;
  }
  // The locked row in the form a camera sample stores it.
  constexpr std::optional<LockedRow> locked_raw() const noexcept {
    if (!row_) return std::nullopt;
    return LockedRow{row_->first.raw(), row_->second};
  }

  friend constexpr bool operator==(const TargetLock&, const TargetLock&) = default;

 private:
  std::optional<std::pair<sl_intent::SubscriptionHandle, std::uint16_t>> row_;
};

}  // namespace sl_client_core
