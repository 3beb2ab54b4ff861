/*
 * Checks how camera ranges limit a rig, and how the core stores one. A RigRange limits a single
 * number and says whether it changed; a RigRanges applies one range per numeric rig field plus a
 * rule on attachment kinds, and returns the limited rig with a report that counts the changes. The
 * tests compare both halves of that pair. The last test shows that ClientCore applies no range
 * itself, so a caller that needs limits has to clamp before set_rig.
 */
#include "sl_client_core/camera.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace camera_test {
namespace {

// Other tests copy these ranges and alter a few members, so changing a limit here shifts their
// expected numbers too.
RigRanges gpu_ranges() {
  return RigRanges{"sl_client_gpu",
                   RigRange::closed(0, 250000),
                   RigRange::closed(-89000, 89000),
                   RigRange{0, 359999, 0, true},
                   true,
                   true};
}

TEST(RigRange, ClampTable) {
  struct Case {
    RigRange range;
    std::int64_t value;
    std::int64_t expected;
    bool adjusted;
  };
  // With a step of 1000 a full turn is 359000 + 1000 = 360000, so -1000 comes back as 359000 and
  // 720000, two turns, as 0.
  const RigRange wrap{0, 359000, 1000, true};
  // In the last row the grid counts from min: min + 2 * max is max - 1, the grid point nearest to
  // max.
  const Case cases[] = {
      {wrap, 360000, 0, true},
      {wrap, 720000, 0, true},
      {wrap, -1000, 359000, true},
      {wrap, 1499, 1000, true},
      {wrap, 1500, 2000, true},  // halves round up
      {wrap, 359600, 359000, true},  // the snap gives 360000, capped at max
      {wrap, 2000, 2000, false},
      {RigRange{0, 359999, 0, true}, 365000, 359999, true},  // wrapping without a step limits
      {RigRange{0, 359999, 0, true}, -5000, 0, true},
      {RigRange::closed(10, 5), 10, 10, true},  // empty: always min, always adjusted
      {RigRange::closed(10, 5), 7, 10, true},
      {RigRange::closed(-5, 5), 3, 3, false},
      // Arithmetic beyond 64 bits saturates instead of overflowing.
      {RigRange{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::int64_t>::max(), true},
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto [v, adjusted] = c.range.clamp(c.value);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(adjusted, c.adjusted);
  }
}

TEST(RigRanges, GpuDeclaration) {
  const RigRanges gpu = gpu_ranges();
  CameraRig inside{RigAttachment::point(1, 2), 1000, -45000, 90000};
  const auto [same, none] = gpu.clamp(inside);
  EXPECT_EQ(same, inside);
  EXPECT_EQ(none.adjusted, 0u);
  EXPECT_FALSE(none.clamped_anything());

  // Distance and pitch are both out of range, so the total is 2 while each field's own counter is
  // 1.
  CameraRig far{RigAttachment::point(0, 0), 300000, -90000, 0};
  const auto [clamped, report] = gpu.clamp(far);
  EXPECT_EQ(clamped.distance_mm, 250000u);
  EXPECT_EQ(clamped.pitch_millideg, -89000);
  EXPECT_EQ(report.adjusted, 2u);
  EXPECT_EQ(report.distance, 1u);
  EXPECT_EQ(report.pitch, 1u);
  EXPECT_TRUE(report.clamped_anything());

  // Bounds are inclusive: a distance of 0 and a pitch of -89000 sit exactly on them and count as
  // unchanged.
  CameraRig edge{RigAttachment::point(0, 0), 0, -89000, 0};
  EXPECT_EQ(gpu.clamp(edge).second.adjusted, 0u);
}

TEST(RigRanges, AttachmentKinds) {
  RigRanges points_only = gpu_ranges();
  points_only.attachment_entity = false;
  // An attachment kind that is switched off is not an error; it becomes the point (0, 0) and
  // counts as one adjustment.
  CameraRig entity{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(7), 3), 10, 0, 0};
  const auto [rig, report] = points_only.clamp(entity);
  EXPECT_EQ(rig.attachment, RigAttachment::point(0, 0));
  EXPECT_EQ(report.attachment, 1u);
  EXPECT_EQ(report.adjusted, 1u);

  RigRanges entities_only = gpu_ranges();
  entities_only.attachment_entity = false;
  entities_only.attachment_point = true;
  CameraRig point{RigAttachment::point(5, 6), 10, 0, 0};
  EXPECT_EQ(entities_only.clamp(point).first.attachment, RigAttachment::point(5, 6));
}

TEST(RigRanges, NarrowingBack) {
  RigRanges huge = gpu_ranges();
  // The lower bound of 5000000000 does not fit the rig's unsigned 32-bit distance, so the result
  // stops at 4294967295.
  huge.distance_mm = RigRange::closed(5'000'000'000LL, 6'000'000'000LL);
  huge.pitch_millideg = RigRange::closed(3'000'000'000LL, 4'000'000'000LL);
  CameraRig rig{RigAttachment::point(0, 0), 10, 1234, 0};
  const auto [out, report] = huge.clamp(rig);
  EXPECT_EQ(out.distance_mm, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(out.pitch_millideg, 1234);  // did not fit 32 bits: the input's value stays
  EXPECT_EQ(report.pitch, 1u);

  RigRanges negative = gpu_ranges();
  // The distance 10 is limited to -50, which an unsigned field cannot hold, so 0 is stored.
  negative.distance_mm = RigRange::closed(-100, -50);
  EXPECT_EQ(negative.clamp(rig).first.distance_mm, 0u);
}

TEST(CameraRig, CoreStoresRigUnchecked) {
  ClientCore core(core_fixtures::keyboard_bindings());
  EXPECT_EQ(core.rig(), CameraRig{});
  const CameraRig wild{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(9), 2),
                       4'000'000'000u, -400000, 7'000'000};
  const std::size_t records = core.ring().record_count();
  core.set_rig(wild);
  EXPECT_EQ(core.rig(), wild);
  // set_rig writes nothing to the ring; camera samples get there through record_camera.
  EXPECT_EQ(core.ring().record_count(), records);
}

}  // namespace
}  // namespace camera_test
}  // namespace sl_client_core
