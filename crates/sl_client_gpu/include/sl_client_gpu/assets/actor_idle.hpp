#pragma once
// assets/actor_idle: the preview actor's authored idle clip, admitted from its GLB and sampled on
// the CPU into posed vertices.
//
//   auto idle = Idle::decode(glb.document, *glb.bin, reserve);   // Result<Idle>
//   idle->sample(std::chrono::milliseconds(4500), base, out);    // pose at t = 1.5 s
//
// The rig is fixed: 22 nodes, one skin of 20 joints, one mesh with one primitive of 1112
// vertices, and an animation "Idle" of 60 channels whose keys run from 0 to exactly 3 seconds
// with at most 73 keys each. Sampling allocates nothing; the pose depends on the elapsed time
// alone and repeats every 3 seconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/assets/gltf.hpp"
#include "sl_client_gpu/lib.hpp"

namespace sl_client_gpu {

// A node's local transform; the default is the identity.
struct NodeTransform {
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // unit; glm stores w, x, y, z
  glm::vec3 scale{1.0f};
};

enum class IdleProperty : std::uint8_t { Translation, Rotation, Scale };

struct IdleChannel {
  std::vector<float> times;        // 2 to 73 keys, strictly increasing from 0 to 3
  std::vector<glm::vec4> values;   // x, y, z, 0 for translation and scale; x, y, z, w as authored
  std::uint32_t node = 0;
  IdleProperty property = IdleProperty::Translation;
  bool step = false;               // STEP, else LINEAR
};

struct SkinInfluence {
  glm::vec4 weights{0.0f};
  std::array<std::uint16_t, 4> joints{};  // positions in the skin's joint list
};

class Idle {
 public:
  static constexpr std::size_t NODES = 22;
  static constexpr std::size_t JOINTS = 20;
  static constexpr std::size_t VERTICES = 1112;
  static constexpr std::size_t CHANNELS = 60;
  static constexpr std::size_t MAX_KEYS = 73;
  static constexpr float CLIP_SECONDS = 3.0f;
  // The fixed decoded-byte charge of an admitted clip, whatever its actual size.
  static constexpr std::uint64_t CPU_BYTES = IDLE_CPU_BYTES;

  // decode
  //   Admits the rig, skin, influences and the "Idle" clip of a document whose container the
  //   GLB decoder has already admitted. `reserve` is the decoded budget left to the asset.
  //   Errors: Capacity "Idle decoded byte reserve"; InvalidAsset "Idle ..." naming the rule.
  static Result<Idle> decode(const gltf::Document& document, std::span<const std::uint8_t> bin,
                             std::uint64_t reserve);

  // sample
  //   Writes the pose at `elapsed` (taken modulo 3 s) into `out`: one posed vertex per vertex of
  //   `base`, texture coordinates and colours unchanged. A negative elapsed time counts as 0.
  //   Errors: InvalidAsset "Idle pose output bound" (nothing written), "Idle singular pose",
  //   "Idle posed vertex" (out may be partly written).
  Result<void> sample(std::chrono::nanoseconds elapsed, std::span<const Vertex> base,
                      std::span<Vertex> out) const;

  const std::array<std::optional<std::uint32_t>, NODES>& parents() const noexcept { return parents_; }
  const std::array<NodeTransform, NODES>& rest() const noexcept { return rest_; }
  const std::array<std::uint32_t, JOINTS>& joints() const noexcept { return joints_; }
  const std::array<glm::mat4, JOINTS>& inverse_binds() const noexcept { return inverse_binds_; }
  const std::array<std::uint32_t, NODES>& order() const noexcept { return order_; }
  const std::vector<IdleChannel>& channels() const noexcept { return channels_; }
  const std::vector<SkinInfluence>& influences() const noexcept { return influences_; }

 private:
  Idle() = default;

  std::array<std::optional<std::uint32_t>, NODES> parents_{};
  std::array<NodeTransform, NODES> rest_{};
  std::array<std::uint32_t, JOINTS> joints_{};
  std::array<glm::mat4, JOINTS> inverse_binds_{};
  std::array<std::uint32_t, NODES> order_{};
  std::vector<IdleChannel> channels_;
  std::vector<SkinInfluence> influences_;
};

// The clip time of an elapsed duration: its seconds (double precision) modulo 3, as a float.
float idle_clip_time(std::chrono::nanoseconds elapsed) noexcept;

}  // namespace sl_client_gpu
