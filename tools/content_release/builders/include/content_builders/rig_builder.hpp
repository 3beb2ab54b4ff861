#pragma once
// Skinned rigs in the shape of the preview actor: 22 nodes (a root mesh node at the identity, a
// skeleton of 20 joints and one helper node), one skin of 20 joints, one mesh with one primitive of
// 1112 vertices, and an animation "Idle" of 60 channels (translation, rotation and scale of every
// joint) whose keys run from 0 to 3 seconds with 2 to 73 keys each. The shipped preview actor, a
// rabbit, is one of them (rabbit_rig.hpp); the one here is a test fixture.
//
// A RigSpec is plain data, so a test can change one thing and build again.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "content_builders/glb_builder.hpp"

namespace test_support {

struct RigNode {
  glm::vec3 translation{0.0f};
  glm::vec4 rotation{0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w as written
  glm::vec3 scale{1.0f};
  std::optional<std::array<float, 16>> matrix;  // written instead of TRS when present
  std::vector<std::uint32_t> children;
  bool mesh = false;  // carries mesh 0 and skin 0
};

struct RigChannel {
  std::uint32_t node = 0;
  std::string path;           // "translation", "rotation", "scale"
  std::string interpolation;  // "LINEAR" or "STEP"
  std::vector<float> times;
  std::vector<glm::vec4> values;  // translation/scale use x, y, z
};

struct RigSpec {
  std::vector<RigNode> nodes;
  std::vector<std::uint32_t> joints;
  std::vector<glm::mat4> inverse_binds;
  bool write_inverse_binds = true;
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec4> colors;  // written as COLOR_0 when not empty
  std::vector<std::array<std::uint16_t, 4>> vertex_joints;
  std::vector<glm::vec4> weights;
  std::vector<std::uint32_t> indices;
  std::string animation_name = "Idle";
  std::vector<RigChannel> channels;
};

// A rig whose bytes reach the decoder's awkward corners: its skeleton root is given as a matrix,
// children come before their parents in node order, rotation keys lie on the far hemisphere or
// slightly off unit length, channels are STEP and LINEAR with 2 to 73 keys (73 on channel 7), and
// vertices carry up to four influences. Its vertices are scattered, not a surface. Deterministic.
RigSpec make_edge_case_rig();
// A rig's GLB (material 0 plain; the asset must map one slot to one material).
Bytes build_rig(const RigSpec& rig);
GlbBuilder rig_builder(const RigSpec& rig);

// The parent of every node, from the children lists (computed without the code under test).
std::vector<std::optional<std::uint32_t>> rig_parents(const RigSpec& rig);
// Every node's world matrix in the rest pose.
std::vector<glm::mat4> rig_rest_world(const RigSpec& rig);

}  // namespace test_support
