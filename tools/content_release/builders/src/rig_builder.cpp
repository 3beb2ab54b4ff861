/*
 * Builds a synthetic skinned rig from a fixed seed and turns such a rig description into a GLB.
 * The child lists are inverted into parents, and from those come the rest world matrices that
 * supply both the inverse binds and the spots where vertices are scattered. Random values come
 * from one generator in sequence, so adding, removing or moving a draw changes all the data drawn
 * after it. The serialising half writes geometry, nodes, skin and animation into a GlbBuilder,
 * using rig node indices unchanged as the file's node indices.
 */
#include "content_builders/rig_builder.hpp"

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace test_support {
namespace {

// A small deterministic generator (LCG), giving floats in [0, 1).
struct Lcg {
  std::uint64_t state;
  float next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 24 bits, since the low bits of such a generator repeat quickly. A float holds
    // 24 bits exactly, so the largest result is 16777215/16777216, still below 1.
    return static_cast<float>((state >> 40) & 0xFFFFFF) / 16777216.0f;
  }
  float range(float lo, float hi) { return lo + (hi - lo) * next(); }
};

// Quaternion in x, y, z, w order for an angle in radians; angle 0 gives (0, 0, 0, 1). The axis
// must not be zero, so callers keep one component away from it.
glm::vec4 axis_angle(glm::vec3 axis, float angle) {
  axis = glm::normalize(axis);
  const float s = std::sin(angle / 2);
  return glm::vec4(axis * s, std::cos(angle / 2));
}

glm::mat4 trs(const RigNode& n) {
  // A matrix wins outright: the node's translation, rotation and scale are then ignored.
  if (n.matrix) return glm::make_mat4(n.matrix->data());
  // glm's constructor takes w first, while the node stores it last.
  const glm::quat q(n.rotation.w, n.rotation.x, n.rotation.y, n.rotation.z);
  return glm::translate(glm::mat4(1.0f), n.translation) * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), n.scale);
}

}  // namespace

// An entry left empty marks a root. Child indices are not range-checked, and a node listed under
// two parents keeps the later one.
std::vector<std::optional<std::uint32_t>> rig_parents(const RigSpec& rig) {
  std::vector<std::optional<std::uint32_t>> parents(rig.nodes.size());
  for (std::uint32_t i = 0; i < rig.nodes.size(); ++i)
    for (std::uint32_t c : rig.nodes[i].children) parents[c] = i;
  return parents;
}

// Nodes may come before their parents, so passes repeat until each parent is ready. A pass
// finishes at least one more node of an acyclic hierarchy, so as many passes as nodes is enough.
// In the edge-case rig node 1 waits for node 9 in the first pass and is resolved in the second.
std::vector<glm::mat4> rig_rest_world(const RigSpec& rig) {
  const auto parents = rig_parents(rig);
  std::vector<glm::mat4> world(rig.nodes.size());
  std::vector<bool> done(rig.nodes.size(), false);
  for (std::size_t pass = 0; pass < rig.nodes.size(); ++pass)
    for (std::uint32_t i = 0; i < rig.nodes.size(); ++i) {
      if (done[i] || (parents[i] && !done[*parents[i]])) continue;
      world[i] = parents[i] ? world[*parents[i]] * trs(rig.nodes[i]) : trs(rig.nodes[i]);
      done[i] = true;
    }
  return world;
}

RigSpec make_edge_case_rig() {
  RigSpec rig;
  Lcg rng{0x5EED};
  rig.nodes.resize(22);
  rig.nodes[0].mesh = true;
  // Joints are nodes 1..20. Parents are chosen so that several children have smaller indices
  // than their parents: node 1 (pelvis) is a child of node 9, which is a root.
  const std::uint32_t parent_of[21] = {0, 9, 1, 2, 3, 4, 1, 6, 7, 0 /*root*/, 1, 10, 11, 12,
                                       11, 14, 15, 11, 17, 18, 12};
  for (std::uint32_t j = 1; j <= 20; ++j) {
    RigNode& n = rig.nodes[j];
    n.translation = glm::vec3(rng.range(-0.2f, 0.2f), rng.range(0.05f, 0.3f), rng.range(-0.1f, 0.1f));
    n.rotation = axis_angle(glm::vec3(rng.range(-1, 1), rng.range(-1, 1), rng.range(0.2f, 1)), rng.range(-0.4f, 0.4f));
    n.scale = glm::vec3(rng.range(0.9f, 1.1f), 1.0f, rng.range(0.95f, 1.05f));
    // Node 9 is skipped because its table entry of 0 would hang the skeleton under the mesh node.
    if (j != 9) rig.nodes[parent_of[j]].children.push_back(j);
  }
  // Node 9 is the skeleton root, given as a matrix; node 21 is a helper under node 20.
  rig.nodes[9].translation = glm::vec3(0.0f, 0.9f, 0.05f);
  // These fields must describe the same pose as the matrix below: rest matrices use the matrix,
  // but node 9's translation keys are offsets from the translation field.
  rig.nodes[9].rotation = glm::vec4(0, 0, 0, 1);
  rig.nodes[9].scale = glm::vec3(1.0f);
  {
    const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.9f, 0.05f));
    std::array<float, 16> values{};
    std::memcpy(values.data(), glm::value_ptr(m), sizeof(values));
    rig.nodes[9].matrix = values;
  }
  // Node 21 moves with joint 20 but is left out of the joint list, so no vertex can be bound to
  // it.
  rig.nodes[20].children.push_back(21);
  rig.nodes[21].translation = glm::vec3(0.0f, 0.1f, 0.0f);

  // Vertex influences index this list, not the nodes: joint index 0 means node 1.
  for (std::uint32_t j = 1; j <= 20; ++j) rig.joints.push_back(j);
  // Inverse bind matrices: inverses of the joints' rest world matrices.
  const std::vector<glm::mat4> world = rig_rest_world(rig);
  // Pushed in joint order, because a skin pairs the two lists by position.
  for (std::uint32_t j : rig.joints) rig.inverse_binds.push_back(glm::inverse(world[j]));

  // 1112 vertices scattered around the joints, each with up to four influences.
  for (std::size_t v = 0; v < 1112; ++v) {
    // Vertex 3 gets joints 3, 4, 18 and 4. The fourth repeats the second whenever v % 10 is 3; v
    // is then odd, and odd vertices give the fourth slot zero weight, so no joint counts twice.
    const std::uint16_t j0 = static_cast<std::uint16_t>(v % 20);
    const std::uint16_t j1 = static_cast<std::uint16_t>((v * 7 + 3) % 20);
    const std::uint16_t j2 = static_cast<std::uint16_t>((v * 11 + 5) % 20);
    // Column 3 of a world matrix is the joint's origin.
    const glm::vec3 anchor = glm::vec3(world[rig.joints[j0]][3]);
    rig.positions.push_back(anchor + glm::vec3(rng.range(-0.1f, 0.1f), rng.range(-0.1f, 0.1f), rng.range(-0.1f, 0.1f)));
    rig.normals.push_back(glm::normalize(glm::vec3(rng.range(-1, 1), rng.range(-1, 1), rng.range(0.1f, 1))));
    // Cycles through one, two, four and three active influences. The weights are binary fractions,
    // so each set sums to exactly 1.
    switch (v % 4) {
      case 0: rig.weights.emplace_back(1.0f, 0.0f, 0.0f, 0.0f); break;
      case 1: rig.weights.emplace_back(0.5f, 0.5f, 0.0f, 0.0f); break;
      case 2: rig.weights.emplace_back(0.25f, 0.25f, 0.25f, 0.25f); break;
      default: rig.weights.emplace_back(0.625f, 0.25f, 0.125f, 0.0f); break;
    }
    rig.vertex_joints.push_back({j0, j1, j2, static_cast<std::uint16_t>((j0 + 1) % 20)});
  }
  // 370 triangles cover vertices 0 to 1109. The extra one reuses 1109 to take in the last two,
  // since 1112 is not a multiple of 3.
  for (std::uint32_t i = 0; i + 2 < 1110; i += 3) rig.indices.insert(rig.indices.end(), {i, i + 1, i + 2});
  rig.indices.insert(rig.indices.end(), {1109, 1110, 1111});

  // 60 channels: translation, rotation and scale of each joint, with 2 to 73 keys.
  for (std::uint32_t j = 1; j <= 20; ++j) {
    for (int prop = 0; prop < 3; ++prop) {
      RigChannel ch;
      ch.node = j;
      ch.path = prop == 0 ? "translation" : (prop == 1 ? "rotation" : "scale");
      ch.interpolation = (j + static_cast<std::uint32_t>(prop)) % 5 == 0 ? "STEP" : "LINEAR";
      // The usual count is 2 to 13, so keys - 1 is never zero in the division below. Joint 1's
      // translation gets 2 + 7 % 12 = 9 keys.
      const std::size_t keys = j == 3 && prop == 1 ? 73 : 2 + (j * 7 + static_cast<std::uint32_t>(prop) * 13) % 12;
      for (std::size_t k = 0; k < keys; ++k) ch.times.push_back(3.0f * static_cast<float>(k) / static_cast<float>(keys - 1));
      // Gives every channel exactly the same end time, whatever its key count.
      ch.times.back() = 3.0f;
      const RigNode& rest = rig.nodes[j];
      for (std::size_t k = 0; k < keys; ++k) {
        if (prop == 0) {
          // Values are held as vec4 for every path; the fourth component is padding here and is
          // dropped on writing.
          ch.values.emplace_back(rest.translation + glm::vec3(rng.range(-0.05f, 0.05f), rng.range(-0.05f, 0.05f), 0.0f), 0.0f);
        } else if (prop == 1) {
          glm::vec4 q = axis_angle(glm::vec3(rng.range(-1, 1), 1.0f, rng.range(-1, 1)), rng.range(-0.8f, 0.8f));
          // Some keys are stored on the far hemisphere or slightly off unit length.
          if (k % 3 == 1) q = -q;
          // Negating a quaternion keeps its rotation, while this scaling changes its length. Key 7
          // gets both, as 7 % 3 is 1 and 7 % 5 is 2.
          if (k % 5 == 2) q *= 1.0003f;
          ch.values.push_back(q);
        } else {
          ch.values.emplace_back(rng.range(0.9f, 1.1f), rng.range(0.9f, 1.1f), rng.range(0.9f, 1.1f), 0.0f);
        }
      }
      rig.channels.push_back(std::move(ch));
    }
  }
  return rig;
}

// Returns the builder before the bytes are made, so a caller can still alter the document.
GlbBuilder rig_builder(const RigSpec& rig) {
  GlbBuilder b;
  const auto pos = b.add_vec3(rig.positions);
  const auto nrm = b.add_vec3(rig.normals);
  // The 0 is only a filler: without colours no COLOR_0 attribute is written.
  const std::uint32_t col = rig.colors.empty() ? 0 : b.add_vec4(rig.colors);
  const auto jnt = b.add_joints(rig.vertex_joints);
  const auto wgt = b.add_vec4(rig.weights);
  const auto idx = b.add_indices(rig.indices);
  b.add_material();
  b.add_triangle_mesh(pos, idx, 0);
  json::Value attrs = json::Value::object();
  attrs.insert("POSITION", pos);
  attrs.insert("NORMAL", nrm);
  if (!rig.colors.empty()) attrs.insert("COLOR_0", col);
  attrs.insert("JOINTS_0", jnt);
  attrs.insert("WEIGHTS_0", wgt);
  set(b.primitive(0), "attributes", std::move(attrs));

  std::vector<std::uint32_t> roots;
  const auto parents = rig_parents(rig);
  // Nodes go in rig order because children, joints and channel targets are written as rig indices.
  for (std::uint32_t i = 0; i < rig.nodes.size(); ++i) {
    const RigNode& n = rig.nodes[i];
    json::Value node = json::Value::object();
    if (n.mesh) {
      node.insert("mesh", 0);
      node.insert("skin", 0);
    }
    if (!n.children.empty()) {
      json::Value children = json::Value::array();
      for (std::uint32_t c : n.children) children.push(c);
      node.insert("children", std::move(children));
    }
    // glTF allows a node either a matrix or separate transform properties, not both.
    if (n.matrix) {
      std::vector<double> m(n.matrix->begin(), n.matrix->end());
      node.insert("matrix", numbers(m));
    } else {
      const double t[] = {n.translation.x, n.translation.y, n.translation.z};
      const double r[] = {n.rotation.x, n.rotation.y, n.rotation.z, n.rotation.w};
      const double s[] = {n.scale.x, n.scale.y, n.scale.z};
      // Properties equal to glTF's defaults are left out, which a reader takes as the same pose.
      if (n.translation != glm::vec3(0.0f)) node.insert("translation", numbers(t));
      if (n.rotation != glm::vec4(0, 0, 0, 1)) node.insert("rotation", numbers(r));
      if (n.scale != glm::vec3(1.0f)) node.insert("scale", numbers(s));
    }
    b.add_node(std::move(node));
    if (!parents[i]) roots.push_back(i);
  }
  b.add_scene(roots);

  json::Value skin = json::Value::object();
  json::Value joints = json::Value::array();
  for (std::uint32_t j : rig.joints) joints.push(j);
  skin.insert("joints", std::move(joints));
  // Without this member glTF takes every inverse bind matrix as identity.
  if (rig.write_inverse_binds) skin.insert("inverseBindMatrices", b.add_mat4(rig.inverse_binds));
  array_member(b.doc(), "skins").push(std::move(skin));

  json::Value channels = json::Value::array();
  json::Value samplers = json::Value::array();
  // Each channel gets its own sampler, pushed in step, so c serves as the sampler index too.
  for (std::size_t c = 0; c < rig.channels.size(); ++c) {
    const RigChannel& ch = rig.channels[c];
    const auto input = b.add_scalars(ch.times);
    std::uint32_t output;
    // Rotation needs all four components; any other path is written as three.
    if (ch.path == "rotation") {
      output = b.add_vec4(ch.values);
    } else {
      std::vector<glm::vec3> v3;
      for (const glm::vec4& v : ch.values) v3.emplace_back(v);
      output = b.add_vec3(v3);
    }
    json::Value sampler = json::Value::object();
    sampler.insert("input", input);
    sampler.insert("output", output);
    sampler.insert("interpolation", ch.interpolation);
    samplers.push(std::move(sampler));
    json::Value target = json::Value::object();
    target.insert("node", ch.node);
    target.insert("path", ch.path);
    json::Value channel = json::Value::object();
    channel.insert("sampler", static_cast<std::uint64_t>(c));
    channel.insert("target", std::move(target));
    channels.push(std::move(channel));
  }
  json::Value animation = json::Value::object();
  animation.insert("name", rig.animation_name);
  animation.insert("channels", std::move(channels));
  animation.insert("samplers", std::move(samplers));
  array_member(b.doc(), "animations").push(std::move(animation));
  return b;
}

Bytes build_rig(const RigSpec& rig) { return rig_builder(rig).build(); }

}  // namespace test_support
