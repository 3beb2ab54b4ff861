// The Trinity activation over a public scene with the generated rabbit as the preview actor.
#include <gtest/gtest.h>

#include "scene/scene_chain.hpp"
#include "sl_client_gpu/actor_preview/activation.hpp"
#include "sl_platform/crypto.hpp"
#include "content_builders/rabbit_rig.hpp"

namespace actor_preview_test {
namespace {

using namespace sl_client_gpu;

// A valid catalog with the three definitions the activation binds (51, 52, 53) and a villager (7)
// that must stay unbound. The refusal tests each change a single thing in a fresh copy, so an
// error can be traced to that change.
sl_content::PresentationCatalog trinity_catalog() {
  sl_content::PresentationCatalog c;
  c.schema_version = 1;
  c.catalog_id = "tests.trinity";
  c.catalog_version = 1;
  for (const auto& [id, semantic] : std::vector<std::pair<std::uint16_t, std::string>>{
           {7, "villager"}, {51, "warrior"}, {52, "priest"}, {53, "ranger"}}) {
    sl_content::PresentationDef d;
    d.id = id;
    d.semantic = semantic;
    d.height_mm = 1800;
    d.ground_anchor = sl_content::GroundAnchor::Feet;
    d.default_clip = "idle";
    c.definitions.push_back(d);
  }
  return c;
}

// Each test calls `build` first, which writes the pack, and then `scene`, which admits it and
// decodes it against `pin`. The two calls are given the same profile.
class ActorPreview : public ::testing::Test {
 protected:
  // The scene chain's pack with the preview actor (the generated rabbit) added, in `profile`.
  void build(sl_content::AssetProfile profile, bool place_actor_as_scenery = false) {
    const auto rig = test_support::build_rig(test_support::make_rabbit_rig());
    // The pin is the size and hash of the very bytes stored as the mesh payload below, so pin and
    // pack agree by construction.
    pin = {rig.size(), sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(rig))};
    auto& pack = s.chain.pack;
    sl_content::PackAsset& actor = pack.add_asset("preview");
    // The asset and its material take the ids the activation looks for. The level of detail names
    // its material by id, so both places must change together, while the payload keeps the name
    // "mesh.preview".
    actor.id = std::string(actor_preview::ASSET);
    actor.materials[0].id = std::string(actor_preview::MATERIAL);
    actor.lods[0].materials = {std::string(actor_preview::MATERIAL)};
    scene_test::replace_payload(pack, "mesh.preview", std::string(rig.begin(), rig.end()));
    pack.manifest.profile = profile;
    if (place_actor_as_scenery)
      s.chain.mutate_scene([](sl_platform::json::Value& scene) {
        // Points the second placed instance at the preview actor by editing the scene's JSON; the
        // other instances are left alone.
        for (auto& m : scene.as_object())
          if (m.key == "instances")
            for (auto& pm : m.value.as_array()[1].as_object())
              if (pm.key == "asset_id") pm.value = std::string(actor_preview::ASSET);
      });
    // Comes last so that the written files include the new asset, the profile and any change to
    // the scene.
    s.write();
  }
  // Admits everything anew on each call, so one `build` can supply several scenes. The tests need
  // this because an activation takes its scene by move.
  Result<PublicScene> scene(sl_content::AssetProfile profile) {
    auto admitted = s.chain.admit_world();
    auto pack = sl_content::admit_pack(s.chain.pack.root(), "pack.json", s.chain.pack_pin, profile);
    EXPECT_TRUE(pack) << pack.error().to_string();
    auto placed = sl_content::admit_scene(*pack, sl_content::testing::bytes_of(s.chain.scope_text),
                                          sl_content::testing::bytes_of(s.chain.scene_text),
                                          sl_content::testing::bytes_of(s.chain.layout_text), *admitted);
    EXPECT_TRUE(placed);
    return PublicScene::create(std::move(*pack), *placed, Limits{}, pin);
  }

  scene_test::SceneChain s;
  actor_preview::PreviewPin pin;
};

TEST_F(ActorPreview, BindsTheTrinityToTheIdleActor) {
  build(sl_content::AssetProfile::Standard);
  auto decoded = scene(sl_content::AssetProfile::Standard);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto catalog = trinity_catalog();
  auto preview = TrinityBindPosePreview::activate_idle(std::move(*decoded), catalog);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_TRUE(preview->library().exact_trinity_idle());
  const AssetHandle actor = preview->library().committed().asset(actor_preview::ASSET);
  ASSERT_TRUE(actor);
  EXPECT_TRUE(actor->has_idle());
  // The scene's two placed instances are still there as scenery; the actor is not added to them.
  EXPECT_EQ(preview->scenery().size(), 2u);
  const auto entries = preview->bindings().entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::uint16_t id : {std::uint16_t{51}, std::uint16_t{52}, std::uint16_t{53}}) {
    // The lookup takes the catalog's identity as well as the definition id, so a binding is tied
    // to the catalog it was made from.
    const AssetId* bound = preview->bindings().lookup(catalog.identity(), sl_intent::PresentationDefId::from_raw(id));
    ASSERT_TRUE(bound) << id;
    EXPECT_EQ(*bound, actor_preview::ASSET);
  }
  // The villager is in the same catalog but is not one of the three, so it gets no binding.
  EXPECT_FALSE(preview->bindings().lookup(catalog.identity(), sl_intent::PresentationDefId::from_raw(7)));
  auto [library, bindings, scenery] = std::move(*preview).into_parts();
  EXPECT_EQ(scenery.size(), 2u);
  EXPECT_EQ(bindings.entries().size(), 3u);
}

TEST_F(ActorPreview, Refusals) {
  build(sl_content::AssetProfile::Compact);
  // Compact: refused before the catalog is looked at.
  sl_content::PresentationCatalog broken;
  auto compact = TrinityBindPosePreview::activate_idle(*scene(sl_content::AssetProfile::Compact), broken);
  ASSERT_FALSE(compact);
  // The empty catalog could not supply the three definitions either, so the profile message shows
  // which check comes first.
  EXPECT_EQ(compact.error(), Error(ErrorCode::Admission, "preview requires Standard"));
}

TEST_F(ActorPreview, CatalogRefusals) {
  build(sl_content::AssetProfile::Standard);
  sl_content::PresentationCatalog invalid = trinity_catalog();
  invalid.definitions.push_back(invalid.definitions.back());  // a duplicate id
  // The repeated ranger makes the catalog itself invalid, which has its own message. The two later
  // cases remain valid catalogs and fail only on the Trinity definitions.
  auto r = TrinityBindPosePreview::activate_idle(*scene(sl_content::AssetProfile::Standard), invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorCode::Admission, "invalid preview presentation catalog"));
  auto centre = trinity_catalog();
  // Index 2 is the priest because the order is villager, warrior, priest, ranger. One wrong anchor
  // among the three is enough to refuse the whole activation.
  centre.definitions[2].ground_anchor = sl_content::GroundAnchor::Centre;  // priest
  r = TrinityBindPosePreview::activate_idle(*scene(sl_content::AssetProfile::Standard), centre);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorCode::Admission, "Trinity definition differs"));
  auto without_ranger = trinity_catalog();
  without_ranger.definitions.pop_back();
  r = TrinityBindPosePreview::activate_idle(*scene(sl_content::AssetProfile::Standard), without_ranger);
  ASSERT_FALSE(r);
  // A missing definition gives the same error as an altered one.
  EXPECT_EQ(r.error(), Error(ErrorCode::Admission, "Trinity definition differs"));
}

TEST_F(ActorPreview, ActorPlacedAsSceneryIsRefused) {
  build(sl_content::AssetProfile::Standard, true);
  // As scenery the skinned rig goes through the ordinary decoder, which refuses skins: the
  // scene itself is refused before any activation.
  auto decoded = scene(sl_content::AssetProfile::Standard);
  // The failure comes from `PublicScene::create`; the admission steps before it in `scene` are
  // still expected to succeed.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, ErrorCode::UnsupportedAsset) << decoded.error().debug();
}

}  // namespace
}  // namespace actor_preview_test
