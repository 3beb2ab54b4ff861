/*
 * Turns a camera rig at one tick into a flat sample and back, and packs samples into byte records
 * of one fixed length. encode and decode use the same offsets and flag bits, so a change to the
 * layout has to be made in both.
 */
#include "sl_client_core/track.hpp"

#include "le_bytes.hpp"

namespace sl_client_core {

CameraSample CameraSample::of(std::uint64_t tick, const CameraRig& rig, bool perspective_third,
                              std::optional<LockedRow> locked) noexcept {
  CameraSample s;
  s.tick = tick;
  // An attachment that is not a point leaves x_mm and y_mm at their defaults.
  if (const auto* p = rig.attachment.as_point()) {
    s.x_mm = p->x_mm;
    s.y_mm = p->y_mm;
  }
  s.distance_mm = rig.distance_mm;
  s.pitch_millideg = rig.pitch_millideg;
  s.yaw_millideg = rig.yaw_millideg;
  s.perspective_third = perspective_third;
  s.locked = locked;
  return s;
}

CameraRig CameraSample::rig() const noexcept {
  CameraRig r;
  // The rebuilt rig is attached to a point, whatever the sampled rig was attached to.
  r.attachment = RigAttachment::point(x_mm, y_mm);
  r.distance_mm = distance_mm;
  r.pitch_millideg = pitch_millideg;
  r.yaw_millideg = yaw_millideg;
  return r;
}

std::array<std::uint8_t, CameraSample::RECORD_BYTES> CameraSample::encode() const noexcept {
  std::array<std::uint8_t, RECORD_BYTES> out{};
  std::uint8_t* p = out.data();
  le::put<std::uint64_t>(p + 0, tick);
  le::put<std::uint32_t>(p + 8, distance_mm);
  le::put<std::int32_t>(p + 12, pitch_millideg);
  le::put<std::int32_t>(p + 16, yaw_millideg);
  le::put<std::int32_t>(p + 20, x_mm);
  le::put<std::int32_t>(p + 24, y_mm);
  std::uint8_t flags = perspective_third ? 0x01 : 0x00;
  // Without a lock the ten bytes after the flags are zero, so only this bit tells it from a lock
  // whose two values are both 0.
  if (locked) flags = static_cast<std::uint8_t>(flags | 0x02);
  p[28] = flags;
  le::put<std::uint64_t>(p + 29, locked ? locked->first : 0);
  le::put<std::uint16_t>(p + 37, locked ? locked->second : 0);
  return out;
}

std::optional<CameraSample> CameraSample::decode(std::span<const std::uint8_t> bytes) noexcept {
  // The reads below take bare pointers, so the length must be checked first.
  if (bytes.size() != RECORD_BYTES) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  CameraSample s;
  s.tick = le::get<std::uint64_t>(p + 0);
  s.distance_mm = le::get<std::uint32_t>(p + 8);
  s.pitch_millideg = le::get<std::int32_t>(p + 12);
  s.yaw_millideg = le::get<std::int32_t>(p + 16);
  s.x_mm = le::get<std::int32_t>(p + 20);
  s.y_mm = le::get<std::int32_t>(p + 24);
  const std::uint8_t flags = p[28];
  s.perspective_third = (flags & 0x01) != 0;
  if ((flags & 0x02) != 0)
    s.locked = LockedRow{le::get<std::uint64_t>(p + 29), le::get<std::uint16_t>(p + 37)};
  return s;
}

}  // namespace sl_client_core
