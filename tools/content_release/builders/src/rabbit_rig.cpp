/*
 * Fills a RigSpec for an animated rabbit from constant tables and formulas. The skeleton table
 * becomes nodes, joints and inverse bind matrices; a list of ellipsoids becomes one shared set of
 * vertices and triangles; and motion functions become sampled animation channels. Vertex
 * influences and nodes both derive from a joint's enum value, so the table's order ties the three
 * together. The nodes must be complete before the bind matrices and the still channels are made,
 * since both read the rest pose from them.
 */
#include "content_builders/rabbit_rig.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

namespace test_support {
namespace {

using J = RabbitJoint;

constexpr double PI = std::numbers::pi;

// Linear colours (the renderer writes to an sRGB target).
constexpr glm::vec4 CHESTNUT{0.33f, 0.095f, 0.035f, 1.0f};
constexpr glm::vec4 CHESTNUT_DARK{0.22f, 0.06f, 0.022f, 1.0f};
constexpr glm::vec4 CREAM{0.72f, 0.56f, 0.40f, 1.0f};
constexpr glm::vec4 EAR_PINK{0.62f, 0.28f, 0.24f, 1.0f};
constexpr glm::vec4 NOSE_PINK{0.50f, 0.18f, 0.15f, 1.0f};
constexpr glm::vec4 EYE{0.012f, 0.008f, 0.006f, 1.0f};

// Positions are absolute here and are turned into offsets from the parent by make_rabbit_rig.
// Plain subtraction is enough for that only because no joint is rotated or scaled at rest.
struct JointDef {
  J joint;
  J parent;  // the root names itself
  glm::vec3 at;  // rest position in the mesh's space; every rest rotation is the identity
};

// The order must follow RabbitJoint, because a parent is also looked up here by its enum value.
// Left is +x. Ribcage has no children: Neck and the fore legs hang from Chest, so scaling the
// ribcage does not move or stretch them.
constexpr std::array<JointDef, RABBIT_JOINTS> SKELETON = {{
    {J::Root, J::Root, {0.0f, 0.0f, 0.0f}},
    {J::Pelvis, J::Root, {0.0f, 0.12f, -0.05f}},
    {J::Chest, J::Pelvis, {0.0f, 0.17f, 0.05f}},
    {J::Ribcage, J::Chest, {0.0f, 0.16f, 0.05f}},
    {J::Neck, J::Chest, {0.0f, 0.24f, 0.08f}},
    {J::Head, J::Neck, {0.0f, 0.29f, 0.10f}},
    {J::EarLeft, J::Head, {0.025f, 0.345f, 0.075f}},
    {J::EarLeftTip, J::EarLeft, {0.04f, 0.44f, 0.055f}},
    {J::EarRight, J::Head, {-0.025f, 0.345f, 0.075f}},
    {J::EarRightTip, J::EarRight, {-0.04f, 0.44f, 0.055f}},
    {J::Nose, J::Head, {0.0f, 0.285f, 0.175f}},
    {J::ForeLeft, J::Chest, {0.042f, 0.14f, 0.095f}},
    {J::PawLeft, J::ForeLeft, {0.042f, 0.025f, 0.11f}},
    {J::ForeRight, J::Chest, {-0.042f, 0.14f, 0.095f}},
    {J::PawRight, J::ForeRight, {-0.042f, 0.025f, 0.11f}},
    {J::ThighLeft, J::Pelvis, {0.075f, 0.11f, -0.06f}},
    {J::FootLeft, J::ThighLeft, {0.075f, 0.025f, -0.03f}},
    {J::ThighRight, J::Pelvis, {-0.075f, 0.11f, -0.06f}},
    {J::FootRight, J::ThighRight, {-0.075f, 0.025f, -0.03f}},
    {J::Tail, J::Pelvis, {0.0f, 0.12f, -0.17f}},
}};

// A joint's place in the table is its place in the skin, which vertex influences name.
static_assert(std::ranges::all_of(std::views::iota(0u, RABBIT_JOINTS),
                                  [](std::uint32_t i) { return SKELETON[i].joint == static_cast<J>(i); }));

// How a part's vertices take colour, from the unit sphere point `u` they were made from.
enum class Paint { Plain, Belly, InnerEar };

// One closed ellipsoid: `segments` around its local y axis and `rings` from pole to pole
// (segments x (rings - 1) + 2 vertices), turned by `pitch`, `yaw` and `roll` (degrees about x, y
// and z, applied as yaw x pitch x roll) and placed at `centre`. Its vertices belong to `from`,
// blended towards `to` along the segment `blend_from` to `blend_to` where the two differ.
struct Part {
  glm::vec3 centre;
  // Half the size along each local axis, before the turn.
  glm::vec3 radii;
  glm::vec3 pitch_yaw_roll;
  std::uint32_t segments;
  std::uint32_t rings;
  glm::vec4 colour;
  Paint paint;
  // When both joints are the same, each vertex has one influence and the blend points are not
  // used.
  J from;
  J to;
  // Both blend points are in the mesh's space, not the part's, as they are compared with placed
  // vertices.
  glm::vec3 blend_from;
  glm::vec3 blend_to;
};

// Gives the joint as both ends of the blend. The blend segment then has no length, which is
// harmless because add_part looks at it only when the joints differ.
Part single(glm::vec3 centre, glm::vec3 radii, glm::vec3 turn, std::uint32_t segments, std::uint32_t rings,
            glm::vec4 colour, Paint paint, J joint) {
  return Part{centre, radii, turn, segments, rings, colour, paint, joint, joint, centre, centre};
}

// The paint is fixed to Plain, so a part that is both blended and painted, such as the ear, is
// written out as a Part.
Part blended(glm::vec3 centre, glm::vec3 radii, glm::vec3 turn, std::uint32_t segments, std::uint32_t rings,
             glm::vec4 colour, J from, J to, glm::vec3 blend_from, glm::vec3 blend_to) {
  return Part{centre, radii, turn, segments, rings, colour, Paint::Plain, from, to, blend_from, blend_to};
}

glm::vec3 mirrored(glm::vec3 v) { return {-v.x, v.y, v.z}; }
// A reflection in x keeps a turn about x and reverses those about y and z: the left ear's (-12,
// 20, -10) becomes (-12, -20, 10).
glm::vec3 mirrored_turn(glm::vec3 t) { return {t.x, -t.y, -t.z}; }

// Reflects the description of a part, not its triangles. The radii stay positive and add_part
// builds the surface anew, so the mirrored part is still wound outwards. The joints are not
// derived: the caller names those of the other side.
Part mirrored(const Part& p, J from, J to) {
  Part m = p;
  m.centre = mirrored(p.centre);
  m.pitch_yaw_roll = mirrored_turn(p.pitch_yaw_roll);
  m.from = from;
  m.to = to;
  m.blend_from = mirrored(p.blend_from);
  m.blend_to = mirrored(p.blend_to);
  return m;
}

// The parts are separate closed surfaces that overlap without being joined. With segments x (rings
// - 1) + 2 vertices each, the 17 parts add up to 1112 (178 for the haunch, 74 for each ear), so a
// change to any segment or ring count changes the mesh's total.
std::vector<Part> body_parts() {
  std::vector<Part> parts;
  // Haunch and chest: a pear-shaped body rising towards the head.
  parts.push_back(blended({0.0f, 0.115f, -0.055f}, {0.105f, 0.11f, 0.125f}, {-15.0f, 0.0f, 0.0f}, 16, 12, CHESTNUT,
                          J::Pelvis, J::Chest, {0.0f, 0.12f, 0.0f}, {0.0f, 0.17f, 0.08f}));
  // Bound to Ribcage alone, the joint whose scale is animated, so this part swells with the breath
  // while the haunch around it does not.
  parts.push_back(single({0.0f, 0.165f, 0.05f}, {0.078f, 0.095f, 0.085f}, {-30.0f, 0.0f, 0.0f}, 14, 10, CHESTNUT,
                         Paint::Belly, J::Ribcage));
  parts.push_back(single({0.0f, 0.29f, 0.105f}, {0.062f, 0.062f, 0.085f}, {15.0f, 0.0f, 0.0f}, 16, 12, CHESTNUT,
                         Paint::Plain, J::Head));
  // Ears: long, thin, leaning back and splayed, their fronts pink.
  const Part ear{{0.035f, 0.42f, 0.06f}, {0.028f, 0.095f, 0.011f}, {-12.0f, 20.0f, -10.0f}, 8, 10, CHESTNUT,
                 Paint::InnerEar, J::EarLeft, J::EarLeftTip, {0.03f, 0.35f, 0.07f}, {0.045f, 0.47f, 0.05f}};
  parts.push_back(ear);
  parts.push_back(mirrored(ear, J::EarRight, J::EarRightTip));
  const Part eye = single({0.048f, 0.305f, 0.148f}, glm::vec3(0.014f), {}, 6, 5, EYE, Paint::Plain, J::Head);
  parts.push_back(eye);
  parts.push_back(mirrored(eye, J::Head, J::Head));
  parts.push_back(single({0.0f, 0.287f, 0.185f}, {0.014f, 0.011f, 0.010f}, {}, 6, 3, NOSE_PINK, Paint::Plain, J::Nose));
  // Fore legs and paws.
  const Part fore = blended({0.042f, 0.075f, 0.10f}, {0.022f, 0.075f, 0.024f}, {}, 8, 6, CHESTNUT, J::ForeLeft,
                            J::PawLeft, {0.042f, 0.12f, 0.10f}, {0.042f, 0.03f, 0.11f});
  parts.push_back(fore);
  parts.push_back(mirrored(fore, J::ForeRight, J::PawRight));
  // Belongs wholly to the joint that the fore leg blends into at its lower end, so leg and paw
  // stay together when that joint moves.
  const Part paw = single({0.042f, 0.014f, 0.122f}, {0.025f, 0.014f, 0.038f}, {}, 8, 5, CHESTNUT, Paint::Plain,
                          J::PawLeft);
  parts.push_back(paw);
  parts.push_back(mirrored(paw, J::PawRight, J::PawRight));
  // Folded hind legs: a round thigh over a long flat foot.
  const Part thigh = single({0.078f, 0.085f, -0.055f}, {0.045f, 0.07f, 0.085f}, {-10.0f, 0.0f, 0.0f}, 10, 8,
                            CHESTNUT, Paint::Plain, J::ThighLeft);
  parts.push_back(thigh);
  parts.push_back(mirrored(thigh, J::ThighRight, J::ThighRight));
  // The centre's height equals the vertical radius, 0.016, so the sole touches y = 0; the paws do
  // the same with 0.014. Change the two together.
  const Part foot = single({0.075f, 0.016f, 0.0f}, {0.032f, 0.016f, 0.095f}, {}, 8, 6, CHESTNUT_DARK, Paint::Plain,
                           J::FootLeft);
  parts.push_back(foot);
  parts.push_back(mirrored(foot, J::FootRight, J::FootRight));
  parts.push_back(single({0.0f, 0.115f, -0.175f}, glm::vec3(0.034f), {}, 8, 5, CREAM, Paint::Plain, J::Tail));
  return parts;
}

// The rightmost factor acts first, so a point is rolled, then pitched, then yawed. The clip's
// rotation function uses the same order.
glm::mat3 turn(glm::vec3 pitch_yaw_roll) {
  const glm::mat4 r = glm::rotate(glm::mat4(1.0f), glm::radians(pitch_yaw_roll.y), glm::vec3(0, 1, 0)) *
                      glm::rotate(glm::mat4(1.0f), glm::radians(pitch_yaw_roll.x), glm::vec3(1, 0, 0)) *
                      glm::rotate(glm::mat4(1.0f), glm::radians(pitch_yaw_roll.z), glm::vec3(0, 0, 1));
  return glm::mat3(r);
}

// Tests the point on the unit sphere, before radii and turn, so the limits do not depend on a
// part's size and the patch turns with the part. Neither test uses x, so mirrored ears are painted
// alike.
glm::vec4 paint(const Part& p, glm::vec3 u) {
  switch (p.paint) {
    case Paint::Belly: return u.z > 0.25f && u.y < 0.3f ? CREAM : p.colour;
    // The limit on y leaves both ends of the ear in the base colour.
    case Paint::InnerEar: return u.z > 0.4f && std::fabs(u.y) < 0.8f ? EAR_PINK : p.colour;
    case Paint::Plain: break;
  }
  return p.colour;
}

// Appends one part to the rig: positions, colours, influences and outward-wound triangles; the
// normals are the area-weighted face normals of the part's own surface.
void add_part(RigSpec& rig, const Part& p) {
  // Triangles index the whole rig's vertex list, so everything below is offset by the vertices
  // already there.
  const auto base = static_cast<std::uint32_t>(rig.positions.size());
  const glm::mat3 r = turn(p.pitch_yaw_roll);
  auto add_vertex = [&](glm::vec3 u) {
    const glm::vec3 at = p.centre + r * (p.radii * u);
    rig.positions.push_back(at);
    rig.colors.push_back(paint(p, u));
    float t = 0.0f;
    // Also keeps the division below from meeting a segment of zero length, as single makes.
    if (p.from != p.to) {
      const glm::vec3 axis = p.blend_to - p.blend_from;
      // The vertex's place along the blend segment, from 0 to 1; vertices beyond either end belong
      // wholly to that end's joint.
      t = std::clamp(glm::dot(at - p.blend_from, axis) / glm::dot(axis, axis), 0.0f, 1.0f);
      // Smoothstep eases the blend at both ends: 0.25 becomes 0.0625 x 2.5 = 0.15625, giving
      // weights of 0.84375 and 0.15625.
      t = t * t * (3.0f - 2.0f * t);
    }
    // A place in the skin's joint list, not a node index, which would be 2 higher.
    const auto from = static_cast<std::uint16_t>(p.from);
    const auto to = static_cast<std::uint16_t>(p.to);
    // Exact comparison works because the clamp yields exactly 0 or 1 and the easing keeps both.
    // Such a vertex gets a single influence instead of a second one with weight 0.
    if (t == 0.0f || t == 1.0f) {
      rig.vertex_joints.push_back({t == 0.0f ? from : to, 0, 0, 0});
      rig.weights.emplace_back(1.0f, 0.0f, 0.0f, 0.0f);
    } else {
      rig.vertex_joints.push_back({from, to, 0, 0});
      rig.weights.emplace_back(1.0f - t, t, 0.0f, 0.0f);
    }
  };
  // Each pole is one vertex. The rings between them have no doubled seam vertex, so ring_vertex
  // has to wrap around.
  add_vertex({0.0f, 1.0f, 0.0f});
  for (std::uint32_t ring = 1; ring < p.rings; ++ring) {
    // Measured from the top pole; rings 0 and p.rings would be the poles themselves. With 3 rings,
    // as on the nose, the two real rings lie at 60 and 120 degrees.
    const double theta = PI * ring / p.rings;
    for (std::uint32_t s = 0; s < p.segments; ++s) {
      const double phi = 2.0 * PI * s / p.segments;
      add_vertex(glm::vec3(static_cast<float>(std::sin(theta) * std::cos(phi)), static_cast<float>(std::cos(theta)),
                           static_cast<float>(std::sin(theta) * std::sin(phi))));
    }
  }
  add_vertex({0.0f, -1.0f, 0.0f});

  const std::uint32_t top = base;
  const std::uint32_t bottom = static_cast<std::uint32_t>(rig.positions.size()) - 1;
  // Rings count from 1. The modulo closes the ring: with 8 segments, ring 2 and s = 8 give base +
  // 1 + 8 + 0, the first vertex of that ring.
  auto ring_vertex = [&](std::uint32_t ring, std::uint32_t s) {
    return base + 1 + (ring - 1) * p.segments + s % p.segments;
  };
  // Marks where this part's triangles begin, so the normals below visit no other part.
  const std::size_t first_index = rig.indices.size();
  // Going from s to s + 1 runs clockwise seen from above, so s + 1 comes first to make the
  // triangle face outwards. The bottom fan uses the opposite order.
  for (std::uint32_t s = 0; s < p.segments; ++s)
    rig.indices.insert(rig.indices.end(), {top, ring_vertex(1, s + 1), ring_vertex(1, s)});
  // Joins each ring to the next with two triangles per segment. Together with the two fans a part
  // has 2 x segments x (rings - 1) triangles, 24 for the nose.
  for (std::uint32_t ring = 1; ring + 1 < p.rings; ++ring)
    for (std::uint32_t s = 0; s < p.segments; ++s) {
      const std::uint32_t a = ring_vertex(ring, s), b = ring_vertex(ring, s + 1);
      const std::uint32_t c = ring_vertex(ring + 1, s), d = ring_vertex(ring + 1, s + 1);
      rig.indices.insert(rig.indices.end(), {a, b, c, b, d, c});
    }
  for (std::uint32_t s = 0; s < p.segments; ++s)
    rig.indices.insert(rig.indices.end(), {ring_vertex(p.rings - 1, s), ring_vertex(p.rings - 1, s + 1), bottom});

  // Parts share no vertices, so shading is smooth within a part but not across the line where two
  // parts meet.
  std::vector<glm::vec3> normals(bottom + 1 - base, glm::vec3(0.0f));
  for (std::size_t i = first_index; i < rig.indices.size(); i += 3) {
    const std::uint32_t a = rig.indices[i], b = rig.indices[i + 1], c = rig.indices[i + 2];
    // The length of the cross product is twice the triangle's area, so adding it without
    // normalising first gives the area weighting. It uses placed positions, so unequal radii and
    // the turn are already accounted for.
    const glm::vec3 n = glm::cross(rig.positions[b] - rig.positions[a], rig.positions[c] - rig.positions[a]);
    for (std::uint32_t v : {a, b, c}) normals[v - base] += n;
  }
  for (const glm::vec3& n : normals) rig.normals.push_back(glm::normalize(n));
}

// ---------------------------------------------------------------------------------------------
// The Idle clip

constexpr float CLIP_SECONDS = 3.0f;
// The nose's sniffs in motion are given as key numbers, so another count here would shift them in
// time.
constexpr std::size_t KEYS = 49;  // every 1/16 s over the loop

// Takes degrees and returns x, y, z, w, the order RigNode and RigChannel use.
glm::vec4 rotation(double pitch, double yaw, double roll) {
  const glm::dquat q = glm::angleAxis(glm::radians(yaw), glm::dvec3(0, 1, 0)) *
                       glm::angleAxis(glm::radians(pitch), glm::dvec3(1, 0, 0)) *
                       glm::angleAxis(glm::radians(roll), glm::dvec3(0, 0, 1));
  return glm::vec4(static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w));
}

// A smooth rise and fall over the loop fraction [start, end], zero outside it.
double bump(double s, double start, double end) {
  if (s <= start || s >= end) return 0.0;
  // The squared sine is flat at both ends, so a movement starts and stops without a jerk. For a
  // window from 0.25 to 0.45 it gives 0.5 at 0.30 and 1 at 0.35.
  const double x = std::sin(PI * (s - start) / (end - start));
  return x * x;
}

// Evenly spaced keys over the loop; the last key is the first again, so the loop has no jump.
RigChannel keyed(std::uint32_t node, std::string path, std::string interpolation, auto value_at) {
  RigChannel ch{node, std::move(path), std::move(interpolation), {}, {}};
  for (std::size_t k = 0; k < KEYS; ++k) {
    ch.times.push_back(CLIP_SECONDS * static_cast<float>(k) / static_cast<float>(KEYS - 1));
    // Callbacks get the loop fraction, not seconds. The last value is copied because evaluating at
    // 1 could differ by rounding, as the sine of 2 pi is not exactly zero in floating point.
    ch.values.push_back(k + 1 == KEYS ? ch.values.front() : value_at(static_cast<double>(k) / (KEYS - 1)));
  }
  return ch;
}

// Two equal keys at the clip's ends make a channel that does not move but still spans the whole
// clip.
RigChannel still(std::uint32_t node, std::string path, glm::vec4 value) {
  return RigChannel{node, std::move(path), "LINEAR", {0.0f, CLIP_SECONDS}, {value, value}};
}

// The animated property of each joint, by loop fraction s; the rest are held still.
std::optional<RigChannel> motion(J joint, std::string_view path) {
  const std::uint32_t node = rabbit_node(joint);
  if (joint == J::Ribcage && path == "scale")  // two slow breaths
    return keyed(node, "scale", "LINEAR", [](double s) {
      // Runs from 0 to 0.035 and back twice per loop. At s = 0.25 it peaks, and the scale is
      // (1.035, 1.028, 1.014).
      const double b = 0.035 * (0.5 - 0.5 * std::cos(4.0 * PI * s));
      return glm::vec4(glm::dvec3(1.0 + b, 1.0 + 0.8 * b, 1.0 + 0.4 * b), 0.0f);
    });
  // The yaw makes one swing per loop and the pitch two, so at s = 0.25 the yaw is at its full 7
  // degrees while the pitch passes through zero.
  if (joint == J::Neck && path == "rotation")  // a look to one side, then the other
    return keyed(node, "rotation", "LINEAR",
                 [](double s) { return rotation(-1.5 * std::sin(4.0 * PI * s), 7.0 * std::sin(2.0 * PI * s), 0.0); });
  // In step with the neck's yaw, so the tilt is greatest where the look is furthest to the side.
  if (joint == J::Head && path == "rotation")
    return keyed(node, "rotation", "LINEAR",
                 [](double s) { return rotation(0.0, 0.0, 3.0 * std::sin(2.0 * PI * s)); });
  if (joint == J::EarLeft && path == "rotation")  // each ear flicks back in turn
    return keyed(node, "rotation", "LINEAR",
                 [](double s) { return rotation(-8.0 * bump(s, 0.25, 0.45), 0.0, -2.0 * bump(s, 0.25, 0.45)); });
  // Starts and ends a little after the ear itself, so the tip trails behind. It is the ear's
  // child, so its turn adds to the ear's.
  if (joint == J::EarLeftTip && path == "rotation")
    return keyed(node, "rotation", "LINEAR", [](double s) { return rotation(-6.0 * bump(s, 0.3, 0.52), 0.0, 0.0); });
  // Begins after the left tip has come to rest at 0.52. The roll has the opposite sign to the left
  // ear's, as a mirrored movement needs.
  if (joint == J::EarRight && path == "rotation")
    return keyed(node, "rotation", "LINEAR",
                 [](double s) { return rotation(-8.0 * bump(s, 0.62, 0.82), 0.0, 2.0 * bump(s, 0.62, 0.82)); });
  if (joint == J::EarRightTip && path == "rotation")
    return keyed(node, "rotation", "LINEAR", [](double s) { return rotation(-6.0 * bump(s, 0.67, 0.89), 0.0, 0.0); });
  if (joint == J::Nose && path == "rotation")  // quick sniffs, held from key to key
    return keyed(node, "rotation", "STEP", [](double s) {
      // Recovers the key number from the fraction; rounding absorbs any error from the division in
      // keyed.
      const auto k = static_cast<int>(std::lround(s * (KEYS - 1)));
      // Only even keys lift the nose: 4, 6, 8 and 10, then 30, 32 and 34. With STEP each lift
      // holds for one key, 1/16 s.
      const bool up = (k >= 4 && k <= 10 && k % 2 == 0) || (k >= 30 && k <= 34 && k % 2 == 0);
      return rotation(up ? -6.0 : 0.0, 0.0, 0.0);
    });
  if (joint == J::Tail && path == "rotation")
    return keyed(node, "rotation", "LINEAR", [](double s) { return rotation(0.0, 8.0 * bump(s, 0.78, 0.92), 0.0); });
  return std::nullopt;
}

}  // namespace

// Links the nodes first, then derives the bind matrices from them, then adds the surface and the
// channels.
RigSpec make_rabbit_rig() {
  RigSpec rig;
  rig.nodes.resize(2 + RABBIT_JOINTS);
  rig.nodes[0].mesh = true;
  // The armature is written as a matrix, as exporters do; it holds the skeleton in place.
  rig.nodes[RABBIT_ARMATURE_NODE].matrix = std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The table's root names itself as parent, so the loop below does not link it and it is attached
  // here. Nodes 0 and 1 are in no children list, so both are roots.
  rig.nodes[RABBIT_ARMATURE_NODE].children.push_back(rabbit_node(J::Root));
  for (const JointDef& j : SKELETON) {
    const std::uint32_t node = rabbit_node(j.joint);
    if (j.parent != j.joint) {
      const JointDef& parent = SKELETON[static_cast<std::size_t>(j.parent)];
      rig.nodes[rabbit_node(j.parent)].children.push_back(node);
      // The head at (0, 0.29, 0.10) under the neck at (0, 0.24, 0.08) gets (0, 0.05, 0.02).
      rig.nodes[node].translation = j.at - parent.at;
    } else {
      rig.nodes[node].translation = j.at;
    }
    // Pushed in table order, so skin entry i is node i + 2 and agrees with the influences add_part
    // writes.
    rig.joints.push_back(node);
  }
  // Needs every translation and children list in place, so it cannot move into or above the loop.
  const std::vector<glm::mat4> world = rig_rest_world(rig);
  // In the same order as the joints. A joint's rest matrix times its inverse is the identity, so
  // at rest the skin leaves the vertices where add_part placed them.
  for (std::uint32_t node : rig.joints) rig.inverse_binds.push_back(glm::inverse(world[node]));

  for (const Part& p : body_parts()) add_part(rig, p);

  for (const JointDef& j : SKELETON) {
    const RigNode& rest = rig.nodes[rabbit_node(j.joint)];
    // Each joint gets all three channels: 9 of the 60 are moving with 49 keys, and 51 are still
    // with 2.
    for (std::string_view path : {"translation", "rotation", "scale"}) {
      if (auto moving = motion(j.joint, path)) {
        rig.channels.push_back(std::move(*moving));
        continue;
      }
      // Still channels repeat the node's own rest value, so playing the clip does not shift a
      // joint that motion leaves alone. The unused fourth component is 0.
      const glm::vec4 value = path == "translation" ? glm::vec4(rest.translation, 0.0f)
                              : path == "rotation"  ? rest.rotation
                                                    : glm::vec4(rest.scale, 0.0f);
      rig.channels.push_back(still(rabbit_node(j.joint), std::string(path), value));
    }
  }
  return rig;
}

}  // namespace test_support
