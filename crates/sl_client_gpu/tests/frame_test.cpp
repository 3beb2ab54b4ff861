/*
 * Exercises frame preparation, which turns a disclosed scene, appearance bindings, placed scenery
 * and a ground lookup into a draw list, a view-projection matrix and counters, or into one error.
 * A hand-filled Scene is borrowed through view(), and the prepared frame is compared with numbers
 * worked out by hand. The basis helpers and the binding table are also tested directly, since the
 * frame's positions, rotations and asset ids depend on them. The last test feeds encoded state and
 * drop frames to a client core, so the scene it prepares comes from replication.
 */
#include "sl_client_gpu/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/frame/basis.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/replication.hpp"

namespace frame_test {
namespace {

using namespace sl_client_gpu;
using sl_client_core::ActiveUnit;
using sl_client_core::CameraRig;
using sl_client_core::CameraView;
using sl_client_core::KnownRow;
using sl_client_core::RigAttachment;
using sl_client_core::RowKey;
using sl_client_core::SceneView;
using sl_intent::Band;
using sl_intent::CatalogIdentity;
using sl_intent::PresentationDefId;

// Bindings match only under the scene's own identity. Some tests use CatalogIdentity{3, 1}, which
// shares the first field, to show that the second one counts too.
constexpr CatalogIdentity CATALOG{3, 0xC0FFEE};
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The optional is dereferenced unchecked, so raw must be a value from_raw accepts; the tests here
// stay within 1 to 1025.
PresentationDefId def(std::uint16_t raw) { return *PresentationDefId::from_raw(raw); }

// A disclosed scene assembled row by row; view() borrows it.
struct Scene {
  std::optional<CatalogIdentity> catalog = CATALOG;
  CameraView camera{CameraRig{RigAttachment::point(0, 0), 10'000, -30'000, 0}, GroundPoint{0, 0}};
  std::optional<ActiveUnit> active;
  std::vector<KnownRow> rows;
  // An arbitrary value that must reach the prepared frame unchanged; the camera matrix test reads
  // it back.
  std::uint64_t tick = 77;

  // Appends a near, north-facing row with presentation 1 unless told otherwise. The returned
  // reference points into rows, so the next call to actor() may invalidate it.
  KnownRow& actor(std::uint16_t id, std::int32_t x, std::int32_t z, std::optional<std::uint16_t> presentation = 1,
                  Band band = Band::Near, std::int16_t facing = 0) {
    KnownRow row = KnownRow::fresh(RowKey{9, id});
    row.position_mm = {x, z};
    row.band = band;
    row.facing_ddeg = facing;
    if (presentation) row.presentation = def(*presentation);
    rows.push_back(row);
    return rows.back();
  }

  SceneView view() const { return SceneView(catalog, camera, active, rows, tick); }
};

// Ground of one height everywhere. The height is captured by value, so the callable can outlive
// the call; passing NaN or an infinity makes a lookup that answers with an unusable number.
auto flat(float height = 0.0f) {
  return [height](GroundPoint) -> std::optional<float> { return height; };
}

// A rejected table fails the test here but still yields empty bindings, so the caller goes on
// without reading a value that does not exist.
Bindings bound(std::vector<Appearance> entries) {
  auto b = Bindings::create(std::move(entries));
  EXPECT_TRUE(b.has_value());
  return b ? std::move(*b) : Bindings();
}

// Scales the three axes and leaves w at 1, so the determinant is s cubed: 0.001 gives 1e-9, and
// 1e30 gives 1e90, which is beyond float.
glm::mat4 scaled(float s) { return glm::mat4(glm::vec4(s, 0, 0, 0), glm::vec4(0, s, 0, 0), glm::vec4(0, 0, s, 0), glm::vec4(0, 0, 0, 1)); }

Limits with_instances(std::size_t n) {
  Limits l;
  l.instances = n;
  return l;
}

// The tolerance is absolute and applies to each component separately, so callers working with
// large coordinates have to widen it.
void expect_near(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// ---------------------------------------------------------------------------------------------
// The order of the checks

struct RefusalCase {
  const char* name;
  // May be empty, which leaves the default scene with its camera at (0, 0) and no actors.
  std::function<void(Scene&)> setup;
  std::vector<StaticPlacement> scenery;
  std::function<std::optional<float>(GroundPoint)> ground;
  // The bound on scenery and actors together, not on either kind alone.
  std::size_t instances;
  Dimensions dimensions;
  ErrorCode code;
  const char* detail;
};

// Many cases break several rules at once, so the reported error shows which check runs first. The
// order pinned is dimensions, camera target, camera ground, scenery count, then scenery
// transforms; actor capacity in turn comes before actor ground. Moving a check changes which error
// a caller sees.
TEST(FramePreparation, ChecksRunInTheirFixedOrder) {
  const auto no_target = [](Scene& s) { s.camera.attachment_position_mm.reset(); };
  // Stands away from (0, 0), so camera_only has ground for the camera but none for this actor.
  const auto with_actor = [](Scene& s) { s.actor(1, 5000, 5000); };
  // Ground known only under the camera attachment (0, 0).
  const auto camera_only = [](GroundPoint p) -> std::optional<float> {
    if (p == GroundPoint{0, 0}) return 0.0f;
    return std::nullopt;
  };
  const auto unknown = [](GroundPoint) -> std::optional<float> { return std::nullopt; };
  // The first placement is valid and the second has determinant 0, so a check that stopped after
  // the first entry would let this list through.
  const std::vector<StaticPlacement> singular = {{"s", glm::mat4(1.0f)}, {"s", glm::mat4(0.0f)}};
  glm::mat4 with_nan(1.0f);
  // One bad element is enough: NaN times zero is still NaN, so it spreads through the products of
  // the determinant even though the rest of the matrix is the identity.
  with_nan[2][1] = NaN;
  const StaticPlacement ok{"s", glm::mat4(1.0f)};

  // Capacity cases sit one past the bound: three placements against 2, two placements plus one
  // actor against 2, and one actor against 0. The ground cases treat an absent height, NaN and an
  // infinity alike.
  const std::vector<RefusalCase> cases = {
      {"zero width, no target", no_target, {}, flat(), 8192, {0, 600}, ErrorCode::Capacity,
       "frame dimensions outside 1..8192"},
      {"zero height", no_target, {}, flat(), 8192, {800, 0}, ErrorCode::Capacity, "frame dimensions outside 1..8192"},
      {"width 8193", no_target, {}, flat(), 8192, {8193, 600}, ErrorCode::Capacity,
       "frame dimensions outside 1..8192"},
      {"height 8193", no_target, {}, flat(), 8192, {800, 8193}, ErrorCode::Capacity,
       "frame dimensions outside 1..8192"},
      {"no target before everything else",
       [](Scene& s) {
         // This scene would also fail on unknown ground, on two placements against a bound of 1
         // and on a singular transform; the missing target must win over all of them.
         s.camera.attachment_position_mm.reset();
         s.actor(1, 5000, 5000);
       },
       singular, unknown, 1, {800, 600}, ErrorCode::MissingCamera, "camera target was not disclosed"},
      {"camera ground unknown without actors", nullptr, {}, unknown, 8192, {800, 600}, ErrorCode::MissingGround,
       "camera ground is unknown"},
      {"camera ground NaN", nullptr, {}, flat(NaN), 8192, {800, 600}, ErrorCode::MissingGround,
       "camera ground is unknown"},
      {"camera ground infinite", nullptr, {}, flat(-INF), 8192, {800, 600}, ErrorCode::MissingGround,
       "camera ground is unknown"},
      {"camera ground before scenery capacity", nullptr, {ok, ok, ok}, unknown, 2, {800, 600},
       ErrorCode::MissingGround, "camera ground is unknown"},
      {"scenery capacity before any transform", nullptr, {ok, {"s", glm::mat4(0.0f)}, ok}, flat(), 2, {800, 600},
       ErrorCode::Capacity, "scenery capacity"},
      {"singular scenery", nullptr, singular, flat(), 8192, {800, 600}, ErrorCode::InvalidAsset, "scenery transform"},
      {"scenery with NaN", nullptr, {{"s", with_nan}}, flat(), 8192, {800, 600}, ErrorCode::InvalidAsset,
       "scenery transform"},
      {"scenery whose determinant overflows", nullptr, {{"s", scaled(1e30f)}}, flat(), 8192, {800, 600},
       ErrorCode::InvalidAsset, "scenery transform"},
      {"scenery transform before actor ground", with_actor, singular, camera_only, 8192, {800, 600},
       ErrorCode::InvalidAsset, "scenery transform"},
      {"actor past the bound", with_actor, {ok, ok}, flat(), 2, {800, 600}, ErrorCode::Capacity,
       "disclosed actor capacity; entire frame refused"},
      {"actor capacity before actor ground", with_actor, {ok}, camera_only, 1, {800, 600}, ErrorCode::Capacity,
       "disclosed actor capacity; entire frame refused"},
      {"one actor with no room at all", with_actor, {}, flat(), 0, {800, 600}, ErrorCode::Capacity,
       "disclosed actor capacity; entire frame refused"},
      {"actor ground unknown", with_actor, {ok}, camera_only, 8192, {800, 600}, ErrorCode::MissingGround,
       "disclosed actor ground is unknown"},
      {"actor ground NaN",
       with_actor, {}, [](GroundPoint p) -> std::optional<float> { return p.first == 0 ? 0.0f : NaN; }, 8192,
       {800, 600}, ErrorCode::MissingGround, "disclosed actor ground is unknown"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Calling an empty std::function throws, so cases without a setup have to be skipped here.
    if (c.setup) c.setup(scene);
    auto frame = prepare(scene.view(), Bindings(), c.scenery, c.ground, with_instances(c.instances), c.dimensions);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().code, c.code);
    EXPECT_EQ(frame.error().detail, c.detail);
  }
}

TEST(FramePreparation, AcceptsBothDimensionBoundsAndExactCapacities) {
  Scene scene;
  scene.camera.rig.pitch_millideg = 0;  // view rows are then plain axes: vp[0][0] = -w, vp[1][1] = h
  // The corners of the accepted range 1 to 8192, including the most extreme aspects in both
  // directions.
  for (Dimensions d : {Dimensions{1, 1}, Dimensions{8192, 8192}, Dimensions{1, 8192}, Dimensions{8192, 1}}) {
    SCOPED_TRACE(std::to_string(d.width) + "x" + std::to_string(d.height));
    auto frame = prepare(scene.view(), Bindings(), {}, flat(), Limits{}, d);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_TRUE(std::isfinite(frame->view_projection[0][0]));
    const float aspect = static_cast<float>(d.width) / static_cast<float>(d.height);
    // Horizontal scale is vertical scale divided by aspect, so multiplying it back must give the
    // vertical one. The aspects used are 1, 1/8192 and 8192, all powers of two, so the
    // multiplication adds no rounding even where the tolerance shrinks to about 1.2e-8.
    EXPECT_NEAR(-frame->view_projection[0][0] * aspect, frame->view_projection[1][1], 1e-4f * aspect);
  }

  const std::vector<StaticPlacement> two = {{"a", glm::mat4(1.0f)}, {"b", glm::mat4(1.0f)}};
  // Two placements against a bound of 2: the bound itself is allowed, and only the third instance
  // would be refused.
  auto exact = prepare(scene.view(), Bindings(), two, flat(), with_instances(2), {800, 600});
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->draws.size(), 2u);

  // A bound of zero is no error by itself. It refuses a frame only once there is something to
  // draw, as the case with one actor and no room shows.
  auto empty = prepare(scene.view(), Bindings(), {}, flat(), with_instances(0), {800, 600});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->draws.empty());
  EXPECT_EQ(empty->stats, FrameStats{});
}

// Determinants of 1e-9 for the small scale and -1 for the mirror both pass, so neither size nor
// sign is a reason to refuse; the zeroed column gives exactly 0 and does not pass.
TEST(FramePreparation, SceneryNeedsOnlyAFiniteNonZeroDeterminant) {
  glm::mat4 mirror(1.0f);
  mirror[0][0] = -1.0f;
  glm::mat4 zero_column(1.0f);
  zero_column[1] = glm::vec4(0.0f);
  Scene scene;
  for (const glm::mat4& m : {scaled(0.001f), mirror}) {
    const std::vector<StaticPlacement> scenery = {{"s", m}};
    auto frame = prepare(scene.view(), Bindings(), scenery, flat(), Limits{}, {800, 600});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    // Exact equality, because an accepted scenery matrix is handed on without being recomputed.
    EXPECT_EQ(frame->draws[0].transform, m);
  }
  const std::vector<StaticPlacement> refused = {{"s", zero_column}};
  auto frame = prepare(scene.view(), Bindings(), refused, flat(), Limits{}, {800, 600});
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().detail, "scenery transform");
}

TEST(FramePreparation, GroundIsAskedForTheCameraThenEachActorInOrder) {
  Scene scene;
  // The rig point stays at (0, 0), so the first lookup shows that the camera uses the disclosed
  // attachment position and not the rig's own point.
  scene.camera.attachment_position_mm = GroundPoint{10, 20};
  scene.actor(1, 100, 200);
  scene.actor(2, 300, 400);
  std::vector<GroundPoint> asked;
  auto ground = [&](GroundPoint p) -> std::optional<float> {
    asked.push_back(p);
    return 0.0f;
  };
  const std::vector<StaticPlacement> scenery = {{"s", glm::mat4(1.0f)}};
  ASSERT_TRUE(prepare(scene.view(), Bindings(), scenery, ground, Limits{}, {800, 600}).has_value());
  // Comparing the whole list also rules out repeated lookups and a lookup for the scenery
  // placement. Ground callbacks may therefore rely on one call for the camera and one per drawn
  // actor.
  EXPECT_EQ(asked, (std::vector<GroundPoint>{{10, 20}, {100, 200}, {300, 400}}));
}

// ---------------------------------------------------------------------------------------------
// Camera

TEST(FramePreparation, CameraMatrixMatchesHandComputedValues) {
  // Legacy basis, pitch 0, yaw 0, 10 m away; target 1.2 m above ground 0.5 at (1000, 2000);
  // 800 x 400 gives aspect 2.
  Scene scene;
  // The target height is 0.5 + 1.2 = 1.7 m, and the position (1000, 2000) mm becomes x = 1 and z =
  // 2.
  scene.camera = CameraView{CameraRig{RigAttachment::point(1000, 2000), 10'000, 0, 0}, GroundPoint{1000, 2000}};
  auto frame = prepare(scene.view(), Bindings(), {}, flat(0.5f), Limits{}, {800, 400});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_FALSE(frame->stats.rig_clamped);
  EXPECT_EQ(frame->tick, 77u);

  // Looking along +Z: the eye is 10 m behind the target (1, 1.7, 2).
  expect_near(frame->eye, {1.0f, 1.7f, -8.0f});
  // s = f x up = (-1, 0, 0), u = (0, 1, 0); view rows (-1,0,0,1), (0,1,0,-1.7), (0,0,-1,-8), (0,0,0,1).
  const double h = 1.0 / std::tan(55.0 * std::numbers::pi / 360.0);
  const double w = h / 2.0;
  // Far over near minus far, for planes at 0.05 m and 1000 m. It comes out just below -1, and its
  // sign together with the last row maps depth to 0..1 rather than -1..1.
  const double r = 1000.0 / (0.05 - 1000.0);
  const double expected[4][4] = {  // rows of projection x view
      {-w, 0, 0, w},
      {0, h, 0, -1.7 * h},
      {0, 0, -r, -8.0 * r + r * 0.05},
      {0, 0, 1, 8}};
  // glm stores columns first, so the matrix is read as [col][row] while the table above is written
  // in rows.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      EXPECT_NEAR(frame->view_projection[col][row], expected[row][col], 1e-4) << "row " << row << " col " << col;

  // The target lands in the middle of the image, 10 m deep.
  const glm::vec4 clip = frame->view_projection * glm::vec4(1.0f, 1.7f, 2.0f, 1.0f);
  EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-6f);
  EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-6f);
  // Depth is not linear in distance: at 10 m it is 9.95 * 1.00005 / 10, about 0.995, so nearly the
  // whole depth range is spent close to the eye.
  EXPECT_NEAR(clip.z / clip.w, (10.0 * 1000.0 / (1000.0 - 0.05) - 0.05 * 1000.0 / (1000.0 - 0.05)) / 10.0, 1e-5);
  // Depth runs from 0 at the near plane to 1 at the far plane.
  for (auto [distance, depth] : {std::pair{0.05f, 0.0f}, std::pair{1000.0f, 1.0f}}) {
    // The eye sits at z = -8 and looks along +Z, so adding the distance to -8 gives a point
    // exactly that far ahead.
    const glm::vec4 p = frame->view_projection * glm::vec4(1.0f, 1.7f, -8.0f + distance, 1.0f);
    EXPECT_NEAR(p.z / p.w, depth, 1e-4f);
  }
}

TEST(FramePreparation, CameraForwardAndEyeFollowTheRig) {
  using basis::Basis;
  struct Case {
    Basis basis;
    std::int32_t pitch;
    std::int32_t yaw;
    glm::vec3 forward;
  };
  // The cosine of 30 degrees. With a pitch of -30 degrees the forward vector drops by 0.5 and
  // keeps this much of its length along the ground.
  const float half = std::sqrt(3.0f) / 2.0f;
  // The two bases disagree at yaw 0, where north is +Z in one and -Z in the other, and agree at
  // yaw 90, where east is +X in both. Yaw 180 in the public green basis therefore looks along +Z.
  for (const Case& c : {Case{Basis::Legacy, 0, 0, {0, 0, 1}}, Case{Basis::PublicGreen, 0, 0, {0, 0, -1}},
                        Case{Basis::Legacy, 0, 90'000, {1, 0, 0}}, Case{Basis::PublicGreen, 0, 90'000, {1, 0, 0}},
                        Case{Basis::Legacy, -30'000, 0, {0, -0.5f, half}},
                        Case{Basis::PublicGreen, -30'000, 180'000, {0, -0.5f, half}}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.basis)) + " pitch " + std::to_string(c.pitch) + " yaw " +
                 std::to_string(c.yaw));
    expect_near(basis::camera_forward(c.basis, c.pitch, c.yaw), c.forward);
    const CameraRig rig{RigAttachment::point(0, 0), 4'000, c.pitch, c.yaw};
    const glm::vec3 target(3.0f, 1.0f, -2.0f);
    const auto [eye, view_projection] = basis::camera_matrix(rig, target, 1.5f, c.basis);
    // The eye is placed by stepping back from the target along the forward vector, here by the rig
    // distance of 4000 mm.
    expect_near(eye, target - c.forward * 4.0f);
    // The target is straight ahead: centre of the image.
    const glm::vec4 clip = view_projection * glm::vec4(target, 1.0f);
    EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-5f);
    EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-5f);
    // The last row of the projection passes view depth through as w, so w is the distance to the
    // target in metres.
    EXPECT_NEAR(clip.w, 4.0f, 1e-4f);
  }
  // Looking down 30 degrees puts the eye above the target.
  Scene scene;  // pitch -30 degrees, 10 m, ground 0
  auto frame = prepare(scene.view(), Bindings(), {}, flat(), Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value());
  // The target is 1.2 m above ground 0, and 10 m at 30 degrees adds 10 * 0.5 = 5 m.
  EXPECT_NEAR(frame->eye.y, 1.2f + 5.0f, 1e-4f);
}

// A rig outside the ranges still gives a frame: each value is moved to the nearest bound and the
// stats record it. Yaw does not wrap, so 360000 becomes 359999 and -1000 becomes 0. The last case
// lies exactly on three bounds and must not be flagged.
TEST(FramePreparation, RigIsClampedToTheDeclaredRanges) {
  struct Case {
    std::uint32_t distance;
    std::int32_t pitch;
    std::int32_t yaw;
    bool clamped;
    float expect_distance_m;
    glm::vec3 forward;  // legacy basis
  };
  const float c89 = std::cos(89.0f * basis::RADIANS_PER_DEGREE);
  const float s89 = std::sin(89.0f * basis::RADIANS_PER_DEGREE);
  for (const Case& c : {Case{300'000, 0, 0, true, 250.0f, {0, 0, 1}}, Case{10'000, 90'000, 0, true, 10.0f, {0, s89, c89}},
                        Case{10'000, -90'000, 0, true, 10.0f, {0, -s89, c89}},
                        Case{10'000, 0, 360'000, true, 10.0f, {std::sin(359.999f * basis::RADIANS_PER_DEGREE), 0,
                                                               std::cos(359.999f * basis::RADIANS_PER_DEGREE)}},
                        Case{10'000, 0, -1'000, true, 10.0f, {0, 0, 1}},
                        Case{250'000, 89'000, 359'999, false, 250.0f, {std::sin(359.999f * basis::RADIANS_PER_DEGREE) * c89, s89,
                                                                      std::cos(359.999f * basis::RADIANS_PER_DEGREE) * c89}}}) {
    SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.pitch) + " " + std::to_string(c.yaw));
    Scene scene;
    scene.camera.rig = CameraRig{RigAttachment::point(0, 0), c.distance, c.pitch, c.yaw};
    auto frame = prepare(scene.view(), Bindings(), {}, flat(), Limits{}, {800, 600});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->stats.rig_clamped, c.clamped);
    // The eye is measured from the target 1.2 m above the origin. The tolerance is wider than the
    // default because coordinates reach 250 m, where neighbouring floats are already about 1.5e-5
    // apart.
    expect_near(frame->eye, glm::vec3(0.0f, 1.2f, 0.0f) - c.forward * c.expect_distance_m, 1e-3f);
  }
}

// ---------------------------------------------------------------------------------------------
// Bases

TEST(FramePreparation, BasesMapGroundPointsAndFacings) {
  using basis::Basis;
  expect_near(basis::position(Basis::Legacy, {1000, 2000}, 0.5f), {1.0f, 0.5f, 2.0f});
  expect_near(basis::position(Basis::PublicGreen, {1000, 2000}, 0.5f), {1.0f, 0.5f, -2.0f});
  // The smallest 32-bit value has no positive counterpart in 32 bits, so north must be widened or
  // converted before it is negated. The result has to be about +2147483.6 m, not a large negative
  // number.
  const glm::vec3 far = basis::position(Basis::PublicGreen, {0, std::numeric_limits<std::int32_t>::min()}, 0.0f);
  EXPECT_GT(far.z, 2'147'483.0f);

  const float rad = basis::RADIANS_PER_DEGREE;
  EXPECT_FLOAT_EQ(basis::actor_yaw(Basis::Legacy, 900), 90.0f * rad);
  EXPECT_FLOAT_EQ(basis::actor_yaw(Basis::PublicGreen, 900), 90.0f * rad);
  // The reflection turns a facing d into a rotation of 180 - d degrees: 0 becomes 180, while 900
  // tenths, or 90 degrees, stays at 90.
  EXPECT_FLOAT_EQ(basis::actor_yaw(Basis::PublicGreen, 0), 180.0f * rad);
  EXPECT_FLOAT_EQ(basis::actor_yaw(Basis::Legacy, -450), -45.0f * rad);

  // Model +Z faces (sin d, 0, cos d) in the legacy basis and (sin d, 0, -cos d) in the public
  // green one: the camera forward of yaw d in that basis.
  for (int facing_value : {0, 300, 900, -1200, 1800}) {
    const auto facing = static_cast<std::int16_t>(facing_value);
    for (Basis b : {Basis::Legacy, Basis::PublicGreen}) {
      const glm::mat4 m = basis::actor_transform(glm::vec3(4.0f, 5.0f, 6.0f), basis::actor_yaw(b, facing));
      // With w at 0 the translation drops out and only the rotation acts on the model's front.
      const glm::vec3 front(m * glm::vec4(0, 0, 1, 0));
      // Facings are in tenths of a degree and camera yaws in thousandths, hence the factor 100:
      // 900 becomes 90000.
      expect_near(front, basis::camera_forward(b, 0, facing * 100));
      expect_near(glm::vec3(m[3]), {4.0f, 5.0f, 6.0f});
    }
  }
}

TEST(FramePreparation, PublicGreenBasisReflectsActorsAndTurnsUnknownFacingsByNothing) {
  Scene scene;
  scene.camera.attachment_position_mm = GroundPoint{0, 1000};
  scene.actor(1, 1000, 2000, 1, Band::Near, 0);
  // Same place and same facing value as the first actor; only the band differs, so any difference
  // in rotation comes from the facing being undisclosed.
  scene.actor(2, 1000, 2000, 1, Band::Far, 0);
  auto frame = basis::prepare_in_basis(scene.view(), Bindings(), {}, flat(0.25f), Limits{}, {800, 600},
                                       basis::Basis::PublicGreen);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const glm::mat4& faced = frame->draws[0].transform;
  // In this basis a facing of 0 needs a half turn, so treating an unknown facing as 0 would point
  // the model to -Z. The legacy basis could not show the difference, since there both give no
  // rotation.
  const glm::mat4& unknown = frame->draws[1].transform;
  expect_near(glm::vec3(faced[3]), {1.0f, 0.25f, -2.0f});
  expect_near(glm::vec3(faced * glm::vec4(0, 0, 1, 0)), {0, 0, -1});   // facing 0: north
  expect_near(glm::vec3(unknown * glm::vec4(0, 0, 1, 0)), {0, 0, 1});  // no facing: no rotation
  EXPECT_EQ(frame->stats.unknown_facings, 1u);
  // The camera target is reflected the same way.
  const glm::vec4 clip = frame->view_projection * glm::vec4(0.0f, 1.45f, -1.0f, 1.0f);
  EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-5f);
  EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-5f);
}

// ---------------------------------------------------------------------------------------------
// Actors and bindings

TEST(FramePreparation, EveryActorIsDrawnBoundOrAsTheMarker) {
  Scene scene;
  scene.actor(1, 1000, 2000, 5, Band::Near, 900);  // bound
  scene.actor(2, -3000, 4000, 6, Band::Mid, 450);  // unbound definition
  scene.actor(3, 0, 0, std::nullopt, Band::Near);  // no presentation
  scene.actor(4, 500, 500, 5, Band::Far, 900);     // far: no facing disclosed
  // Definition 6 is bound only under another catalog, so the second actor must not pick up that id
  // and falls back to the marker.
  Bindings bindings = bound({{CATALOG, def(5), "town.villager"}, {CatalogIdentity{4, 1}, def(6), "other.catalog"}});
  const std::vector<StaticPlacement> scenery = {{"scenery.b", glm::mat4(1.0f)}, {"scenery.a", scaled(2.0f)}};
  auto frame = prepare(scene.view(), bindings, scenery, flat(0.5f), Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value()) << frame.error();

  // Two placements come first in the order given, not sorted by id, followed by the four actors in
  // row order. Actor i is therefore draw 2 + i.
  ASSERT_EQ(frame->draws.size(), 6u);
  EXPECT_EQ(frame->draws[0].asset_id, "scenery.b");
  EXPECT_EQ(frame->draws[1].asset_id, "scenery.a");
  EXPECT_EQ(frame->draws[1].transform, scaled(2.0f));
  EXPECT_FALSE(frame->draws[0].actor.has_value());
  EXPECT_FALSE(frame->draws[1].actor.has_value());

  const char* assets[] = {"town.villager", MISSING_ASSET.data(), MISSING_ASSET.data(), "town.villager"};
  for (std::uint16_t i = 0; i < 4; ++i) {
    const Draw& d = frame->draws[2 + i];
    EXPECT_EQ(d.asset_id, assets[i]) << i;
    EXPECT_EQ(d.actor, (RowKey{9, static_cast<std::uint16_t>(i + 1)}));
    expect_near(glm::vec3(d.transform[3]),
                basis::position(basis::Basis::Legacy, scene.rows[i].position_mm, 0.5f));
  }
  expect_near(glm::vec3(frame->draws[2].transform * glm::vec4(0, 0, 1, 0)), {1, 0, 0});  // facing 90
  expect_near(glm::vec3(frame->draws[5].transform * glm::vec4(0, 0, 1, 0)), {0, 0, 1});  // far: yaw 0

  // Four actors are counted. Two of them lack a binding, the one with definition 6 and the one
  // without a presentation, and only the far one has an unknown facing.
  EXPECT_EQ(frame->stats, (FrameStats{4, 2, 2, 1, false}));
  // Draws share the bound ids instead of copying them.
  EXPECT_EQ(frame->draws[2].asset_id.view().data(), bindings.entries()[0].asset_id.view().data());
  EXPECT_EQ(frame->draws[3].asset_id.view().data(), AssetId::missing().view().data());
}

// The table does hold definition 5, but without a scene catalog there is nothing to match its
// identity against. The actor is drawn as the marker and counted, and the frame is not refused.
TEST(FramePreparation, AnUnboundCatalogDrawsEveryActorAsTheMarker) {
  Scene scene;
  scene.catalog.reset();
  scene.actor(1, 0, 0, 5);
  Bindings bindings = bound({{CATALOG, def(5), "town.villager"}});
  auto frame = prepare(scene.view(), bindings, {}, flat(), Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->draws[0].asset_id, MISSING_ASSET);
  EXPECT_EQ(frame->stats.missing_bindings, 1u);
}

TEST(FramePreparation, OnlyTheActiveUnitUsesItsPrediction) {
  Scene scene;
  scene.camera.attachment_position_mm = GroundPoint{1000, 1000};
  scene.actor(1, 1000, 1000);
  scene.actor(2, 2000, 2000);
  // The key matches the first row. The prediction lies 500 mm east of the replicated position, and
  // the second actor must stay where its row says.
  scene.active = ActiveUnit{RowKey{9, 1}, sl_intent::UnitId::from_raw(1), GroundPoint{1500, 1000}};
  // Heights tell the looked-up points apart.
  auto ground = [](GroundPoint p) -> std::optional<float> { return static_cast<float>(p.first) * 0.01f; };
  auto frame = prepare(scene.view(), Bindings(), {}, ground, Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  expect_near(glm::vec3(frame->draws[0].transform[3]), {1.5f, 15.0f, 1.0f});
  expect_near(glm::vec3(frame->draws[1].transform[3]), {2.0f, 20.0f, 2.0f});
  // The camera still looks at the attachment point, 1.2 m above its ground.
  const glm::vec4 clip = frame->view_projection * glm::vec4(1.0f, 11.2f, 1.0f, 1.0f);
  // The attachment is at 1000 mm, so its ground is 10 m and the target is 11.2 m high; following
  // the prediction would have raised it to 16.2 m.
  EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-5f);
  EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-5f);

  // An active unit without a prediction falls back to the position and ground of its own row.
  scene.active->predicted_position_mm.reset();
  frame = prepare(scene.view(), Bindings(), {}, ground, Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value());
  expect_near(glm::vec3(frame->draws[0].transform[3]), {1.0f, 10.0f, 1.0f});
}

TEST(FramePreparation, DrawListIsReservedOnceForTheKnownBound) {
  Scene scene;
  for (std::uint16_t id = 1; id <= 3; ++id) scene.actor(id, id * 1000, 0);
  scene.rows[1].withdrawn = true;  // a ghost still counts towards the bound
  const std::vector<StaticPlacement> scenery = {{"a", glm::mat4(1.0f)}, {"b", glm::mat4(1.0f)}};
  auto frame = prepare(scene.view(), Bindings(), scenery, flat(), Limits{}, {800, 600});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->draws.size(), 4u);
  // Room is reserved for two placements and three rows before the withdrawn row is skipped, so one
  // slot stays unused.
  EXPECT_EQ(frame->draws.capacity(), 5u);
  // The reservation is capped by the instance bound, min(5, 4) = 4. The frame still succeeds
  // because the withdrawn row is not drawn: two placements and two actors fit exactly.
  frame = prepare(scene.view(), Bindings(), scenery, flat(), with_instances(4), {800, 600});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->draws.capacity(), 4u);
}

TEST(Bindings, CountLengthAndUniquenessRules) {
  std::vector<Appearance> many;
  // Each entry has its own definition, so the count is the only rule broken; the repeated asset id
  // is allowed.
  for (std::uint16_t i = 1; i <= 1025; ++i) many.push_back({CATALOG, def(i), "a"});
  auto over = Bindings::create(many);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, ErrorCode::Capacity);
  EXPECT_EQ(over.error().detail, "appearance binding count");
  // The table was passed without being moved, so it still holds 1025 entries, and dropping one
  // leaves the 1024 that are accepted.
  many.pop_back();
  EXPECT_TRUE(Bindings::create(many).has_value());

  struct Case {
    const char* name;
    std::vector<Appearance> entries;
    bool accepted;
  };
  // Uniqueness applies to the pair of catalog and definition, not to the asset id. The repeated
  // pair has another entry between its two halves, so comparing neighbours in the given order
  // would miss it. Id length must be from 1 to 128 bytes.
  const std::vector<Case> cases = {
      {"128-byte id", {{CATALOG, def(1), std::string(128, 'x')}}, true},
      {"129-byte id", {{CATALOG, def(1), std::string(129, 'x')}}, false},
      {"empty id", {{CATALOG, def(1), ""}}, false},
      {"same pair, other id", {{CATALOG, def(1), "a"}, {CATALOG, def(2), "b"}, {CATALOG, def(1), "c"}}, false},
      {"two pairs, one id", {{CATALOG, def(1), "a"}, {CATALOG, def(2), "a"}}, true},
      {"same definition, other catalog", {{CATALOG, def(1), "a"}, {CatalogIdentity{3, 1}, def(1), "b"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Bindings::create(c.entries);
    EXPECT_EQ(b.has_value(), c.accepted);
    if (!b) {
      EXPECT_EQ(b.error().code, ErrorCode::InvalidAsset);
      EXPECT_EQ(b.error().detail, "duplicate/invalid appearance binding");
    }
  }

  // Entries are given out of definition order, so lookup has to find them without relying on
  // callers to sort, and entries() must still show the order given.
  Bindings b = bound({{CATALOG, def(2), "two"}, {CatalogIdentity{3, 1}, def(1), "other"}, {CATALOG, def(1), "one"}});
  EXPECT_EQ(b.entries()[0].asset_id, "two");  // kept as given
  EXPECT_EQ(*b.lookup(CATALOG, def(1)), "one");
  EXPECT_EQ(*b.lookup(CatalogIdentity{3, 1}, def(1)), "other");
  // A miss is a null pointer, not an error. An absent catalog or presentation counts as a miss
  // too, which lets frame preparation use the marker in all three situations.
  EXPECT_EQ(b.lookup(CATALOG, def(3)), nullptr);
  EXPECT_EQ(b.lookup(std::nullopt, def(1)), nullptr);
  EXPECT_EQ(b.lookup(CATALOG, std::nullopt), nullptr);
  EXPECT_TRUE(Bindings().entries().empty());
}

// These are the limits the clamping test works against: 250000 mm, 89000 either way and 359999. A
// change to one of them has to be made in both tests.
TEST(FramePreparation, RigRangesAreDeclaredAsFixed) {
  const auto r = rig_ranges();
  EXPECT_EQ(r.renderer, "sl_client_gpu");
  EXPECT_EQ(r.distance_mm, sl_client_core::RigRange::closed(0, 250'000));
  EXPECT_EQ(r.pitch_millideg, sl_client_core::RigRange::closed(-89'000, 89'000));
  EXPECT_EQ(r.yaw_millideg, (sl_client_core::RigRange{0, 359'999, 0, true}));
  EXPECT_TRUE(r.attachment_entity);
  EXPECT_TRUE(r.attachment_point);
}

// ---------------------------------------------------------------------------------------------
// Through a real client core

std::vector<std::uint8_t> state_frame(std::uint32_t seq, std::span<const sl_intent::StateRecord> rows) {
  sl_intent::StateHead head;
  head.family = sl_intent::StateFamily::Full;
  head.handle = sl_intent::SubscriptionHandle::from_raw(1);
  head.seq = seq;
  head.generation = 1;
  head.world_tick = seq;
  std::vector<std::uint8_t> out(sl_intent::MAX_DOWNSTREAM_BYTES);
  // The encoder fills a buffer of the largest allowed size and returns the bytes used; trimming to
  // that count keeps the unused tail out of the message.
  out.resize(*sl_intent::encode_state_frame(head, rows, out));
  return out;
}

std::vector<std::uint8_t> drop_frame(std::uint32_t seq, std::span<const std::uint16_t> ids) {
  sl_intent::StateHead head;
  head.handle = sl_intent::SubscriptionHandle::from_raw(1);
  head.seq = seq;
  head.generation = 1;
  head.world_tick = seq;
  // The drop builds on the frame just before it, so seq must be at least 1 and the core must
  // already have received seq - 1. Here drop 2 follows state frame 1.
  head.baseline_seq = seq - 1;
  std::vector<std::uint8_t> out(sl_intent::MAX_DOWNSTREAM_BYTES);
  out.resize(*sl_intent::encode_drop_frame(head, ids, out));
  return out;
}

TEST(FramePreparation, WithdrawnActorsAndTheirAttachmentsDisappear) {
  sl_intent::BindingDoc doc;
  doc.device = "keyboard";
  sl_client_core::ClientCore core(sl_intent::BindingSet::from_defaults(doc));
  // The catalog has to be the one named in the bindings below, or the actors would be drawn as
  // markers.
  core.bind_catalog({CATALOG, {def(1), def(2)}});
  std::vector<sl_intent::StateRecord> rows;
  for (std::uint16_t id = 1; id <= 3; ++id) {
    sl_intent::StateRecord r;
    r.local_id = id;
    r.position_mm = {{id * 1000, -id * 1000}};
    r.facing_ddeg = static_cast<std::int16_t>(id * 100);
    r.presentation = def(1);
    rows.push_back(r);
  }
  ASSERT_TRUE(core.on_downstream(state_frame(1, rows)).has_value());
  // The camera follows local id 2 of subscription 1 instead of a fixed point, so its target exists
  // only while that row is disclosed.
  core.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 2), 8'000, -20'000, 0});

  Bindings bindings = bound({{CATALOG, def(1), "town.villager"}});
  auto frame = prepare(core.scene(), bindings, {}, flat(), Limits{}, {640, 480});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->stats.actors, 3u);
  EXPECT_EQ(frame->draws[1].asset_id, "town.villager");

  // Withdraws the very actor the camera follows. Two actors are left to draw, but without a
  // disclosed target the whole frame is refused.
  const std::uint16_t withdrawn[] = {2};
  ASSERT_TRUE(core.on_downstream(drop_frame(2, withdrawn)).has_value());
  frame = prepare(core.scene(), bindings, {}, flat(), Limits{}, {640, 480});
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().detail, "camera target was not disclosed");

  // Attaching to an actor that is still disclosed is enough to recover; no new state frame is
  // needed.
  core.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 3), 8'000, -20'000, 0});
  frame = prepare(core.scene(), bindings, {}, flat(), Limits{}, {640, 480});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->stats.actors, 2u);
  // The remaining actors keep their local ids and their order, so withdrawing 2 leaves 1 and 3 and
  // nothing is renumbered.
  EXPECT_EQ(frame->draws[0].actor, (RowKey{1, 1}));
  EXPECT_EQ(frame->draws[1].actor, (RowKey{1, 3}));
}

}  // namespace
}  // namespace frame_test
