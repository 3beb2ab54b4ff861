#pragma once
// The preview actor the content release ships: a low-poly rabbit sitting at rest, chestnut brown,
// facing +z and standing on y = 0 around the origin, about half a metre tall to the ear tips.
//
// Its body is made of closed ellipsoids (haunch, chest, head, ears, eyes, nose, fore legs and
// paws, thighs and hind feet, tail), coloured by vertex colour, each vertex bound to the joint it
// sits on (one influence, or two blended along a limb). Its "Idle" clip breathes, twitches the ears
// in turn and the nose, and turns the head a little; every key stays within 10 degrees and 4
// percent of the rest pose, and every channel ends on its first key. Deterministic.
#include <cstdint>

#include "content_builders/rig_builder.hpp"

namespace test_support {

// The skeleton, in skin order. Node 0 carries the mesh, node 1 is the armature (written as a
// matrix) and the joints follow as nodes 2 to 21.
enum class RabbitJoint : std::uint16_t {
  Root,
  Pelvis,
  Chest,
  Ribcage,
  Neck,
  Head,
  EarLeft,
  EarLeftTip,
  EarRight,
  EarRightTip,
  Nose,
  ForeLeft,
  PawLeft,
  ForeRight,
  PawRight,
  ThighLeft,
  FootLeft,
  ThighRight,
  FootRight,
  Tail,
};

inline constexpr std::uint32_t RABBIT_JOINTS = 20;
inline constexpr std::uint32_t RABBIT_ARMATURE_NODE = 1;

constexpr std::uint32_t rabbit_node(RabbitJoint joint) noexcept { return static_cast<std::uint32_t>(joint) + 2; }

RigSpec make_rabbit_rig();

}  // namespace test_support
