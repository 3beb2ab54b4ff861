/*
 * Supplies asset tests with a ready pack, a minimal triangle and short ways to call the GLB
 * decoder. Both decode overloads resolve textures against the one shared pack, so a test's
 * materials can name its textures without building a pack.
 */
#include "support/fixtures.hpp"

namespace test_support {

const sl_content::AdmittedPack& shared_pack() {
  static PackBuilder builder;
  // The initialiser runs once, on the first call; later calls return the same pack.
  static const sl_content::AdmittedPack pack = [] {
    builder.add_texture("tex.red", solid_png(4, 4, 255, 0, 0));
    builder.add_texture("tex.big", solid_png(8, 8, 128, 128, 128));
    builder.add_mesh("mesh.t", triangle_glb());
    auto asset = simple_asset("asset.t", "mesh.t");
    asset.materials[0].base_color_texture = "tex.red";
    auto second = plain_material("mat.1");
    second.base_color_texture = "tex.big";
    asset.materials.push_back(second);
    builder.add_texture("tex.large", solid_png(64, 64, 10, 20, 30));
    auto third = plain_material("mat.2");
    third.base_color_texture = "tex.large";
    asset.materials.push_back(third);
    builder.add_asset(asset);
    return builder.admit();
  }();
  return pack;
}

GlbBuilder triangle_builder() {
  GlbBuilder b;
  const glm::vec3 positions[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::uint32_t indices[] = {0, 1, 2};
  const auto pos = b.add_vec3(positions);
  const auto idx = b.add_indices(indices);
  b.add_material();
  b.add_triangle_mesh(pos, idx, 0);
  b.add_node_with_mesh(0);
  const std::uint32_t root = 0;
  // The scene takes a list of root nodes, so the single index is passed as a span of length one.
  b.add_scene(std::span(&root, 1));
  return b;
}

sl_client_gpu::Result<sl_client_gpu::DecodedAsset> decode(const Bytes& glb, const sl_content::PackAsset& asset,
                                                          const sl_client_gpu::Limits& limits, bool exact_bind_pose,
                                                          sl_client_gpu::TexturePool* pool) {
  // Without a caller's pool, textures go into one that lasts for this call alone. Pass a pool to
  // observe or share textures across several decodes.
  sl_client_gpu::TexturePool own;
  return sl_client_gpu::decode_glb(glb, asset, shared_pack(), limits, limits.decoded_bytes, pool ? *pool : own,
                                   exact_bind_pose);
}

sl_client_gpu::Result<sl_client_gpu::DecodedAsset> decode(const Bytes& glb, std::size_t slots,
                                                          const sl_client_gpu::Limits& limits) {
  return decode(glb, simple_asset("asset.t", "mesh.t", slots), limits);
}

}  // namespace test_support
