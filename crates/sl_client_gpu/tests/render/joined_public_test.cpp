// The public visuals over the content release this build ships: prepared from the admitted public
// sources, uploaded to a real device and drawn with three actors on the green. The capture is kept
// as public-green-actors.png for inspection.
#include "sl_client_gpu/joined/public.hpp"

#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/frame/public_green.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "support/png_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;
using sl_client_gpu::joined::PreparedPublicJoined;
using sl_client_gpu::public_joined::sources::Prepared;

// The shipped release laid out as the public start reads it.
struct Release {
  fs::path root;
  fs::path standard, geometry, rules, visual;

  Release() {
    char pattern[] = "/tmp/tessary-public-visuals-XXXXXX";
    root = ::mkdtemp(pattern);
    const fs::path release(tessary::release_pins::RELEASE_DIR);
    standard = root / "standard";
    geometry = root / "geometry";
    rules = root / "rules";
    visual = root / "visual";
    fs::copy(release / "standard", standard, fs::copy_options::recursive);
    fs::copy(release / "visual", visual, fs::copy_options::recursive);
    fs::copy(release / "green", geometry, fs::copy_options::recursive);
    fs::copy(release / "rules", rules, fs::copy_options::recursive);
    fs::copy_file(release / "world/world_layout.json", standard / "world_layout.json");
    fs::copy_file(release / "world/standard_scope.json", standard / "semantic_scope.json");
    fs::copy_file(release / "world/public_scene.json", standard / "scene.json");
    fs::copy_file(release / "world/visual_scope.json", visual / "semantic_scope.json");
    fs::copy_file(release / "world/public_scene.json", visual / "scene.json");
  }
  ~Release() { fs::remove_all(root); }

  Prepared load() const {
    auto prepared = Prepared::load(standard, geometry, rules, visual.string(), "pack.json",
                                   tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().debug();
    return std::move(*prepared);
  }
};

// The admitted sources, loaded once for the binary (admission decodes the whole release).
const Prepared& sources() {
  static const Release release;
  static const Prepared prepared = release.load();
  return prepared;
}

Result<PreparedPublicJoined> prepare(const Prepared& s) {
  return PreparedPublicJoined::prepare(s.frame, s.visual, s.scene, s.catalog);
}

TEST(PublicJoinedPrepare, AssetIdsAreTheScenerysAndTheActorsSortedOnce) {
  const auto& s = sources();
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto& ids = prepared->asset_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
  EXPECT_EQ(std::ranges::count(ids, std::string(actor_preview::ASSET)), 1);
  // Every placement's asset is among them, and nothing else but the actor.
  std::vector<std::string> expected;
  for (const auto& placement : prepared->scenery()) expected.emplace_back(placement.asset_id.view());
  expected.emplace_back(actor_preview::ASSET);
  std::ranges::sort(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_FALSE(prepared->scenery().empty());
  // The library's pack is the admitted visual pack.
  EXPECT_EQ(prepared->pack().manifest_sha256(), s.visual.manifest_sha256());
}

TEST(PublicJoinedPrepare, Refusals) {
  const auto& s = sources();
  {  // A catalog that fails its own rules (a repeated definition).
    auto catalog = s.catalog;
    catalog.definitions.push_back(catalog.definitions.front());
    ASSERT_FALSE(catalog.validate());
    auto refused = PreparedPublicJoined::prepare(s.frame, s.visual, s.scene, catalog);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorCode::Admission, "public catalog refused"));
  }
  {  // A visual pack other than the component's public visual source.
    auto refused = PreparedPublicJoined::prepare(s.frame, render_test::quads(), s.scene, s.catalog);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorCode::Admission, "public Green visual source differs"));
  }
  {  // The catalog is checked before the pack.
    auto catalog = s.catalog;
    catalog.definitions.push_back(catalog.definitions.front());
    auto refused = PreparedPublicJoined::prepare(s.frame, render_test::quads(), s.scene, catalog);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorCode::Admission, "public catalog refused"));
  }
}

TEST(PublicJoinedPrepare, PreloadedAndDrawnWithActorsOnTheGreen) {
  const auto& s = sources();
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared) << prepared.error().display();
  Renderer renderer = render_test::make_renderer();
  auto loaded = prepared->preload(renderer);
  ASSERT_TRUE(loaded) << loaded.error().display();

  // Three Trinity actors on the green in front of the camera.
  using namespace sl_client_core;
  CameraView camera{CameraRig{RigAttachment::point(-5000, 7500), 20'000, -45'000, 0}, GroundPoint{-5000, 7500}};
  std::vector<KnownRow> rows;
  const std::array<std::array<std::int32_t, 3>, 3> actors = {{{51, -7000, 10000}, {52, -5000, 10000}, {53, -3000, 10000}}};
  std::uint16_t key = 1;
  for (const auto& [def, east, north] : actors) {
    ASSERT_TRUE(public_green_ground(*s.frame, {east, north})) << east << "," << north;
    KnownRow row = KnownRow::fresh(RowKey{9, key++});
    row.position_mm = {east, north};
    row.facing_ddeg = 1800;
    row.presentation = *sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(def));
    rows.push_back(row);
  }
  const SceneView scene(s.catalog.identity(), camera, std::nullopt, rows, 5);
  auto frame = prepare_public_green(scene, prepared->bindings(), prepared->scenery(), *s.frame, Limits{}, {640, 400});
  ASSERT_TRUE(frame) << frame.error().display();
  std::size_t drawn = 0;
  for (const auto& draw : frame->draws) drawn += draw.actor ? 1 : 0;
  EXPECT_EQ(drawn, 3u);

  auto captured = renderer.capture(*frame, 640, 400);
  ASSERT_TRUE(captured) << captured.error().display();
  const auto png = test_support::rgba_png(640, 400, captured->pixels);
  std::ofstream("public-green-actors.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Something other than the clear colour covers much of the view.
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < captured->pixels.size(); i += 4)
    distinct += captured->pixels[i] != captured->pixels[0] || captured->pixels[i + 1] != captured->pixels[1] ||
                captured->pixels[i + 2] != captured->pixels[2];
  EXPECT_GT(distinct, captured->pixels.size() / 4 / 4);
}

}  // namespace
