/*
 * Builds the list of draws and the camera matrix for one frame. The camera comes first, then
 * scenery, then actors, and a failed check returns an error in place of a partial frame. The basis
 * reaches the small geometry helpers as a parameter: outside Legacy, the z axis is mirrored for
 * positions, facings and the camera direction alike, so these must change together. Scenery
 * transforms are used as given.
 */
#include "sl_client_gpu/frame/basis.hpp"

#include <cmath>
#include <limits>

namespace sl_client_gpu::basis {

namespace {

float metres(std::int32_t mm) noexcept { return static_cast<float>(mm) * 0.001f; }

float radians(float degrees) noexcept { return degrees * RADIANS_PER_DEGREE; }

// NaN and infinity count as unknown ground, so they cannot reach a matrix.
bool known(const std::optional<float>& height) noexcept { return height && std::isfinite(*height); }

bool finite(const glm::mat4& m) noexcept {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// On overflow the sum sticks at the maximum, which the later min cuts to the instance limit; a
// wrapped sum would reserve too little.
std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  std::size_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

Error refuse(ErrorCode code, const char* detail) { return Error(code, detail); }

}  // namespace

// The point (2000, 3000) mm with up 1 gives (2, 1, 3) in Legacy and (2, 1, -3) otherwise.
glm::vec3 position(Basis basis, GroundPoint point, float up) noexcept {
  const float x = metres(point.first);
  const float along = metres(point.second);
  return {x, up, basis == Basis::Legacy ? along : -along};
}

// Facing is in tenths of a degree. Mirroring z keeps the sine and negates the cosine, which is
// what 180 minus the angle does: 300 gives 30 degrees in Legacy and 150 otherwise.
float actor_yaw(Basis basis, std::int16_t facing_ddeg) noexcept {
  const float degrees = static_cast<float>(facing_ddeg) * 0.1f;
  return radians(basis == Basis::Legacy ? degrees : 180.0f - degrees);
}

// The result has unit length, as look_to needs. Zero pitch and yaw look along +z in Legacy and -z
// otherwise; positive pitch looks up.
glm::vec3 camera_forward(Basis basis, std::int32_t pitch_millideg, std::int32_t yaw_millideg) noexcept {
  const float p = radians(static_cast<float>(pitch_millideg) * 0.001f);
  const float y = radians(static_cast<float>(yaw_millideg) * 0.001f);
  const float z = std::cos(y) * std::cos(p);
  return {std::sin(y) * std::cos(p), std::sin(p), basis == Basis::Legacy ? z : -z};
}

// Local +z maps to (sin, 0, cos), so a yaw of 90 degrees turns it to +x.
glm::mat4 actor_transform(glm::vec3 position, float yaw) noexcept {
  const float c = std::cos(yaw);
  const float s = std::sin(yaw);
  glm::mat4 m(1.0f);  // columns
  m[0] = {c, 0.0f, -s, 0.0f};
  m[1] = {0.0f, 1.0f, 0.0f, 0.0f};
  m[2] = {s, 0.0f, c, 0.0f};
  m[3] = {position, 1.0f};
  return m;
}

// Expects a unit direction that is not vertical. The rows are right, up and minus forward, so the
// eye lands at the origin and points ahead get a negative z.
glm::mat4 look_to(glm::vec3 eye, glm::vec3 forward) noexcept {
  const glm::vec3 f = forward;
  const glm::vec3 s = glm::normalize(glm::cross(f, glm::vec3(0.0f, 1.0f, 0.0f)));
  const glm::vec3 u = glm::cross(s, f);
  glm::mat4 m(1.0f);  // m[column][row]
  for (int i = 0; i < 3; ++i) {
    m[i][0] = s[i];
    m[i][1] = u[i];
    m[i][2] = -f[i];
    m[i][3] = 0.0f;
  }
  m[3][0] = -glm::dot(s, eye);
  m[3][1] = -glm::dot(u, eye);
  m[3][2] = glm::dot(f, eye);
  m[3][3] = 1.0f;
  return m;
}

glm::mat4 perspective(float aspect) noexcept {
  const float half = radians(FOV_Y_DEGREES) * 0.5f;
  const float h = std::cos(half) / std::sin(half);
  const float w = h / aspect;
  // Depth runs from 0 to 1: a point at -NEAR_M gives 0, and one at -FAR_M gives FAR_M, which the
  // divide by w turns into 1.
  const float r = FAR_M / (NEAR_M - FAR_M);
  glm::mat4 m(0.0f);
  m[0][0] = w;
  m[1][1] = h;
  m[2][2] = r;
  m[2][3] = -1.0f;
  m[3][2] = r * NEAR_M;
  return m;
}

std::pair<glm::vec3, glm::mat4> camera_matrix(const sl_client_core::CameraRig& rig, glm::vec3 target,
                                              float aspect, Basis basis) noexcept {
  const glm::vec3 forward = camera_forward(basis, rig.pitch_millideg, rig.yaw_millideg);
  // The eye sits behind the target along the view direction. A distance of 0 still works, since
  // look_to takes the direction and not the target point.
  const glm::vec3 eye = target - forward * (static_cast<float>(rig.distance_mm) * 0.001f);
  return {eye, perspective(aspect) * look_to(eye, forward)};
}

Result<Frame> prepare_in_basis(const sl_client_core::SceneView& scene, const Bindings& bindings,
                               std::span<const StaticPlacement> scenery, GroundFn ground,
                               const Limits& limits, Dimensions dimensions, Basis basis) {
  // Refusing zero here also keeps the aspect division below from dividing by zero.
  if (dimensions.width == 0 || dimensions.height == 0 || dimensions.width > MAX_FRAME_DIMENSION ||
      dimensions.height > MAX_FRAME_DIMENSION)
    return std::unexpected(refuse(ErrorCode::Capacity, "frame dimensions outside 1..8192"));

  const sl_client_core::CameraView& camera = scene.camera();
  if (!camera.attachment_position_mm)
    return std::unexpected(refuse(ErrorCode::MissingCamera, "camera target was not disclosed"));
  const std::optional<float> camera_ground = ground(*camera.attachment_position_mm);
  if (!known(camera_ground)) return std::unexpected(refuse(ErrorCode::MissingGround, "camera ground is unknown"));

  const auto [rig, clamp] = rig_ranges().clamp(camera.rig);
  const glm::vec3 target = position(basis, *camera.attachment_position_mm, *camera_ground + EYE_OFFSET_M);
  const float aspect = static_cast<float>(dimensions.width) / static_cast<float>(dimensions.height);
  const auto [eye, view_projection] = camera_matrix(rig, target, aspect, basis);

  Frame frame;
  frame.tick = scene.tick();
  frame.view_projection = view_projection;
  frame.eye = eye;
  frame.stats.scenery = scenery.size();
  frame.stats.rig_clamped = clamp.clamped_anything();

  if (scenery.size() > limits.instances) return std::unexpected(refuse(ErrorCode::Capacity, "scenery capacity"));

  sl_client_core::ActorIter actors = scene.actors();
  // The actor count is only a hint for the reservation; without an upper bound it counts as 0 and
  // the vector grows as needed.
  const std::size_t actor_bound = actors.size_hint().second.value_or(0);
  frame.draws.reserve(std::min(limits.instances, saturating_add(scenery.size(), actor_bound)));

  for (const StaticPlacement& placement : scenery) {
    const float det = glm::determinant(placement.transform);
    // Only a zero determinant is refused, so a mirrored transform with a negative one passes,
    // while a scale of 0 on one axis does not.
    if (!finite(placement.transform) || !std::isfinite(det) || std::fabs(det) == 0.0f)
      return std::unexpected(refuse(ErrorCode::InvalidAsset, "scenery transform"));
    frame.draws.push_back(Draw{placement.asset_id, placement.transform, std::nullopt});
  }

  const std::optional<sl_client_core::ActiveUnit>& active = scene.active_unit();
  while (const std::optional<sl_client_core::ActorView> actor = actors.next()) {
    // Scenery uses up the same limit: with a limit of 10 and 8 placements, the third actor refuses
    // the frame.
    if (frame.draws.size() >= limits.instances)
      return std::unexpected(refuse(ErrorCode::Capacity, "disclosed actor capacity; entire frame refused"));
    GroundPoint at = actor->transform.position_mm;
    // The active unit is drawn at its predicted position when there is one. The ground is sampled
    // after this choice, so the height belongs to the point drawn.
    if (active && active->key == actor->key && active->predicted_position_mm) at = *active->predicted_position_mm;
    const std::optional<float> elevation = ground(at);
    if (!known(elevation))
      return std::unexpected(refuse(ErrorCode::MissingGround, "disclosed actor ground is unknown"));

    AssetId asset;
    if (const AssetId* bound = bindings.lookup(actor->asset.catalog, actor->asset.presentation)) {
      asset = *bound;
    } else {
      // A missing binding is counted and drawn with the substitute asset, whereas unknown ground
      // refuses the frame.
      ++frame.stats.missing_bindings;
      asset = AssetId::missing();
    }
    float yaw = 0.0f;  // a zero rotation in model space, whatever the basis
    if (actor->transform.facing_ddeg) {
      yaw = actor_yaw(basis, *actor->transform.facing_ddeg);
    } else {
      ++frame.stats.unknown_facings;
    }
    frame.draws.push_back(
        Draw{std::move(asset), actor_transform(position(basis, at, *elevation), yaw), actor->key});
    ++frame.stats.actors;
  }
  return frame;
}

}  // namespace sl_client_gpu::basis
