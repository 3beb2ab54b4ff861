/*
 * Angle reduction is checked on its own, then camera samples are followed from a rig to a 39-byte
 * record and back. Samples are built by hand or with CameraSample::of, encoded, edited at fixed
 * offsets and decoded, so the decode tests depend on the byte layout that the first sample test
 * fixes. The last test passes a sample through a ClientCore and reads it back from the end of the
 * ring.
 */
#include "sl_client_core/track.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sl_client_core/aim.hpp"
#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace track_test {
namespace {

TEST(Aim, WrapAndFacing) {
  EXPECT_EQ(wrap_millideg(-1), 359999);
  EXPECT_EQ(wrap_millideg(360000), 0);
  EXPECT_EQ(wrap_millideg(-360000), 0);
  // The remainder of -2147483648 by 360000 is -83648, and one more turn gives 276352. The minimum
  // has no positive counterpart, so negating it first would overflow.
  EXPECT_EQ(wrap_millideg(std::numeric_limits<std::int32_t>::min()), 276352);
  EXPECT_EQ(facing_millideg(3600), 0);
  EXPECT_EQ(facing_millideg(-1), 359900);
  // Facings count tenths of a degree: 32767 is 3276700 millidegrees, and taking off nine turns
  // leaves 36700.
  EXPECT_EQ(facing_millideg(32767), 36700);
}

TEST(CameraSample, RecordLayout) {
  CameraSample s;
  s.tick = 0x0102030405060708;
  s.x_mm = -2;
  s.y_mm = 3;
  s.distance_mm = 0xAABBCCDD;
  s.pitch_millideg = -45000;
  s.yaw_millideg = 90000;
  s.perspective_third = true;
  s.locked = LockedRow{0x1122334455667788, 0x99AA};
  const auto b = s.encode();
  // Tick 8, distance 4, pitch and yaw 8, x and y 8, flags 1, lock 8 + 2: 39 bytes.
  ASSERT_EQ(b.size(), 39u);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[8], 0xDD);  // distance comes before the target
  EXPECT_EQ(b[20], 0xFE);  // x = -2, little-endian
  EXPECT_EQ(b[24], 0x03);
  EXPECT_EQ(b[28], 0x03);  // third person + locked
  EXPECT_EQ(b[29], 0x88);
  EXPECT_EQ(b[37], 0xAA);
  EXPECT_EQ(b[38], 0x99);
  // Pitch and yaw, in bytes 12 to 19, are checked only by this round trip.
  EXPECT_EQ(CameraSample::decode(b), s);
}

TEST(CameraSample, DecodeRules) {
  CameraSample plain = CameraSample::of(5, CameraRig{RigAttachment::point(7, 8), 100, -10, 20}, false,
                                        std::nullopt);
  auto bytes = plain.encode();
  EXPECT_EQ(bytes[28], 0);
  for (std::size_t i = 29; i < 39; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(CameraSample::decode(bytes), plain);

  std::vector<std::uint8_t> short_one(bytes.begin(), bytes.end() - 1);
  std::vector<std::uint8_t> long_one(bytes.begin(), bytes.end());
  long_one.push_back(0);
  EXPECT_FALSE(CameraSample::decode(short_one));
  EXPECT_FALSE(CameraSample::decode(long_one));

  auto locked = bytes;
  locked[28] = 2;
  locked[29] = 9;
  const auto with_lock = CameraSample::decode(locked);
  ASSERT_TRUE(with_lock);
  EXPECT_FALSE(with_lock->perspective_third);
  // The flag bit alone decides that a lock exists; the bytes left at zero are read as a plain 0.
  EXPECT_EQ(with_lock->locked, (LockedRow{9, 0}));

  auto stray = bytes;
  stray[28] = 0xFC;  // bits 2-7 are ignored
  stray[30] = 0x55;  // lock bytes without flag bit 1 are ignored
  const auto ignored = CameraSample::decode(stray);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->locked);
  EXPECT_FALSE(ignored->perspective_third);
}

TEST(CameraSample, EntityAttachmentRecordsOrigin) {
  const CameraRig rig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(4), 1), 9, 8, 7};
  const CameraSample s = CameraSample::of(1, rig, false, std::nullopt);
  // The entity is not resolved to its position: the sample holds the origin, and rig() turns it
  // into a point attachment.
  EXPECT_EQ(s.x_mm, 0);
  EXPECT_EQ(s.y_mm, 0);
  EXPECT_EQ(s.rig(), (CameraRig{RigAttachment::point(0, 0), 9, 8, 7}));
}

TEST(CameraSample, CoreRecordsAndToggles) {
  ClientCore core(core_fixtures::keyboard_bindings());
  EXPECT_FALSE(core.lock().locked());
  const CameraSample s = CameraSample::of(0, core.rig(), core.perspective_third(), core.lock().locked_raw());
  EXPECT_EQ(s.encode()[28] & 0x02, 0);

  ASSERT_TRUE(core.on_downstream(core_fixtures::heartbeat(1, 77)));
  // Counted after the heartbeat, so that the one extra record below can only come from
  // record_camera.
  const std::size_t before = core.ring().record_count();
  ASSERT_TRUE(core.record_camera(s));
  const auto records = core.ring().records();
  ASSERT_EQ(records.size(), before + 1);
  const RingRecord& last = records.back();
  EXPECT_EQ(last.kind, RecordKind::Camera);
  EXPECT_EQ(last.first_tick, 77u);
  EXPECT_EQ(last.frame_tick, 0u);
  // The sample was built with tick 0, yet the record carries 77, the tick of the heartbeat.
  EXPECT_EQ(last.tick, 77u);
  EXPECT_EQ(last.payload.size(), 39u);

  // The third-person flag shares a toggle byte with the sheathed toggle.
  ASSERT_FALSE(core.replay_tick(TickStep::one({sl_intent::Action::Sheathe, 0, 0})));
  ASSERT_TRUE(core.sheathed());
  core.set_perspective_third(true);
  EXPECT_TRUE(core.perspective_third());
  EXPECT_TRUE(core.sheathed());
  core.set_perspective_third(false);
  EXPECT_FALSE(core.perspective_third());
  EXPECT_TRUE(core.sheathed());
}

}  // namespace
}  // namespace track_test
}  // namespace sl_client_core
