/*
 * Reads glTF 2 JSON, alone or inside a GLB container, into plain records, and copies accessor data
 * out of the BIN chunk as typed vectors. parse_glb checks the chunk framing, then read_document
 * fills one list per record kind and checks the cross-references last, once all lists exist.
 * Internal failures travel as text with a JSON path and become an Error at the public parse
 * functions. The accessor readers check byte ranges themselves, since parsing does not, and return
 * nullopt on refusal. A Glb only views the container's bytes, so those must outlive it.
 */
#include "sl_client_gpu/assets/gltf.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "sl_platform/json.hpp"

// [SECTION] index
//   [SECTION] accessor sizes
//   [SECTION] node transforms
//   [SECTION] member helpers
//   [SECTION] document records
//   [SECTION] index checks
//   [SECTION] container
//   [SECTION] accessor readers

namespace sl_client_gpu::gltf {

namespace json = sl_platform::json;

// ---------------------------------------------------------------------------------------------
// [SECTION] accessor sizes

std::uint32_t Accessor::component_count() const noexcept {
  // Matrices count all their cells, so Mat2 has 4 like Vec4. A value outside the named enumerators
  // falls through to the return after the switch.
  switch (type) {
    case AccessorType::Scalar: return 1;
    case AccessorType::Vec2: return 2;
    case AccessorType::Vec3: return 3;
    case AccessorType::Vec4: return 4;
    case AccessorType::Mat2: return 4;
    case AccessorType::Mat3: return 9;
    case AccessorType::Mat4: return 16;
  }
  return 1;
}

std::uint32_t Accessor::component_size() const noexcept {
  // Size in bytes of a single component. Signedness and the normalized flag make no difference to
  // it.
  switch (component_type) {
    case ComponentType::I8:
    case ComponentType::U8: return 1;
    case ComponentType::I16:
    case ComponentType::U16: return 2;
    case ComponentType::U32:
    case ComponentType::F32: return 4;
  }
  return 4;
}

std::uint64_t Accessor::element_size() const noexcept {
  const std::uint64_t size = component_size();
  // Matrix columns start on 4-byte boundaries.
  if (type == AccessorType::Mat2 && size == 1) return 8;
  // Three columns of 3 bytes each take 4 bytes with padding, 12 in all; with 16-bit components a
  // column grows from 6 to 8 bytes, 24 in all. The remaining types need no padding: a 16-bit Mat2
  // column already fills 4 bytes.
  if (type == AccessorType::Mat3 && size == 1) return 12;
  if (type == AccessorType::Mat3 && size == 2) return 24;
  return size * component_count();
}

std::optional<std::uint32_t> Primitive::attribute(std::string_view semantic) const noexcept {
  // Returns the accessor index of the first match. JSON parsing refuses duplicate keys, so a
  // semantic occurs at most once in a parsed primitive.
  for (const Attribute& a : attributes)
    if (a.semantic == semantic) return a.accessor;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] node transforms

glm::mat4 Node::local_matrix() const noexcept {
  // glTF stores matrices column by column, which is also the order make_mat4 expects, so no
  // transpose is needed.
  if (matrix) return glm::make_mat4(matrix->data());
  const glm::mat4 t = glm::translate(glm::mat4(1.0f), translation);
  const glm::mat4 r = glm::mat4_cast(rotation);
  const glm::mat4 s = glm::scale(glm::mat4(1.0f), scale);
  // Applied to a point from right to left: scale, then rotation, then translation.
  return t * r * s;
}

Trs decompose(const Node& node) noexcept {
  // Nodes given as separate parts are returned unchanged; only a matrix has to be split.
  if (!node.matrix) return Trs{node.translation, node.rotation, node.scale};
  const glm::mat4 m = node.local_matrix();
  glm::vec3 cols[3] = {glm::vec3(m[0]), glm::vec3(m[1]), glm::vec3(m[2])};
  // The length of each basis column is the scale along that axis. Column lengths must not be zero,
  // because the columns are divided by them below, and shear cannot be expressed in the result.
  glm::vec3 scale(glm::length(cols[0]), glm::length(cols[1]), glm::length(cols[2]));
  // Lengths lose the sign of a mirrored matrix, so the mirror is put on x whichever axis it came
  // from. For diag(1,-3,1) the scale becomes (-1,3,1), and the columns left over form a half turn
  // about z, which multiplies back to the same matrix.
  if (glm::determinant(glm::mat3(m)) < 0.0f) scale.x = -scale.x;
  // The columns now have unit length and a positive determinant, as quat_cast needs for a proper
  // rotation.
  const glm::mat3 rot(cols[0] / scale.x, cols[1] / scale.y, cols[2] / scale.z);
  return Trs{glm::vec3(m[3]), glm::quat_cast(rot), scale};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] member helpers

namespace {

using Status = std::expected<void, std::string>;

// Builds messages such as "glTF: nodes[2].mesh: expected an unsigned 32-bit integer". The bare
// unexpected value converts both to Status and to the result type of read_document.
std::unexpected<std::string> fail(std::string_view path, std::string_view problem) {
  std::string text = "glTF: ";
  text += path;
  text += ": ";
  text += problem;
  return std::unexpected(std::move(text));
}

// An empty base adds no dot, so members of the root are reported as "scene" and not ".scene".
std::string member_path(std::string_view base, std::string_view key) {
  std::string out(base);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

std::string element_path(std::string_view base, std::size_t i) {
  std::string out(base);
  out += '[';
  out += std::to_string(i);
  out += ']';
  return out;
}

// Called before members are looked up in a nested value, so that a wrong kind is reported with its
// path.
Status want_object(const json::Value& v, std::string_view path) {
  if (!v.is_object()) return fail(path, "expected an object");
  return {};
}

// Absence is not an error: `out` is left empty and the call succeeds. The same holds for the other
// optional readers below, and read_required_u32 turns the empty case into a failure.
Status read_u32(const json::Value& obj, std::string_view key, std::string_view path,
                std::optional<std::uint32_t>& out) {
  // Cleared first because callers may reuse one variable, and an old value must not pass for a
  // member that is absent.
  out.reset();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  // A wrong kind, such as a string or a negative number, and a number that does not fit 32 bits
  // both end as an empty optional and share one message.
  auto n = v->kind() == json::Kind::UInt ? v->integer_as<std::uint32_t>() : std::nullopt;
  if (!n) return fail(member_path(path, key), "expected an unsigned 32-bit integer");
  out = *n;
  return {};
}

Status read_u64(const json::Value& obj, std::string_view key, std::string_view path,
                std::optional<std::uint64_t>& out) {
  out.reset();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  // Only the kind has to be checked, since no narrowing takes place. Sizes and offsets may
  // therefore hold any 64-bit value, and later range checks must guard against overflow.
  if (v->kind() != json::Kind::UInt) return fail(member_path(path, key), "expected an unsigned integer");
  out = v->as_u64();
  return {};
}

Status read_required_u32(const json::Value& obj, std::string_view key, std::string_view path,
                         std::uint32_t& out) {
  std::optional<std::uint32_t> v;
  if (auto st = read_u32(obj, key, path, v); !st) return st;
  // Tells a missing member from one of the wrong kind, which read_u32 has already reported.
  if (!v) return fail(member_path(path, key), "required member missing");
  out = *v;
  return {};
}

Status read_required_u64(const json::Value& obj, std::string_view key, std::string_view path,
                         std::uint64_t& out) {
  std::optional<std::uint64_t> v;
  if (auto st = read_u64(obj, key, path, v); !st) return st;
  if (!v) return fail(member_path(path, key), "required member missing");
  out = *v;
  return {};
}

// The caller must have checked is_number. JSON integers and reals are stored as different kinds,
// so 1 and 1.0 both have to end up as the double 1. Integers beyond 2^53 may be rounded.
double number_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Int: return static_cast<double>(v.as_i64());
    case json::Kind::UInt: return static_cast<double>(v.as_u64());
    default: return v.as_f64();
  }
}

Status read_number(const json::Value& obj, std::string_view key, std::string_view path,
                   std::optional<double>& out) {
  out.reset();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  if (!v->is_number()) return fail(member_path(path, key), "expected a number");
  out = number_of(*v);
  return {};
}

// Unlike the optional readers, this leaves `out` untouched when the member is absent, so the
// record's default stays in force.
Status read_bool(const json::Value& obj, std::string_view key, std::string_view path, bool& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return fail(member_path(path, key), "expected a boolean");
  out = v->as_bool();
  return {};
}

Status read_string(const json::Value& obj, std::string_view key, std::string_view path,
                   std::optional<std::string>& out) {
  out.reset();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(member_path(path, key), "expected a string");
  out = v->as_string();
  return {};
}

// Accepts an array of exactly N numbers. The values are collected in a local array and stored only
// when all are good, so a failure leaves `out` empty and not half filled.
template <std::size_t N>
Status read_numbers(const json::Value& obj, std::string_view key, std::string_view path,
                    std::optional<std::array<double, N>>& out) {
  out.reset();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  const std::string p = member_path(path, key);
  if (!v->is_array() || v->as_array().size() != N)
    return fail(p, "expected an array of " + std::to_string(N) + " numbers");
  std::array<double, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value& e = v->as_array()[i];
    if (!e.is_number()) return fail(element_path(p, i), "expected a number");
    values[i] = number_of(e);
  }
  out = values;
  return {};
}

// `required` concerns the presence of the member only: an empty array is accepted either way.
// Whether the indices point at something is left to check_indices.
Status read_index_list(const json::Value& obj, std::string_view key, std::string_view path,
                       std::vector<std::uint32_t>& out, bool required) {
  out.clear();
  const json::Value* v = obj.find(key);
  const std::string p = member_path(path, key);
  if (v == nullptr) {
    if (required) return fail(p, "required member missing");
    return {};
  }
  if (!v->is_array()) return fail(p, "expected an array of indices");
  out.reserve(v->as_array().size());
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    const json::Value& e = v->as_array()[i];
    // Elements follow the same rule as read_u32: unsigned kind and within 32 bits.
    auto n = e.kind() == json::Kind::UInt ? e.integer_as<std::uint32_t>() : std::nullopt;
    if (!n) return fail(element_path(p, i), "expected an unsigned 32-bit integer");
    out.push_back(*n);
  }
  return {};
}

// An absent list and an empty one look the same to the caller. On a bad element, `out` keeps the
// strings read before it, so it must not be used after a failure.
Status read_string_list(const json::Value& obj, std::string_view key, std::string_view path,
                        std::vector<std::string>& out) {
  out.clear();
  const json::Value* v = obj.find(key);
  if (v == nullptr) return {};
  const std::string p = member_path(path, key);
  if (!v->is_array()) return fail(p, "expected an array of strings");
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    const json::Value& e = v->as_array()[i];
    if (!e.is_string()) return fail(element_path(p, i), "expected a string");
    out.push_back(e.as_string());
  }
  return {};
}

// Calls `each(value, path, index)` for every element of the optional array member `key`.
template <class Fn>
Status for_each_element(const json::Value& obj, std::string_view key, std::string_view path,
                        bool required, Fn&& each) {
  const json::Value* v = obj.find(key);
  const std::string p = member_path(path, key);
  if (v == nullptr) {
    // The message names the list itself, because there is no element to point at.
    if (required) return fail(p, "required member missing");
    return {};
  }
  if (!v->is_array()) return fail(p, "expected an array");
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    const std::string ep = element_path(p, i);
    const json::Value& e = v->as_array()[i];
    // Elements must be objects, so callbacks can call find on them without checking the kind
    // again.
    if (auto st = want_object(e, ep); !st) return st;
    // The first failure ends the loop, so the error names the earliest bad element in document
    // order.
    if (auto st = each(e, ep); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] document records

Status read_buffer(const json::Value& v, std::string_view path, Buffer& out) {
  // A uri is recorded and not judged here; decode_glb refuses it later. The length is likewise
  // compared with the BIN chunk only by decode_glb.
  if (auto st = read_required_u64(v, "byteLength", path, out.byte_length); !st) return st;
  return read_string(v, "uri", path, out.uri);
}

Status read_buffer_view(const json::Value& v, std::string_view path, BufferView& out) {
  if (auto st = read_required_u32(v, "buffer", path, out.buffer); !st) return st;
  std::optional<std::uint64_t> offset;
  if (auto st = read_u64(v, "byteOffset", path, offset); !st) return st;
  // An absent offset means the start of the buffer.
  out.byte_offset = offset.value_or(0);
  if (auto st = read_required_u64(v, "byteLength", path, out.byte_length); !st) return st;
  // An absent stride stays empty and is not turned into 0. Later code reads empty as tightly
  // packed and takes the accessor's element size.
  return read_u32(v, "byteStride", path, out.byte_stride);
}

Status read_accessor(const json::Value& v, std::string_view path, Accessor& out) {
  // An accessor without a buffer view is valid glTF whose elements are zero. It is kept as an
  // empty optional, and decode_glb and layout_of both refuse it.
  if (auto st = read_u32(v, "bufferView", path, out.buffer_view); !st) return st;
  std::optional<std::uint64_t> offset;
  if (auto st = read_u64(v, "byteOffset", path, offset); !st) return st;
  out.byte_offset = offset.value_or(0);
  std::uint32_t component = 0;
  if (auto st = read_required_u32(v, "componentType", path, component); !st) return st;
  // The number is cast to the enum only after matching a listed code, so component_size and
  // component see named enumerators. 5124 falls in the gap and is refused.
  switch (component) {
    case 5120: case 5121: case 5122: case 5123: case 5125: case 5126:
      out.component_type = static_cast<ComponentType>(component);
      break;
    default: return fail(member_path(path, "componentType"), "unknown component type");
  }
  if (auto st = read_bool(v, "normalized", path, out.normalized); !st) return st;
  if (auto st = read_required_u64(v, "count", path, out.count); !st) return st;
  std::optional<std::string> type;
  if (auto st = read_string(v, "type", path, type); !st) return st;
  if (!type) return fail(member_path(path, "type"), "required member missing");
  static constexpr std::pair<std::string_view, AccessorType> TYPES[] = {
      {"SCALAR", AccessorType::Scalar}, {"VEC2", AccessorType::Vec2}, {"VEC3", AccessorType::Vec3},
      {"VEC4", AccessorType::Vec4},     {"MAT2", AccessorType::Mat2}, {"MAT3", AccessorType::Mat3},
      {"MAT4", AccessorType::Mat4}};
  // The names are distinct, so at most one entry matches and the loop needs no early exit.
  bool known = false;
  for (const auto& [name, t] : TYPES) {
    if (*type == name) {
      out.type = t;
      known = true;
    }
  }
  if (!known) return fail(member_path(path, "type"), "unknown accessor type");
  // Only the presence is kept. check_sparse goes back to the raw JSON for the contents.
  out.sparse = v.find("sparse") != nullptr;
  return {};
}

Status read_image(const json::Value& v, std::string_view path, Image& out) {
  // Having both a uri and a buffer view, or neither, is not refused at this point.
  if (auto st = read_string(v, "uri", path, out.uri); !st) return st;
  if (auto st = read_u32(v, "bufferView", path, out.buffer_view); !st) return st;
  return read_string(v, "mimeType", path, out.mime_type);
}

// Fields that are absent stay empty, so a later reader can tell "not specified" from an explicit
// value. Those present must be known codes.
Status read_sampler(const json::Value& v, std::string_view path, GltfSamplerFields& out) {
  if (auto st = read_u32(v, "magFilter", path, out.mag_filter); !st) return st;
  if (out.mag_filter && *out.mag_filter != gltf_sampler::NEAREST &&
      *out.mag_filter != gltf_sampler::LINEAR)
    return fail(member_path(path, "magFilter"), "unknown filter");
  if (auto st = read_u32(v, "minFilter", path, out.min_filter); !st) return st;
  // Uses the conversion function itself as the test, so the set accepted here cannot drift from
  // the set that can be converted.
  if (out.min_filter && !min_filter_from_gltf(*out.min_filter))
    return fail(member_path(path, "minFilter"), "unknown filter");
  if (auto st = read_u32(v, "wrapS", path, out.wrap_s); !st) return st;
  if (out.wrap_s && !wrap_from_gltf(*out.wrap_s)) return fail(member_path(path, "wrapS"), "unknown wrap mode");
  if (auto st = read_u32(v, "wrapT", path, out.wrap_t); !st) return st;
  if (out.wrap_t && !wrap_from_gltf(*out.wrap_t)) return fail(member_path(path, "wrapT"), "unknown wrap mode");
  return {};
}

Status read_texture(const json::Value& v, std::string_view path, Texture& out) {
  // Sampler and source are both optional. A texture without a sampler keeps the field empty, and
  // the mesh decoder passes a null sampler in that case.
  if (auto st = read_u32(v, "sampler", path, out.sampler); !st) return st;
  return read_u32(v, "source", path, out.source);
}

Status read_texture_info(const json::Value& parent, std::string_view key, std::string_view path,
                         std::optional<TextureInfo>& out) {
  // read_material reuses one variable for three textures, which works only because it is cleared
  // here.
  out.reset();
  const json::Value* v = parent.find(key);
  if (v == nullptr) return {};
  const std::string p = member_path(path, key);
  if (auto st = want_object(*v, p); !st) return st;
  TextureInfo info;
  if (auto st = read_required_u32(*v, "index", p, info.index); !st) return st;
  std::optional<std::uint32_t> set;
  if (auto st = read_u32(*v, "texCoord", p, set); !st) return st;
  // An absent texCoord means set 0. Other sets are stored as given, and the mesh decoder refuses
  // them.
  info.tex_coord = set.value_or(0);
  out = info;
  return {};
}

// Texture indices a material names; kept aside for the index checks.
struct MaterialTextures {
  // Pairs of JSON path and texture index. Material keeps mere flags for the channels other than
  // base color, so without this list their indices would be gone before the texture count is
  // known.
  std::vector<std::pair<std::string, std::uint32_t>> refs;
};

Status read_material(const json::Value& v, std::string_view path, Material& out,
                     MaterialTextures& textures) {
  // Does nothing for an absent texture, so it can follow each read without a test of its own.
  auto note = [&](const std::optional<TextureInfo>& info, std::string_view where) {
    if (info) textures.refs.emplace_back(std::string(where), info->index);
  };
  if (const json::Value* pbr = v.find("pbrMetallicRoughness"); pbr != nullptr) {
    const std::string p = member_path(path, "pbrMetallicRoughness");
    if (auto st = want_object(*pbr, p); !st) return st;
    std::optional<std::array<double, 4>> factor;
    if (auto st = read_numbers<4>(*pbr, "baseColorFactor", p, factor); !st) return st;
    // Without a factor the default in Material stands. The range is not checked here but in the
    // mesh decoder.
    if (factor) out.base_color_factor = *factor;
    if (auto st = read_texture_info(*pbr, "baseColorTexture", p, out.base_color_texture); !st) return st;
    note(out.base_color_texture, member_path(p, "baseColorTexture"));
    std::optional<TextureInfo> mr;
    if (auto st = read_texture_info(*pbr, "metallicRoughnessTexture", p, mr); !st) return st;
    note(mr, member_path(p, "metallicRoughnessTexture"));
    out.has_metallic_roughness_texture = mr.has_value();
    // These two factors are checked for being numbers and then dropped, so a malformed value is
    // refused although a valid one has no effect.
    std::optional<double> ignored;
    if (auto st = read_number(*pbr, "metallicFactor", p, ignored); !st) return st;
    if (auto st = read_number(*pbr, "roughnessFactor", p, ignored); !st) return st;
  }
  std::optional<TextureInfo> info;
  if (auto st = read_texture_info(v, "normalTexture", path, info); !st) return st;
  note(info, member_path(path, "normalTexture"));
  // Must be taken before `info` is reused for the next channel.
  out.has_normal_texture = info.has_value();
  if (auto st = read_texture_info(v, "occlusionTexture", path, info); !st) return st;
  note(info, member_path(path, "occlusionTexture"));
  out.has_occlusion_texture = info.has_value();
  if (auto st = read_texture_info(v, "emissiveTexture", path, info); !st) return st;
  note(info, member_path(path, "emissiveTexture"));
  out.has_emissive_texture = info.has_value();
  std::optional<std::array<double, 3>> emissive;
  if (auto st = read_numbers<3>(v, "emissiveFactor", path, emissive); !st) return st;
  // Three values of any magnitude are stored; an absent member keeps the default.
  if (emissive) out.emissive_factor = *emissive;
  return {};
}

Status read_primitive(const json::Value& v, std::string_view path, Primitive& out) {
  const json::Value* attributes = v.find("attributes");
  const std::string ap = member_path(path, "attributes");
  if (attributes == nullptr) return fail(ap, "required member missing");
  if (auto st = want_object(*attributes, ap); !st) return st;
  // Any attribute name is accepted, including custom ones, as long as its value is an unsigned
  // integer. A reader later asks by name and ignores the rest.
  for (const json::Member& m : attributes->as_object()) {
    auto n = m.value.kind() == json::Kind::UInt ? m.value.integer_as<std::uint32_t>() : std::nullopt;
    if (!n) return fail(member_path(ap, m.key), "expected an unsigned 32-bit integer");
    out.attributes.push_back(Attribute{m.key, *n});
  }
  if (auto st = read_u32(v, "indices", path, out.indices); !st) return st;
  if (auto st = read_u32(v, "material", path, out.material); !st) return st;
  std::optional<std::uint32_t> mode;
  if (auto st = read_u32(v, "mode", path, mode); !st) return st;
  // glTF draws triangles when no mode is given.
  out.mode = mode.value_or(MODE_TRIANGLES);
  // The modes run from 0 (points) to 6 (triangle fan). All of them parse; the mesh decoder narrows
  // the choice to triangles.
  if (out.mode > 6) return fail(member_path(path, "mode"), "unknown primitive mode");
  if (const json::Value* targets = v.find("targets"); targets != nullptr) {
    if (!targets->is_array()) return fail(member_path(path, "targets"), "expected an array");
    // An empty array means no morph targets, so such a primitive is still accepted as static. The
    // contents of a filled array are checked in check_indices.
    out.has_targets = !targets->as_array().empty();
  }
  return {};
}

Status read_mesh(const json::Value& v, std::string_view path, Mesh& out) {
  // A mesh must have the primitives member, though the array may be empty, in which case the mesh
  // draws nothing.
  return for_each_element(v, "primitives", path, true, [&](const json::Value& e, std::string_view p) {
    Primitive prim;
    if (auto st = read_primitive(e, p, prim); !st) return st;
    out.primitives.push_back(std::move(prim));
    return Status{};
  });
}

// A JSON number as a float; magnitudes beyond the float range become infinities (a plain
// conversion of such a double is undefined), which the transform checks then refuse.
float narrow(double v) noexcept {
  // The largest float is about 3.4e38, so 1e39 becomes infinity here, and the world matrix built
  // from it then fails the finite check in the node walk.
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

Status read_node(const json::Value& v, std::string_view path, Node& out) {
  if (auto st = read_u32(v, "mesh", path, out.mesh); !st) return st;
  if (auto st = read_u32(v, "skin", path, out.skin); !st) return st;
  if (auto st = read_index_list(v, "children", path, out.children, false); !st) return st;
  std::optional<std::array<double, 16>> matrix;
  if (auto st = read_numbers<16>(v, "matrix", path, matrix); !st) return st;
  std::optional<std::array<double, 3>> t;
  std::optional<std::array<double, 4>> r;
  std::optional<std::array<double, 3>> s;
  if (auto st = read_numbers<3>(v, "translation", path, t); !st) return st;
  if (auto st = read_numbers<4>(v, "rotation", path, r); !st) return st;
  if (auto st = read_numbers<3>(v, "scale", path, s); !st) return st;
  // glTF allows one form or the other. Refusing both together means local_matrix, which prefers
  // the matrix, never ignores parts that the document gave.
  if (matrix && (t || r || s)) return fail(path, "matrix given together with translation/rotation/scale");
  if (matrix) {
    std::array<float, 16> m{};
    for (std::size_t i = 0; i < 16; ++i) m[i] = narrow((*matrix)[i]);
    out.matrix = m;
  }
  if (t) out.translation = glm::vec3(narrow((*t)[0]), narrow((*t)[1]), narrow((*t)[2]));
  // glTF lists a quaternion as x, y, z, w, while this constructor takes w first. The identity
  // [0,0,0,1] must therefore pass element 3 as the first argument. The length is not checked or
  // normalized.
  if (r) out.rotation = glm::quat(narrow((*r)[3]), narrow((*r)[0]), narrow((*r)[1]), narrow((*r)[2]));
  if (s) out.scale = glm::vec3(narrow((*s)[0]), narrow((*s)[1]), narrow((*s)[2]));
  return {};
}

Status read_skin(const json::Value& v, std::string_view path, Skin& out) {
  if (auto st = read_u32(v, "inverseBindMatrices", path, out.inverse_bind_matrices); !st) return st;
  if (auto st = read_u32(v, "skeleton", path, out.skeleton); !st) return st;
  // Joints are required, while the inverse bind matrices may be absent. Their number is not
  // compared with the number of joints here.
  return read_index_list(v, "joints", path, out.joints, true);
}

Status read_animation(const json::Value& v, std::string_view path, Animation& out) {
  if (auto st = read_string(v, "name", path, out.name); !st) return st;
  if (auto st = for_each_element(v, "channels", path, true, [&](const json::Value& e, std::string_view p) {
        // Lives for one element only, so nothing carries over from channel to channel.
        AnimationChannel ch;
        if (auto s1 = read_required_u32(e, "sampler", p, ch.sampler); !s1) return s1;
        const json::Value* target = e.find("target");
        const std::string tp = member_path(p, "target");
        // The lambda's return type is deduced, so each return must have the same type. fail gives
        // a different one and has to be wrapped in Status.
        if (target == nullptr) return Status(fail(tp, "required member missing"));
        if (auto s2 = want_object(*target, tp); !s2) return s2;
        // A channel without a target node is valid and leaves the field empty.
        if (auto s3 = read_u32(*target, "node", tp, ch.node); !s3) return s3;
        std::optional<std::string> path_name;
        if (auto s4 = read_string(*target, "path", tp, path_name); !s4) return s4;
        if (!path_name) return Status(fail(member_path(tp, "path"), "required member missing"));
        // An unknown path is stored as Other and not refused, so a document with channels of an
        // unknown kind still loads. An unknown interpolation, below, is refused.
        if (*path_name == "translation") ch.path = TargetPath::Translation;
        else if (*path_name == "rotation") ch.path = TargetPath::Rotation;
        else if (*path_name == "scale") ch.path = TargetPath::Scale;
        else if (*path_name == "weights") ch.path = TargetPath::Weights;
        else ch.path = TargetPath::Other;
        out.channels.push_back(ch);
        return Status{};
      });
      !st)
    return st;
  return for_each_element(v, "samplers", path, true, [&](const json::Value& e, std::string_view p) {
    AnimationSampler s;
    if (auto s1 = read_required_u32(e, "input", p, s.input); !s1) return s1;
    if (auto s2 = read_required_u32(e, "output", p, s.output); !s2) return s2;
    std::optional<std::string> interpolation;
    if (auto s3 = read_string(e, "interpolation", p, interpolation); !s3) return s3;
    // glTF uses linear interpolation when the member is absent.
    if (!interpolation || *interpolation == "LINEAR") s.interpolation = Interpolation::Linear;
    else if (*interpolation == "STEP") s.interpolation = Interpolation::Step;
    else if (*interpolation == "CUBICSPLINE") s.interpolation = Interpolation::CubicSpline;
    else return Status(fail(member_path(p, "interpolation"), "unknown interpolation"));
    out.samplers.push_back(s);
    return Status{};
  });
}

Status read_scene(const json::Value& v, std::string_view path, Scene& out) {
  // A scene without nodes is valid JSON here and gives an empty root list.
  return read_index_list(v, "nodes", path, out.nodes, false);
}

// Reads a top-level list, where an absent member means an empty list. Each element adds exactly
// one item or ends the whole parse, so an item's position equals its index in the JSON. The
// cross-references and the raw-JSON checks in check_indices rely on that.
template <class T, class ReadFn>
Status read_list(const json::Value& root, std::string_view key, std::vector<T>& out, ReadFn&& read) {
  return for_each_element(root, key, "", false, [&](const json::Value& e, std::string_view p) {
    // Value-initialized for each element, so absent members fall back to the record's defaults.
    T item{};
    if (auto st = read(e, p, item); !st) return st;
    out.push_back(std::move(item));
    return Status{};
  });
}

// ---------------------------------------------------------------------------------------------
// [SECTION] index checks

Status check_index(std::optional<std::uint32_t> index, std::size_t count, std::string_view path,
                   std::string_view list) {
  // An empty index passes, since an absent reference points at nothing. The bound is exclusive:
  // with 3 nodes, index 2 is good and index 3 is refused. Against an empty list any index fails.
  if (index && *index >= count)
    return fail(path, "index " + std::to_string(*index) + " outside " + std::string(list));
  return {};
}

// Works on the raw JSON because Accessor keeps just a flag. Both parts are required and each must
// name an existing buffer view; counts and offsets are not looked at.
Status check_sparse(const json::Value& accessor, std::string_view path, std::size_t views) {
  const json::Value* sparse = accessor.find("sparse");
  if (sparse == nullptr) return {};
  const std::string sp = member_path(path, "sparse");
  if (auto st = want_object(*sparse, sp); !st) return st;
  for (std::string_view part : {std::string_view("indices"), std::string_view("values")}) {
    const json::Value* p = sparse->find(part);
    const std::string pp = member_path(sp, part);
    if (p == nullptr) return fail(pp, "required member missing");
    if (auto st = want_object(*p, pp); !st) return st;
    std::uint32_t view = 0;
    if (auto st = read_required_u32(*p, "bufferView", pp, view); !st) return st;
    if (auto st = check_index(view, views, member_path(pp, "bufferView"), "bufferViews"); !st) return st;
  }
  return {};
}

Status check_indices(const json::Value& root, const Document& d,
                     const std::vector<MaterialTextures>& material_textures) {
  // Checks references between records and stops at the first bad one. After success, code may use
  // a stored index as a subscript without testing it again. Byte ranges are outside its scope.
  if (auto st = check_index(d.scene, d.scenes.size(), "scene", "scenes"); !st) return st;
  for (std::size_t i = 0; i < d.scenes.size(); ++i)
    for (std::size_t k = 0; k < d.scenes[i].nodes.size(); ++k)
      if (auto st = check_index(d.scenes[i].nodes[k], d.nodes.size(),
                                element_path(member_path(element_path("scenes", i), "nodes"), k), "nodes");
          !st)
        return st;
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const std::string p = element_path("nodes", i);
    const Node& n = d.nodes[i];
    if (auto st = check_index(n.mesh, d.meshes.size(), member_path(p, "mesh"), "meshes"); !st) return st;
    if (auto st = check_index(n.skin, d.skins.size(), member_path(p, "skin"), "skins"); !st) return st;
    // Children are only checked for being in range. Cycles and shared children are not looked for,
    // so a walk over the nodes needs its own guard.
    for (std::size_t k = 0; k < n.children.size(); ++k)
      if (auto st = check_index(n.children[k], d.nodes.size(), element_path(member_path(p, "children"), k), "nodes"); !st)
        return st;
  }
  for (std::size_t i = 0; i < d.meshes.size(); ++i) {
    for (std::size_t k = 0; k < d.meshes[i].primitives.size(); ++k) {
      const Primitive& prim = d.meshes[i].primitives[k];
      const std::string p = element_path(member_path(element_path("meshes", i), "primitives"), k);
      // Custom attributes are checked too, even if no reader asks for them.
      for (const Attribute& a : prim.attributes)
        if (auto st = check_index(a.accessor, d.accessors.size(),
                                  member_path(member_path(p, "attributes"), a.semantic), "accessors");
            !st)
          return st;
      if (auto st = check_index(prim.indices, d.accessors.size(), member_path(p, "indices"), "accessors"); !st) return st;
      if (auto st = check_index(prim.material, d.materials.size(), member_path(p, "material"), "materials"); !st) return st;
    }
  }
  // Morph targets are refused by mesh decoding, but their indices are still checked here.
  if (const json::Value* meshes = root.find("meshes"); meshes != nullptr) {
    // The array accesses need no kind checks here: read_mesh has already required `primitives` to
    // be an array and `targets`, where present, to be one as well. This depends on running after
    // the lists have been read.
    for (std::size_t i = 0; i < meshes->as_array().size(); ++i) {
      const json::Value* prims = meshes->as_array()[i].find("primitives");
      for (std::size_t k = 0; k < prims->as_array().size(); ++k) {
        const json::Value* targets = prims->as_array()[k].find("targets");
        if (targets == nullptr) continue;
        const std::string p = member_path(element_path(member_path(element_path("meshes", i), "primitives"), k), "targets");
        for (std::size_t t = 0; t < targets->as_array().size(); ++t) {
          const json::Value& target = targets->as_array()[t];
          const std::string tp = element_path(p, t);
          if (auto st = want_object(target, tp); !st) return st;
          for (const json::Member& m : target.as_object()) {
            // These integers were not seen by read_primitive, so their kind is checked along with
            // their range.
            auto n = m.value.kind() == json::Kind::UInt ? m.value.integer_as<std::uint32_t>() : std::nullopt;
            if (!n) return fail(member_path(tp, m.key), "expected an unsigned 32-bit integer");
            if (auto st = check_index(*n, d.accessors.size(), member_path(tp, m.key), "accessors"); !st) return st;
          }
        }
      }
    }
  }
  // This is null when the document has no accessors, but then the parsed list is empty too and the
  // loop never dereferences it.
  const json::Value* accessors = root.find("accessors");
  for (std::size_t i = 0; i < d.accessors.size(); ++i) {
    const std::string p = element_path("accessors", i);
    if (auto st = check_index(d.accessors[i].buffer_view, d.buffer_views.size(), member_path(p, "bufferView"), "bufferViews"); !st)
      return st;
    // Entry `i` of the raw array belongs to parsed accessor `i`, because read_list keeps the
    // order.
    if (auto st = check_sparse(accessors->as_array()[i], p, d.buffer_views.size()); !st) return st;
  }
  for (std::size_t i = 0; i < d.buffer_views.size(); ++i)
    if (auto st = check_index(d.buffer_views[i].buffer, d.buffers.size(), member_path(element_path("bufferViews", i), "buffer"), "buffers"); !st)
      return st;
  for (std::size_t i = 0; i < d.images.size(); ++i)
    if (auto st = check_index(d.images[i].buffer_view, d.buffer_views.size(), member_path(element_path("images", i), "bufferView"), "bufferViews"); !st)
      return st;
  for (std::size_t i = 0; i < d.textures.size(); ++i) {
    const std::string p = element_path("textures", i);
    if (auto st = check_index(d.textures[i].sampler, d.samplers.size(), member_path(p, "sampler"), "samplers"); !st) return st;
    if (auto st = check_index(d.textures[i].source, d.images.size(), member_path(p, "source"), "images"); !st) return st;
  }
  for (std::size_t i = 0; i < material_textures.size(); ++i)
    for (const auto& [where, index] : material_textures[i].refs)
      if (auto st = check_index(index, d.textures.size(), member_path(where, "index"), "textures"); !st) return st;
  for (std::size_t i = 0; i < d.skins.size(); ++i) {
    const std::string p = element_path("skins", i);
    const Skin& s = d.skins[i];
    if (auto st = check_index(s.inverse_bind_matrices, d.accessors.size(), member_path(p, "inverseBindMatrices"), "accessors"); !st)
      return st;
    if (auto st = check_index(s.skeleton, d.nodes.size(), member_path(p, "skeleton"), "nodes"); !st) return st;
    // Joints are nodes, so they are checked against the node list and not against the skin.
    for (std::size_t k = 0; k < s.joints.size(); ++k)
      if (auto st = check_index(s.joints[k], d.nodes.size(), element_path(member_path(p, "joints"), k), "nodes"); !st)
        return st;
  }
  for (std::size_t i = 0; i < d.animations.size(); ++i) {
    const std::string p = element_path("animations", i);
    const Animation& a = d.animations[i];
    for (std::size_t k = 0; k < a.channels.size(); ++k) {
      const std::string cp = element_path(member_path(p, "channels"), k);
      // A channel's sampler refers to the samplers of its own animation, not to the texture
      // samplers at the root, although both lists are called "samplers".
      if (auto st = check_index(a.channels[k].sampler, a.samplers.size(), member_path(cp, "sampler"), "samplers"); !st)
        return st;
      if (auto st = check_index(a.channels[k].node, d.nodes.size(), member_path(member_path(cp, "target"), "node"), "nodes"); !st)
        return st;
    }
    for (std::size_t k = 0; k < a.samplers.size(); ++k) {
      const std::string sp = element_path(member_path(p, "samplers"), k);
      if (auto st = check_index(a.samplers[k].input, d.accessors.size(), member_path(sp, "input"), "accessors"); !st) return st;
      if (auto st = check_index(a.samplers[k].output, d.accessors.size(), member_path(sp, "output"), "accessors"); !st) return st;
    }
  }
  return {};
}

// Parses the JSON, checks the version, fills the lists and then checks the references. It returns
// a complete document or the first error, never a partial document.
std::expected<Document, std::string> read_document(std::span<const std::uint8_t> text) {
  json::ParseOptions options;
  // With duplicate keys refused, a lookup by name has one possible answer, and a second value
  // cannot hide behind the first.
  options.duplicates = json::Duplicates::Refuse;
  // Limits nesting, so a small input made of many opening brackets cannot drive the parse
  // arbitrarily deep.
  options.max_depth = MAX_JSON_DEPTH;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected("glTF: JSON: " + parsed.error().to_string());
  // Refers into `parsed`, which has to stay alive until check_indices has finished with the raw
  // JSON.
  const json::Value& root = *parsed;
  if (!root.is_object()) return fail("document", "expected an object");

  Document d;
  const json::Value* asset = root.find("asset");
  if (asset == nullptr) return fail("asset", "required member missing");
  if (auto st = want_object(*asset, "asset"); !st) return std::unexpected(st.error());
  std::optional<std::string> version;
  if (auto st = read_string(*asset, "version", "asset", version); !st) return std::unexpected(st.error());
  if (!version) return fail("asset.version", "required member missing");
  // "2.0" and "2.1" pass; "1.0", "20" and a bare "2" do not, because the dot is part of the
  // prefix.
  if (!version->starts_with("2.")) return fail("asset.version", "not a glTF 2 document");
  d.version = *version;

  if (auto st = read_u32(root, "scene", "", d.scene); !st) return std::unexpected(st.error());
  std::vector<MaterialTextures> material_textures;
  // Each later step runs only while `st` is good, so the first failure is the one reported. The
  // order of the reads does not matter for references, which are checked after all of them.
  Status st = read_list(root, "scenes", d.scenes, read_scene);
  if (st) st = read_list(root, "nodes", d.nodes, read_node);
  if (st) st = read_list(root, "meshes", d.meshes, read_mesh);
  if (st) st = read_list(root, "accessors", d.accessors, read_accessor);
  if (st) st = read_list(root, "bufferViews", d.buffer_views, read_buffer_view);
  if (st) st = read_list(root, "buffers", d.buffers, read_buffer);
  if (st) st = read_list(root, "images", d.images, read_image);
  if (st) st = read_list(root, "textures", d.textures, read_texture);
  if (st) st = read_list(root, "samplers", d.samplers, read_sampler);
  if (st)
    st = read_list(root, "materials", d.materials,
                   [&](const json::Value& e, std::string_view p, Material& m) {
                     // Adds the entry before reading, so that the reader has a place to record
                     // this material's texture paths.
                     material_textures.emplace_back();
                     return read_material(e, p, m, material_textures.back());
                   });
  if (st) st = read_list(root, "skins", d.skins, read_skin);
  if (st) st = read_list(root, "animations", d.animations, read_animation);
  if (st) st = read_string_list(root, "extensionsRequired", "", d.extensions_required);
  if (st) st = read_string_list(root, "extensionsUsed", "", d.extensions_used);
  // Has to come last, because records refer to lists that are read later, such as nodes to meshes.
  if (st) st = check_indices(root, d, material_textures);
  if (!st) return std::unexpected(st.error());
  return d;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] container

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  // Does no bounds check; parse_glb compares the remaining size before each use. Building the
  // value from single bytes makes it independent of alignment and host byte order.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Error reader_error(std::string text) { return Error(ErrorCode::InvalidAsset, std::move(text)); }

// The JSON chunk of a container is never larger than this; larger input is refused unread.
constexpr std::uint64_t MAX_JSON_CHUNK = 1'048'576;

}  // namespace

// Entry for JSON without a container. The size is checked before parsing, so an oversized text
// costs nothing. There is no BIN chunk here, so the accessor readers have no bytes to work on
// unless the caller supplies them.
Result<Document> parse_document(std::span<const std::uint8_t> json_text) {
  if (json_text.size() > MAX_JSON_CHUNK)
    return std::unexpected(reader_error("glTF: JSON chunk exceeds 1048576 bytes"));
  auto d = read_document(json_text);
  if (!d) return std::unexpected(reader_error(std::move(d.error())));
  return std::move(*d);
}

// Checks the header, walks all chunk headers and only then parses the JSON, so a badly framed
// container is refused before any JSON work.
Result<Glb> parse_glb(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return std::unexpected(reader_error("glTF: container shorter than its header"));
  if (le32(bytes, 0) != GLB_MAGIC) return std::unexpected(reader_error("glTF: not a binary glTF container"));
  if (le32(bytes, 4) != 2) return std::unexpected(reader_error("glTF: container version is not 2"));
  // The stated length must match exactly: trailing bytes are refused just like a truncated file.
  if (le32(bytes, 8) != bytes.size())
    return std::unexpected(reader_error("glTF: container length differs from its byte count"));
  if (bytes.size() < 20) return std::unexpected(reader_error("glTF: missing JSON chunk"));
  const std::uint64_t json_len = le32(bytes, 12);
  if (le32(bytes, 16) != CHUNK_JSON) return std::unexpected(reader_error("glTF: first chunk is not JSON"));
  // The check above ensures at least 20 bytes, so this subtraction cannot wrap.
  if (json_len > bytes.size() - 20) return std::unexpected(reader_error("glTF: JSON chunk exceeds the container"));
  if (json_len % 4 != 0) return std::unexpected(reader_error("glTF: JSON chunk is not 4-byte aligned"));
  if (json_len > MAX_JSON_CHUNK) return std::unexpected(reader_error("glTF: JSON chunk exceeds 1048576 bytes"));

  std::optional<std::span<const std::uint8_t>> bin;
  // The first position after the JSON chunk: with 100 bytes of JSON the next chunk header starts
  // at 120.
  std::size_t pos = 20 + static_cast<std::size_t>(json_len);
  // True only while looking at the chunk right after the JSON.
  bool second = true;
  while (pos < bytes.size()) {
    // The loop condition keeps `pos` below the size, so the difference is positive. Once 8 bytes
    // are known to be there, the length test below cannot wrap either.
    if (bytes.size() - pos < 8) return std::unexpected(reader_error("glTF: truncated chunk header"));
    const std::uint64_t len = le32(bytes, pos);
    const std::uint32_t type = le32(bytes, pos + 4);
    if (len > bytes.size() - pos - 8) return std::unexpected(reader_error("glTF: chunk exceeds the container"));
    if (len % 4 != 0) return std::unexpected(reader_error("glTF: chunk is not 4-byte aligned"));
    if (type == CHUNK_BIN) {
      // A BIN chunk counts only directly after the JSON. This refuses a second BIN chunk, and also
      // a BIN chunk that follows one of unknown type.
      if (!second) return std::unexpected(reader_error("glTF: BIN chunk is not the second chunk"));
      bin = bytes.subspan(pos + 8, static_cast<std::size_t>(len));
    } else if (type == CHUNK_JSON) {
      // Chunks of other types fall past both branches and are skipped, as the GLB format asks of
      // readers.
      return std::unexpected(reader_error("glTF: second JSON chunk"));
    }
    second = false;
    // Advances by the 8-byte header and the payload. The length test above keeps the result within
    // the container, so the loop always ends at exactly its size or with an error.
    pos += 8 + static_cast<std::size_t>(len);
  }

  auto d = read_document(bytes.subspan(20, static_cast<std::size_t>(json_len)));
  if (!d) return std::unexpected(reader_error(std::move(d.error())));
  // `bin` stays empty when there is no BIN chunk, which differs from a chunk of length zero.
  return Glb{std::move(*d), bin};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] accessor readers

namespace {

// The validated byte layout of one accessor inside the BIN chunk.
struct Layout {
  // Points at the first element, with the offsets of both the view and the accessor already added.
  // It borrows from the BIN bytes and does not own them.
  const std::uint8_t* base;
  std::uint64_t stride;
  std::uint64_t count;
};

std::optional<Layout> layout_of(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                std::uint32_t index) {
  // Finds where an accessor's elements lie, or returns nullopt if any would fall outside its view
  // or the chunk. A caller may pass a document that has not gone through decode_glb, so nothing is
  // assumed about byte ranges. After success, `base + i * stride` has a full element behind it for
  // each `i` below `count`.
  if (!bin || index >= d.accessors.size()) return std::nullopt;
  const Accessor& a = d.accessors[index];
  if (a.sparse || !a.buffer_view || *a.buffer_view >= d.buffer_views.size()) return std::nullopt;
  const BufferView& v = d.buffer_views[*a.buffer_view];
  // Only buffer 0 can live in the BIN chunk.
  if (v.buffer != 0) return std::nullopt;
  std::uint64_t view_end = 0;
  if (__builtin_add_overflow(v.byte_offset, v.byte_length, &view_end) || view_end > bin->size())
    return std::nullopt;
  const std::uint64_t element = a.element_size();
  const std::uint64_t stride = v.byte_stride ? *v.byte_stride : element;
  // A smaller stride would make elements overlap. This also refuses an explicit stride of 0.
  if (stride < element) return std::nullopt;
  // Returned before `a.count - 1` could wrap. The base is then only a placeholder, since no
  // element is read through it.
  if (a.count == 0) return Layout{bin->data(), stride, 0};
  std::uint64_t extent = 0;
  // Each step is tested for overflow before the sum is compared. Four elements of 12 bytes at
  // stride 12 need 12 * 3 + 12 = 48 bytes, so they exactly fill a 48-byte view at offset 0, and an
  // offset of 4 is refused.
  if (__builtin_mul_overflow(stride, a.count - 1, &extent) || __builtin_add_overflow(extent, element, &extent) ||
      __builtin_add_overflow(extent, a.byte_offset, &extent) || extent > v.byte_length)
    return std::nullopt;
  return Layout{bin->data() + v.byte_offset + a.byte_offset, stride, a.count};
}

template <class T>
T load(const std::uint8_t* p) noexcept {
  // Copied with memcpy because offsets and strides are not checked for alignment, and reading
  // through a cast pointer could then be undefined.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Component `c` of element `i` as float, converted by the accessor's component type.
float component(const Accessor& a, const Layout& l, std::uint64_t i, std::uint32_t c) noexcept {
  // For element 1, component 2 of a float vector at stride 16 the offset is 16 + 2 * 4 = 24.
  // Components are taken as adjacent, with no room for padded matrix columns; the one matrix
  // reader accepts float Mat4 only, which has none.
  const std::uint8_t* p = l.base + i * l.stride + static_cast<std::uint64_t>(c) * a.component_size();
  switch (a.component_type) {
    case ComponentType::F32: return load<float>(p);
    // Integer types up to 16 bits are scaled whether or not the accessor is marked normalized, so
    // the acceptance tests of the readers must let only normalized ones through. 255 gives 1.0 and
    // 51 gives 0.2.
    case ComponentType::U8: return static_cast<float>(p[0]) / 255.0f;
    case ComponentType::U16: return static_cast<float>(load<std::uint16_t>(p)) / 65535.0f;
    // -128 / 127 would fall just below -1, so it is clamped; -128 and -127 both give -1.
    case ComponentType::I8: return std::max(static_cast<float>(static_cast<std::int8_t>(p[0])) / 127.0f, -1.0f);
    case ComponentType::I16: return std::max(static_cast<float>(load<std::int16_t>(p)) / 32767.0f, -1.0f);
    case ComponentType::U32: return static_cast<float>(load<std::uint32_t>(p));
  }
  return 0.0f;
}

// A float accessor marked as normalized is refused, since that flag has a meaning for integers
// only.
bool is_float(const Accessor& a) { return a.component_type == ComponentType::F32 && !a.normalized; }
// Unsigned integers that stand for 0 to 1. Without the flag they would be plain integers, which
// the float readers do not accept.
bool is_unorm(const Accessor& a) {
  return a.normalized && (a.component_type == ComponentType::U8 || a.component_type == ComponentType::U16);
}
// Adds the signed types, which stand for -1 to 1. Only rotations use this wider set.
bool is_snorm_or_unorm(const Accessor& a) {
  return a.normalized && (a.component_type == ComponentType::U8 || a.component_type == ComponentType::U16 ||
                          a.component_type == ComponentType::I8 || a.component_type == ComponentType::I16);
}

// Shared body of the readers: `accept` judges the accessor's type, layout_of its byte range, and
// `make` builds one output item per element. The result is complete or nullopt, and the reason for
// a refusal is not passed on.
template <class Out, class Accept, class Make>
std::optional<std::vector<Out>> read_with(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                          std::uint32_t index, Accept&& accept, Make&& make) {
  // The index test must stay first, because `accept` is given the accessor itself.
  if (index >= d.accessors.size() || !accept(d.accessors[index])) return std::nullopt;
  auto l = layout_of(d, bin, index);
  if (!l) return std::nullopt;
  std::vector<Out> out;
  // The count has already been tied to real bytes in the view, so it cannot ask for far more
  // memory than the input justifies.
  out.reserve(static_cast<std::size_t>(l->count));
  for (std::uint64_t i = 0; i < l->count; ++i) out.push_back(make(d.accessors[index], *l, i));
  return out;
}

}  // namespace

std::optional<std::vector<glm::vec3>> read_vec3(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                                std::uint32_t index) {
  return read_with<glm::vec3>(
      d, bin, index, [](const Accessor& a) { return a.type == AccessorType::Vec3 && is_float(a); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        // Values are copied as they are; NaN and infinity pass, and the mesh decoder tests for
        // them afterwards.
        return glm::vec3(component(a, l, i, 0), component(a, l, i, 1), component(a, l, i, 2));
      });
}

std::optional<std::vector<glm::vec2>> read_texcoords(const Document& d,
                                                     std::optional<std::span<const std::uint8_t>> bin,
                                                     std::uint32_t index) {
  return read_with<glm::vec2>(
      d, bin, index,
      [](const Accessor& a) { return a.type == AccessorType::Vec2 && (is_float(a) || is_unorm(a)); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        return glm::vec2(component(a, l, i, 0), component(a, l, i, 1));
      });
}

std::optional<std::vector<glm::vec4>> read_colors(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                                  std::uint32_t index) {
  return read_with<glm::vec4>(
      d, bin, index,
      [](const Accessor& a) {
        return (a.type == AccessorType::Vec3 || a.type == AccessorType::Vec4) && (is_float(a) || is_unorm(a));
      },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        // An accessor with three components has no alpha, so the color is opaque. Reading
        // component 3 there would take bytes of the next element or run past the view.
        const float alpha = a.type == AccessorType::Vec4 ? component(a, l, i, 3) : 1.0f;
        return glm::vec4(component(a, l, i, 0), component(a, l, i, 1), component(a, l, i, 2), alpha);
      });
}

std::optional<std::vector<std::uint32_t>> read_indices(const Document& d,
                                                       std::optional<std::span<const std::uint8_t>> bin,
                                                       std::uint32_t index) {
  return read_with<std::uint32_t>(
      d, bin, index,
      [](const Accessor& a) {
        // Signed, float and normalized accessors are refused, because an index must be a plain
        // unsigned integer.
        return a.type == AccessorType::Scalar && !a.normalized &&
               (a.component_type == ComponentType::U8 || a.component_type == ComponentType::U16 ||
                a.component_type == ComponentType::U32);
      },
      [](const Accessor& a, const Layout& l, std::uint64_t i) -> std::uint32_t {
        // Goes around component(), which yields floats: a float cannot hold each integer above
        // 2^24, so index 16777217 would turn into 16777216.
        const std::uint8_t* p = l.base + i * l.stride;
        if (a.component_type == ComponentType::U8) return p[0];
        if (a.component_type == ComponentType::U16) return load<std::uint16_t>(p);
        return load<std::uint32_t>(p);
      });
}

std::optional<std::vector<std::array<std::uint16_t, 4>>> read_joints(
    const Document& d, std::optional<std::span<const std::uint8_t>> bin, std::uint32_t index) {
  return read_with<std::array<std::uint16_t, 4>>(
      d, bin, index,
      [](const Accessor& a) {
        // Joint numbers are integers and must not be scaled, so normalized accessors are refused.
        return a.type == AccessorType::Vec4 && !a.normalized &&
               (a.component_type == ComponentType::U8 || a.component_type == ComponentType::U16);
      },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        std::array<std::uint16_t, 4> j{};
        const std::uint8_t* p = l.base + i * l.stride;
        // Bytes are widened to 16 bits, so callers see one type for both encodings. The values are
        // not compared with the number of joints in a skin.
        for (std::size_t c = 0; c < 4; ++c)
          j[c] = a.component_type == ComponentType::U8 ? p[c] : load<std::uint16_t>(p + 2 * c);
        return j;
      });
}

std::optional<std::vector<glm::vec4>> read_weights(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                                   std::uint32_t index) {
  return read_with<glm::vec4>(
      d, bin, index,
      [](const Accessor& a) { return a.type == AccessorType::Vec4 && (is_float(a) || is_unorm(a)); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        return glm::vec4(component(a, l, i, 0), component(a, l, i, 1), component(a, l, i, 2), component(a, l, i, 3));
      });
}

std::optional<std::vector<float>> read_scalars(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                               std::uint32_t index) {
  // Floats only, one per element. The order of the values is not checked, so a caller that needs
  // increasing times must test for that.
  return read_with<float>(
      d, bin, index, [](const Accessor& a) { return a.type == AccessorType::Scalar && is_float(a); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) { return component(a, l, i, 0); });
}

std::optional<std::vector<glm::vec4>> read_rotations(const Document& d,
                                                     std::optional<std::span<const std::uint8_t>> bin,
                                                     std::uint32_t index) {
  return read_with<glm::vec4>(
      d, bin, index,
      [](const Accessor& a) { return a.type == AccessorType::Vec4 && (is_float(a) || is_snorm_or_unorm(a)); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        // The components keep the file's order x, y, z, w. The result is a vec4 and not a
        // quaternion, because glm's quaternion constructor takes w first. The length is not
        // normalized either.
        return glm::vec4(component(a, l, i, 0), component(a, l, i, 1), component(a, l, i, 2), component(a, l, i, 3));
      });
}

std::optional<std::vector<glm::mat4>> read_mat4(const Document& d, std::optional<std::span<const std::uint8_t>> bin,
                                                std::uint32_t index) {
  return read_with<glm::mat4>(
      d, bin, index, [](const Accessor& a) { return a.type == AccessorType::Mat4 && is_float(a); },
      [](const Accessor& a, const Layout& l, std::uint64_t i) {
        float m[16];
        // Sixteen floats in column order, matching make_mat4. A float Mat4 has no padding between
        // columns, so the component index runs straight from 0 to 15.
        for (std::uint32_t c = 0; c < 16; ++c) m[c] = component(a, l, i, c);
        return glm::make_mat4(m);
      });
}

}  // namespace sl_client_gpu::gltf
