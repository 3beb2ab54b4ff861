#pragma once
// assets/gltf: a bounded reader of glTF 2.0 binary containers (GLB) held in memory.
//
//   auto glb = gltf::parse_glb(bytes);               // Result<gltf::Glb>, InvalidAsset "glTF: ..."
//   glb->document.nodes[0].local_matrix();           // T x R x S, or the authored matrix
//   gltf::read_vec3(glb->document, glb->bin, 0);     // POSITION-style float triples, or empty
//
// It reads the subset of the format that mesh decoding and idle animation use: asset, scenes,
// nodes, meshes and primitives, accessors, buffer views, buffers, images, textures, samplers,
// materials, skins, animations and the extension lists. Every index in the document is checked
// against the list it names before a Glb is returned; members outside the subset (extensions,
// extras, cameras, ...) are ignored. It never resolves a URI: a buffer or image URI is only
// recorded, and accessor readers take bytes from the BIN chunk alone, checking each accessor's
// whole byte range before reading. Refusals are InvalidAsset with a text starting "glTF: ".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/texture_cache.hpp"

namespace sl_client_gpu::gltf {

inline constexpr std::uint32_t GLB_MAGIC = 0x46546C67;       // "glTF"
inline constexpr std::uint32_t CHUNK_JSON = 0x4E4F534A;      // "JSON"
inline constexpr std::uint32_t CHUNK_BIN = 0x004E4942;       // "BIN\0"
// Nesting of arrays and objects accepted in the JSON chunk.
inline constexpr std::uint32_t MAX_JSON_DEPTH = 64;

enum class ComponentType : std::uint16_t {
  I8 = 5120,
  U8 = 5121,
  I16 = 5122,
  U16 = 5123,
  U32 = 5125,
  F32 = 5126,
};

enum class AccessorType : std::uint8_t { Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

struct Buffer {
  std::uint64_t byte_length = 0;
  std::optional<std::string> uri;
};

struct BufferView {
  std::uint32_t buffer = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::uint32_t> byte_stride;
};

struct Accessor {
  std::optional<std::uint32_t> buffer_view;
  std::uint64_t byte_offset = 0;
  std::uint64_t count = 0;
  ComponentType component_type = ComponentType::F32;
  AccessorType type = AccessorType::Scalar;
  bool normalized = false;
  bool sparse = false;

  std::uint32_t component_count() const noexcept;
  std::uint32_t component_size() const noexcept;
  // Bytes of one element, with the column padding glTF requires for small matrices.
  std::uint64_t element_size() const noexcept;
};

struct Image {
  std::optional<std::string> uri;
  std::optional<std::uint32_t> buffer_view;
  std::optional<std::string> mime_type;
};

struct Texture {
  std::optional<std::uint32_t> sampler;
  std::optional<std::uint32_t> source;
};

struct TextureInfo {
  std::uint32_t index = 0;
  std::uint32_t tex_coord = 0;
};

struct Material {
  std::array<double, 4> base_color_factor{1.0, 1.0, 1.0, 1.0};
  std::optional<TextureInfo> base_color_texture;
  bool has_metallic_roughness_texture = false;
  bool has_normal_texture = false;
  bool has_occlusion_texture = false;
  bool has_emissive_texture = false;
  std::array<double, 3> emissive_factor{0.0, 0.0, 0.0};
};

inline constexpr std::uint32_t MODE_TRIANGLES = 4;

struct Attribute {
  std::string semantic;
  std::uint32_t accessor = 0;
};

struct Primitive {
  std::vector<Attribute> attributes;  // in document order
  std::optional<std::uint32_t> indices;
  std::optional<std::uint32_t> material;
  std::uint32_t mode = MODE_TRIANGLES;
  bool has_targets = false;

  // The accessor of an attribute semantic ("POSITION"), if present.
  std::optional<std::uint32_t> attribute(std::string_view semantic) const noexcept;
};

struct Mesh {
  std::vector<Primitive> primitives;
};

struct Node {
  std::optional<std::uint32_t> mesh;
  std::optional<std::uint32_t> skin;
  std::vector<std::uint32_t> children;
  // Column-major, as authored; empty when the node is given by translation, rotation and scale.
  std::optional<std::array<float, 16>> matrix;
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
  glm::vec3 scale{1.0f};

  // The authored matrix, or translation x rotation x scale.
  glm::mat4 local_matrix() const noexcept;
};

// A node's transform as translation, rotation and scale: the TRS values as authored, or the
// decomposition of its matrix (rotation from the scale-free columns; a negative determinant flips
// the x scale).
struct Trs {
  glm::vec3 translation;
  glm::quat rotation;
  glm::vec3 scale;
};
Trs decompose(const Node& node) noexcept;

struct Skin {
  std::optional<std::uint32_t> inverse_bind_matrices;
  std::optional<std::uint32_t> skeleton;
  std::vector<std::uint32_t> joints;
};

enum class Interpolation : std::uint8_t { Linear, Step, CubicSpline };
enum class TargetPath : std::uint8_t { Translation, Rotation, Scale, Weights, Other };

struct AnimationSampler {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  Interpolation interpolation = Interpolation::Linear;
};

struct AnimationChannel {
  std::uint32_t sampler = 0;
  std::optional<std::uint32_t> node;
  TargetPath path = TargetPath::Translation;
};

struct Animation {
  std::optional<std::string> name;
  std::vector<AnimationChannel> channels;
  std::vector<AnimationSampler> samplers;
};

struct Scene {
  std::vector<std::uint32_t> nodes;
};

struct Document {
  std::string version;
  std::optional<std::uint32_t> scene;
  std::vector<Scene> scenes;
  std::vector<Node> nodes;
  std::vector<Mesh> meshes;
  std::vector<Accessor> accessors;
  std::vector<BufferView> buffer_views;
  std::vector<Buffer> buffers;
  std::vector<Image> images;
  std::vector<Texture> textures;
  std::vector<GltfSamplerFields> samplers;
  std::vector<Material> materials;
  std::vector<Skin> skins;
  std::vector<Animation> animations;
  std::vector<std::string> extensions_required;
  std::vector<std::string> extensions_used;
};

// A parsed container: the document and its BIN chunk (a view into the parsed bytes, which must
// outlive it).
struct Glb {
  Document document;
  std::optional<std::span<const std::uint8_t>> bin;
};

// parse_glb
//   Reads the container (12-byte header, a JSON chunk first, an optional BIN chunk second, chunks
//   4-byte aligned and inside the byte count) and its document, and checks every index.
//   Errors: InvalidAsset "glTF: ..." naming the first problem.
Result<Glb> parse_glb(std::span<const std::uint8_t> bytes);

// parse_document
//   Reads a JSON chunk's text alone (no container); the same checks and errors as parse_glb.
Result<Document> parse_document(std::span<const std::uint8_t> json);

// ---------------------------------------------------------------------------------------------
// Accessor readers
//
// Each reads one accessor of `document` from `bin` and gives its elements, or nothing when the
// accessor's type is not one the reader takes, it has no buffer view, it is sparse, there is no
// BIN chunk, or any byte of its range lies outside its buffer view or the BIN chunk. Normalised
// integers convert as glTF 2.0 defines (unsigned c / max, signed max(c / max, -1)). Callers bound
// the accessor's count before reading.

// VEC3 of floats.
std::optional<std::vector<glm::vec3>> read_vec3(const Document& document,
                                                std::optional<std::span<const std::uint8_t>> bin,
                                                std::uint32_t accessor);
// VEC2 of floats, or of normalised unsigned bytes or shorts.
std::optional<std::vector<glm::vec2>> read_texcoords(const Document& document,
                                                     std::optional<std::span<const std::uint8_t>> bin,
                                                     std::uint32_t accessor);
// VEC3 or VEC4 of floats or normalised unsigned bytes or shorts; a missing alpha is 1.
std::optional<std::vector<glm::vec4>> read_colors(const Document& document,
                                                  std::optional<std::span<const std::uint8_t>> bin,
                                                  std::uint32_t accessor);
// SCALAR unsigned bytes, shorts or ints, widened to 32 bits.
std::optional<std::vector<std::uint32_t>> read_indices(const Document& document,
                                                       std::optional<std::span<const std::uint8_t>> bin,
                                                       std::uint32_t accessor);
// VEC4 of unsigned bytes or shorts (not normalised).
std::optional<std::vector<std::array<std::uint16_t, 4>>> read_joints(
    const Document& document, std::optional<std::span<const std::uint8_t>> bin,
    std::uint32_t accessor);
// VEC4 of floats, or of normalised unsigned bytes or shorts.
std::optional<std::vector<glm::vec4>> read_weights(const Document& document,
                                                   std::optional<std::span<const std::uint8_t>> bin,
                                                   std::uint32_t accessor);
// SCALAR floats.
std::optional<std::vector<float>> read_scalars(const Document& document,
                                               std::optional<std::span<const std::uint8_t>> bin,
                                               std::uint32_t accessor);
// VEC4 of floats, or of normalised bytes or shorts, signed or unsigned (rotation outputs).
std::optional<std::vector<glm::vec4>> read_rotations(const Document& document,
                                                     std::optional<std::span<const std::uint8_t>> bin,
                                                     std::uint32_t accessor);
// MAT4 of floats, column-major.
std::optional<std::vector<glm::mat4>> read_mat4(const Document& document,
                                                std::optional<std::span<const std::uint8_t>> bin,
                                                std::uint32_t accessor);

}  // namespace sl_client_gpu::gltf
