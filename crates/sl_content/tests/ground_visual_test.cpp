/*
 * Checks how check_visual_instances compares a visual pack with an authority pack. Both start from
 * the same scenery, one is edited, and each is written out and admitted before the comparison.
 * Edits therefore have to leave a pack that admission accepts, or the test stops with an exception
 * before the check runs.
 */
#include "sl_content/ground_source/visual.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sl_content/pack_manifest.hpp"
#include "support/pack_builder.hpp"

namespace sl_content::ground_source {
namespace ground_visual_test {
namespace {

using testing::PackBuilder;
using E = GroundSourceError;

// A standard pack holding the ten scenery meshes (and the builder's own asset.a).
void scenery(PackBuilder& pack) {
  pack.manifest.profile = AssetProfile::Standard;
  for (std::size_t i = 0; i < VISUAL_MESH_IDS.size(); ++i) {
    PackAsset& asset = pack.add_asset("s" + std::to_string(i));
    asset.id = std::string(VISUAL_MESH_IDS[i]);
  }
}

// Removes the asset and the payloads only it names.
void remove_asset(PackBuilder& pack, std::string_view id) {
  // The id must be present, since the iterator is used without a test for end().
  auto asset = std::find_if(pack.manifest.assets.begin(), pack.manifest.assets.end(),
                            [&](const PackAsset& a) { return a.id == id; });
  // These are copies, taken before the erase below ends the asset they come from; the payload
  // filter still needs them.
  const std::vector<std::string> names{asset->lods[0].mesh, asset->collision.payload, asset->interaction.payload};
  pack.manifest.assets.erase(asset);
  std::erase_if(pack.manifest.payloads, [&](const PackPayload& p) {
    return std::find(names.begin(), names.end(), p.id) != names.end();
  });
}

AdmittedPack admit(PackBuilder& pack) {
  // The pin comes from writing the manifest, so edits must be complete by now. Admission is asked
  // for the pack's own profile, which lets the hd case get through to the comparison.
  const std::string pin = pack.write_manifest();
  auto admitted = admit_pack(pack.root(), "pack.json", pin, pack.manifest.profile);
  if (!admitted) throw std::logic_error("fixture pack refused: " + admitted.error().to_string());
  return std::move(*admitted);
}

// Only the visual pack is edited. Fresh builders on each call keep one case's changes out of the
// next.
GroundResult<void> check(const std::function<void(PackBuilder&)>& edit) {
  PackBuilder authority;
  scenery(authority);
  PackBuilder visual;
  scenery(visual);
  edit(visual);
  return check_visual_instances(admit(authority), admit(visual));
}

TEST(PublicVisualCheck, Table) {
  struct Case {
    const char* name;
    std::function<void(PackBuilder&)> edit;
    GroundResult<void> expected;
  };
  // Looks up by id because the builder's own asset shares the list, and returns a reference so
  // that edits reach the manifest.
  const auto asset = [](PackBuilder& p, std::size_t i) -> PackAsset& {
    for (PackAsset& a : p.manifest.assets) {
      if (a.id == VISUAL_MESH_IDS[i]) return a;
    }
    throw std::logic_error("no asset");
  };
  const Case cases[] = {
      {"identical", [](PackBuilder&) {}, {}},
      {"extra assets and payloads", [](PackBuilder& p) { p.add_asset("more"); }, {}},
      {"hd profile", [](PackBuilder& p) { p.manifest.profile = AssetProfile::Hd; }, std::unexpected(E::Pin)},
      {"content id", [](PackBuilder& p) { p.manifest.content_id = "other"; }, std::unexpected(E::Pin)},
      {"temple mesh differs",
       [&](PackBuilder& p) {
         const std::string mesh = asset(p, 7).lods[0].mesh;
         for (PackPayload& payload : p.manifest.payloads) {
           if (payload.id == mesh) {
             // The size and hash are updated with the file ("another temple" is 14 bytes), so the
             // pack agrees with itself and differs only from the authority.
             p.dir.write(payload.path, "another temple");
             payload.bytes = 14;
             payload.sha256 = testing::sha256_hex("another temple");
           }
         }
       },
       std::unexpected(E::Pin)},
      {"oak tree missing",
       [](PackBuilder& p) { remove_asset(p, VISUAL_MESH_IDS[8]); },
       std::unexpected(E::Reference)},
      {"first missing, later differs",
       [&](PackBuilder& p) {
         // Two faults at once: a changed record alone gives Pin, as the last case shows for mesh
         // 2, but here the absence of mesh 0 decides the result.
         asset(p, 5).materials[0].roughness_permille = 10;
         remove_asset(p, VISUAL_MESH_IDS[0]);
       },
       std::unexpected(E::Reference)},
      {"asset record differs", [&](PackBuilder& p) { asset(p, 2).materials[0].double_sided = true; },
       std::unexpected(E::Pin)},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.edit), c.expected) << c.name;
}

TEST(PublicVisualCheck, DependenciesAreRefusedEvenWhenBothAgree) {
  PackBuilder authority;
  scenery(authority);
  // Both packs get the same dependency, on an asset each of them holds, so no difference between
  // them can explain the Pin result.
  authority.manifest.assets.back().depends_on = {"asset.a"};
  PackBuilder visual;
  scenery(visual);
  visual.manifest.assets.back().depends_on = {"asset.a"};
  EXPECT_EQ(check_visual_instances(admit(authority), admit(visual)), std::unexpected(E::Pin));
}

}  // namespace
}  // namespace ground_visual_test
}  // namespace sl_content::ground_source
