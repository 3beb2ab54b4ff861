// The public green component admitted over the content release this build ships, with the pins
// compiled into the product.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>
#include <vector>

#include "sl_content/ground_source/component.hpp"
#include "sl_content/world_import/public_green.hpp"

namespace sl_content {
namespace public_green_release_test {
namespace {

namespace release = tessary::release_pins;
namespace fs = std::filesystem;

std::vector<std::uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PublicGreenRelease, AdmittedWithTheProductPins) {
  const fs::path root(release::RELEASE_DIR);
  auto pack = admit_pack((root / "standard").string(), "pack.json", product_public_green_pins().manifest_sha256,
                         AssetProfile::Standard);
  ASSERT_TRUE(pack) << pack.error().to_string();
  const SourceIdentity source{std::string(release::SOURCE_REVISION), std::string(release::SOURCE_PLAN_SHA256),
                              std::string(release::SOURCE_RECIPE_SHA256), std::string(release::SOURCE_PROJECTOR_SHA256)};
  const WorldPin pin{std::string(release::WORLD_LAYOUT_SHA256), source, std::string(release::RULES_SHA256)};
  const std::vector<std::uint8_t> layout = read(root / "world" / "world_layout.json");
  auto world = admit_world(layout, pin);
  ASSERT_TRUE(world) << to_string(world.error());
  auto scene = admit_scene(*pack, read(root / "world" / "standard_scope.json"), read(root / "world" / "public_scene.json"),
                           layout, *world);
  ASSERT_TRUE(scene) << to_string(scene.error());
  PublicGreenInputs inputs{read(root / "green" / "component2.json"), read(root / "green" / "town.json"),
                           read(root / "green" / "region.json"), read(root / "green" / "route_recipe.json")};
  auto component = PublicGreenComponent::admit(std::move(*pack), std::move(*world), std::move(*scene), std::move(inputs));
  ASSERT_TRUE(component) << ground_source::ground_source_error_name(component.error());
  auto rules = ContentPack::load(root / "rules");
  ASSERT_TRUE(rules);
  auto green = PublicGreenWorld::prepare(std::move(*component), std::move(*rules));
  ASSERT_TRUE(green) << to_string(green.error());
  EXPECT_EQ(green->frame_context()->render_height({-15000, 2500}), 42000);
}

}  // namespace
}  // namespace public_green_release_test
}  // namespace sl_content
