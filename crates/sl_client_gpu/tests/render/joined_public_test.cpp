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
#include "sl_client_gpu/actor_preview/activation.hpp"
#include "sl_client_gpu/frame/public_green.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/png_writer.hpp"
#include "support/public_release.hpp"

namespace joined_public_test {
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
    const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, root);
    standard = layout.standard;
    geometry = layout.geometry;
    rules = layout.rules;
    visual = layout.visual;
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

// The shipped server kit template aimed at loopback: the world and catalog the release binds.
sl_transport::ServerKit release_kit() {
  const std::string text = test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:40000");
  auto kit = sl_transport::ServerKit::parse(text);
  EXPECT_TRUE(kit.has_value()) << text;
  return *kit;
}

joined::DiagnosticHost host_of(const sl_transport::ServerKit& kit, const std::shared_ptr<joined_fixtures::Script>& script,
                               const joined_fixtures::Env& env) {
  auto host = joined::DiagnosticHost::connect_with(kit, joined_fixtures::scripted(script), std::chrono::seconds(60),
                                                   env.environment());
  EXPECT_TRUE(host) << host.error().display();
  return std::move(*host);
}

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(PublicJoinedBind, BoundToTheReleaseHostThenRefusedAfterAForeignCatalog) {
  using namespace joined_fixtures;
  const auto& s = sources();
  Env env;
  auto script = std::make_shared<Script>();
  auto host = host_of(release_kit(), script, env);
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto ids = prepared->asset_ids();
  auto ready = PreparedPublicJoined::bind(std::move(*prepared), host);
  ASSERT_TRUE(ready) << ready.error().display();
  ASSERT_TRUE(ready->validate_host(host));

  auto context = ready->diagnostic_context(host);
  ASSERT_TRUE(context) << context.error().display();
  const auto& members = context->value.as_object();
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.key);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(keys.size(), 17u);
  const auto text = [&](std::string_view key) -> std::string {
    for (const auto& member : members)
      if (member.key == key) return member.value.is_string() ? member.value.as_string() : std::string("<not text>");
    return "<absent>";
  };
  EXPECT_EQ(text("catalog").size(), 24u);
  EXPECT_TRUE(lower_hex(text("catalog")));
  EXPECT_EQ(text("world_instance").size(), 32u);
  EXPECT_TRUE(lower_hex(text("world_instance")));
  EXPECT_EQ(text("gameplay").size(), 64u);
  EXPECT_EQ(text("profile"), "standard");
  EXPECT_EQ(text("scene_scope"), joined::LABEL);
  EXPECT_EQ(text("actor_scope"), actor_preview::IDLE_LABEL);
  EXPECT_EQ(text("source_authority"), "held original component; visual overlay is presentation only");
  EXPECT_EQ(text("visual_manifest_sha256"), s.visual.manifest_sha256());

  auto [library, presentation, moved_ids] = std::move(*ready).into_parts();
  EXPECT_EQ(moved_ids, ids);
  EXPECT_EQ(library.pack().manifest_sha256(), s.visual.manifest_sha256());
  // Before the first disclosed state there is nothing to draw, and that is no error.
  auto waiting = presentation.prepare_frame(host, 640, 400);
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_FALSE(waiting->has_value());
  ASSERT_TRUE(presentation.highlight_reader(host));
  ASSERT_TRUE(presentation.record_presented_camera(host));
  {  // A highlight opened under another public context is not shown.
    const auto other = joined_fixtures::reader();
    auto image = other.encode_highlight(joined_fixtures::live_recording());
    ASSERT_TRUE(image) << image.error().display();
    auto view = other.verify_highlight_bytes(*image);
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(presentation.prepare_highlight(host, *view, 640, 400).error(),
              Error(ErrorCode::Admission, "highlight public context differs"));
  }

  // The server announces another catalog: every host operation is refused, world and frame alike.
  script->polls.push_back(poll_of({catalog_frame(sl_intent::CatalogIdentity{9, 9})}));
  env.advance(std::chrono::milliseconds(2));
  (void)host.service(*env.now);
  ASSERT_TRUE(host.core().catalog_mismatched());
  const Error differs(ErrorCode::Admission, "public world/frame/catalog binding differs");
  EXPECT_EQ(presentation.prepare_frame(host, 640, 400).error(), differs);
  EXPECT_EQ(presentation.record_presented_camera(host).error(), differs);
  EXPECT_EQ(presentation.highlight_reader(host).error(), differs);
  EXPECT_EQ(presentation.capture_highlight(host).error(), differs);
}

TEST(PublicJoinedBind, AForeignHostIsRefused) {
  using namespace joined_fixtures;
  const auto& s = sources();
  Env env;
  auto host = host_of(kit(), std::make_shared<Script>(), env);  // another world and catalog
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto refused = PreparedPublicJoined::bind(std::move(*prepared), host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(ErrorCode::Admission, "public world/frame/catalog binding differs"));
}

}  // namespace
}  // namespace joined_public_test
