/*
 * Grows a glTF document and a BIN byte vector side by side, then wraps both in a binary container.
 * The add functions append to one of the document's top-level arrays and return the new entry's
 * index, which the caller hands to the next call: bytes become a view, a view an accessor,
 * accessors a primitive, a mesh a node, and nodes a scene. Indices are written as given and not
 * checked, so a test can also describe a broken asset. Building works on a copy, so a builder can
 * be edited and built again.
 */
#include "content_builders/glb_builder.hpp"

#include <cstring>

namespace test_support {

// An existing member is overwritten where it stands, so it keeps its place among the members and
// the key does not appear twice. The returned reference points into the object itself.
json::Value& set(json::Value& object, std::string_view key, json::Value value) {
  for (json::Member& m : object.as_object()) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  return object.insert(std::string(key), std::move(value));
}

// A member that already exists is returned whatever kind of value it holds; only a missing one is
// created as an array.
json::Value& array_member(json::Value& object, std::string_view key) {
  for (json::Member& m : object.as_object())
    if (m.key == key) return m.value;
  return object.insert(std::string(key), json::Value::array());
}

json::Value numbers(std::span<const double> values) {
  json::Value out = json::Value::array();
  for (double v : values) out.push(json::Value(v));
  return out;
}

namespace {

// Shifts out the low byte first, so the result does not depend on the host's byte order:
// 0x46546C67 becomes 67 6C 54 46, the letters "glTF".
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the elements' memory as it lies, in the host's byte order, so glTF's little-endian layout
// needs a little-endian host. Elements follow one another at sizeof(T), which is why the views
// made from them carry no stride.
template <class T>
Bytes raw_bytes(std::span<const T> values) {
  Bytes out(values.size_bytes());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

Bytes glb_container(std::string_view json_text, const std::optional<Bytes>& bin) {
  std::string text(json_text);
  while (text.size() % 4 != 0) text.push_back(' ');
  Bytes padded_bin;
  if (bin) {
    padded_bin = *bin;
    while (padded_bin.size() % 4 != 0) padded_bin.push_back(0);
  }
  // Both chunks are padded before this sum because the lengths in the container count the padding.
  // A 21-byte text and a 5-byte BIN pad to 24 and 8, giving 12 + 8 + 24 + 8 + 8 = 60.
  const std::size_t total = 12 + 8 + text.size() + (bin ? 8 + padded_bin.size() : 0);
  Bytes out;
  out.reserve(total);
  // The 12-byte file header: magic, container version 2 and total length. Each chunk then starts
  // with its length and its type, "JSON" here and "BIN" with a zero byte below.
  put32(out, 0x46546C67);
  put32(out, 2);
  put32(out, static_cast<std::uint32_t>(total));
  put32(out, static_cast<std::uint32_t>(text.size()));
  put32(out, 0x4E4F534A);
  out.insert(out.end(), text.begin(), text.end());
  // An empty but present BIN still writes a chunk header with length 0; only an absent one leaves
  // the chunk out.
  if (bin) {
    put32(out, static_cast<std::uint32_t>(padded_bin.size()));
    put32(out, 0x004E4942);
    out.insert(out.end(), padded_bin.begin(), padded_bin.end());
  }
  return out;
}

// glTF requires asset.version, so even an untouched builder holds it.
GlbBuilder::GlbBuilder() : doc_(json::Value::object()) {
  json::Value asset = json::Value::object();
  asset.insert("version", "2.0");
  doc_.insert("asset", std::move(asset));
}

std::uint32_t GlbBuilder::add_view(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stride) {
  while (bin_.size() % 4 != 0) bin_.push_back(0);
  json::Value view = json::Value::object();
  // Every view names buffer 0, the single buffer that build writes by default.
  view.insert("buffer", 0);
  // Read after the padding and before the append, so it is the aligned start of these bytes. After
  // a 3-byte view at offset 0, one zero is added and the next view starts at 4; the padding
  // belongs to no view.
  view.insert("byteOffset", static_cast<std::uint64_t>(bin_.size()));
  view.insert("byteLength", static_cast<std::uint64_t>(bytes.size()));
  if (stride) view.insert("byteStride", *stride);
  bin_.insert(bin_.end(), bytes.begin(), bytes.end());
  json::Value& views = array_member(doc_, "bufferViews");
  views.push(std::move(view));
  return static_cast<std::uint32_t>(views.as_array().size() - 1);
}

// The count is in elements, not bytes: three positions are 3, although their view holds 36 bytes.
std::uint32_t GlbBuilder::add_accessor(std::uint32_t view, std::uint32_t component_type, std::string_view type,
                                       std::uint64_t count, std::uint64_t byte_offset, bool normalized) {
  json::Value a = json::Value::object();
  a.insert("bufferView", view);
  // Zero is the default in glTF, so the member is left out; the same goes for normalized when
  // false.
  if (byte_offset != 0) a.insert("byteOffset", byte_offset);
  a.insert("componentType", component_type);
  if (normalized) a.insert("normalized", true);
  a.insert("count", count);
  a.insert("type", std::string(type));
  json::Value& accessors = array_member(doc_, "accessors");
  accessors.push(std::move(a));
  return static_cast<std::uint32_t>(accessors.as_array().size() - 1);
}

// 5126 is glTF's component type for 32-bit floats; the other float helpers use it too.
std::uint32_t GlbBuilder::add_vec3(std::span<const glm::vec3> values) {
  return add_accessor(add_view(raw_bytes(values)), 5126, "VEC3", values.size());
}
std::uint32_t GlbBuilder::add_vec2(std::span<const glm::vec2> values) {
  return add_accessor(add_view(raw_bytes(values)), 5126, "VEC2", values.size());
}
std::uint32_t GlbBuilder::add_vec4(std::span<const glm::vec4> values) {
  return add_accessor(add_view(raw_bytes(values)), 5126, "VEC4", values.size());
}
std::uint32_t GlbBuilder::add_scalars(std::span<const float> values) {
  return add_accessor(add_view(raw_bytes(values)), 5126, "SCALAR", values.size());
}
// Both glm and glTF store matrices column by column, so the bytes need no transposing.
std::uint32_t GlbBuilder::add_mat4(std::span<const glm::mat4> values) {
  return add_accessor(add_view(raw_bytes(values)), 5126, "MAT4", values.size());
}
// Narrows each index to the width the component type names: 5121 is one byte, 5123 two bytes with
// the low one first, and any other type four. High bits are dropped without a check, so 300 is
// written as 2C 01 for 5123 but as 2C (44) for 5121.
std::uint32_t GlbBuilder::add_indices(std::span<const std::uint32_t> values, std::uint32_t component_type) {
  Bytes bytes;
  for (std::uint32_t v : values) {
    if (component_type == 5121) {
      bytes.push_back(static_cast<std::uint8_t>(v));
    } else if (component_type == 5123) {
      bytes.push_back(static_cast<std::uint8_t>(v));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      put32(bytes, v);
    }
  }
  return add_accessor(add_view(bytes), component_type, "SCALAR", values.size());
}
std::uint32_t GlbBuilder::add_joints(std::span<const std::array<std::uint16_t, 4>> values) {
  return add_accessor(add_view(raw_bytes(values)), 5123, "VEC4", values.size());
}

// The primitive has no mode member, and glTF then takes it as a triangle list. Without indices the
// vertices are used in order.
std::uint32_t GlbBuilder::add_triangle_mesh(std::uint32_t position, std::optional<std::uint32_t> indices,
                                            std::optional<std::uint32_t> material) {
  json::Value prim = json::Value::object();
  json::Value attributes = json::Value::object();
  attributes.insert("POSITION", position);
  prim.insert("attributes", std::move(attributes));
  if (indices) prim.insert("indices", *indices);
  if (material) prim.insert("material", *material);
  json::Value prims = json::Value::array();
  prims.push(std::move(prim));
  json::Value mesh = json::Value::object();
  mesh.insert("primitives", std::move(prims));
  json::Value& meshes = array_member(doc_, "meshes");
  meshes.push(std::move(mesh));
  return static_cast<std::uint32_t>(meshes.as_array().size() - 1);
}

// Both indices must name existing entries. If the mesh has no primitives member, the mesh object
// itself is returned instead.
json::Value& GlbBuilder::primitive(std::uint32_t mesh, std::uint32_t prim) {
  json::Value& m = array_member(doc_, "meshes").as_array()[mesh];
  for (json::Member& member : m.as_object())
    if (member.key == "primitives") return member.value.as_array()[prim];
  return m;
}

// Without a texture the material is an empty object, which leaves every property at its glTF
// default.
std::uint32_t GlbBuilder::add_material(std::optional<std::uint32_t> base_color_texture) {
  json::Value m = json::Value::object();
  if (base_color_texture) {
    json::Value pbr = json::Value::object();
    json::Value info = json::Value::object();
    info.insert("index", *base_color_texture);
    pbr.insert("baseColorTexture", std::move(info));
    m.insert("pbrMetallicRoughness", std::move(pbr));
  }
  json::Value& materials = array_member(doc_, "materials");
  materials.push(std::move(m));
  return static_cast<std::uint32_t>(materials.as_array().size() - 1);
}

json::Value& GlbBuilder::material(std::uint32_t index) { return array_member(doc_, "materials").as_array()[index]; }

std::uint32_t GlbBuilder::add_node(json::Value node) {
  json::Value& nodes = array_member(doc_, "nodes");
  nodes.push(std::move(node));
  return static_cast<std::uint32_t>(nodes.as_array().size() - 1);
}

std::uint32_t GlbBuilder::add_node_with_mesh(std::uint32_t mesh) {
  json::Value n = json::Value::object();
  n.insert("mesh", mesh);
  return add_node(std::move(n));
}

json::Value& GlbBuilder::node(std::uint32_t index) { return array_member(doc_, "nodes").as_array()[index]; }

// Only appends to the list; the document's default scene member is not set.
std::uint32_t GlbBuilder::add_scene(std::span<const std::uint32_t> roots) {
  json::Value nodes = json::Value::array();
  for (std::uint32_t r : roots) nodes.push(r);
  json::Value scene = json::Value::object();
  scene.insert("nodes", std::move(nodes));
  json::Value& scenes = array_member(doc_, "scenes");
  scenes.push(std::move(scene));
  return static_cast<std::uint32_t>(scenes.as_array().size() - 1);
}

std::uint32_t GlbBuilder::add_image(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  // The bytes are stored as they come; the image refers to them by this view's index, so the view
  // is made first.
  const std::uint32_t view = add_view(bytes);
  json::Value image = json::Value::object();
  image.insert("bufferView", view);
  image.insert("mimeType", std::string(mime_type));
  json::Value& images = array_member(doc_, "images");
  images.push(std::move(image));
  return static_cast<std::uint32_t>(images.as_array().size() - 1);
}

std::uint32_t GlbBuilder::add_texture(std::optional<std::uint32_t> source, std::optional<std::uint32_t> sampler) {
  json::Value t = json::Value::object();
  if (source) t.insert("source", *source);
  if (sampler) t.insert("sampler", *sampler);
  json::Value& textures = array_member(doc_, "textures");
  textures.push(std::move(t));
  return static_cast<std::uint32_t>(textures.as_array().size() - 1);
}

std::uint32_t GlbBuilder::add_sampler(json::Value sampler) {
  json::Value& samplers = array_member(doc_, "samplers");
  samplers.push(std::move(sampler));
  return static_cast<std::uint32_t>(samplers.as_array().size() - 1);
}

// The text of the document as it stands, so it lacks the buffers entry that build puts into its
// own copy.
std::string GlbBuilder::json_text() const { return json::write(doc_); }

Bytes GlbBuilder::build(bool with_bin, bool keep_buffers) const {
  json::Value doc = doc_;
  if (!keep_buffers) {
    json::Value buffer = json::Value::object();
    // Padded the same way as in glb_container, so byteLength equals the length written in the BIN
    // chunk's header.
    Bytes padded = bin_;
    while (padded.size() % 4 != 0) padded.push_back(0);
    buffer.insert("byteLength", static_cast<std::uint64_t>(padded.size()));
    json::Value buffers = json::Value::array();
    buffers.push(std::move(buffer));
    set(doc, "buffers", std::move(buffers));
  }
  // Dropping the BIN chunk does not change the JSON, which still states the byteLength of the
  // bytes collected.
  return glb_container(json::write(doc), with_bin ? std::optional<Bytes>(bin_) : std::nullopt);
}

// The positions take 36 bytes at offset 0 and the indices 12 at offset 36, so the BIN chunk is 48
// bytes without padding.
Bytes triangle_glb() {
  GlbBuilder b;
  const glm::vec3 positions[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::uint32_t indices[] = {0, 1, 2};
  const auto pos = b.add_vec3(positions);
  const auto idx = b.add_indices(indices);
  b.add_material();
  const auto mesh = b.add_triangle_mesh(pos, idx, 0);
  const std::uint32_t root = b.add_node_with_mesh(mesh);
  // The span views this one local index as a list, so the root needs a named variable to point at.
  b.add_scene(std::span(&root, 1));
  return b.build();
}

}  // namespace test_support
