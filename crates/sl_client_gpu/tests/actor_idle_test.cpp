/*
 * Checks that the idle clip of a skinned GLB is decoded, sampled and refused correctly. Tests
 * start from a rig description, which is built into GLB bytes, parsed and handed to Idle::decode;
 * sample then writes posed vertices from bind-pose ones. Accepted poses are compared with a second
 * sampler that works in double precision from the rig description alone, so a decoding error
 * cannot hide in both sides. Refusal tests change one thing in a valid rig, or in its JSON where
 * the rig description cannot express the fault, and compare the error given. Vertex and joint
 * numbers in the faults rely on the edge-case rig having 1112 vertices, 22 nodes and 20 joints.
 */
#include "sl_client_gpu/assets/actor_idle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "sl_sim/census.hpp"
#include "support/fixtures.hpp"
#include "content_builders/rabbit_rig.hpp"

namespace actor_idle_test {
namespace {

using namespace sl_client_gpu;
using namespace test_support;
using namespace std::chrono_literals;

// The parsed BIN chunk is an optional span, which owns no memory, so the container bytes are kept
// in the same object for as long as the parse result is used.
struct Parsed {
  Bytes bytes;
  gltf::Glb glb;
};

// Parses the copy held in the result, not the argument, because callers pass a temporary that is
// gone once the call ends. The input must be a container that parses; faults meant for
// Idle::decode have to get through here first.
Parsed parse(const Bytes& bytes) {
  Parsed p{bytes, {}};
  auto glb = gltf::parse_glb(p.bytes);
  EXPECT_TRUE(glb.has_value()) << (glb ? "" : glb.error().debug());
  p.glb = std::move(*glb);
  return p;
}

// Runs the whole path from rig to decoded clip. The default reserve is exactly CPU_BYTES, the
// smallest the tests accept. The parsed container dies on return, so tests that sample afterwards
// also depend on the decoded clip keeping no view into it.
Result<Idle> decode_idle(const RigSpec& rig, std::uint64_t reserve = Idle::CPU_BYTES) {
  Parsed p = parse(build_rig(rig));
  return Idle::decode(p.glb.document, p.glb.bin.value_or(std::span<const std::uint8_t>()), reserve);
}

// The bind-pose vertices the mesh decoder would give (the mesh node is at the identity).
std::vector<Vertex> base_vertices(const RigSpec& rig) {
  // The rig must hold one normal for each position, as both lists are read with the same index.
  std::vector<Vertex> out(rig.positions.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].position = rig.positions[i];
    out[i].normal = rig.normals[i];
    // The vertex index goes into u, so each vertex has its own texture coordinate and a sampler
    // that mixed up vertices while copying would be noticed.
    out[i].uv = glm::vec2(static_cast<float>(i), 0.5f);
    out[i].color = glm::vec4(1, 0.5f, 0.25f, 1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// An independent sampler in double precision, written from the rig's source data.

struct DTrs {
  glm::dvec3 t;
  glm::dvec4 q;  // x, y, z, w
  glm::dvec3 s;
};

// Builds translation * rotation * scale, so a point is scaled first and moved last. The quaternion
// is normalised here because keys may be slightly off unit length. For a half turn about +Y, (0,
// 1, 0, 0), the first column becomes (1 - 2, 0, 0) = (-1, 0, 0) and the third (0, 0, -1).
glm::dmat4 dmatrix(const DTrs& p) {
  const glm::dvec4 q = p.q / std::sqrt(glm::dot(p.q, p.q));
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  glm::dmat4 r(1.0);
  r[0] = glm::dvec4(1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0);
  r[1] = glm::dvec4(2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0);
  r[2] = glm::dvec4(2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0);
  glm::dmat4 m = r;
  // Multiplying whole columns applies the scale along the node's own axes, before the rotation.
  // Scaling rows would apply it after the rotation and shear a turned, unevenly scaled node.
  m[0] *= p.s.x;
  m[1] *= p.s.y;
  m[2] *= p.s.z;
  m[3] = glm::dvec4(p.t, 1.0);
  return m;
}

// Interpolates two rotations along the shorter arc and returns a unit quaternion. Both inputs are
// normalised first, since acos needs the cosine of the angle between unit vectors.
glm::dvec4 dslerp(glm::dvec4 a, glm::dvec4 b, double f) {
  a /= std::sqrt(glm::dot(a, a));
  b /= std::sqrt(glm::dot(b, b));
  double d = glm::dot(a, b);
  // A quaternion and its negation are the same rotation. Negating one end when the dot product is
  // negative keeps the blend from taking the long way round.
  if (d < 0) {
    b = -b;
    d = -d;
  }
  glm::dvec4 r;
  // Within 2^-23 of parallel, sin(th) is close to zero and the division below would lose its
  // precision or give NaN for equal keys, so a straight blend is used and renormalised at the end.
  if (d > 1 - 1.0 / 8388608.0) {
    r = a * (1 - f) + b * f;
  } else {
    const double th = std::acos(d);
    // With 90 degrees between the ends and f = 0.5 both factors are sin 45 / sin 90, about 0.707,
    // which gives a unit result where a plain average would be too short.
    r = a * (std::sin((1 - f) * th) / std::sin(th)) + b * (std::sin(f * th) / std::sin(th));
  }
  return r / std::sqrt(glm::dot(r, r));
}

// Computes the expected pose in four steps: wrap the clock, lay the channels over the rest pose,
// resolve the joint matrices, blend them per vertex. Positions are returned. Normals are appended
// to the given vector, so it must come in empty; null skips them.
std::vector<glm::dvec3> reference_pose(const RigSpec& rig, double seconds, std::vector<glm::dvec3>* normals) {
  // The wrapped time is rounded to float before it is compared with the float key times, as the
  // clip clock under test is a float as well. 7.25 becomes 1.25, and 3.0 becomes 0, the first pose
  // and not the last key.
  const double t = static_cast<double>(static_cast<float>(std::fmod(seconds, 3.0)));
  std::vector<DTrs> pose(rig.nodes.size());
  for (std::size_t i = 0; i < rig.nodes.size(); ++i) {
    const RigNode& n = rig.nodes[i];
    // A property that no channel drives keeps this rest value, since the loop below overwrites
    // just the one its path names.
    pose[i] = DTrs{glm::dvec3(n.translation), glm::dvec4(n.rotation), glm::dvec3(n.scale)};
  }
  for (const RigChannel& ch : rig.channels) {
    std::size_t last_le = 0;
    bool any = false;
    // Finds the last key at or before t. The scan does not stop early and relies on ascending
    // times; the flag tells a match at key 0 from no match.
    for (std::size_t k = 0; k < ch.times.size(); ++k)
      if (ch.times[k] <= t) {
        last_le = k;
        any = true;
      }
    // Before the first key both indices are 0, and from the last key on both are the last, so the
    // value is held at either end with f = 0.
    std::size_t m = any ? last_le : 0, l = m;
    double f = 0;
    // Only LINEAR channels blend; with another interpolation the earlier key is held. For keys at
    // 0, 1 and 3 and t = 1.5, m is 1, l is 2 and f = 0.5 / 2 = 0.25.
    if (any && last_le + 1 < ch.times.size() && ch.interpolation == "LINEAR") {
      l = last_le + 1;
      f = (t - ch.times[m]) / (static_cast<double>(ch.times[l]) - ch.times[m]);
    }
    DTrs& p = pose[ch.node];
    const glm::dvec4 a(ch.values[m]), b(ch.values[l]);
    if (ch.path == "translation") p.t = glm::dvec3(a * (1 - f) + b * f);
    if (ch.path == "scale") p.s = glm::dvec3(a * (1 - f) + b * f);
    // Also runs when both keys are the same one; the result is then that key normalised.
    if (ch.path == "rotation") p.q = dslerp(a, b, f);
  }
  const auto parents = rig_parents(rig);
  // Walks up to the root by recursion and multiplies parent * local on the way back. It has no
  // cycle check, so it may only be given rigs whose hierarchy is a tree.
  std::function<glm::dmat4(std::uint32_t)> world = [&](std::uint32_t i) -> glm::dmat4 {
    const glm::dmat4 local = dmatrix(pose[i]);
    return parents[i] ? world(*parents[i]) * local : local;
  };
  std::vector<glm::dmat4> joint;
  // The inverse bind takes a bind-pose vertex into the joint's space, and the joint's world matrix
  // takes it out again at the animated pose. At rest the two cancel.
  for (std::size_t j = 0; j < rig.joints.size(); ++j) joint.push_back(world(rig.joints[j]) * glm::dmat4(rig.inverse_binds[j]));
  std::vector<glm::dvec3> out;
  for (std::size_t v = 0; v < rig.positions.size(); ++v) {
    glm::dmat4 m(0.0);
    // The four joint numbers index the skin's joint list, not the nodes. The matrices are blended
    // first and applied once, which needs weights that sum to 1.
    for (int k = 0; k < 4; ++k) m += joint[rig.vertex_joints[v][static_cast<std::size_t>(k)]] * static_cast<double>(rig.weights[v][k]);
    out.push_back(glm::dvec3(m * glm::dvec4(glm::dvec3(rig.positions[v]), 1.0)));
    // Normals go through the inverse transpose so that they stay perpendicular under uneven scale,
    // and w = 0 drops the translation. The blended matrix must be invertible.
    if (normals) normals->push_back(glm::normalize(glm::dvec3(glm::transpose(glm::inverse(m)) * glm::dvec4(glm::dvec3(rig.normals[v]), 0.0))));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(Idle, DecodesTheEdgeCaseRig) {
  const RigSpec rig = make_edge_case_rig();
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value()) << idle.error().debug();
  EXPECT_EQ(idle->channels().size(), 60u);
  EXPECT_EQ(idle->influences().size(), 1112u);
  EXPECT_EQ(idle->joints()[0], 1u);
  EXPECT_EQ(idle->parents()[1], std::optional<std::uint32_t>(9));
  EXPECT_FALSE(idle->parents()[9].has_value());
  EXPECT_FALSE(idle->parents()[0].has_value());
  // Every parent is ordered before its children; the first pass takes 0 and 9, then 1 ...
  std::array<int, 22> at{};
  // Inverts the order: at[n] is the position at which node n is visited. With 0 and 9 first, at[9]
  // is 1, so node 1, a child of 9, must come later than position 1.
  for (std::size_t i = 0; i < 22; ++i) at[idle->order()[i]] = static_cast<int>(i);
  for (std::uint32_t n = 0; n < 22; ++n)
    if (idle->parents()[n]) {
      EXPECT_LT(at[*idle->parents()[n]], at[n]);
    }
  EXPECT_EQ(idle->order()[0], 0u);
  EXPECT_EQ(idle->order()[1], 9u);
  // Node 9 was given as a matrix: its rest transform is the decomposed translation.
  EXPECT_EQ(idle->rest()[9].translation, glm::vec3(0.0f, 0.9f, 0.05f));
  EXPECT_EQ(idle->rest()[9].scale, glm::vec3(1.0f));
  // Rotation keys are kept as authored (not normalised).
  const IdleChannel& rot = idle->channels()[1];
  EXPECT_EQ(rot.property, IdleProperty::Rotation);
  // Compared with the source key without tolerance, so a decoder that normalised an off-unit key
  // would fail here.
  EXPECT_EQ(rot.values[2], rig.channels[1].values[2]);
  // This channel sits on the key limit: the refusal table adds one key to it, and 74 are refused.
  EXPECT_EQ(idle->channels()[7].times.size(), 73u);
}

TEST(Idle, DecodesTheRabbit) {
  const RigSpec rig = make_rabbit_rig();
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value()) << idle.error().debug();
  EXPECT_EQ(idle->channels().size(), 60u);
  EXPECT_EQ(idle->joints()[0], rabbit_node(RabbitJoint::Root));
  // The armature, written as a matrix, is the skeleton's root; the mesh node is a root too.
  EXPECT_FALSE(idle->parents()[RABBIT_ARMATURE_NODE].has_value());
  EXPECT_EQ(idle->parents()[rabbit_node(RabbitJoint::Root)], std::optional<std::uint32_t>(RABBIT_ARMATURE_NODE));
  EXPECT_EQ(idle->rest()[RABBIT_ARMATURE_NODE].translation, glm::vec3(0.0f));
  // glm::quat takes w first, while the rig's vec4 rotations keep w last. The exact comparison also
  // rules out (-1, 0, 0, 0), which is the same rotation with the other sign.
  EXPECT_EQ(idle->rest()[RABBIT_ARMATURE_NODE].rotation, glm::quat(1, 0, 0, 0));
  EXPECT_EQ(idle->parents()[rabbit_node(RabbitJoint::EarLeftTip)],
            std::optional<std::uint32_t>(rabbit_node(RabbitJoint::EarLeft)));
}

TEST(Idle, SkinnedPositionsMatchAnIndependentComputation) {
  for (const auto& [name, rig] :
       {std::pair{"edge cases", make_edge_case_rig()}, std::pair{"rabbit", make_rabbit_rig()}}) {
    SCOPED_TRACE(name);
    auto idle = decode_idle(rig);
    ASSERT_TRUE(idle.has_value()) << idle.error().debug();
    const std::vector<Vertex> base = base_vertices(rig);
    std::vector<Vertex> out(base.size());
    // The times cover the start, points within the clip, the last millisecond before the wrap, the
    // wrap itself, and the second and third cycles.
    for (double seconds : {0.0, 0.35, 0.7, 1.5, 2.2, 2.999, 3.0, 4.5, 7.25}) {
      SCOPED_TRACE(seconds);
      // Most decimal fractions are inexact in binary, so the product is rounded; a plain cast
      // could drop a nanosecond.
      const auto elapsed = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
      ASSERT_TRUE(idle->sample(elapsed, base, out).has_value());
      // Declared inside the loop because reference_pose appends: a vector kept from the last time
      // would compare against old normals.
      std::vector<glm::dvec3> normals;
      const auto expected = reference_pose(rig, seconds, &normals);
      double worst = 0, worst_n = 0;
      for (std::size_t v = 0; v < out.size(); ++v) {
        worst = std::max(worst, glm::length(glm::dvec3(out[v].position) - expected[v]));
        worst_n = std::max(worst_n, glm::length(glm::dvec3(out[v].normal) - normals[v]));
        // Skinning moves only positions and normals. The output starts as fresh vertices, so
        // equality shows that sample writes the other attributes too.
        ASSERT_EQ(out[v].uv, base[v].uv);
        ASSERT_EQ(out[v].color, base[v].color);
      }
      EXPECT_LT(worst, 2e-5);
      EXPECT_LT(worst_n, 1e-4);
    }
  }
}

TEST(Idle, ClockWrapsEveryThreeSeconds) {
  const RigSpec rig = make_edge_case_rig();
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle_clip_time(0s), 0.0f);
  EXPECT_EQ(idle_clip_time(3s), 0.0f);
  EXPECT_EQ(idle_clip_time(6s), 0.0f);
  EXPECT_EQ(idle_clip_time(4500ms), 1.5f);
  const std::vector<Vertex> base = base_vertices(rig);
  std::vector<Vertex> a(base.size()), b(base.size()), c(base.size());
  ASSERT_TRUE(idle->sample(0s, base, a).has_value());
  ASSERT_TRUE(idle->sample(6s, base, b).has_value());
  ASSERT_TRUE(idle->sample(1500ms, base, c).has_value());
  // Compares bits, which is possible because a Vertex is 48 bytes, its 12 floats without padding.
  // It holds as 0 s and 6 s wrap to the very same clip time, leaving no rounding difference.
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(Vertex)));
  ASSERT_TRUE(idle->sample(4500ms, base, b).has_value());
  EXPECT_EQ(0, std::memcmp(b.data(), c.data(), b.size() * sizeof(Vertex)));
}

TEST(Idle, RestChannelsKeepTheBindPose) {
  RigSpec rig = make_edge_case_rig();
  // Every key of every channel gets its node's rest value, with the key times left alone, so the
  // pose equals the bind pose at whatever time is sampled.
  for (RigChannel& ch : rig.channels) {
    const RigNode& n = rig.nodes[ch.node];
    for (glm::vec4& v : ch.values)
      v = ch.path == "translation" ? glm::vec4(n.translation, 0) : (ch.path == "scale" ? glm::vec4(n.scale, 0) : n.rotation);
  }
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value()) << idle.error().debug();
  const std::vector<Vertex> base = base_vertices(rig);
  std::vector<Vertex> out(base.size());
  ASSERT_TRUE(idle->sample(1234ms, base, out).has_value());
  for (std::size_t v = 0; v < out.size(); ++v) {
    // A tolerance is needed because the joint's world matrix times its inverse bind gives the
    // identity only up to float rounding.
    ASSERT_LT(glm::length(out[v].position - base[v].position), 1e-5f) << v;
    ASSERT_LT(glm::length(out[v].normal - base[v].normal), 1e-4f) << v;
  }
}

TEST(Idle, SamplingAllocatesNothing) {
  const RigSpec rig = make_edge_case_rig();
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value());
  const std::vector<Vertex> base = base_vertices(rig);
  std::vector<Vertex> out(base.size());
  // Taken after the clip and both vertex buffers exist, so that only allocations made during the
  // ten sampled frames can change the count.
  const auto before = sl_sim::census_snapshot();
  for (int frame = 0; frame < 10; ++frame)
    ASSERT_TRUE(idle->sample(std::chrono::milliseconds(16 * frame), base, out).has_value());
  EXPECT_EQ(sl_sim::census_snapshot().allocations, before.allocations);
}

TEST(Idle, SampleRefusals) {
  RigSpec rig = make_edge_case_rig();
  auto idle = decode_idle(rig);
  ASSERT_TRUE(idle.has_value());
  const std::vector<Vertex> base = base_vertices(rig);
  std::vector<Vertex> short_out(1111);
  // Marks the output with a coordinate no base vertex has, their v being 0.5. If it survives, the
  // refused call wrote nothing, not even the 1111 vertices that would have fitted.
  for (Vertex& v : short_out) v.uv = glm::vec2(7, 7);
  auto bound = idle->sample(0s, base, short_out);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), Error(ErrorCode::InvalidAsset, "Idle pose output bound"));
  for (const Vertex& v : short_out) ASSERT_EQ(v.uv, glm::vec2(7, 7));
  std::vector<Vertex> out(1112);
  // The input count is checked as well: 1111 base vertices are refused although the output has its
  // full size.
  EXPECT_FALSE(idle->sample(0s, std::span(base).first(1111), out).has_value());

  // Joint 0 resolves to the identity and joint 1 to a half turn about +Y: a vertex weighted
  // 0.5 and 0.5 between them has a singular skinning matrix.
  for (RigChannel& ch : rig.channels) {
    const RigNode& n = rig.nodes[ch.node];
    for (glm::vec4& v : ch.values)
      v = ch.path == "translation" ? glm::vec4(n.translation, 0) : (ch.path == "scale" ? glm::vec4(n.scale, 0) : n.rotation);
  }
  // At rest, world * inverse bind is the identity, so the extra factor leaves joint 1 as diag(-1,
  // 1, -1). Averaged with joint 0 this gives diag(0, 1, 0) up to rounding, which flattens x and z.
  rig.inverse_binds[1] = rig.inverse_binds[1] * glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(0, 1, 0));
  rig.vertex_joints[5] = {0, 1, 2, 3};
  rig.weights[5] = glm::vec4(0.5f, 0.5f, 0.0f, 0.0f);
  auto half = decode_idle(rig);
  // Decoding succeeds because each inverse bind is invertible by itself; the singular matrix
  // arises only when the vertex's joints are blended in sample.
  ASSERT_TRUE(half.has_value()) << half.error().debug();
  auto singular = half->sample(0s, base_vertices(rig), out);
  ASSERT_FALSE(singular.has_value());
  EXPECT_EQ(singular.error(), Error(ErrorCode::InvalidAsset, "Idle singular pose"));
}

// One edit to a valid rig and the message it must give. The error code is not stored, as the
// table's cases share InvalidAsset.
struct DecodeCase {
  const char* name;
  std::function<void(RigSpec&)> fault;
  std::string detail;
};

TEST(Idle, DecodeRefusalsInOrder) {
  // Kept apart from the table because it gives Capacity, and because the rig is valid: only the
  // reserve is one byte short.
  auto reserve = decode_idle(make_edge_case_rig(), Idle::CPU_BYTES - 1);
  ASSERT_FALSE(reserve.has_value());
  EXPECT_EQ(reserve.error(), Error(ErrorCode::Capacity, "Idle decoded byte reserve"));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<DecodeCase> cases = {
      {"23rd node and 61st channel", [](RigSpec& s) {
         s.nodes.emplace_back();
         s.channels.push_back(s.channels.back());
       }, "Idle rig shape"},
      {"rest rotation of length 1.001", [](RigSpec& s) { s.nodes[21].rotation = glm::vec4(0, 0, 0, 1.001f); }, "Idle rotation"},
      {"rest scale of zero", [](RigSpec& s) { s.nodes[21].scale = glm::vec3(1, 0, 1); }, "Idle rest transform"},
      {"child of two parents", [](RigSpec& s) { s.nodes[19].children.push_back(21); }, "Idle shared child"},
      {"child listed twice", [](RigSpec& s) { s.nodes[20].children.push_back(21); }, "Idle shared child"},
      {"node that is its own child", [](RigSpec& s) { s.nodes[9].children.push_back(9); }, "Idle cyclic hierarchy"},
      {"19 joints", [](RigSpec& s) {
         // Joints and inverse binds are shortened together, so that the joint bound refuses and
         // not the mismatch tested by the 19-binds case.
         s.joints.pop_back();
         s.inverse_binds.pop_back();
       }, "Idle joint bound"},
      {"no inverse binds", [](RigSpec& s) { s.write_inverse_binds = false; }, "Idle inverse bind"},
      {"19 inverse binds", [](RigSpec& s) { s.inverse_binds.pop_back(); }, "Idle inverse bind count"},
      {"singular inverse bind", [](RigSpec& s) { s.inverse_binds[4] = glm::mat4(0.0f); }, "Idle inverse bind matrix"},
      {"mesh node not at the identity", [](RigSpec& s) { s.nodes[0].translation = glm::vec3(0, 0, 1); }, "Idle mesh bind transform"},
      {"mesh node below another node", [](RigSpec& s) { s.nodes[21].children.push_back(0); }, "Idle mesh bind transform"},
      {"1111 vertices", [](RigSpec& s) {
         // The per-vertex lists shrink together to stay consistent, and the last triangle goes
         // too, so that no index it held can point at the removed vertex.
         s.positions.pop_back();
         s.normals.pop_back();
         s.vertex_joints.pop_back();
         s.weights.pop_back();
         s.indices.resize(s.indices.size() - 3);
       }, "Idle vertex bound"},
      {"weights 0.5 0.5 0.5 0", [](RigSpec& s) { s.weights[7] = glm::vec4(0.5f, 0.5f, 0.5f, 0.0f); }, "Idle skin weights"},
      {"zero weight on joint 20", [](RigSpec& s) {
         // A zero weight does not excuse the joint number: with 20 joints, 19 is the highest valid
         // one even where it contributes nothing.
         s.weights[0] = glm::vec4(1, 0, 0, 0);
         s.vertex_joints[0][3] = 20;
       }, "Idle skin weights"},
      {"no clip named Idle", [](RigSpec& s) { s.animation_name = "Walk"; }, "Idle absent"},
      {"59 channels", [](RigSpec& s) { s.channels.pop_back(); }, "Idle channel bound"},
      {"cubic spline", [](RigSpec& s) { s.channels[10].interpolation = "CUBICSPLINE"; }, "Idle sampler shape"},
      {"74 keys", [](RigSpec& s) {
         // The value is inserted along with the time, so the two counts still agree and the key
         // limit is the rule that is broken.
         auto& ch = s.channels[7];
         ch.times.insert(ch.times.begin() + 1, 0.01f);
         ch.values.insert(ch.values.begin() + 1, ch.values[1]);
       }, "Idle sampler shape"},
      {"last key at 2.999", [](RigSpec& s) { s.channels[6].times.back() = 2.999f; }, "Idle clock keys"},
      {"two equal key times", [](RigSpec& s) {
         auto& t = s.channels[9].times;
         ASSERT_GE(t.size(), 3u);
         // Key times must rise strictly; two equal ones would make the interpolation divide by
         // zero.
         t[1] = t[2];
       }, "Idle clock keys"},
      {"NaN translation key", [nan](RigSpec& s) { s.channels[0].values[0].x = nan; }, "Idle value count/finite"},
      {"rotation key of length 1.001", [](RigSpec& s) { s.channels[1].values[0] = glm::vec4(0, 0, 0, 1.001f); }, "Idle rotation"},
      {"scale key of zero", [](RigSpec& s) { s.channels[2].values[1].y = 0.0f; }, "Idle scale"},
      {"second rotation channel on one node", [](RigSpec& s) {
         // Replaces a channel instead of adding one, so the count stays at 60 and the channel
         // bound does not refuse first.
         s.channels[5] = s.channels[1];
       }, "duplicate Idle target"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a fresh rig for each case, as the edits change it in place and would otherwise add
    // up.
    RigSpec rig = make_edge_case_rig();
    c.fault(rig);
    auto got = decode_idle(rig);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error(ErrorCode::InvalidAsset, c.detail)) << got.error().debug();
  }
}

TEST(Idle, DecodeRefusalsThatNeedDocumentEdits) {
  // Applies an edit to the JSON document of a valid rig before it is serialised. The result must
  // still parse, so that the refusal comes from Idle::decode.
  auto run = [](std::function<void(GlbBuilder&)> edit) {
    GlbBuilder b = rig_builder(make_edge_case_rig());
    edit(b);
    Parsed p = parse(b.build());
    return Idle::decode(p.glb.document, *p.glb.bin, Idle::CPU_BYTES);
  };
  auto no_mesh_node = run([](GlbBuilder& b) {
    auto& o = b.node(0).as_object();
    // Node 0 is the mesh node and has this member; the erase needs find_if to succeed, since
    // erasing the end iterator is undefined.
    o.erase(std::find_if(o.begin(), o.end(), [](const json::Member& m) { return m.key == "mesh"; }));
  });
  ASSERT_FALSE(no_mesh_node.has_value());
  EXPECT_EQ(no_mesh_node.error().detail, "Idle mesh node");
  auto no_skin = run([](GlbBuilder& b) {
    auto& o = b.node(0).as_object();
    o.erase(std::find_if(o.begin(), o.end(), [](const json::Member& m) { return m.key == "skin"; }));
  });
  ASSERT_FALSE(no_skin.has_value());
  EXPECT_EQ(no_skin.error().detail, "Idle mesh bind transform");
  auto two_prims = run([](GlbBuilder& b) {
    // Copied before the push, because growing the array may move the primitive that is being
    // duplicated.
    json::Value copy = b.primitive(0);
    for (json::Member& m : array_member(b.doc(), "meshes").as_array()[0].as_object())
      if (m.key == "primitives") m.value.push(std::move(copy));
  });
  ASSERT_FALSE(two_prims.has_value());
  EXPECT_EQ(two_prims.error().detail, "Idle primitive count");
  for (auto [semantic, detail] : {std::pair{"JOINTS_0", "Idle vertex joints"}, std::pair{"WEIGHTS_0", "Idle vertex weights"}}) {
    auto missing = run([semantic = std::string(semantic)](GlbBuilder& b) {
      for (json::Member& m : b.primitive(0).as_object())
        if (m.key == "attributes") {
          auto& a = m.value.as_object();
          a.erase(std::find_if(a.begin(), a.end(), [&](const json::Member& x) { return x.key == semantic; }));
        }
    });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().detail, detail);
  }
  auto weights_path = run([](GlbBuilder& b) {
    // The path "weights" is valid glTF for morph targets, so the reader lets it through and the
    // decoder has to refuse it.
    for (json::Member& m : array_member(b.doc(), "animations").as_array()[0].as_object())
      if (m.key == "channels")
        for (json::Member& t : m.value.as_array()[3].as_object())
          if (t.key == "target") set(t.value, "path", "weights");
  });
  ASSERT_FALSE(weights_path.has_value());
  EXPECT_EQ(weights_path.error().detail, "Idle channel type");
  auto integer_times = run([](GlbBuilder& b) {
    // Channel 0's input (accessor 6, after the five vertex accessors and the inverse binds)
    // read as unsigned bytes is not a float clock.
    set(array_member(b.doc(), "accessors").as_array()[6], "componentType", 5121);
  });
  ASSERT_FALSE(integer_times.has_value());
  EXPECT_EQ(integer_times.error().detail, "Idle times");
}

TEST(Idle, CorruptedRigsAreRefusedNotCrashed) {
  const Bytes good = build_rig(make_edge_case_rig());
  std::size_t decoded = 0;
  // Starts behind the 12-byte GLB header, where a changed byte would mostly test the container
  // checks, and visits one byte in 211 to keep the run short.
  for (std::size_t i = 12; i < good.size(); i += 211) {
    Bytes bad = good;
    // XOR with a nonzero value changes the byte whatever it was.
    bad[i] ^= 0xA5;
    auto glb = gltf::parse_glb(bad);
    if (!glb || !glb->bin) continue;
    auto idle = Idle::decode(glb->document, *glb->bin, Idle::CPU_BYTES);
    if (!idle) {
      EXPECT_TRUE(idle.error().code == ErrorCode::InvalidAsset) << idle.error().debug();
      continue;
    }
    ++decoded;
    std::vector<Vertex> out(1112);
    const std::vector<Vertex> base = base_vertices(make_edge_case_rig());
    // A damaged clip that still decodes is sampled too, since bad numbers may show only in the
    // blended matrices. A refusal is accepted, but only as InvalidAsset.
    auto sampled = idle->sample(1s, base, out);
    if (!sampled) {
      EXPECT_EQ(sampled.error().code, ErrorCode::InvalidAsset);
    }
  }
  // Keeps the test meaningful: if every damaged rig were refused early, sample would never have
  // run.
  EXPECT_GT(decoded, 0u);
}

TEST(Idle, RotationTolerancesAtTheirEdges) {
  RigSpec ok = make_edge_case_rig();
  // 1.0004 must pass for rest rotations and keys alike, while the refusal table rejects 1.001, so
  // the tolerance lies between the two.
  ok.nodes[21].rotation = glm::vec4(0, 0, 0, 1.0004f);
  ok.channels[1].values[0] = glm::vec4(0, 0, 0, 1.0004f);
  EXPECT_TRUE(decode_idle(ok).has_value());
  RigSpec quarters = make_edge_case_rig();
  quarters.weights[3] = glm::vec4(0.25f);
  EXPECT_TRUE(decode_idle(quarters).has_value());
  // Translation and rotation channels on one node are accepted (both rigs have them).
}

}  // namespace
}  // namespace actor_idle_test
