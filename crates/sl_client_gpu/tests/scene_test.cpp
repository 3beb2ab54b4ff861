// Placement transforms against hand-computed matrices: translation x yaw about +Y x scale.
#include <gtest/gtest.h>

#include <cmath>

#include "sl_client_gpu/scene.hpp"

namespace scene_test {
namespace {

using namespace sl_client_gpu;

// Units are integers: millimetres, thousandths of a degree and thousandths of scale, so a scale of
// 1000 means unchanged size.
sl_content::Placement placement(std::array<std::int32_t, 3> position, std::uint32_t yaw,
                                std::array<std::uint32_t, 3> scale) {
  sl_content::Placement p;
  p.position_mm = position;
  p.yaw_millideg = yaw;
  p.scale_permille = scale;
  return p;
}

// The first index is the column, as in glm, so each inner list in the tables below is a column and
// the last one is the translation.
void expect_matrix(const glm::mat4& m, const float (&columns)[4][4]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(m[c][r], columns[c][r], 1e-5f) << "column " << c << " row " << r;
}

TEST(PlacementTransform, PureTranslationWithoutDatum) {
  // A height of 42000 mm comes out as 42 m, with no datum subtracted from it.
  const float expected[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1.0f, 42.0f, -2.0f, 1}};
  expect_matrix(placement_transform(placement({1000, 42000, -2000}, 0, {1000, 1000, 1000})), expected);
}

TEST(PlacementTransform, QuarterTurnMapsEastToNorth) {
  // 90 degrees about +Y: +X -> -Z, +Z -> +X.
  const float expected[4][4] = {{0, 0, -1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}};
  expect_matrix(placement_transform(placement({0, 0, 0}, 90000, {1000, 1000, 1000})), expected);
}

TEST(PlacementTransform, ScaleBeforeRotationBeforeTranslation) {
  // Scale (2, 1, 0.5), then 90 degrees, then (3, 0, 4) m: x-axis (2,0,0) -> (0,0,-2); z-axis
  // (0,0,0.5) -> (0.5,0,0).
  const float expected[4][4] = {{0, 0, -2, 0}, {0, 1, 0, 0}, {0.5f, 0, 0, 0}, {3, 0, 4, 1}};
  // Uneven scales make the order visible. Turning before scaling would send the x-axis to (0, 0,
  // -0.5) instead of (0, 0, -2).
  expect_matrix(placement_transform(placement({3000, 0, 4000}, 90000, {2000, 1000, 500})), expected);
  // 30 degrees: cos 0.8660254, sin 0.5.
  const float c = 0.8660254f, s = 0.5f;
  const float thirty[4][4] = {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}};
  expect_matrix(placement_transform(placement({0, 0, 0}, 30000, {1000, 1000, 1000})), thirty);
  // A point of the asset: (1, 2, 3) with scale (2, 1, 0.5), 30 degrees, at (-1, 0, 1) m.
  const glm::vec4 p = placement_transform(placement({-1000, 0, 1000}, 30000, {2000, 1000, 500})) *
                      glm::vec4(1, 2, 3, 1);
  // Scaling gives (2, 2, 1.5). The turn and shift then give x = -1 + 1.732 + 0.75 = 1.482 and z =
  // 1 - 1 + 1.299 = 1.299, while y stays 2.
  EXPECT_NEAR(p.x, -1.0f + c * 2.0f + s * 1.5f, 1e-5f);
  EXPECT_NEAR(p.y, 2.0f, 1e-5f);
  EXPECT_NEAR(p.z, 1.0f - s * 2.0f + c * 1.5f, 1e-5f);
}

TEST(PlacementTransform, ExtremeYawAndPositions) {
  // The yaw is 359.999 degrees, one step below a full turn, and the scale of 1 is the smallest
  // non-zero one.
  const glm::mat4 m = placement_transform(placement({1'000'000, -1'000'000, 1'000'000}, 359999, {1, 1, 1}));
  EXPECT_FLOAT_EQ(m[3][0], 1000.0f);
  EXPECT_FLOAT_EQ(m[3][1], -1000.0f);
  // The tolerance is tighter than elsewhere because the expected value is only 0.001, of which
  // 1e-5 would be a full percent.
  EXPECT_NEAR(m[0][0], 0.001f, 1e-6f);  // almost a full turn, scale 0.001
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(m[c][r]));
}

}  // namespace
}  // namespace scene_test
