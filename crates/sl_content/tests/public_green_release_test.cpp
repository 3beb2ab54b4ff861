// The public green component admitted over the content release this build ships, with the pins
// compiled into the product.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_content/ground_source/component.hpp"
#include "sl_content/world_import/public_green.hpp"
#include "support/released_scene.hpp"

namespace sl_content {
namespace public_green_release_test {
namespace {

using testing::read_released;

TEST(PublicGreenRelease, AdmittedWithTheProductPins) {
  auto released = testing::admit_released_scene();
  // The assertions stop the test before a failed result is dereferenced, and print the error that
  // stopped it.
  ASSERT_TRUE(released) << released.error();
  PublicGreenInputs inputs{read_released("green/component2.json"), read_released("green/town.json"),
                           read_released("green/region.json"), read_released("green/route_recipe.json")};
  // The pack, world and scene are moved out of released, so it must not be read after this call.
  auto component = PublicGreenComponent::admit(std::move(released->pack), std::move(released->world),
                                               std::move(released->scene), std::move(inputs));
  ASSERT_TRUE(component) << ground_source::ground_source_error_name(component.error());
  // The rules come from the same release directory as the rest, since the world accepts no rules
  // but those it is pinned to.
  auto rules = ContentPack::load(std::filesystem::path(tessary::release_pins::RELEASE_DIR) / "rules");
  ASSERT_TRUE(rules);
  auto green = PublicGreenWorld::prepare(std::move(*component), std::move(*rules));
  ASSERT_TRUE(green) << to_string(green.error());
  // A point on the green: reading its height shows that the prepared frame answers with real
  // ground, not merely that preparation succeeded.
  EXPECT_EQ(green->frame_context()->render_height({-15000, 2500}), 42000);
}

}  // namespace
}  // namespace public_green_release_test
}  // namespace sl_content
