#pragma once
// A public scene chain whose pack carries real meshes and a real texture, its documents written
// to files, and a content data directory for the rules digest.
//
//   SceneChain chain;                     // layout, scope, scene, pack, data directory
//   auto options = chain.options(out);    // scene preview options naming the files and pins
#include <filesystem>
#include <string>

#include "sl_client_gpu/scene_preview.hpp"
#include "support/world_chain.hpp"
#include "support/world_content.hpp"

namespace scene_test {

// A box of `size` metres standing on the origin, one primitive with material 0.
std::vector<std::uint8_t> box_glb(float size);

// Writes `content` as payload `id` of the pack and updates its length and digest.
void replace_payload(sl_content::testing::PackBuilder& pack, std::string_view id, const std::string& content);

struct SceneChain {
  SceneChain();

  // Rewrites the pack's meshes and texture with real bytes, reseals the chain and writes the
  // three documents to files.
  void write();

  sl_client_gpu::scene_preview::Options options(const std::string& out) const;
  sl_client_gpu::scene_preview::Sources sources() const;

  sl_content::testing::WorldChain chain;
  sl_content::testing::ContentDir content;
  sl_content::testing::TempDir files;
  std::string scope_path, scene_path, layout_path;
};

}  // namespace scene_test
