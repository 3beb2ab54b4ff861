/*
 * Builds the test input for public scenes: real box meshes and a checker texture are generated in
 * memory, put into the pack in place of its payloads, and sealed into a consistent chain. The
 * constructor runs write() once, so a new object is ready for use. A test that edits the chain
 * afterwards calls write() again, because the preview options name files on disk and not the texts
 * held in memory. The options take their digests and source pins from the same chain, so files and
 * pins agree after each write.
 */
#include "scene/scene_chain.hpp"

#include "sl_intent/bindings.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/png.hpp"
#include "content_builders/glb_builder.hpp"

namespace scene_test {

std::vector<std::uint8_t> box_glb(float s) {
  test_support::GlbBuilder b;
  const float h = s / 2;
  std::vector<glm::vec3> p;
  std::vector<std::uint32_t> idx;
  const glm::vec3 c[8] = {{-h, 0, -h}, {h, 0, -h}, {h, s, -h}, {-h, s, -h}, {-h, 0, h}, {h, 0, h}, {h, s, h}, {-h, s, h}};
  // Each face lists its corners counter-clockwise seen from outside. For the first, 4 to 5 runs
  // along +X and 5 to 6 along +Y, so the normal is +Z.
  const int faces[6][4] = {{4, 5, 6, 7}, {1, 0, 3, 2}, {5, 1, 2, 6}, {0, 4, 7, 3}, {7, 6, 2, 3}, {0, 1, 5, 4}};
  for (const auto& f : faces) {
    // Faces share no vertices: each adds four of its own, and base offsets its two triangles. The
    // second face has base 4 and indices 4, 5, 6, 4, 6, 7, giving 24 vertices and 36 indices in
    // total.
    const auto base = static_cast<std::uint32_t>(p.size());
    for (int i : f) p.push_back(c[i]);
    for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) idx.push_back(base + i);
  }
  const auto pos = b.add_vec3(p);
  const auto ind = b.add_indices(idx);
  b.add_triangle_mesh(pos, ind, 0);
  b.add_material();
  const std::vector<std::uint32_t> roots = {b.add_node_with_mesh(0)};
  b.add_scene(roots);
  return b.build();
}

namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string checker_png() {
  std::vector<std::uint8_t> rgba(8 * 8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Integer division groups the pixels into 2 by 2 squares: (0, 0) and (1, 1) give 0 and are
      // on, (2, 0) gives 1 and is off.
      const bool on = ((x / 2) + (y / 2)) % 2 == 0;
      std::uint8_t* px = &rgba[(y * 8 + x) * 4];
      px[0] = on ? 230 : 40;
      px[1] = on ? 190 : 120;
      px[2] = on ? 60 : 200;
      px[3] = 255;
    }
  return text(*sl_platform::png::encode_rgba8(8, 8, rgba, {}, 1 << 20));
}

}  // namespace

void replace_payload(sl_content::testing::PackBuilder& pack, std::string_view id, const std::string& content) {
  // Length and digest must follow the new bytes, or the manifest would contradict the file. An id
  // that matches no payload changes nothing and reports nothing.
  for (sl_content::PackPayload& p : pack.manifest.payloads)
    if (p.id == id) {
      pack.dir.write(p.path, content);
      p.bytes = content.size();
      p.sha256 = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(content));
    }
}

SceneChain::SceneChain() { write(); }

void SceneChain::write() {
  replace_payload(chain.pack, "mesh.a", text(box_glb(4.0f)));
  replace_payload(chain.pack, "mesh.b", text(box_glb(3.0f)));
  replace_payload(chain.pack, "tex.a", checker_png());
  // Sealing comes after the replacements, which change the manifest's digests, and before the
  // three texts are written out below.
  chain.seal();
  scope_path = files / "semantic_scope.json";
  scene_path = files / "scene.json";
  layout_path = files / "world_layout.json";
  files.write("semantic_scope.json", chain.scope_text);
  files.write("scene.json", chain.scene_text);
  files.write("world_layout.json", chain.layout_text);
}

sl_client_gpu::scene_preview::Options SceneChain::options(const std::string& out) const {
  sl_client_gpu::scene_preview::Options o;
  o.scope = scope_path;
  o.scene = scene_path;
  o.layout = layout_path;
  o.layout_sha256 = chain.pin.layout_sha256;
  o.source_revision = chain.pin.source.revision;
  o.plan_sha256 = chain.pin.source.plan_sha256;
  o.recipe_sha256 = chain.pin.source.recipe_sha256;
  o.projector_sha256 = chain.pin.source.projector_sha256;
  o.out = out;
  o.width = 480;
  o.height = 320;
  return o;
}

sl_client_gpu::scene_preview::Sources SceneChain::sources() const {
  return {content.root(), sl_intent::shipped_keyboard_json()};
}

}  // namespace scene_test
