// PublicScene over an admitted scene chain: placements, revision and count checks, the Green
// selection's refusals.
#include <gtest/gtest.h>

#include "scene/scene_chain.hpp"
#include "sl_client_gpu/scene.hpp"
#include "sl_client_gpu/smoke.hpp"

namespace public_scene_test {
namespace {

using namespace sl_client_gpu;

// The comparison is absolute, 1e-5 per element, because a quarter turn computed in float leaves
// tiny non-zero values where the exact matrix has 0.
bool near(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (std::abs(a[c][r] - b[c][r]) > 1e-5f) return false;
  return true;
}

TEST(PublicScene, EveryPlacementInDocumentOrder) {
  scene_test::SceneChain s;
  auto admitted = s.chain.admit_scene();
  ASSERT_TRUE(admitted);
  auto scene = PublicScene::create(s.chain.admitted_pack(), *admitted, Limits{});
  ASSERT_TRUE(scene) << scene.error().debug();
  // The datum is carried beside the placements and not mixed into them: inst.a sits at height 0 in
  // the matrix expected below although the datum is 42000 mm.
  EXPECT_EQ(scene->datum_mm(), 42000);
  EXPECT_EQ(scene->content_revision(), admitted->content_revision());
  // This has to be an ASSERT, since the lines below index the placements and must not run on a
  // shorter list.
  ASSERT_EQ(scene->placements().size(), 2u);
  EXPECT_EQ(scene->placements()[0].asset_id, "asset.a");
  EXPECT_TRUE(near(scene->placements()[0].transform, placement_transform(admitted->placements()[0])));
  // inst.a: (0, 0, -3000) mm turned by 90 degrees: +X becomes -Z.
  const glm::mat4& a = scene->placements()[0].transform;
  // glm takes the matrix column by column, so the first vector is where +X goes and the last is
  // the translation in metres: -3000 mm becomes -3.
  EXPECT_TRUE(near(a, glm::mat4(glm::vec4(0, 0, -1, 0), glm::vec4(0, 1, 0, 0), glm::vec4(1, 0, 0, 0),
                                glm::vec4(0, 0, -3, 1))));
  EXPECT_EQ(scene->library().committed().cache.size(), 2u);
  // into_parts consumes the scene, and the reference a points into it, so every check that reads
  // either one comes before this line.
  auto [library, placements] = std::move(*scene).into_parts();
  EXPECT_EQ(placements.size(), 2u);
  EXPECT_TRUE(library.committed().asset("asset.b"));
}

TEST(PublicScene, TwoPlacementsOfOneAssetDecodeItOnce) {
  scene_test::SceneChain s;
  // The second instance is pointed at asset.a, so both placements name the same asset while their
  // number stays at two.
  s.chain.mutate_scene([](sl_platform::json::Value& scene) {
    for (auto& m : scene.as_object())
      if (m.key == "instances")
        for (auto& pm : m.value.as_array()[1].as_object())
          if (pm.key == "asset_id") pm.value = "asset.a";
  });
  s.write();
  auto admitted = s.chain.admit_scene();
  ASSERT_TRUE(admitted);
  auto scene = PublicScene::create(s.chain.admitted_pack(), *admitted, Limits{});
  ASSERT_TRUE(scene) << scene.error().debug();
  EXPECT_EQ(scene->placements().size(), 2u);
  // The cache holds one entry per distinct asset, not per placement: two placements of asset.a
  // give 1, where the unedited scene gives 2.
  EXPECT_EQ(scene->library().committed().cache.size(), 1u);
}

TEST(PublicScene, RevisionBeforeCountBeforeDecode) {
  scene_test::SceneChain s;
  auto admitted = s.chain.admit_scene();
  ASSERT_TRUE(admitted);
  Limits one;
  one.instances = 1;
  // Another pack: the revision is refused even though the count is also too large.
  auto other = PublicScene::create(*smoke::admit_fixture(), *admitted, one);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error(ErrorCode::Admission, "scene/pack semantic revision differs"));
  // With the matching pack the revision check passes, so the same limit now shows the count
  // refusal: 2 instances against a limit of 1.
  auto count = PublicScene::create(s.chain.admitted_pack(), *admitted, one);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), Error(ErrorCode::Capacity, "public scene instance count"));
  Limits two;
  // The limit is inclusive: two instances fit a limit of two.
  two.instances = 2;
  EXPECT_TRUE(PublicScene::create(s.chain.admitted_pack(), *admitted, two));
  // A mesh that no longer decodes refuses the whole scene with the decoder's error.
  auto pack = s.chain.admitted_pack();
  // The pack handle is taken before this write, so the file on disk no longer has the bytes that
  // the manifest's length and digest describe when create reads it.
  s.chain.pack.dir.write("meshes/b.glb", "glTF mesh of b");
  auto broken = PublicScene::create(std::move(pack), *admitted, Limits{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Admission);  // the payload changed after admission
}

TEST(PublicScene, GreenSelectionRefusals) {
  scene_test::SceneChain s;
  auto visual = s.chain.admit_scene();
  ASSERT_TRUE(visual);
  // Equal scenes without the Green's placements.
  auto absent = PublicScene::selected_public_green(s.chain.admitted_pack(), *visual, *visual, Limits{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), Error(ErrorCode::Admission, "public Green selection absent"));
  // Eleven is refused although this scene has only two placements, so the bound is not compared
  // with the scene's own size. The same pair of scenes was refused as absent under default limits,
  // which shows that the count is checked before the selection is looked for.
  Limits eleven;
  eleven.instances = 11;
  auto count = PublicScene::selected_public_green(s.chain.admitted_pack(), *visual, *visual, eleven);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), Error(ErrorCode::Capacity, "public Green instance count"));
  // A component scene that differs in one route tag.
  scene_test::SceneChain t;
  t.chain.mutate_scene([](sl_platform::json::Value& scene) {
    for (auto& m : scene.as_object())
      if (m.key == "instances")
        for (auto& pm : m.value.as_array()[0].as_object())
          if (pm.key == "route_tags") pm.value = sl_platform::json::Value::array();
  });
  t.write();
  auto component = t.chain.admit_scene();
  ASSERT_TRUE(component);
  // The limit of eleven would also be refused for its count. Getting the difference error instead
  // fixes the order: whole scene first, then count, then absence.
  auto differs = PublicScene::selected_public_green(s.chain.admitted_pack(), *visual, *component, eleven);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error(), Error(ErrorCode::Admission, "public Green whole scene differs"));
}

}  // namespace
}  // namespace public_scene_test
