/*
 * Checks a cooked ground description against the scene and collision geometry by deriving its
 * blockers, support triangles and cell transitions again and requiring exact agreement.
 * build_body_proposal is the way in; it runs check_body and turns a failed allocation into an
 * error value. The numbered steps depend on their order: the blockers confirmed in step 3 and the
 * triangles gathered in step 4 are what the sweeps of step 7 are tested against. The first
 * mismatch ends the check, and success carries no data.
 */
#include "sl_content/ground_source/body.hpp"

#include <algorithm>
#include <new>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_content/ground_source/coverage.hpp"
#include "sl_content/scene_manifest.hpp"

namespace sl_content::ground_source {
namespace {

using public_green::Cell;
using public_green::Point;
using E = GroundSourceError;

std::unexpected<GroundSourceError> fail(GroundSourceError e) noexcept { return std::unexpected(e); }

bool is_support(const public_green::Cook& cook, std::string_view instance) {
  return std::find(cook.support_instances.begin(), cook.support_instances.end(), instance) !=
         cook.support_instances.end();
}

// No turn, and a scale of exactly 1 on each axis. placed_triangle only adds the position, so its
// callers must establish this first or the vertices it returns would be misplaced.
bool unit_placement(const Placement& p) noexcept {
  return p.yaw_millideg == 0 && p.scale_permille == std::array<std::uint32_t, 3>{1000, 1000, 1000};
}

// The triangle's vertices moved by the placement's position.
GroundResult<SupportTriangle> placed_triangle(const public_green::Shape& shape, const public_green::Triangle& t,
                                              const Placement& placement) noexcept {
  SupportTriangle out{};
  for (std::size_t k = 0; k < 3; ++k) {
    // The index comes from the collision document, so it is tested before it is used for the
    // lookup.
    if (t[k] >= shape.vertices_mm.size()) return fail(E::Geometry);
    const Point& v = shape.vertices_mm[static_cast<std::size_t>(t[k])];
    for (std::size_t c = 0; c < 3; ++c) {
      if (__builtin_add_overflow(v[c], placement.position_mm[c], &out[k][c])) return fail(E::Arithmetic);
    }
  }
  return out;
}

// Gives {min x, min z, max x, max z} and drops the height, component 1. The vertices (0,5,0),
// (10,5,0) and (0,5,20) give {0, 0, 10, 20}.
Bounds triangle_bounds(const SupportTriangle& t) noexcept {
  Bounds b{t[0][0], t[0][2], t[0][0], t[0][2]};
  for (const auto& v : t) {
    b[0] = std::min(b[0], v[0]);
    b[1] = std::min(b[1], v[2]);
    b[2] = std::max(b[2], v[0]);
    b[3] = std::max(b[3], v[2]);
  }
  return b;
}

GroundResult<void> check_body(const public_green::Cook& cook, const AdmittedScene& scene,
                              const CollisionMap& collisions) {
  // 1. Counts.
  const auto placements = scene.placements();
  // With both lists at CLOSURE_COUNT, the distinct closure instances of step 2 match the
  // placements one to one: a repeated placement id would leave some instance without a placement.
  if (cook.complete_scene_closure.size() != CLOSURE_COUNT || placements.size() != CLOSURE_COUNT ||
      cook.support_instances.size() != SUPPORT_INSTANCE_COUNT || cook.support_roles.size() != SUPPORT_ROLE_COUNT ||
      cook.safe_component_cells.size() != SAFE_CELL_COUNT || cook.transitions.size() != TRANSITION_COUNT) {
    return fail(E::Bounds);
  }
  // The keys and pointers borrow from the placements, which must stay unchanged while the map is
  // in use.
  std::map<std::string_view, const Placement*> by_id;
  for (const Placement& p : placements) by_id.emplace(p.id, &p);
  const auto find_placement = [&](std::string_view id) -> const Placement* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };

  // 2. Closure.
  std::set<std::string_view> seen;
  std::set<std::pair<std::string, Bounds>> derived_blockers;
  for (const public_green::Closure& entry : cook.complete_scene_closure) {
    if (!seen.insert(entry.instance).second) return fail(E::Reference);
    const Placement* placement = find_placement(entry.instance);
    if (placement == nullptr || placement->asset_id != entry.asset || placement->disclosure != PUBLIC_STATIC) {
      return fail(E::Reference);
    }
    auto doc = collisions.find(entry.asset);
    if (doc == collisions.end()) return fail(E::Reference);
    // One box covers the vertices of all the asset's shapes together, and it must equal the cook's
    // box exactly, with no tolerance.
    std::vector<Point> points;
    for (const public_green::Shape& shape : doc->second.shapes) {
      points.insert(points.end(), shape.vertices_mm.begin(), shape.vertices_mm.end());
    }
    auto bounds = placed_bounds(points, placement->position_mm, placement->scale_permille, placement->yaw_millideg);
    if (!bounds) return std::unexpected(bounds.error());
    if (*bounds != entry.bounds) return fail(E::Reference);
    if (bounds_intersect(*bounds, CROP_MM) != entry.intersects_crop) return fail(E::Reference);
    const bool support = is_support(cook, entry.instance);
    // Anything that reaches the crop and is not a support blocks with its whole box. A support
    // blocks only through its raised triangles, one box for each, whether or not it reaches the
    // crop.
    if (entry.intersects_crop && !support) derived_blockers.emplace(entry.instance, *bounds);
    if (support) {
      if (!unit_placement(*placement)) return fail(E::Reference);
      for (const public_green::Shape& shape : doc->second.shapes) {
        for (const public_green::Triangle& t : shape.triangles) {
          auto placed = placed_triangle(shape, t, *placement);
          if (!placed) return std::unexpected(placed.error());
          const auto& v = *placed;
          // One vertex above the datum is enough to block, while a triangle lying exactly on it or
          // below it does not.
          if (v[0][1] > GROUND_DATUM_MM || v[1][1] > GROUND_DATUM_MM || v[2][1] > GROUND_DATUM_MM) {
            derived_blockers.emplace(entry.instance, triangle_bounds(v));
          }
        }
      }
    }
  }

  // 3. Blockers.
  std::set<std::pair<std::string, Bounds>> cook_blockers;
  for (const public_green::Blocker& b : cook.blockers) cook_blockers.emplace(b.instance, b.bounds);
  // Comparing sets ignores order and repeats, so two raised triangles of one instance with equal
  // boxes count as a single blocker.
  if (cook_blockers != derived_blockers) return fail(E::Ground);

  // 4. Support roles.
  std::vector<SupportTriangle> triangles;
  try {
    triangles.reserve(SUPPORT_ROLE_COUNT);
  } catch (const std::bad_alloc&) {
    return fail(E::Allocation);
  }
  for (const public_green::Role& role : cook.support_roles) {
    const Placement* placement = find_placement(role.instance);
    if (placement == nullptr || placement->asset_id != role.asset || !is_support(cook, role.instance)) {
      return fail(E::Reference);
    }
    if (!unit_placement(*placement)) return fail(E::Reference);
    auto doc = collisions.find(role.asset);
    if (doc == collisions.end()) return fail(E::Reference);
    const public_green::Shape* shape = nullptr;
    for (const public_green::Shape& s : doc->second.shapes) {
      if (s.id == role.shape) {
        shape = &s;
        break;
      }
    }
    if (shape == nullptr || role.triangle >= shape->triangles.size()) return fail(E::Reference);
    auto placed = placed_triangle(*shape, shape->triangles[static_cast<std::size_t>(role.triangle)], *placement);
    if (!placed) return std::unexpected(placed.error());
    const SupportTriangle& v = *placed;
    // The vertices must agree in order as well as in value, because the winding test below depends
    // on the order.
    if (v != role.vertices_eus_mm) return fail(E::Geometry);
    if (v[0][1] != GROUND_DATUM_MM || v[1][1] != GROUND_DATUM_MM || v[2][1] != GROUND_DATUM_MM) {
      return fail(E::Geometry);
    }
    // This is the negated height component of the triangle's normal, so a face that looks up gives
    // a negative value. In (x, z), the vertices (0,0), (0,10), (10,0) give 0*0 - 10*10 = -100 and
    // pass; swapping the last two gives 100 and fails, as does a triangle of zero area.
    // Differences of 32-bit values need 33 bits and their products can exceed 64, hence the
    // widening in two stages.
    const connections::i128 upward =
        static_cast<connections::i128>(std::int64_t{v[1][0]} - v[0][0]) * (std::int64_t{v[2][2]} - v[0][2]) -
        static_cast<connections::i128>(std::int64_t{v[2][0]} - v[0][0]) * (std::int64_t{v[1][2]} - v[0][2]);
    if (upward >= 0) return fail(E::Geometry);
    if (shape->kind != SUPPORT_SHAPE_KIND) return fail(E::Geometry);
    triangles.push_back(v);
  }

  // 5. Cells.
  const std::set<Cell> cells(cook.safe_component_cells.begin(), cook.safe_component_cells.end());
  // The cook's list has SAFE_CELL_COUNT entries, so a smaller set means a repeated cell. The
  // kernel match must come before step 6, whose additions rely on its range.
  if (cells.size() != SAFE_CELL_COUNT || !kernel_matches_cells(cells)) return fail(E::Ground);

  // 6. Transitions.
  std::set<public_green::CellPair> derived_transitions;
  for (const Cell& c : cells) {
    // Kernel cells lie within -16..15 metres, so the neighbours cannot overflow.
    const Cell east{c[0] + 1, c[1]};
    const Cell south{c[0], c[1] + 1};
    // Looking only east and south yields each neighbouring pair once, lower cell first. Cells
    // (0,0) and (1,0) give {(0,0), (1,0)}, so a cook that stores the pair reversed does not match.
    if (cells.contains(east)) derived_transitions.insert({c, east});
    if (cells.contains(south)) derived_transitions.insert({c, south});
  }
  const std::set<public_green::CellPair> cook_transitions(cook.transitions.begin(), cook.transitions.end());
  if (cook_transitions != derived_transitions) return fail(E::Ground);

  // 7. Sweeps, in ascending (x, z).
  for (const Cell& c : cells) {
    const auto s = cell_sweep(c);
    const Bounds sweep{static_cast<std::int32_t>(s[0]), static_cast<std::int32_t>(s[1]), static_cast<std::int32_t>(s[2]),
                       static_cast<std::int32_t>(s[3])};
    // Touching counts as meeting here, so a sweep that only reaches the edge of a blocker or
    // building is refused.
    for (const public_green::Blocker& b : cook.blockers) {
      if (bounds_intersect(sweep, b.bounds)) return fail(E::Ground);
    }
    for (const public_green::Building& b : cook.buildings) {
      if (bounds_intersect(sweep, b.bounds)) return fail(E::Ground);
    }
    if (auto covered = swept_cell_covered(c, triangles); !covered) return covered;
  }
  return {};
}

}  // namespace

// Both boxes are closed: {0, 0, 10, 10} meets {10, 0, 20, 10} along x = 10 but not {11, 0, 20,
// 10}. Each box must have its minimums no greater than its maximums.
bool bounds_intersect(const Bounds& a, const Bounds& b) noexcept {
  return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}

GroundResult<void> build_body_proposal(const public_green::Cook& cook, const AdmittedScene& scene,
                                       const CollisionMap& collisions) {
  try {
    return check_body(cook, scene, collisions);
  } catch (const std::bad_alloc&) {
    return fail(E::Allocation);
  }
}

}  // namespace sl_content::ground_source
