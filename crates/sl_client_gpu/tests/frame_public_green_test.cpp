/*
 * Checks that frames built on a prepared public green frame take their ground heights from it and
 * map north to -z. A scene of camera and actor rows is assembled by hand, passed to
 * prepare_public_green with empty bindings, and the result is compared with values worked out
 * here. A point for which the green frame has no height, under the camera or under one actor,
 * refuses the whole frame with MissingGround.
 */
#include "sl_client_gpu/frame/public_green.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/frame/basis.hpp"
#include "support/green_frame_fixture.hpp"

namespace frame_public_green_test {
namespace {

using namespace sl_client_gpu;
using sl_client_core::CameraRig;
using sl_client_core::CameraView;
using sl_client_core::KnownRow;
using sl_client_core::RigAttachment;
using sl_client_core::RowKey;
using sl_client_core::SceneView;

constexpr sl_intent::CatalogIdentity CATALOG{3, 0xC0FFEE};

// The frame is prepared on first use and shared by the tests; the static pointer keeps the
// returned reference valid between them.
const sl_content::PublicGreenFrame& green() {
  static const std::shared_ptr<const sl_content::PublicGreenFrame> frame = sl_content::testing::prepared_green_frame();
  return *frame;
}

struct Scene {
  CameraView camera{CameraRig{RigAttachment::point(-15000, 2500), 10'000, -30'000, 0}, GroundPoint{-15000, 2500}};
  std::vector<KnownRow> rows;

  void actor(std::uint16_t id, std::int32_t east, std::int32_t north) {
    KnownRow row = KnownRow::fresh(RowKey{9, id});
    row.position_mm = {east, north};
    row.facing_ddeg = 0;
    row.presentation = *sl_intent::PresentationDefId::from_raw(1);
    rows.push_back(row);
  }
  SceneView view() const { return SceneView(CATALOG, camera, std::nullopt, rows, 5); }
};

TEST(PreparePublicGreen, GroundIsTheGreenFramesHeight) {
  EXPECT_EQ(public_green_ground(green(), {-15000, 2500}), 42000.0f * 0.001f);
  EXPECT_EQ(public_green_ground(green(), {-16000, 0}), std::nullopt);    // no ground there
  EXPECT_EQ(public_green_ground(green(), {48000, 0}), std::nullopt);     // outside the frame
  Scene scene;
  scene.actor(1, 5000, 10500);
  scene.actor(2, -9000, 14500);
  auto frame = prepare_public_green(scene.view(), Bindings(), {}, green(), Limits{}, {640, 480});
  ASSERT_TRUE(frame) << frame.error().detail;
  ASSERT_EQ(frame->draws.size(), 2u);
  // Repeats the millimetre to metre product in float, 42000 mm to 42 m, because the comparison
  // with the draw's translation below is exact.
  const float up = static_cast<float>(42000) * 0.001f;
  // In the public green basis north becomes -z.
  const glm::vec3 expected = basis::position(basis::Basis::PublicGreen, {5000, 10500}, up);
  EXPECT_EQ(glm::vec3(frame->draws[0].transform[3]), expected);
  EXPECT_FLOAT_EQ(expected.y, up);
  EXPECT_FLOAT_EQ(expected.z, -10.5f);
}

TEST(PreparePublicGreen, RefusedHeightsAreUnknownGround) {
  Scene off_camera;
  // Moves the rig point and the disclosed attachment position together onto (-16000, 0), where the
  // first test finds no ground.
  off_camera.camera = CameraView{CameraRig{RigAttachment::point(-16000, 0), 10'000, -30'000, 0}, GroundPoint{-16000, 0}};
  auto camera = prepare_public_green(off_camera.view(), Bindings(), {}, green(), Limits{}, {640, 480});
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error().code, ErrorCode::MissingGround);
  EXPECT_EQ(camera.error().detail, "camera ground is unknown");

  Scene off_actor;
  // Actor 1 stands on known ground, so the refusal comes from actor 2 alone and no partial frame
  // is returned.
  off_actor.actor(1, 5000, 10500);
  off_actor.actor(2, 0, 6500);  // in the gap of kernel row 9 between columns 6 and 19
  auto actor = prepare_public_green(off_actor.view(), Bindings(), {}, green(), Limits{}, {640, 480});
  ASSERT_FALSE(actor);
  EXPECT_EQ(actor.error().code, ErrorCode::MissingGround);
  EXPECT_EQ(actor.error().detail, "disclosed actor ground is unknown");
}

}  // namespace
}  // namespace frame_public_green_test
