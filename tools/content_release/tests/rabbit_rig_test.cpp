// The shipped preview actor: a closed, upright rabbit whose Idle clip keeps it whole.
#include "content_builders/rabbit_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

#include <glm/gtc/quaternion.hpp>

#include "sl_client_gpu/assets/actor_idle.hpp"
#include "sl_client_gpu/assets/gltf.hpp"

namespace {

using namespace test_support;

const RigSpec& rabbit() {
  static const RigSpec rig = make_rabbit_rig();
  return rig;
}

std::pair<glm::vec3, glm::vec3> bounds(std::span<const glm::vec3> points) {
  glm::vec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::vec3& p : points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  return {lo, hi};
}

glm::vec3 rest_position(RabbitJoint joint) {
  const auto world = rig_rest_world(rabbit());
  return glm::vec3(world[rabbit_node(joint)][3]);
}

TEST(RabbitRig, SitsUprightOnTheGroundAtTheOriginFacingPlusZ) {
  const RigSpec& rig = rabbit();
  ASSERT_EQ(rig.positions.size(), sl_client_gpu::Idle::VERTICES);
  const std::size_t triangles = rig.indices.size() / 3;
  EXPECT_GE(triangles, 300u);
  EXPECT_LE(triangles, 3000u);
  const auto [lo, hi] = bounds(rig.positions);
  EXPECT_NEAR(lo.y, 0.0f, 1e-6f);  // on the ground, nothing below it
  EXPECT_GE(hi.y, 0.4f);
  EXPECT_LE(hi.y, 0.6f);
  EXPECT_NEAR(lo.x, -hi.x, 1e-6f);  // symmetric about the origin
  EXPECT_LT(lo.z, 0.0f);
  EXPECT_GT(hi.z, 0.0f);
  EXPECT_LT(hi.x - lo.x, 0.3f);
  EXPECT_LT(hi.z - lo.z, 0.45f);
  // Nose forward, tail behind, ears on top.
  EXPECT_GT(rest_position(RabbitJoint::Nose).z, 0.1f);
  EXPECT_LT(rest_position(RabbitJoint::Tail).z, -0.1f);
  EXPECT_GT(rest_position(RabbitJoint::EarLeftTip).y, rest_position(RabbitJoint::Head).y);
}

TEST(RabbitRig, EveryPartIsAClosedSurfaceWoundOutward) {
  const RigSpec& rig = rabbit();
  // Each directed edge once, and its reverse once: closed, two-manifold and consistently wound.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  for (std::size_t t = 0; t < rig.indices.size(); t += 3)
    for (std::size_t e = 0; e < 3; ++e) ++edges[{rig.indices[t + e], rig.indices[t + (e + 1) % 3]}];
  for (const auto& [edge, count] : edges) {
    ASSERT_EQ(count, 1) << edge.first << "-" << edge.second;
    ASSERT_TRUE(edges.contains({edge.second, edge.first})) << edge.first << "-" << edge.second;
  }
  // Every index is used, every part encloses a positive volume, and the vertex normals agree
  // with the faces around them.
  std::vector<std::uint32_t> part(rig.positions.size());
  std::iota(part.begin(), part.end(), 0u);
  const auto find = [&](std::uint32_t v) {
    while (part[v] != v) v = part[v] = part[part[v]];
    return v;
  };
  std::vector<bool> used(rig.positions.size(), false);
  for (std::size_t t = 0; t < rig.indices.size(); t += 3) {
    const std::uint32_t a = rig.indices[t], b = rig.indices[t + 1], c = rig.indices[t + 2];
    used[a] = used[b] = used[c] = true;
    part[find(b)] = find(a);
    part[find(c)] = find(a);
    const glm::vec3 face = glm::cross(rig.positions[b] - rig.positions[a], rig.positions[c] - rig.positions[a]);
    for (std::uint32_t v : {a, b, c}) ASSERT_GT(glm::dot(face, rig.normals[v]), 0.0f) << "triangle " << t / 3;
  }
  EXPECT_TRUE(std::ranges::all_of(used, [](bool u) { return u; }));
  std::map<std::uint32_t, double> volume;
  for (std::size_t t = 0; t < rig.indices.size(); t += 3) {
    const glm::dvec3 a(rig.positions[rig.indices[t]]), b(rig.positions[rig.indices[t + 1]]),
        c(rig.positions[rig.indices[t + 2]]);
    volume[find(rig.indices[t])] += glm::dot(a, glm::cross(b, c)) / 6.0;
  }
  EXPECT_EQ(volume.size(), 17u);  // haunch, chest, head, two each of ears, eyes, legs, paws, thighs, feet; nose, tail
  for (const auto& [root, v] : volume) EXPECT_GT(v, 1e-7) << "part of vertex " << root;
  for (const glm::vec3& n : rig.normals) ASSERT_NEAR(glm::length(n), 1.0f, 1e-5f);
}

TEST(RabbitRig, EachVertexFollowsOneOrTwoJoints) {
  const RigSpec& rig = rabbit();
  for (std::size_t v = 0; v < rig.positions.size(); ++v) {
    const glm::vec4& w = rig.weights[v];
    ASSERT_EQ(w.z, 0.0f) << v;
    ASSERT_EQ(w.w, 0.0f) << v;
    ASSERT_GT(w.x, 0.0f) << v;
    ASSERT_GE(w.y, 0.0f) << v;
    ASSERT_NEAR(w.x + w.y, 1.0f, 1e-6f) << v;
    if (w.y > 0.0f) {
      ASSERT_NE(rig.vertex_joints[v][0], rig.vertex_joints[v][1]) << v;
    }
  }
}

// The angle in degrees between two rotations.
double degrees_between(glm::vec4 a, glm::vec4 b) {
  const double d = std::fabs(glm::dot(glm::dvec4(a), glm::dvec4(b))) /
                   std::sqrt(glm::dot(glm::dvec4(a), glm::dvec4(a)) * glm::dot(glm::dvec4(b), glm::dvec4(b)));
  return glm::degrees(2.0 * std::acos(std::min(1.0, d)));
}

TEST(RabbitRig, IdleStaysNearTheRestPoseAndLoops) {
  const RigSpec& rig = rabbit();
  ASSERT_EQ(rig.channels.size(), sl_client_gpu::Idle::CHANNELS);
  std::size_t moving = 0;
  for (const RigChannel& ch : rig.channels) {
    SCOPED_TRACE(std::to_string(ch.node) + " " + ch.path);
    const RigNode& rest = rig.nodes[ch.node];
    ASSERT_EQ(ch.times.front(), 0.0f);
    ASSERT_EQ(ch.times.back(), 3.0f);
    EXPECT_EQ(ch.values.front(), ch.values.back());  // the loop has no jump
    moving += std::ranges::any_of(ch.values, [&](const glm::vec4& v) { return v != ch.values.front(); }) ? 1 : 0;
    for (std::size_t k = 0; k < ch.values.size(); ++k) {
      const glm::vec4& v = ch.values[k];
      if (ch.path == "rotation") {
        EXPECT_LE(degrees_between(v, rest.rotation), 10.0) << k;
      } else if (ch.path == "translation") {
        EXPECT_LE(glm::length(glm::vec3(v) - rest.translation), 0.001f) << k;
      } else {
        // Breathing, not jitter: within 4 percent of rest, and smooth from key to key.
        EXPECT_LE(glm::length(glm::vec3(v) - rest.scale), 0.04f * std::sqrt(3.0f)) << k;
        if (k > 0) {
          EXPECT_LE(glm::length(glm::vec3(v) - glm::vec3(ch.values[k - 1])), 0.01f) << k;
        }
      }
    }
  }
  EXPECT_GE(moving, 5u);  // breath, head, ears, nose
}

TEST(RabbitRig, IdleMovesItAsOneBody) {
  const RigSpec& rig = rabbit();
  const Bytes bytes = build_rig(rig);
  auto glb = sl_client_gpu::gltf::parse_glb(bytes);
  ASSERT_TRUE(glb && glb->bin);
  auto idle = sl_client_gpu::Idle::decode(glb->document, *glb->bin, sl_client_gpu::Idle::CPU_BYTES);
  ASSERT_TRUE(idle) << idle.error().debug();
  std::vector<sl_client_gpu::Vertex> base(rig.positions.size());
  for (std::size_t v = 0; v < base.size(); ++v) {
    base[v].position = rig.positions[v];
    base[v].normal = rig.normals[v];
  }
  std::vector<sl_client_gpu::Vertex> posed(base.size());
  float farthest = 0.0f;
  for (int ms = 0; ms <= 3000; ms += 50) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(idle->sample(std::chrono::milliseconds(ms), base, posed));
    float moved = 0.0f;
    for (std::size_t v = 0; v < base.size(); ++v)
      moved = std::max(moved, glm::length(posed[v].position - base[v].position));
    if (ms == 0 || ms == 3000) {
      EXPECT_LT(moved, 1e-5f);  // the loop starts and ends at rest
    }
    EXPECT_LT(moved, 0.06f);
    farthest = std::max(farthest, moved);
    // No triangle tears or folds: every edge keeps its length within a fifth.
    for (std::size_t t = 0; t < rig.indices.size(); t += 3)
      for (std::size_t e = 0; e < 3; ++e) {
        const std::uint32_t a = rig.indices[t + e], b = rig.indices[t + (e + 1) % 3];
        const float ratio = glm::length(posed[a].position - posed[b].position) /
                            glm::length(base[a].position - base[b].position);
        ASSERT_GT(ratio, 0.8f) << a << "-" << b;
        ASSERT_LT(ratio, 1.25f) << a << "-" << b;
      }
  }
  EXPECT_GT(farthest, 0.01f);  // and it does move
}

TEST(RabbitRig, ChestnutThroughItsVertexColours) {
  const RigSpec& rig = rabbit();
  ASSERT_EQ(rig.colors.size(), rig.positions.size());
  std::map<std::array<float, 4>, std::size_t> counts;
  for (const glm::vec4& c : rig.colors) {
    ASSERT_EQ(c.a, 1.0f);
    ++counts[{c.r, c.g, c.b, c.a}];
  }
  const auto most = std::ranges::max_element(counts, {}, [](const auto& e) { return e.second; });
  const auto [r, g, b, a] = most->first;
  EXPECT_GT(most->second, rig.colors.size() / 2);
  // A red-leaning brown in linear terms: red well above green, green above blue, not bright.
  EXPECT_GT(r, 2.5f * g);
  EXPECT_GT(g, b);
  EXPECT_GT(r, 0.2f);
  EXPECT_LT(r, 0.5f);
  // The colours travel as COLOR_0 under a plain material: no factor, no texture.
  const Bytes bytes = build_rig(rig);
  auto glb = sl_client_gpu::gltf::parse_glb(bytes);
  ASSERT_TRUE(glb);
  ASSERT_EQ(glb->document.materials.size(), 1u);
  EXPECT_EQ(glb->document.materials[0].base_color_factor, (std::array<double, 4>{1, 1, 1, 1}));
  EXPECT_FALSE(glb->document.materials[0].base_color_texture.has_value());
}

}  // namespace
