#pragma once
// frame/basis: the two model bases of frame preparation and the common preparation body.
//
// Hosts call `prepare` (frame.hpp). This header is for frame preparation itself and for the
// public green entry, which prepares frames in the PublicGreen basis over the held public green
// frame; no other caller chooses a basis.
//
//   | operation                              | Legacy                | PublicGreen               |
//   | ground point (a, b) at up u            | (a/1000, u, b/1000)   | (a/1000, u, -(b/1000))    |
//   | actor yaw of facing f (tenths of deg.) | radians(f/10)         | radians(180 - f/10)       |
//   | camera forward of pitch p, yaw y       | (sy cp, sp, cy cp)    | (sy cp, sp, -cy cp)       |
#include <cstdint>
#include <span>
#include <utility>

#include <glm/glm.hpp>

#include "sl_client_core/camera.hpp"
#include "sl_client_gpu/frame.hpp"

namespace sl_client_gpu::basis {

enum class Basis : std::uint8_t { Legacy, PublicGreen };

// Single-precision pi / 180.
inline constexpr float RADIANS_PER_DEGREE = 0.017453292f;

// Camera projection: vertical field of view, near and far planes.
inline constexpr float FOV_Y_DEGREES = 55.0f;
inline constexpr float NEAR_M = 0.05f;
inline constexpr float FAR_M = 1000.0f;

// The render position of a ground point at height `up` (metres). Each millimetre value is
// converted to single precision before scaling, and the reflection follows the conversion, so
// every 32-bit value maps without overflow.
glm::vec3 position(Basis basis, GroundPoint point, float up) noexcept;

// The yaw in radians about +Y of a disclosed facing in tenths of a degree.
float actor_yaw(Basis basis, std::int16_t facing_ddeg) noexcept;

// The unit camera forward of a rig's pitch and yaw (millidegrees).
glm::vec3 camera_forward(Basis basis, std::int32_t pitch_millideg, std::int32_t yaw_millideg) noexcept;

// translation(position) x rotation about +Y by `yaw`: model +Z maps to (sin yaw, 0, cos yaw).
glm::mat4 actor_transform(glm::vec3 position, float yaw) noexcept;

// The right-handed look-to view at `eye` along unit `forward` with up +Y.
glm::mat4 look_to(glm::vec3 eye, glm::vec3 forward) noexcept;

// The right-handed perspective of FOV_Y_DEGREES, NEAR_M and FAR_M, clip depth 0 to 1.
glm::mat4 perspective(float aspect) noexcept;

// camera_matrix
//   For an already clamped rig: the eye (target minus forward times the distance in metres) and
//   projection x view.
std::pair<glm::vec3, glm::mat4> camera_matrix(const sl_client_core::CameraRig& rig, glm::vec3 target,
                                              float aspect, Basis basis) noexcept;

// prepare_in_basis: the body of `prepare` (see frame.hpp) in either basis.
Result<Frame> prepare_in_basis(const sl_client_core::SceneView& scene, const Bindings& bindings,
                               std::span<const StaticPlacement> scenery, GroundFn ground,
                               const Limits& limits, Dimensions dimensions, Basis basis);

}  // namespace sl_client_gpu::basis
