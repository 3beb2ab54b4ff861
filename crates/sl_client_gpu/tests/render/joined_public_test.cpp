// The public visuals over the content release this build ships: prepared from the admitted public
// sources, uploaded to a real device and drawn with three actors on the green. With
// TESSARY_KEEP_CAPTURES=<dir>, the captures are kept there for a person to look at:
// public-green-actors.png, and public-green-rabbits-<view>-<time>.png from the player's camera and
// from close by at two moments of the actors' Idle clip.
#include "sl_client_gpu/joined/public.hpp"

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/actor_preview/activation.hpp"
#include "sl_client_gpu/frame/public_green.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "sl_platform/png.hpp"
#include "support/public_release.hpp"

namespace joined_public_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;
using namespace std::chrono_literals;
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

// Three Trinity actors disclosed on the green in a row from west to east, `spacing` apart around
// `middle`, the middle one facing `facing_ddeg` and the others turned `turn_ddeg` either way.
std::vector<sl_client_core::KnownRow> trinity_rows(const Prepared& s, GroundPoint middle, std::int32_t spacing,
                                                   std::int16_t facing_ddeg, std::int16_t turn_ddeg = 0) {
  using namespace sl_client_core;
  std::vector<KnownRow> rows;
  std::uint16_t key = 1;
  for (const std::int32_t def : {51, 52, 53}) {
    const GroundPoint at{middle.first + (def - 52) * spacing, middle.second};
    EXPECT_TRUE(public_green_ground(*s.frame, at)) << at.first << "," << at.second;
    KnownRow row = KnownRow::fresh(RowKey{9, key++});
    row.position_mm = at;
    row.band = sl_intent::Band::Near;  // near rows carry their facing
    row.facing_ddeg = static_cast<std::int16_t>(facing_ddeg + (def - 52) * turn_ddeg);
    row.presentation = *sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(def));
    rows.push_back(row);
  }
  return rows;
}

Result<Frame> green_frame(const Prepared& s, const PreparedPublicJoined& prepared,
                          std::span<const sl_client_core::KnownRow> rows, sl_client_core::CameraView camera,
                          Dimensions size) {
  const sl_client_core::SceneView scene(s.catalog.identity(), camera, std::nullopt, rows, 5);
  return prepare_public_green(scene, prepared.bindings(), prepared.scenery(), *s.frame, Limits{}, size);
}

// Writes a capture into the directory TESSARY_KEEP_CAPTURES names; without it, nothing is written.
void keep_png(const std::string& name, std::uint32_t width, std::uint32_t height,
              const std::vector<std::uint8_t>& rgba) {
  const char* dir = std::getenv("TESSARY_KEEP_CAPTURES");
  if (dir == nullptr || *dir == '\0') return;
  constexpr std::size_t PNG_BYTE_BOUND = 16u << 20;
  auto png = sl_platform::png::encode_rgba8(width, height, rgba, {}, PNG_BYTE_BOUND);
  ASSERT_TRUE(png) << png.error();
  std::ofstream out(fs::path(dir) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_TRUE(out.good()) << "cannot write " << (fs::path(dir) / name);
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
  const CameraView camera{CameraRig{RigAttachment::point(-5000, 7500), 20'000, -45'000, 0}, GroundPoint{-5000, 7500}};
  const auto rows = trinity_rows(s, {-5000, 10000}, 2000, 1800);
  auto frame = green_frame(s, *prepared, rows, camera, {640, 400});
  ASSERT_TRUE(frame) << frame.error().display();
  std::size_t drawn = 0;
  for (const auto& draw : frame->draws) drawn += draw.actor ? 1 : 0;
  EXPECT_EQ(drawn, 3u);

  auto captured = renderer.capture(*frame, 640, 400);
  ASSERT_TRUE(captured) << captured.error().display();
  keep_png("public-green-actors.png", 640, 400, captured->pixels);
  // Something other than the clear colour covers much of the view.
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < captured->pixels.size(); i += 4)
    distinct += captured->pixels[i] != captured->pixels[0] || captured->pixels[i + 1] != captured->pixels[1] ||
                captured->pixels[i + 2] != captured->pixels[2];
  EXPECT_GT(distinct, captured->pixels.size() / 4 / 4);
}

// A pixel of the actors' chestnut coat, lit or in shade: a red-leaning brown.
bool chestnut(const std::uint8_t* p) {
  return p[0] > 40 && p[0] > p[1] * 3 / 2 && p[1] > p[2] && p[0] - p[2] > 30;
}

TEST(PublicJoinedPrepare, RabbitsIdleOnTheGreen) {
  const auto& s = sources();
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared) << prepared.error().display();
  Renderer renderer = render_test::make_renderer();
  ASSERT_TRUE(prepared->preload(renderer));

  // Three actors on the green north of the temple, facing north. The player's camera at the
  // distance and pitch a joined session starts with, following the middle one and turned to look
  // south at them; and a closer look from 1.2 m above a point 1.36 m short of them, looking down
  // at 35 degrees, so that the line of sight meets them mid-view.
  using namespace sl_client_core;
  const GroundPoint middle{-3000, 11000};
  const auto rows = trinity_rows(s, middle, 800, 0, 300);
  const CameraView player{
      joined::joined_start_rig(CameraRig{RigAttachment::point(middle.first, middle.second), 0, 0, 180'000}), middle};
  const GroundPoint short_of{middle.first, middle.second + 1360};
  const CameraView close{CameraRig{RigAttachment::point(short_of.first, short_of.second), 0, -35'000, 180'000},
                         short_of};
  constexpr std::uint32_t WIDTH = 640, HEIGHT = 400;
  std::map<std::string, std::vector<std::uint8_t>> shots;
  for (const auto& [view, camera] : {std::pair{"player", player}, std::pair{"close", close}}) {
    auto frame = green_frame(s, *prepared, rows, camera, {WIDTH, HEIGHT});
    ASSERT_TRUE(frame) << frame.error().display();
    auto empty = green_frame(s, *prepared, {}, camera, {WIDTH, HEIGHT});
    ASSERT_TRUE(empty) << empty.error().display();
    auto green = renderer.capture(*empty, WIDTH, HEIGHT);
    ASSERT_TRUE(green) << green.error().display();
    for (const auto& [moment, elapsed] : {std::pair{"0.9s", 900ms}, std::pair{"2.2s", 2200ms}}) {
      ASSERT_TRUE(renderer.set_presentation_time(elapsed));
      auto captured = renderer.capture(*frame, WIDTH, HEIGHT);
      ASSERT_TRUE(captured) << captured.error().display();
      const std::string name = std::string("public-green-rabbits-") + view + "-" + moment;
      keep_png(name + ".png", WIDTH, HEIGHT, captured->pixels);
      // Where the actors cover the green, they are chestnut.
      std::size_t covered = 0, brown = 0;
      for (std::size_t i = 0; i < captured->pixels.size(); i += 4) {
        if (std::equal(&captured->pixels[i], &captured->pixels[i + 3], &green->pixels[i])) continue;
        ++covered;
        brown += chestnut(&captured->pixels[i]) ? 1 : 0;
      }
      SCOPED_TRACE(name);
      EXPECT_GT(covered, std::string_view(view) == "close" ? WIDTH * HEIGHT / 50 : 100u);
      EXPECT_GT(brown, covered * 3 / 5);
      shots[name] = std::move(captured->pixels);
    }
  }
  // The Idle clip moves them between the two moments.
  EXPECT_TRUE(shots["public-green-rabbits-close-0.9s"] != shots["public-green-rabbits-close-2.2s"]);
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
