#pragma once
// The body verification of the public green: every claim of the cook document (the scene closure,
// the blockers, the support triangles, the safe cells, their transitions and the covered sweeps)
// re-derived from the admitted scene, the collision documents and the fixed kernel.
//
//   build_body_proposal(cook, scene, collisions);   // success or the first failing rule's kind
#include <map>
#include <string>

#include "sl_content/ground_source/error.hpp"
#include "sl_content/ground_source/public_green.hpp"
#include "sl_content/ground_source/town.hpp"

namespace sl_content {
class AdmittedScene;
}

namespace sl_content::ground_source {

inline constexpr std::size_t CLOSURE_COUNT = 575;
inline constexpr std::size_t SUPPORT_INSTANCE_COUNT = 2;
inline constexpr std::size_t SUPPORT_ROLE_COUNT = 162;
inline constexpr std::size_t SAFE_CELL_COUNT = 193;
inline constexpr std::size_t TRANSITION_COUNT = 332;
inline constexpr std::string_view PUBLIC_STATIC = "public_static";
inline constexpr std::string_view SUPPORT_SHAPE_KIND = "source_triangle_mesh";

using CollisionMap = std::map<std::string, public_green::Collision, std::less<>>;

// True when the two closed rectangles share at least one point.
bool bounds_intersect(const Bounds& a, const Bounds& b) noexcept;

// The phases in order: counts, closure, blockers, support roles, cells, transitions, sweeps.
GroundResult<void> build_body_proposal(const public_green::Cook& cook, const AdmittedScene& scene,
                                       const CollisionMap& collisions);

}  // namespace sl_content::ground_source
