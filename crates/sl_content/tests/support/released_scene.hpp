#pragma once
// The content release this build ships, read as the product reads it: the standard pack, the
// world and the public scene, admitted with the pins compiled into the product. For the tests
// and benchmarks that link the release's pins.
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>
#include <vector>

#include "sl_content/ground_source/component.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"

namespace sl_content::testing {

// A file of the release by its path inside it; empty when it cannot be read.
inline std::vector<std::uint8_t> read_released(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(tessary::release_pins::RELEASE_DIR) / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ReleasedScene {
  AdmittedPack pack;
  AdmittedWorld world;
  AdmittedScene scene;
};

// The admitted pack, world and scene, or the first refusal as text.
inline std::expected<ReleasedScene, std::string> admit_released_scene() {
  namespace release = tessary::release_pins;
  const std::filesystem::path root(release::RELEASE_DIR);
  auto pack = admit_pack((root / "standard").string(), "pack.json", product_public_green_pins().manifest_sha256,
                         AssetProfile::Standard);
  if (!pack) return std::unexpected(pack.error().to_string());
  const SourceIdentity source{std::string(release::SOURCE_REVISION), std::string(release::SOURCE_PLAN_SHA256),
                              std::string(release::SOURCE_RECIPE_SHA256), std::string(release::SOURCE_PROJECTOR_SHA256)};
  const WorldPin pin{std::string(release::WORLD_LAYOUT_SHA256), source, std::string(release::RULES_SHA256)};
  const std::vector<std::uint8_t> layout = read_released("world/world_layout.json");
  auto world = admit_world(layout, pin);
  if (!world) return std::unexpected(to_string(world.error()));
  auto scene = admit_scene(*pack, read_released("world/standard_scope.json"), read_released("world/public_scene.json"),
                           layout, *world);
  if (!scene) return std::unexpected(to_string(scene.error()));
  return ReleasedScene{std::move(*pack), std::move(*world), std::move(*scene)};
}

}  // namespace sl_content::testing
