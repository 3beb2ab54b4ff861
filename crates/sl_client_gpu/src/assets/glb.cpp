// GLB mesh decoding: container admission, the node walk and primitive decoding, in the order in
// which their refusals are checked.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <glm/gtc/matrix_inverse.hpp>

#include "assets/texture_source.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/assets/gltf.hpp"

namespace sl_client_gpu {

// Charges 48 bytes per vertex, the size of the four float fields that decode_primitive fills (12
// position, 12 normal, 8 uv, 16 color), and 4 per index. A quad with 4 vertices and 6 indices
// gives 192 + 24 = 216. decode_primitive uses the same two factors for its budget check, so the
// two must change together.
std::uint64_t geometry_bytes(const DecodedAsset& asset) noexcept {
  std::uint64_t total = 0;
  for (const Primitive& p : asset.primitives)
    total += 48 * static_cast<std::uint64_t>(p.vertices.size()) + 4 * static_cast<std::uint64_t>(p.indices.size());
  return total;
}

// Texture pixels are not part of this sum. An asset with an idle pays one flat charge on top of
// its geometry, whatever the idle's real size.
std::uint64_t cpu_bytes(const DecodedAsset& asset) noexcept {
  return geometry_bytes(asset) + (asset.has_idle() ? IDLE_CPU_BYTES : 0);
}

namespace {

Error invalid(std::string_view detail) { return Error(ErrorCode::InvalidAsset, detail); }
Error unsupported(std::string_view detail) { return Error(ErrorCode::UnsupportedAsset, detail); }
Error capacity(std::string_view detail) { return Error(ErrorCode::Capacity, detail); }

// The caller must make sure that four bytes exist from `at` on. Each byte is widened to 32 bits
// before its shift, and the result does not depend on the host's byte order: 02 00 00 00 reads as
// 2.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Stops at zero where plain unsigned subtraction would wrap. With a limit of 10 and 12 already
// used the remainder is 0, so a "greater than what is left" test still refuses.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

bool finite(const glm::mat4& m) noexcept {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

bool finite(const glm::vec2& v) noexcept { return std::isfinite(v.x) && std::isfinite(v.y); }
bool finite(const glm::vec3& v) noexcept { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const glm::vec4& v) noexcept {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// Gathers the primitives of one scene walk. It holds references to the parsed document, the
// manifest, the limits and the pool, so these must outlive it. After a failed visit the walk state
// is not rolled back, so the decoder must be dropped.
class Decoder {
 public:
  Decoder(const gltf::Glb& glb, const sl_content::PackAsset& asset, const sl_content::AdmittedPack& pack,
          const Limits& limits, std::uint64_t texture_decode_bytes, TexturePool& pool)
      : doc_(glb.document),
        bin_(glb.bin),
        asset_(asset),
        pack_(pack),
        limits_(limits),
        textures_(pool),
        texture_start_(pool.bytes()),
        texture_decode_bytes_(texture_decode_bytes) {}

  Result<void> visit(std::uint32_t node, const glm::mat4& parent, std::size_t depth);
  DecodedAsset finish() &&;
  bool empty() const noexcept { return decoded_.primitives.empty(); }

 private:
  // Counts the geometry kept so far plus the growth of the pool since construction. Textures that
  // were in the pool beforehand are not charged to this asset, and a pool that has shrunk counts
  // as no growth.
  std::uint64_t used() const noexcept { return geometry_bytes_ + saturating_sub(textures_.bytes(), texture_start_); }
  Result<void> decode_primitive(const gltf::Primitive& prim, const glm::mat4& world);

  const gltf::Document& doc_;
  std::optional<std::span<const std::uint8_t>> bin_;
  const sl_content::PackAsset& asset_;
  const sl_content::AdmittedPack& pack_;
  const Limits& limits_;
  DecodedAsset decoded_;
  // Running totals over primitives kept, not over distinct meshes: a mesh placed by two nodes
  // counts twice.
  std::uint64_t vertices_ = 0;
  std::uint64_t indices_ = 0;
  // The nodes from the root down to the current one. On entry to visit its length equals `depth`,
  // so the depth check also keeps the write into this fixed array in bounds.
  std::array<std::uint32_t, GLB_MAX_NODE_DEPTH> path_{};
  std::size_t path_len_ = 0;
  std::size_t node_visits_ = 0;
  TexturePool& textures_;
  std::uint64_t texture_start_;
  std::uint64_t texture_decode_bytes_;
  std::uint64_t geometry_bytes_ = 0;
};

Result<void> Decoder::visit(std::uint32_t node, const glm::mat4& parent, std::size_t depth) {
  // Bounds total work, which the depth limit alone does not. A node may list the same child twice,
  // so a chain of 10 nodes that each name the next one twice would reach the last one 512 times.
  if (node_visits_ >= GLB_MAX_NODE_VISITS) return std::unexpected(capacity("node traversal work bound"));
  ++node_visits_;
  // The comparison covers ancestors only. Meeting a node again under a different branch is allowed
  // and decodes its mesh again; meeting it below itself is a cycle.
  if (depth >= GLB_MAX_NODE_DEPTH ||
      std::find(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(path_len_), node) !=
          path_.begin() + static_cast<std::ptrdiff_t>(path_len_))
    return std::unexpected(invalid("cyclic/deep node graph"));
  path_[path_len_++] = node;

  const gltf::Node& n = doc_.nodes[node];
  // The child's own transform applies first and the parent's after it, so the factors cannot be
  // swapped.
  const glm::mat4 world = parent * n.local_matrix();
  // The negated comparison also refuses a NaN determinant. A uniform scale of 0.002 has
  // determinant 8e-9 and is refused, while 0.003 gives 2.7e-8 and passes. decode_primitive inverts
  // this matrix and relies on the check.
  if (!finite(world) || !(std::fabs(glm::determinant(world)) >= 1e-8f))
    return std::unexpected(invalid("nonfinite/singular node transform"));
  if (n.mesh) {
    for (const gltf::Primitive& prim : doc_.meshes[*n.mesh].primitives)
      if (auto st = decode_primitive(prim, world); !st) return st;
  }
  for (std::uint32_t child : n.children)
    if (auto st = visit(child, world, depth + 1); !st) return st;
  // Leaves the path as it was on entry, so that a sibling is compared with its own ancestors and
  // not with this node.
  --path_len_;
  return {};
}

// Turns one glTF primitive into world-space vertices, triangle indices and resolved pixels. The
// counters and the output list change only in the last step, so a refusal adds no partial
// primitive. Indexing into the document needs no bounds check here because parse_glb has already
// checked the indices it uses.
Result<void> Decoder::decode_primitive(const gltf::Primitive& prim, const glm::mat4& world) {
  // 1-2: shape and count.
  if (prim.mode != gltf::MODE_TRIANGLES || prim.has_targets)
    return std::unexpected(unsupported("only static triangle primitives are supported"));
  if (decoded_.primitives.size() >= limits_.primitives_per_asset)
    return std::unexpected(capacity("primitive bound"));
  // 3-6: counts and the geometry budget, before anything is read.
  const auto position = prim.attribute("POSITION");
  if (!position) return std::unexpected(invalid("POSITION required"));
  const std::uint64_t vertex_count = doc_.accessors[*position].count;
  // Without an index accessor the vertices are drawn in order, so the vertex count itself must
  // then be a multiple of 3: 7 unindexed vertices are refused.
  const std::uint64_t index_count = prim.indices ? doc_.accessors[*prim.indices].count : vertex_count;
  // Comparing with what is left, and not adding to the totals first, keeps a huge count from
  // wrapping past the limit. Zero counts and incomplete triangles share this capacity refusal.
  if (vertex_count == 0 || index_count == 0 || index_count % 3 != 0 ||
      vertex_count > saturating_sub(limits_.vertices_per_asset, vertices_) ||
      index_count > saturating_sub(limits_.indices_per_asset, indices_))
    return std::unexpected(capacity("vertex/index bounds"));
  const std::uint64_t geometry = 48 * vertex_count + 4 * index_count;
  if (geometry > saturating_sub(limits_.decoded_bytes, used()))
    return std::unexpected(capacity("decoded geometry byte bound"));

  // 7-9: material.
  if (!prim.material) return std::unexpected(invalid("explicit material required"));
  // decode_glb has checked that a first LOD exists and that it has as many slots as the document
  // has materials.
  const auto& slots = asset_.lods.front().materials;
  if (*prim.material >= slots.size()) return std::unexpected(invalid("material slot"));
  const std::string& slot = slots[*prim.material];
  // The mapping takes two steps: the glTF material index picks a slot name, and that name picks
  // the manifest material with the same id. The material's name in the GLB plays no part.
  const auto manifest_material = std::find_if(asset_.materials.begin(), asset_.materials.end(),
                                              [&](const sl_content::PackMaterial& m) { return m.id == slot; });
  if (manifest_material == asset_.materials.end()) return std::unexpected(invalid("material mapping"));
  const gltf::Material& gm = doc_.materials[*prim.material];
  // Channels that would change the look are refused and not dropped. A nonzero emissive factor
  // counts even without an emissive texture.
  if (gm.has_normal_texture || gm.has_occlusion_texture || gm.has_emissive_texture ||
      gm.has_metallic_roughness_texture ||
      std::any_of(gm.emissive_factor.begin(), gm.emissive_factor.end(), [](double e) { return std::fabs(e) > 0.0; }))
    return std::unexpected(unsupported(
        "normal, occlusion, emissive and metallic/roughness texture channels are not yet implemented"));
  glm::vec4 factor(1.0f);
  for (int c = 0; c < 4; ++c) {
    const double f = gm.base_color_factor[static_cast<std::size_t>(c)];
    // The range is tested on the double, before narrowing to float.
    if (!std::isfinite(f) || f < 0.0 || f > 1.0) return std::unexpected(invalid("base color factor"));
    factor[c] = static_cast<float>(f);
  }

  // 10-14: attributes.
  auto positions = gltf::read_vec3(doc_, bin_, *position);
  if (!positions) return std::unexpected(invalid("POSITION accessor"));
  if (positions->size() != vertex_count ||
      !std::all_of(positions->begin(), positions->end(), [](const glm::vec3& p) { return finite(p); }))
    return std::unexpected(invalid("POSITION values"));

  std::vector<std::uint32_t> indices;
  if (prim.indices) {
    auto read = gltf::read_indices(doc_, bin_, *prim.indices);
    if (!read) return std::unexpected(invalid("index outside vertex buffer"));
    indices = std::move(*read);
  } else {
    indices.resize(static_cast<std::size_t>(vertex_count));
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
  }
  // Later steps use these values as subscripts into the vertex arrays, so this check has to come
  // before normals are built.
  if (indices.size() != index_count ||
      std::any_of(indices.begin(), indices.end(), [&](std::uint32_t i) { return i >= vertex_count; }))
    return std::unexpected(invalid("index outside vertex buffer"));

  std::vector<glm::vec3> normals;
  const auto normal_attr = prim.attribute("NORMAL");
  if (normal_attr) {
    // The count is compared before the read, so a long accessor is never copied out.
    if (doc_.accessors[*normal_attr].count != vertex_count) return std::unexpected(invalid("normal count"));
    auto read = gltf::read_vec3(doc_, bin_, *normal_attr);
    if (!read || read->size() != vertex_count) return std::unexpected(invalid("normal count"));
    normals = std::move(*read);
  } else {
    // The cross product is left at full length, twice the triangle's area, so larger triangles
    // weigh more at shared vertices. Corners (0,0,0), (1,0,0), (0,1,0) each receive (0,0,1).
    // Scaling to unit length waits until after the transform.
    normals.assign(static_cast<std::size_t>(vertex_count), glm::vec3(0.0f));
    const auto& p = *positions;
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
      const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
      const glm::vec3 n = glm::cross(p[b] - p[a], p[c] - p[a]);
      normals[a] += n;
      normals[b] += n;
      normals[c] += n;
    }
  }

  std::vector<glm::vec2> uvs;
  if (const auto uv_attr = prim.attribute("TEXCOORD_0")) {
    if (doc_.accessors[*uv_attr].count != vertex_count)
      return std::unexpected(invalid("vertex attribute count/finite values"));
    auto read = gltf::read_texcoords(doc_, bin_, *uv_attr);
    if (!read || read->size() != vertex_count) return std::unexpected(invalid("vertex attribute count/finite values"));
    uvs = std::move(*read);
  } else {
    uvs.assign(static_cast<std::size_t>(vertex_count), glm::vec2(0.0f));
  }
  std::vector<glm::vec4> colors;
  if (const auto color_attr = prim.attribute("COLOR_0")) {
    if (doc_.accessors[*color_attr].count != vertex_count)
      return std::unexpected(invalid("vertex attribute count/finite values"));
    auto read = gltf::read_colors(doc_, bin_, *color_attr);
    if (!read || read->size() != vertex_count) return std::unexpected(invalid("vertex attribute count/finite values"));
    colors = std::move(*read);
  } else {
    // White leaves the base color factor unchanged in the multiplication below.
    colors.assign(static_cast<std::size_t>(vertex_count), glm::vec4(1.0f));
  }
  // This also covers generated normals, whose sums can overflow even when the positions are
  // finite.
  for (std::size_t i = 0; i < vertex_count; ++i)
    if (!finite(normals[i]) || !finite(uvs[i]) || !finite(colors[i]))
      return std::unexpected(invalid("vertex attribute count/finite values"));

  // 15-16: vertices in the node's space; mirroring keeps front faces by swapping winding.
  const glm::mat4 normal_matrix = glm::transpose(glm::inverse(world));
  std::vector<Vertex> vertices(static_cast<std::size_t>(vertex_count));
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    Vertex& v = vertices[i];
    v.position = glm::vec3(world * glm::vec4((*positions)[i], 1.0f));
    const glm::vec3 n = glm::vec3(normal_matrix * glm::vec4(normals[i], 0.0f));
    const float len = glm::length(n);
    // A zero normal, as left by degenerate triangles or by a vertex that no triangle uses, becomes
    // +Y, so the division never sees a zero length.
    v.normal = (std::isfinite(len) && len > 0.0f) ? n / len : glm::vec3(0.0f, 1.0f, 0.0f);
    v.uv = uvs[i];
    v.color = colors[i] * factor;
    if (!finite(v.position) || !finite(v.normal)) return std::unexpected(invalid("transformed vertex values"));
  }
  // A scale of (-1,1,1) has determinant -1, and triangle (0,1,2) becomes (0,2,1). The swap must
  // follow normal generation, which depends on the original winding.
  if (glm::determinant(world) < 0.0f)
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) std::swap(indices[t + 1], indices[t + 2]);

  // 17-19: texture.
  if (gm.base_color_texture && gm.base_color_texture->tex_coord != 0)
    return std::unexpected(unsupported("only TEXCOORD_0 supported"));
  // This primitive's geometry is not yet in used(), so it is added here to leave the texture only
  // what truly remains.
  const std::uint64_t budget = saturating_sub(limits_.decoded_bytes, used() + geometry);
  Sampling sampling = Sampling::SOLID;
  if (gm.base_color_texture) {
    const gltf::Texture& texture = doc_.textures[gm.base_color_texture->index];
    sampling = Sampling::from_gltf(texture.sampler ? &doc_.samplers[*texture.sampler] : nullptr);
  }
  auto pixels = detail::resolve_texture(detail::TextureRequest{
      *manifest_material, gm.base_color_texture, doc_, bin_, pack_, textures_, budget, sampling,
      limits_.source_bytes, limits_.texture_dimension, texture_decode_bytes_});
  if (!pixels) return std::unexpected(std::move(pixels.error()));

  // 20: keep.
  geometry_bytes_ += geometry;
  vertices_ += vertex_count;
  indices_ += index_count;
  decoded_.primitives.push_back(Primitive{std::move(vertices), std::move(indices), std::move(*pixels), *manifest_material});
  return {};
}

// Consumes the decoder. Each texture key is counted once, so primitives sharing a texture pay for
// it once. Unlike used(), the total includes textures that were already in the pool.
DecodedAsset Decoder::finish() && {
  std::set<TextureKey> seen;
  std::uint64_t texture_bytes = 0;
  for (const Primitive& p : decoded_.primitives)
    if (seen.insert(p.pixels->key()).second) texture_bytes += p.pixels->bytes();
  decoded_.bytes = geometry_bytes_ + texture_bytes;
  return std::move(decoded_);
}

}  // namespace

// Admits the container, checks features and byte ranges, then walks the scene. With
// `exact_bind_pose` set, skins and animations are let through, but the walk still applies node
// transforms only and reads no joints or weights.
Result<DecodedAsset> decode_glb(std::span<const std::uint8_t> bytes, const sl_content::PackAsset& asset,
                                const sl_content::AdmittedPack& pack, const Limits& limits,
                                std::uint64_t texture_decode_bytes, TexturePool& pool, bool exact_bind_pose) {
  // 1-3: the container header, before anything is parsed.
  if (bytes.size() > limits.source_bytes || bytes.size() < 20)
    return std::unexpected(capacity("GLB source length"));
  if (le32(bytes, 0) != gltf::GLB_MAGIC || le32(bytes, 4) != 2 || le32(bytes, 8) != bytes.size())
    return std::unexpected(invalid("GLB header/version/length"));
  if (le32(bytes, 12) > GLB_JSON_CHUNK_BOUND || le32(bytes, 16) != gltf::CHUNK_JSON)
    return std::unexpected(capacity("GLB JSON chunk bound/type"));

  // 4: the reader checks the container, the JSON and every index.
  auto glb = gltf::parse_glb(bytes);
  if (!glb) return std::unexpected(std::move(glb.error()));
  const gltf::Document& doc = glb->document;

  // 5-9: features and counts.
  if (!doc.extensions_required.empty()) return std::unexpected(unsupported("required glTF extensions"));
  if (!exact_bind_pose && (!doc.skins.empty() || !doc.animations.empty()))
    return std::unexpected(
        unsupported("skinning/animation is not yet implemented; refusing a silent bind-pose substitute"));
  if (doc.buffers.size() != 1 ||
      std::any_of(doc.buffers.begin(), doc.buffers.end(), [](const gltf::Buffer& b) { return b.uri.has_value(); }))
    return std::unexpected(unsupported("GLB must have exactly one embedded buffer; external/data URIs refused"));
  if (std::any_of(doc.images.begin(), doc.images.end(), [](const gltf::Image& i) { return i.uri.has_value(); }))
    return std::unexpected(unsupported("external/data image URIs refused"));
  if (doc.nodes.size() > GLB_MAX_NODES || doc.meshes.size() > limits.primitives_per_asset)
    return std::unexpected(capacity("GLB node/mesh bound"));

  // 10-13: every byte range inside the BIN chunk.
  if (!glb->bin) return std::unexpected(invalid("missing BIN chunk"));
  const std::uint64_t bin_size = glb->bin->size();
  // The chunk may be longer than the buffer, because GLB pads chunks to 4 bytes.
  if (doc.buffers.front().byte_length > bin_size) return std::unexpected(invalid("buffer exceeds BIN chunk"));
  for (const gltf::BufferView& view : doc.buffer_views) {
    std::uint64_t end = 0;
    // The overflow test runs before `end` is compared, so a wrapped sum cannot pass as a small
    // one.
    if (view.buffer != 0 || __builtin_add_overflow(view.byte_offset, view.byte_length, &end) || end > bin_size)
      return std::unexpected(invalid("buffer view outside BIN chunk"));
  }
  for (const gltf::Accessor& a : doc.accessors) {
    if (a.sparse) return std::unexpected(unsupported("sparse accessors"));
    // Refusing zero here keeps `a.count - 1` below from wrapping.
    if (a.count == 0 || a.count > limits.indices_per_asset) return std::unexpected(capacity("accessor count bound"));
    if (!a.buffer_view) return std::unexpected(unsupported("implicit-zero accessors"));
    const gltf::BufferView& view = doc.buffer_views[*a.buffer_view];
    const std::uint64_t element = a.element_size();
    const std::uint64_t stride = view.byte_stride ? *view.byte_stride : element;
    // The last element needs its own size and not a whole stride. Three 12-byte elements at stride
    // 16 span 16 * 2 + 12 = 44 bytes, and a byte offset of 4 makes it 48.
    std::uint64_t extent = 0;
    if (stride < element || __builtin_mul_overflow(stride, a.count - 1, &extent) ||
        __builtin_add_overflow(extent, element, &extent) || __builtin_add_overflow(extent, a.byte_offset, &extent) ||
        extent > view.byte_length)
      return std::unexpected(invalid("accessor extent outside buffer view"));
  }

  // 14-16: the manifest mapping and the scene.
  if (asset.lods.empty()) return std::unexpected(invalid("missing LOD0"));
  if (doc.materials.size() != asset.lods.front().materials.size())
    return std::unexpected(invalid("GLB material slots differ from admitted LOD material mapping"));
  std::optional<std::uint32_t> scene = doc.scene;
  // A document without a default scene uses its first one.
  if (!scene && !doc.scenes.empty()) scene = 0;
  if (!scene) return std::unexpected(invalid("missing scene"));

  // 17-19: the walk.
  Decoder decoder(*glb, asset, pack, limits, texture_decode_bytes, pool);
  for (std::uint32_t root : doc.scenes[*scene].nodes)
    if (auto st = decoder.visit(root, glm::mat4(1.0f), 0); !st) return std::unexpected(std::move(st.error()));
  if (decoder.empty()) return std::unexpected(invalid("scene has no drawable triangles"));
  return std::move(decoder).finish();
}

}  // namespace sl_client_gpu
