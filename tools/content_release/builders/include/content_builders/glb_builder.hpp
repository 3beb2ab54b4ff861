#pragma once
// Builds glTF binary containers for tests: a JSON document edited as a generic value, a BIN chunk
// of buffer views appended with 4-byte alignment, and the container around them.
//
//   GlbBuilder b;
//   auto pos = b.add_vec3({{0,0,0},{1,0,0},{0,1,0}});
//   auto idx = b.add_indices({0, 1, 2});
//   b.add_triangle_mesh(pos, idx, 0);                // mesh 0, primitive with material 0
//   b.add_material();                                // material 0
//   b.add_node_with_mesh(0); b.add_scene({0});
//   std::vector<std::uint8_t> glb = b.build();
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "sl_platform/json.hpp"

namespace test_support {

namespace json = sl_platform::json;
using Bytes = std::vector<std::uint8_t>;

// Sets (replacing) member `key` of an object value.
json::Value& set(json::Value& object, std::string_view key, json::Value value);
// The array member `key` of an object, created when absent.
json::Value& array_member(json::Value& object, std::string_view key);
json::Value numbers(std::span<const double> values);

// Little-endian container around a JSON text and an optional BIN chunk, each padded to 4 bytes
// (JSON with spaces, BIN with zeros).
Bytes glb_container(std::string_view json_text, const std::optional<Bytes>& bin);

class GlbBuilder {
 public:
  GlbBuilder();

  json::Value& doc() { return doc_; }
  const Bytes& bin() const { return bin_; }

  // Appends bytes to the BIN chunk (4-byte aligned) as a new buffer view; returns its index.
  std::uint32_t add_view(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stride = {});
  // An accessor over view `view`; returns its index.
  std::uint32_t add_accessor(std::uint32_t view, std::uint32_t component_type, std::string_view type,
                             std::uint64_t count, std::uint64_t byte_offset = 0, bool normalized = false);

  std::uint32_t add_vec3(std::span<const glm::vec3> values);
  std::uint32_t add_vec2(std::span<const glm::vec2> values);
  std::uint32_t add_vec4(std::span<const glm::vec4> values);
  std::uint32_t add_scalars(std::span<const float> values);
  std::uint32_t add_mat4(std::span<const glm::mat4> values);
  std::uint32_t add_indices(std::span<const std::uint32_t> values, std::uint32_t component_type = 5125);
  std::uint32_t add_joints(std::span<const std::array<std::uint16_t, 4>> values);

  // One mesh of one triangle primitive; returns the mesh index. `material` may be absent.
  std::uint32_t add_triangle_mesh(std::uint32_t position, std::optional<std::uint32_t> indices,
                                  std::optional<std::uint32_t> material);
  // The primitive object of mesh `mesh`, primitive `prim`, for edits.
  json::Value& primitive(std::uint32_t mesh, std::uint32_t prim = 0);
  // A plain material (optionally with a base colour texture index); returns its index.
  std::uint32_t add_material(std::optional<std::uint32_t> base_color_texture = {});
  json::Value& material(std::uint32_t index);
  std::uint32_t add_node(json::Value node);
  std::uint32_t add_node_with_mesh(std::uint32_t mesh);
  json::Value& node(std::uint32_t index);
  std::uint32_t add_scene(std::span<const std::uint32_t> roots);
  // An image stored in a new buffer view; returns the image index.
  std::uint32_t add_image(std::span<const std::uint8_t> bytes, std::string_view mime_type);
  std::uint32_t add_texture(std::optional<std::uint32_t> source, std::optional<std::uint32_t> sampler);
  std::uint32_t add_sampler(json::Value sampler);

  // The container. Unless `keep_buffers` is set, buffers is replaced by one buffer whose
  // byteLength is the BIN chunk's length. Without a BIN chunk when `with_bin` is false.
  Bytes build(bool with_bin = true, bool keep_buffers = false) const;
  std::string json_text() const;

 private:
  json::Value doc_;
  Bytes bin_;
};

// A valid one-triangle GLB (one node, one mesh, one primitive with indices, material 0 untextured).
Bytes triangle_glb();

}  // namespace test_support
