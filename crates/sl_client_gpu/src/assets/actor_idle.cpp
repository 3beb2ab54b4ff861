/*
 * Decodes the Idle clip and skin of a fixed-shape rig from a glTF document and poses its vertices
 * on the CPU. Idle::decode checks the node hierarchy, inverse binds, vertex influences and
 * channels, and gives only an error when a part differs. Idle::sample relies on those checks: it
 * turns elapsed time into clip time, lays the channel values over the rest pose, walks the nodes
 * parents first, and skins the base vertices. Sampling changes nothing in the Idle, so times may
 * be asked for in any order.
 */
#include "sl_client_gpu/assets/actor_idle.hpp"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace sl_client_gpu {

namespace {

Error invalid(std::string_view detail) { return Error(ErrorCode::InvalidAsset, detail); }

bool finite(const glm::vec3& v) noexcept { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const glm::vec4& v) noexcept {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}
bool finite(const glm::mat4& m) noexcept {
  for (int c = 0; c < 4; ++c)
    if (!finite(m[c])) return false;
  return true;
}

// All four components finite and the squared length within 0.001 of 1.
bool unit_rotation(const glm::vec4& q) noexcept {
  if (!finite(q)) return false;
  const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  return std::fabs(len2 - 1.0f) <= 0.001f;
}

// glm's constructor takes w first, while glTF stores x, y, z, w.
glm::quat as_quat(const glm::vec4& v) noexcept { return glm::quat(v.w, v.x, v.y, v.z); }

// Spherical interpolation from a to b. Half way through a 90 degree turn, d is 0.7071, theta is 45
// degrees and both weights are sin 22.5 / sin 45 = 0.5412.
glm::quat interpolate_rotation(const glm::vec4& a_raw, const glm::vec4& b_raw, float f) noexcept {
  const glm::quat a = glm::normalize(as_quat(a_raw));
  glm::quat b = glm::normalize(as_quat(b_raw));
  float d = glm::dot(a, b);
  // q and -q are the same rotation; flipping b takes the shorter way round.
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  glm::quat r;
  // For nearly equal rotations s goes to 0 and the division breaks down, so a plain blend is used;
  // the final normalize restores unit length.
  if (d > 1.0f - 0x1p-23f) {
    r = a * (1.0f - f) + b * f;
  } else {
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    r = a * (std::sin((1.0f - f) * theta) / s) + b * (std::sin(f * theta) / s);
  }
  return glm::normalize(r);
}

glm::mat4 trs_matrix(const NodeTransform& t) noexcept {
  return glm::translate(glm::mat4(1.0f), t.translation) * glm::mat4_cast(t.rotation) *
         glm::scale(glm::mat4(1.0f), t.scale);
}

Result<IdleChannel> decode_channel(const gltf::Document& doc, std::span<const std::uint8_t> bin,
                                   const gltf::Animation& animation, const gltf::AnimationChannel& ch) {
  const gltf::AnimationSampler& sampler = animation.samplers[ch.sampler];
  // 1: sampler shape, from the counts alone.
  if (sampler.interpolation == gltf::Interpolation::CubicSpline ||
      doc.accessors[sampler.input].count > Idle::MAX_KEYS ||
      doc.accessors[sampler.output].count != doc.accessors[sampler.input].count)
    return std::unexpected(invalid("Idle sampler shape"));
  // 2-3: the clock.
  auto times = gltf::read_scalars(doc, bin, sampler.input);
  if (!times) return std::unexpected(invalid("Idle times"));
  // A first key at exactly 0 means that no clip time, which is never negative, comes before it.
  if (times->size() < 2 || times->front() != 0.0f || times->back() != Idle::CLIP_SECONDS)
    return std::unexpected(invalid("Idle clock keys"));
  // Strictly rising keys keep the divisor in Idle::sample above zero, so equal neighbours are
  // refused as well.
  for (std::size_t i = 0; i < times->size(); ++i)
    if (!std::isfinite((*times)[i]) || (i > 0 && !((*times)[i] > (*times)[i - 1])))
      return std::unexpected(invalid("Idle clock keys"));
  // 4: the target and the kind of its values.
  IdleChannel out;
  std::vector<glm::vec4> values;
  if (!ch.node) return std::unexpected(invalid("Idle channel type"));
  switch (ch.path) {
    case gltf::TargetPath::Translation:
    case gltf::TargetPath::Scale: {
      auto v3 = gltf::read_vec3(doc, bin, sampler.output);
      if (!v3) return std::unexpected(invalid("Idle channel type"));
      values.reserve(v3->size());
      for (const glm::vec3& v : *v3) values.emplace_back(v, 0.0f);
      out.property = ch.path == gltf::TargetPath::Translation ? IdleProperty::Translation : IdleProperty::Scale;
      break;
    }
    case gltf::TargetPath::Rotation: {
      auto v4 = gltf::read_rotations(doc, bin, sampler.output);
      if (!v4) return std::unexpected(invalid("Idle channel type"));
      values = std::move(*v4);
      out.property = IdleProperty::Rotation;
      break;
    }
    default: return std::unexpected(invalid("Idle channel type"));
  }
  // 5-6: values.
  if (values.size() != times->size() ||
      !std::all_of(values.begin(), values.end(), [](const glm::vec4& v) { return finite(v); }))
    return std::unexpected(invalid("Idle value count/finite"));
  // Scales above zero on both keys stay above zero in between, so no animated scale can flatten or
  // mirror a node.
  for (const glm::vec4& v : values) {
    if (out.property == IdleProperty::Rotation && !unit_rotation(v)) return std::unexpected(invalid("Idle rotation"));
    if (out.property == IdleProperty::Scale && !(v.x > 0.0f && v.y > 0.0f && v.z > 0.0f))
      return std::unexpected(invalid("Idle scale"));
  }
  out.times = std::move(*times);
  out.values = std::move(values);
  out.node = *ch.node;
  out.step = sampler.interpolation == gltf::Interpolation::Step;
  return out;
}

}  // namespace

Result<Idle> Idle::decode(const gltf::Document& doc, std::span<const std::uint8_t> bin, std::uint64_t reserve) {
  if (reserve < CPU_BYTES) return std::unexpected(Error(ErrorCode::Capacity, "Idle decoded byte reserve"));
  if (doc.nodes.size() != NODES || doc.skins.size() != 1 || doc.meshes.size() != 1)
    return std::unexpected(invalid("Idle rig shape"));

  Idle idle;
  // 3: rest transforms and the hierarchy.
  for (std::uint32_t i = 0; i < NODES; ++i) {
    const gltf::Node& node = doc.nodes[i];
    const gltf::Trs trs = gltf::decompose(node);
    const glm::vec4 q(trs.rotation.x, trs.rotation.y, trs.rotation.z, trs.rotation.w);
    if (!unit_rotation(q)) return std::unexpected(invalid("Idle rotation"));
    if (!finite(trs.translation) || !finite(trs.scale) ||
        !(trs.scale.x > 0.0f && trs.scale.y > 0.0f && trs.scale.z > 0.0f))
      return std::unexpected(invalid("Idle rest transform"));
    idle.rest_[i] = NodeTransform{trs.translation, glm::normalize(trs.rotation), trs.scale};
    for (std::uint32_t child : node.children) {
      // A node has at most one parent, which the ordering below and sample rely on.
      if (idle.parents_[child]) return std::unexpected(invalid("Idle shared child"));
      idle.parents_[child] = i;
    }
  }
  // 4: evaluation order by repeated ascending passes.
  std::array<bool, NODES> placed{};
  std::size_t ordered = 0;
  // Places a node once its parent is placed, also within the same pass. If 2 is the root, 0 its
  // child and 1 a child of 0, the first pass places 2 and the second places 0 and 1.
  while (ordered < NODES) {
    const std::size_t before = ordered;
    for (std::uint32_t i = 0; i < NODES; ++i) {
      if (placed[i]) continue;
      const auto parent = idle.parents_[i];
      if (!parent || placed[*parent]) {
        placed[i] = true;
        idle.order_[ordered++] = i;
      }
    }
    // A pass that places nothing leaves only nodes whose ancestors lead into a loop; without this
    // exit the while would never end.
    if (ordered == before) return std::unexpected(invalid("Idle cyclic hierarchy"));
  }
  // 5-6: the skin.
  const gltf::Skin& skin = doc.skins.front();
  if (skin.joints.size() != JOINTS) return std::unexpected(invalid("Idle joint bound"));
  std::copy(skin.joints.begin(), skin.joints.end(), idle.joints_.begin());
  if (!skin.inverse_bind_matrices) return std::unexpected(invalid("Idle inverse bind"));
  if (doc.accessors[*skin.inverse_bind_matrices].count != JOINTS)
    return std::unexpected(invalid("Idle inverse bind count"));
  auto binds = gltf::read_mat4(doc, bin, *skin.inverse_bind_matrices);
  if (!binds || binds->size() != JOINTS) return std::unexpected(invalid("Idle inverse bind count"));
  for (std::size_t j = 0; j < JOINTS; ++j) {
    const glm::mat4& m = (*binds)[j];
    if (!finite(m) || !(std::fabs(glm::determinant(m)) >= 1e-8f))
      return std::unexpected(invalid("Idle inverse bind matrix"));
    idle.inverse_binds_[j] = m;
  }
  // 7-8: the mesh node, at the identity, a root using the skin.
  const auto mesh_node = std::find_if(doc.nodes.begin(), doc.nodes.end(), [](const gltf::Node& n) { return n.mesh.has_value(); });
  if (mesh_node == doc.nodes.end()) return std::unexpected(invalid("Idle mesh node"));
  const auto mesh_index = static_cast<std::size_t>(mesh_node - doc.nodes.begin());
  // sample multiplies by joint matrices only and never by the mesh node's own, so that transform
  // has to be the identity.
  if (mesh_node->skin != std::optional<std::uint32_t>(0) || idle.parents_[mesh_index] ||
      mesh_node->local_matrix() != glm::mat4(1.0f))
    return std::unexpected(invalid("Idle mesh bind transform"));
  const gltf::Mesh& mesh = doc.meshes[*mesh_node->mesh];
  if (mesh.primitives.size() != 1) return std::unexpected(invalid("Idle primitive count"));
  // 9-10: influences.
  const gltf::Primitive& prim = mesh.primitives.front();
  const auto joints_attr = prim.attribute("JOINTS_0");
  if (!joints_attr) return std::unexpected(invalid("Idle vertex joints"));
  const auto weights_attr = prim.attribute("WEIGHTS_0");
  if (!weights_attr) return std::unexpected(invalid("Idle vertex weights"));
  if (doc.accessors[*joints_attr].count != VERTICES || doc.accessors[*weights_attr].count != VERTICES)
    return std::unexpected(invalid("Idle vertex bound"));
  auto joints = gltf::read_joints(doc, bin, *joints_attr);
  auto weights = gltf::read_weights(doc, bin, *weights_attr);
  if (!joints || !weights || joints->size() != VERTICES || weights->size() != VERTICES)
    return std::unexpected(invalid("Idle vertex bound"));
  idle.influences_.reserve(VERTICES);
  for (std::size_t i = 0; i < VERTICES; ++i) {
    const auto& j = (*joints)[i];
    const glm::vec4& w = (*weights)[i];
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
      // sample uses these values as indices into its joint matrices without another test, so the
      // bound is enforced here, even for a weight of 0.
      if (j[static_cast<std::size_t>(k)] >= JOINTS || !std::isfinite(w[k]) || w[k] < 0.0f || w[k] > 1.0f)
        return std::unexpected(invalid("Idle skin weights"));
      sum += w[k];
    }
    // Weights 0.5 and 0.49995 pass, 0.5 and 0.4998 do not. A larger gap would scale the blended
    // matrix and shift the vertex.
    if (!(std::fabs(sum - 1.0f) <= 0.0001f)) return std::unexpected(invalid("Idle skin weights"));
    idle.influences_.push_back(SkinInfluence{w, j});
  }
  // 11-13: the clip.
  const auto clip = std::find_if(doc.animations.begin(), doc.animations.end(),
                                 [](const gltf::Animation& a) { return a.name == std::optional<std::string>("Idle"); });
  if (clip == doc.animations.end()) return std::unexpected(invalid("Idle absent"));
  if (clip->channels.size() != CHANNELS) return std::unexpected(invalid("Idle channel bound"));
  idle.channels_.reserve(CHANNELS);
  for (const gltf::AnimationChannel& ch : clip->channels) {
    auto decoded = decode_channel(doc, bin, *clip, ch);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // sample applies channels in turn, so a second one for the same node and property would
    // silently replace the first.
    for (const IdleChannel& earlier : idle.channels_)
      if (earlier.node == decoded->node && earlier.property == decoded->property)
        return std::unexpected(invalid("duplicate Idle target"));
    idle.channels_.push_back(std::move(*decoded));
  }
  return idle;
}

float idle_clip_time(std::chrono::nanoseconds elapsed) noexcept {
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<float>(std::fmod(seconds, 3.0));
}

// base and out need VERTICES entries, in the order of the influences. On an error out may already
// hold some posed vertices, so it must not be used then.
Result<void> Idle::sample(std::chrono::nanoseconds elapsed, std::span<const Vertex> base, std::span<Vertex> out) const {
  if (base.size() != VERTICES || out.size() != VERTICES) return std::unexpected(invalid("Idle pose output bound"));
  const float t = idle_clip_time(elapsed);

  // Nodes and properties without a channel keep their rest value.
  std::array<NodeTransform, NODES> pose = rest_;
  for (const IdleChannel& ch : channels_) {
    // upper_bound finds the first key after t. With keys 0, 1 and 3 and t = 1.5, p and l are 2, m
    // is 1 and f is 0.5 / 2 = 0.25.
    const auto p = static_cast<std::size_t>(std::upper_bound(ch.times.begin(), ch.times.end(), t) - ch.times.begin());
    // With t equal to the last key, p is the key count; the min brings l back to the last key, and
    // f is 1 unless the channel is a step.
    const std::size_t l = std::min(p, ch.times.size() - 1);
    const std::size_t m = l == 0 ? 0 : l - 1;
    const float f = (ch.step || l == 0) ? 0.0f : (t - ch.times[m]) / (ch.times[l] - ch.times[m]);
    NodeTransform& target = pose[ch.node];
    switch (ch.property) {
      case IdleProperty::Translation:
        target.translation = glm::vec3(ch.values[m]) * (1.0f - f) + glm::vec3(ch.values[l]) * f;
        break;
      case IdleProperty::Scale:
        target.scale = glm::vec3(ch.values[m]) * (1.0f - f) + glm::vec3(ch.values[l]) * f;
        break;
      case IdleProperty::Rotation:
        target.rotation = interpolate_rotation(ch.values[m], ch.values[l], f);
        break;
    }
  }

  std::array<glm::mat4, NODES> world;
  // Parents come first in order_, so the parent's world matrix is already filled in when a child
  // reads it.
  for (std::uint32_t node : order_) {
    const glm::mat4 local = trs_matrix(pose[node]);
    world[node] = parents_[node] ? world[*parents_[node]] * local : local;
  }
  std::array<glm::mat4, JOINTS> joint;
  // The inverse bind takes a vertex from the bind pose into joint space, and world brings it back
  // out in the current pose.
  for (std::size_t j = 0; j < JOINTS; ++j) joint[j] = world[joints_[j]] * inverse_binds_[j];

  for (std::size_t i = 0; i < VERTICES; ++i) {
    const SkinInfluence& s = influences_[i];
    glm::mat4 m(0.0f);
    for (std::size_t k = 0; k < 4; ++k) m += joint[s.joints[k]] * s.weights[static_cast<glm::length_t>(k)];
    if (!finite(m) || !(std::fabs(glm::determinant(m)) >= 1e-8f)) return std::unexpected(invalid("Idle singular pose"));
    Vertex v = base[i];
    v.position = glm::vec3(m * glm::vec4(base[i].position, 1.0f));
    // The inverse transpose keeps normals perpendicular under uneven scale; the zero fourth
    // component and the cut to vec3 keep the translation out.
    const glm::vec3 n = glm::vec3(glm::transpose(glm::inverse(m)) * glm::vec4(base[i].normal, 0.0f));
    const float len = glm::length(n);
    // A normal of zero or non-finite length becomes +Y instead of being divided by that length.
    v.normal = (std::isfinite(len) && len > 0.0f) ? n / len : glm::vec3(0.0f, 1.0f, 0.0f);
    if (!finite(v.position) || !finite(v.normal)) return std::unexpected(invalid("Idle posed vertex"));
    out[i] = v;
  }
  return {};
}

}  // namespace sl_client_gpu
