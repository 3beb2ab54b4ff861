/*
 * Checks a content release from generation to use: repeatable bytes, admission of packs, world and
 * scene under their pins, binding of the rules, the green's ground component and the server kit.
 * Most tests read one shared copy of the shipped release, and the helpers admit its parts in the
 * order the library needs: pack and world first, then the scene, then the component that takes
 * ownership of all three. Tests that write work on a copy of their own. Many expected counts
 * follow from the loops in town.cpp, so a change to the town shows up here as a changed number.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>
#include <vector>

#include "content_release/release.hpp"
#include "content_release/release_copy.hpp"
#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_content/ground_source/component.hpp"
#include "sl_content/ground_source/visual.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"
#include "sl_content/world_import/public_green.hpp"
#include "sl_platform/json.hpp"
#include "sl_transport/kit.hpp"
#include "test_paths.hpp"

namespace content_release_test {
namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
using content_release::ReleaseCopy;
using sl_content::AssetProfile;

// The mesh assets of the green's fixed scenery, which the visual pack must carry unchanged.
const std::vector<std::string> VISUAL_MESH_IDS = {
    "thistlecombe.mesh.thistlecombe.ground.0.0.instance.0.d5ba89d71aac",
    "thistlecombe.mesh.thistlecombe.ground.n16.0.instance.0.077e419073a8",
    "thistlecombe.mesh.thistlecombe.notice_board.green.0.426c1387192b",
    "thistlecombe.mesh.thistlecombe.ground.0.16.instance.0.51065306e719",
    "thistlecombe.mesh.thistlecombe.ground.n16.16.instance.0.827b22b8f488",
    "thistlecombe.mesh.thistlecombe.ground.0.n16.instance.0.aaea251549ba",
    "thistlecombe.mesh.thistlecombe.ground.n16.n16.instance.0.af0bf21f5e12",
    "thistlecombe.mesh.thistlecombe.temple.main.0.5bf6df5e2b4f",
    "thistlecombe.mesh.thistlecombe.oak_tree.green_west.0.92faab523aa4",
    "thistlecombe.mesh.thistlecombe.prop.bay1.market_bay.0.de5bfa6f361c",
};

// The twelve placements of the green that the public town shows.
const std::vector<std::string> PUBLIC_GREEN_IDS = {
    "thistlecombe.object.thistlecombe.ground.0.0.instance.0.d5ba89d71aac",
    "thistlecombe.object.thistlecombe.ground.n16.0.instance.0.077e419073a8",
    "thistlecombe.object.thistlecombe.notice_board.green.0.426c1387192b",
    "thistlecombe.object.thistlecombe.ground.0.16.instance.0.51065306e719",
    "thistlecombe.object.thistlecombe.ground.n16.16.instance.0.827b22b8f488",
    "thistlecombe.object.thistlecombe.ground.0.n16.instance.0.aaea251549ba",
    "thistlecombe.object.thistlecombe.ground.n16.n16.instance.0.af0bf21f5e12",
    "thistlecombe.object.thistlecombe.temple.main.0.5bf6df5e2b4f",
    "thistlecombe.object.thistlecombe.oak_tree.green_west.0.92faab523aa4",
    "thistlecombe.object.thistlecombe.prop.bay1.market_bay.0.de5bfa6f361c",
    "thistlecombe.object.thistlecombe.prop.bay2.market_bay.0.4e3b70c8ca69",
    "thistlecombe.object.thistlecombe.prop.bay3.market_bay.0.3d82b5a74597",
};

// A view of the string's own storage, not a copy, so the string must outlive it. A temporary lasts
// until the end of the full expression, which is enough for an argument to a call, but a span kept
// from one would dangle.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every regular file under `root` by relative path, with its bytes.
std::map<std::string, std::string> files_under(const std::string& root) {
  // Directory iteration has no fixed order; the sorted map makes two trees comparable whatever
  // order they were walked in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so an empty directory makes no difference to a comparison.
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on platforms that translate line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    // The cut assumes a root without a trailing slash: "/tmp/r" and "/tmp/r/world/x" give
    // "world/x", while a root of "/tmp/r/" would lose the first letter.
    out[entry.path().string().substr(root.size() + 1)] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The pins the build compiled in, as the generator returns them.
content_release::Pins shipped_pins() {
  namespace pins = tessary::release_pins;
  // The generated header has a pin type of its own, so length and digest are carried over into the
  // library's type.
  const auto pin = [](const pins::SourcePin& p) { return content_release::SourcePin{p.bytes, std::string(p.sha256)}; };
  content_release::Pins p;
  p.standard_manifest_sha256 = pins::STANDARD_PACK_MANIFEST_SHA256;
  p.visual_manifest_sha256 = pins::VISUAL_PACK_MANIFEST_SHA256;
  p.world.layout_sha256 = pins::WORLD_LAYOUT_SHA256;
  // Filled by position: revision, plan, recipe, projector. Swapped strings would still compile;
  // the comparison of whole Pins values in the first test is what would show it.
  p.world.source = {std::string(pins::SOURCE_REVISION), std::string(pins::SOURCE_PLAN_SHA256),
                    std::string(pins::SOURCE_RECIPE_SHA256), std::string(pins::SOURCE_PROJECTOR_SHA256)};
  p.world.rules_sha256 = pins::RULES_SHA256;
  p.cook = pin(pins::GREEN_COOK);
  p.town = pin(pins::GREEN_TOWN);
  p.region = pin(pins::GREEN_REGION);
  p.route_recipe = pin(pins::GREEN_ROUTE_RECIPE);
  p.preview_actor_glb = {pins::PREVIEW_ACTOR_GLB_BYTES, std::string(pins::PREVIEW_ACTOR_GLB_SHA256)};
  p.catalog_version = pins::CATALOG_VERSION;
  p.catalog_semantic_hash = pins::CATALOG_SEMANTIC_HASH;
  return p;
}

// A copy of the release the build shipped, with its compiled-in pins: writing the release anew
// costs seconds in every test process, and SameBytesOnEveryRunAndAsTheBuildShipped holds the
// shipped files and pins to a fresh run's.
const ReleaseCopy& shared_release() {
  // Built on first use and then kept for the life of the process. ReleaseCopy can be written to
  // even through a const reference, so a test that changes a file must make its own copy, or later
  // tests would read the change.
  static const ReleaseCopy copy(std::string(tessary::release_pins::RELEASE_DIR), shipped_pins());
  return copy;
}

// The pin has to belong to the directory: the standard and visual packs have different manifests,
// although both are admitted under the Standard profile. Errors go through ADD_FAILURE because the
// ASSERT macros need a function that returns void. The pack is moved out, as some callers hand it
// on for good.
sl_content::AdmittedPack admit(const ReleaseCopy& r, std::string_view dir, const std::string& pin) {
  auto pack = sl_content::admit_pack(r.path(dir), "pack.json", pin, AssetProfile::Standard);
  if (!pack) ADD_FAILURE() << pack.error().to_string();
  return std::move(*pack);
}

// Admits the layout afresh on each call, because the green component consumes the world it is
// given.
sl_content::AdmittedWorld admit_world(const ReleaseCopy& r) {
  auto world = sl_content::admit_world(bytes_of(r.read(content_release::WORLD_LAYOUT)), r.pins().world);
  if (!world) ADD_FAILURE() << sl_content::to_string(world.error());
  return std::move(*world);
}

// Returns the document by value. Callers keep it in a variable, since the references that member
// returns point into it.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON";
  return std::move(*v);
}

// Throws with the key as its message, which GoogleTest reports as a failure of the running test,
// so nested lookups need no check at each level. The reference is valid only while the outer value
// lives.
const json::Value& member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr) throw std::out_of_range(std::string(key));
  return *found;
}

TEST(ContentRelease, SameBytesOnEveryRunAndAsTheBuildShipped) {
  // Without arguments a ReleaseCopy generates the release anew, unlike the shared one, which
  // copies what the build shipped.
  const ReleaseCopy first;
  const ReleaseCopy second;
  EXPECT_EQ(first.pins(), second.pins());
  const auto a = files_under(first.root());
  const auto b = files_under(second.root());
  ASSERT_EQ(a.size(), b.size());
  // Compared through a bool, so that a difference prints this short message and not the content of
  // both trees.
  EXPECT_TRUE(a == b) << "two runs wrote different bytes";

  // The build tree's release and the compiled-in pins are the same release.
  auto shipped = files_under(std::string(tessary::release_pins::RELEASE_DIR));
  // The stamp belongs to the build's directory and not to the release, so it is dropped before the
  // trees are compared.
  shipped.erase("release.stamp");
  EXPECT_TRUE(shipped == a) << "the build's release differs from a fresh one";
  const content_release::Pins& p = first.pins();
  namespace pins = tessary::release_pins;
  // The whole-value comparison decides; the single comparisons after it name the pin that differs.
  EXPECT_EQ(shipped_pins(), p);
  EXPECT_EQ(pins::STANDARD_PACK_MANIFEST_SHA256, p.standard_manifest_sha256);
  EXPECT_EQ(pins::VISUAL_PACK_MANIFEST_SHA256, p.visual_manifest_sha256);
  EXPECT_EQ(pins::WORLD_LAYOUT_SHA256, p.world.layout_sha256);
  EXPECT_EQ(pins::RULES_SHA256, p.world.rules_sha256);
  EXPECT_EQ(pins::SOURCE_REVISION, p.world.source.revision);
  EXPECT_EQ(pins::SOURCE_PLAN_SHA256, p.world.source.plan_sha256);
  EXPECT_EQ(pins::GREEN_COOK.bytes, p.cook.bytes);
  EXPECT_EQ(pins::GREEN_COOK.sha256, p.cook.sha256);
  EXPECT_EQ(pins::GREEN_ROUTE_RECIPE.sha256, p.route_recipe.sha256);
  EXPECT_EQ(pins::PREVIEW_ACTOR_GLB_BYTES, p.preview_actor_glb.bytes);
  EXPECT_EQ(pins::PREVIEW_ACTOR_GLB_SHA256, p.preview_actor_glb.sha256);
  EXPECT_EQ(pins::CATALOG_SEMANTIC_HASH, p.catalog_semantic_hash);
  // The source pins are the files' own lengths and digests.
  EXPECT_EQ(first.read(content_release::GREEN_TOWN).size(), p.town.bytes);
  // Recomputed from the file, so a wrong digest is found even when the compiled-in and the fresh
  // pins agree with each other.
  EXPECT_EQ(sl_content::sha256(first.read(content_release::GREEN_REGION)), p.region.sha256);
}

// Runs the generator program; its exit status.
int run_generator(const std::string& dir, const std::string& header) {
  // The spawn gets this full path, with no shell and no search of PATH, so directory names need no
  // quoting.
  const std::string tool = test_paths::CONTENT_RELEASE_TOOL;
  // The list must end in a null pointer. posix_spawn wants non-const pointers but does not change
  // the strings, which stay alive in this scope until the child has been waited for.
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(dir.c_str()),
                             const_cast<char*>(header.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal also gives -1, so a crash cannot pass for the exit status 1 that one
  // test expects.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ContentRelease, TheGeneratorWritesTheSameBytesTwice) {
  const ReleaseCopy scratch;  // a temporary directory to write the two runs into
  const std::string a = scratch.path("run_a");
  const std::string b = scratch.path("run_b");
  // The header path lies inside the run's own directory, so files_under also picks up the
  // generated sources, under "pins/".
  ASSERT_EQ(run_generator(a, a + "/pins/release_pins.hpp"), 0);
  ASSERT_EQ(run_generator(b, b + "/pins/release_pins.hpp"), 0);
  auto first = files_under(a);
  auto second = files_under(b);
  // The headers are the same; the directory units differ only in the directory they name.
  const std::string dir_a = first["pins/release_dir.cpp"];
  const std::string dir_b = second["pins/release_dir.cpp"];
  // Ties the program to the library: the header it writes must be exactly what pins_header returns
  // for pins computed in this process.
  EXPECT_EQ(first["pins/release_pins.hpp"], content_release::pins_header(scratch.pins()));
  EXPECT_EQ(second["pins/release_pins.hpp"], first["pins/release_pins.hpp"]);
  EXPECT_EQ(first["pins/release_dir.hpp"], content_release::dir_header());
  EXPECT_EQ(second["pins/release_dir.hpp"], first["pins/release_dir.hpp"]);
  // The directory source names its own run directory and so differs between the runs, and none of
  // the three belongs to the release tree. With them removed, the rest can be compared byte for
  // byte.
  for (const char* generated : {"pins/release_pins.hpp", "pins/release_dir.hpp", "pins/release_dir.cpp"}) {
    first.erase(generated);
    second.erase(generated);
  }
  EXPECT_TRUE(first == second);
  // And the same bytes as the library writes in-process.
  std::map<std::string, std::string> in_process;
  for (const auto& [path, bytes] : files_under(scratch.root())) {
    // Both runs were written below the scratch root, so their files are left out to recover the
    // tree that the library wrote itself.
    if (!path.starts_with("run_")) in_process[path] = bytes;
  }
  EXPECT_TRUE(first == in_process);
  EXPECT_EQ(dir_a, content_release::dir_source(a));
  EXPECT_EQ(dir_b, content_release::dir_source(b));
  // A second run into the same directory leaves the generated files alone when nothing changed.
  std::map<std::string, fs::file_time_type> before;
  for (const char* generated : {"/pins/release_pins.hpp", "/pins/release_dir.hpp", "/pins/release_dir.cpp"}) {
    // Modification times are recorded because equal bytes alone would not tell a file left alone
    // from one rewritten with the same content.
    before[generated] = fs::last_write_time(a + generated);
  }
  ASSERT_EQ(run_generator(a, a + "/pins/release_pins.hpp"), 0);
  for (const auto& [generated, time] : before) EXPECT_EQ(fs::last_write_time(a + generated), time) << generated;
  // A header that cannot be written fails the run.
  EXPECT_EQ(run_generator(a, a + "/world/public_scene.json/pins.hpp"), 1);
}

TEST(ContentRelease, StandardPackHoldsEveryAssetWithItsCollisionSurfaces) {
  const ReleaseCopy& r = shared_release();
  const sl_content::AdmittedPack pack = admit(r, content_release::STANDARD_PACK_DIR, r.pins().standard_manifest_sha256);
  const auto& manifest = pack.manifest();
  // town.cpp makes 9 ground tiles and 6 props, then adds generic assets until there are 349, which
  // is 334 of them.
  ASSERT_EQ(manifest.assets.size(), 349u);
  EXPECT_EQ(manifest.profile, AssetProfile::Standard);
  std::set<std::string> ids;
  for (const sl_content::PackAsset& asset : manifest.assets) {
    ids.insert(asset.id);
    auto bytes = pack.read_payload(asset.collision.payload);
    ASSERT_TRUE(bytes.has_value()) << asset.id;
    const json::Value doc = parse(std::string(bytes->begin(), bytes->end()));
    // The payload names the asset it was made for, so a payload attached to another asset fails
    // here.
    EXPECT_EQ(member(doc, "asset_id").as_string(), asset.id);
    EXPECT_EQ(member(doc, "schema").as_string(), "tessary.studio_collision_surfaces/1");
    EXPECT_EQ(member(doc, "basis").as_string(), "x_east_y_up_z_south_mm");
    EXPECT_FALSE(member(doc, "shapes").as_array().empty()) << asset.id;
  }
  // The set drops duplicates, so reaching the full count shows that the ids are unique.
  EXPECT_EQ(ids.size(), 349u);
}

TEST(ContentRelease, VisualPackCarriesTheGreenMeshesUnchangedAndThePreviewActor) {
  const ReleaseCopy& r = shared_release();
  const auto standard = admit(r, content_release::STANDARD_PACK_DIR, r.pins().standard_manifest_sha256);
  const auto visual = admit(r, content_release::VISUAL_PACK_DIR, r.pins().visual_manifest_sha256);
  const auto& a = standard.manifest();
  const auto& v = visual.manifest();
  EXPECT_EQ(a.schema, v.schema);
  EXPECT_EQ(a.content_id, v.content_id);
  EXPECT_EQ(a.coordinates, v.coordinates);
  // Both packs share one content id, and the revision is what tells them apart.
  EXPECT_NE(a.content_revision, v.content_revision);
  // Gives a pointer into the manifest, or null when the id is absent. The pointers hold because
  // both admitted packs live until the end of the test.
  auto asset_in = [](const sl_content::DesktopPackManifest& m, std::string_view id) -> const sl_content::PackAsset* {
    const auto found = std::find_if(m.assets.begin(), m.assets.end(), [&](const auto& x) { return x.id == id; });
    return found == m.assets.end() ? nullptr : &*found;
  };
  auto payload_in = [](const sl_content::DesktopPackManifest& m, std::string_view id) -> const sl_content::PackPayload* {
    const auto found = std::find_if(m.payloads.begin(), m.payloads.end(), [&](const auto& x) { return x.id == id; });
    return found == m.payloads.end() ? nullptr : &*found;
  };
  for (const std::string& id : VISUAL_MESH_IDS) {
    const auto* x = asset_in(a, id);
    const auto* y = asset_in(v, id);
    ASSERT_TRUE(x != nullptr && y != nullptr) << id;
    // Compares the whole record, so a change to any field that takes part in equality counts, not
    // just the mesh.
    EXPECT_EQ(*x, *y);
    EXPECT_TRUE(x->depends_on.empty());
    std::vector<std::string> names;
    // Gathers the payload names an asset refers to: the mesh of each level of detail, then
    // collision and interaction. They are looked up in both packs below.
    for (const auto& lod : x->lods) names.push_back(lod.mesh);
    names.push_back(x->collision.payload);
    names.push_back(x->interaction.payload);
    for (const std::string& name : names) {
      const auto* p = payload_in(a, name);
      const auto* q = payload_in(v, name);
      ASSERT_TRUE(p != nullptr && q != nullptr) << name;
      // Compares the manifests' payload records; the payload bytes are not read here.
      EXPECT_EQ(*p, *q);
    }
  }
  const auto* actor = asset_in(v, sl_client_gpu::actor_preview::ASSET);
  ASSERT_NE(actor, nullptr);
  // The preview actor must be in the visual pack and absent from the standard one, so it accounts
  // for part of the difference between the two.
  EXPECT_EQ(asset_in(a, sl_client_gpu::actor_preview::ASSET), nullptr);
  auto mesh = visual.read_payload(actor->lods.front().mesh);
  ASSERT_TRUE(mesh.has_value());
  // Unlike the scenery above, the actor is checked with its actual mesh bytes, against the pin the
  // client is built with.
  EXPECT_TRUE(sl_client_gpu::actor_preview::matches(*actor, *mesh, sl_client_gpu::actor_preview::product_pin()));
}

TEST(ContentRelease, PreviewActorLoadsInTheExactIdleModeUnderTheShippedPin) {
  const ReleaseCopy& r = shared_release();
  sl_client_gpu::AssetLibrary library(admit(r, content_release::VISUAL_PACK_DIR, r.pins().visual_manifest_sha256),
                                      sl_client_gpu::Limits{});
  // The library is moved in and comes back inside the result, so from here on only `idle` may be
  // used.
  auto idle = sl_client_gpu::AssetLibrary::with_trinity_idle(std::move(library));
  ASSERT_TRUE(idle.has_value()) << idle.error().display();
  auto actor = idle->load(sl_client_gpu::actor_preview::ASSET);
  ASSERT_TRUE(actor.has_value()) << actor.error().display();
  EXPECT_TRUE((*actor)->has_idle());
}

TEST(ContentRelease, WorldAndPublicSceneAdmitAgainstBothPacks) {
  const ReleaseCopy& r = shared_release();
  const sl_content::AdmittedWorld world = admit_world(r);
  // The same height that the ground queries of the green component return further down.
  EXPECT_EQ(world.datum_mm(), 42000);
  EXPECT_EQ(world.layout().cells.count, 2);
  const auto standard = admit(r, content_release::STANDARD_PACK_DIR, r.pins().standard_manifest_sha256);
  const auto visual = admit(r, content_release::VISUAL_PACK_DIR, r.pins().visual_manifest_sha256);
  const std::string layout = r.read(content_release::WORLD_LAYOUT);
  const std::string scene_text = r.read(content_release::PUBLIC_SCENE);
  // The two admissions share scene text, layout and world, and differ in the pack and the scope
  // that goes with it.
  auto scene = sl_content::admit_scene(standard, bytes_of(r.read(content_release::STANDARD_SCOPE)), bytes_of(scene_text),
                                       bytes_of(layout), world);
  ASSERT_TRUE(scene.has_value()) << sl_content::to_string(scene.error());
  auto visual_scene = sl_content::admit_scene(visual, bytes_of(r.read(content_release::VISUAL_SCOPE)),
                                              bytes_of(scene_text), bytes_of(layout), world);
  ASSERT_TRUE(visual_scene.has_value()) << sl_content::to_string(visual_scene.error());

  EXPECT_EQ(scene->content_revision(), standard.manifest().content_revision);
  EXPECT_EQ(visual_scene->content_revision(), visual.manifest().content_revision);
  // The scene takes its layout revision from the digest of the layout, so a scene made for another
  // layout would not match.
  EXPECT_EQ(scene->layout_revision(), world.layout_sha256());
  // 9 tiles, 6 props and 560 further placements: two rounds of 225 and one of 110.
  ASSERT_EQ(scene->placements().size(), 575u);
  // With both end iterators given, sequences of unequal length compare as different instead of
  // being read past the end.
  EXPECT_TRUE(std::equal(scene->placements().begin(), scene->placements().end(), visual_scene->placements().begin(),
                         visual_scene->placements().end()));
  std::set<std::string> assets;
  for (const sl_content::Placement& p : scene->placements()) {
    EXPECT_EQ(p.disclosure, "public_static");
    assets.insert(p.asset_id);
  }
  // Every asset the scene shows fits one asset library of the default limits.
  EXPECT_LE(assets.size(), sl_client_gpu::Limits{}.assets);
  for (const std::string& id : PUBLIC_GREEN_IDS) {
    const auto found = std::find_if(scene->placements().begin(), scene->placements().end(),
                                    [&](const sl_content::Placement& p) { return p.id == id; });
    // Looks the ids up by value, so the order of the scene's placements does not matter here.
    EXPECT_NE(found, scene->placements().end()) << id;
  }
}

TEST(ContentRelease, EverySceneAssetDecodesWithinTheDefaultLimits) {
  const ReleaseCopy& r = shared_release();
  sl_client_gpu::AssetLibrary library(admit(r, content_release::VISUAL_PACK_DIR, r.pins().visual_manifest_sha256),
                                      sl_client_gpu::Limits{});
  const json::Value scene = parse(r.read(content_release::PUBLIC_SCENE));
  std::vector<std::string> ids;
  for (const json::Value& p : member(scene, "instances").as_array()) ids.push_back(member(p, "asset_id").as_string());
  // Sorted first because std::unique removes adjacent duplicates only; an asset placed three times
  // would otherwise stay in the list more than once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Stages the complete set in one call, so the limits apply to the assets together and not one at
  // a time.
  auto stage = library.stage(ids);
  ASSERT_TRUE(stage.has_value()) << stage.error().display();
}

TEST(ContentRelease, RulesBindATwoCellWorldRunWithTheTrinity) {
  const ReleaseCopy& r = shared_release();
  auto rules = sl_content::ContentPack::load(r.path(content_release::RULES_DIR));
  ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
  // Computed from the loaded rules, so it covers both that the directory loads and that its
  // content is what the pin names.
  EXPECT_EQ(sl_content::rules_sha256(*rules).value(), r.pins().world.rules_sha256);
  const auto world = admit_world(r);
  auto run = sl_content::bind_world_run(world, *rules);
  ASSERT_TRUE(run.has_value()) << sl_content::to_string(run.error());
  EXPECT_EQ(run->cells.size(), 2u);
  // Cells count from zero, so with two of them the home cell is 0 or 1.
  EXPECT_LT(run->home.cell, 2);

  ASSERT_EQ(rules->house_creation.trinity.size(), 3u);
  // In the order of the trinity in house_creation.json, since the loop compares by index.
  const std::pair<const char*, std::uint16_t> trinity[] = {{"warrior", 51}, {"priest", 52}, {"ranger", 53}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, id] = trinity[i];
    // Follows one chain of references for each role: the trinity's archetype name, that
    // archetype's presentation number, the catalog definition with this id, and back to the same
    // name in its semantic. For the priest that is "priest", 52, 52, "priest".
    EXPECT_EQ(rules->house_creation.trinity[i].archetype, name);
    const auto archetype = std::find_if(rules->archetypes.begin(), rules->archetypes.end(),
                                        [&](const auto& a) { return a.id == name; });
    ASSERT_NE(archetype, rules->archetypes.end());
    EXPECT_EQ(archetype->presentation, id);
    const auto& defs = rules->presentation.definitions;
    const auto def = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.id == id; });
    ASSERT_NE(def, defs.end());
    EXPECT_EQ(def->semantic, name);
    EXPECT_EQ(def->ground_anchor, sl_content::GroundAnchor::Feet);
  }
  // The catalog's own version and hash must equal the pins, which are also what the server kit
  // test compares with.
  const auto identity = rules->presentation.identity();
  EXPECT_EQ(identity.version, r.pins().catalog_version);
  EXPECT_EQ(identity.semantic_hash, r.pins().catalog_semantic_hash);
}

TEST(ContentRelease, GreenCookMeetsTheFixedCounts) {
  const ReleaseCopy& r = shared_release();
  const json::Value cook = parse(r.read(content_release::GREEN_COOK));
  EXPECT_EQ(member(cook, "complete_scene_closure").as_array().size(), 575u);
  EXPECT_EQ(member(cook, "support_instances").as_array().size(), 2u);
  // 81 support rectangles of two triangles each.
  EXPECT_EQ(member(cook, "support_roles").as_array().size(), 162u);
  EXPECT_EQ(member(cook, "safe_component_cells").as_array().size(), 193u);
  EXPECT_EQ(member(cook, "transitions").as_array().size(), 332u);
  const json::Value town = parse(r.read(content_release::GREEN_TOWN));
  const json::Value& first = member(town, "towns").as_array().front();
  EXPECT_EQ(member(first, "id").as_string(), "thistlecombe");
  // The 15 points of green_route in town.cpp. A change to that ring has to be made in both places.
  EXPECT_EQ(member(member(first, "routes"), "green").as_array().size(), 15u);
  EXPECT_EQ(member(first, "buildings").as_array().size(), member(cook, "buildings").as_array().size());
}

// The kit template with an endpoint and a server key put in.
std::string filled_kit(const ReleaseCopy& r) {
  // Works on a copy of the template text; the release file keeps its placeholders.
  std::string kit = r.read(content_release::SERVER_KIT_TEMPLATE);
  auto fill = [&](std::string_view placeholder, const std::string& value) {
    // Finds and replaces the first occurrence only. A placeholder that is not in the template is
    // reported by name, and the kit is then returned without that value.
    const auto at = kit.find(placeholder);
    if (at == std::string::npos) ADD_FAILURE() << placeholder;
    else kit.replace(at, placeholder.size(), value);
  };
  // Well-formed values are enough, because the kit is parsed and no connection is opened. The key
  // is 64 hexadecimal digits, the length of a 32-byte value.
  fill(content_release::KIT_ENDPOINT, "127.0.0.1:4000");
  fill(content_release::KIT_SERVER_KEY, std::string(64, 'a'));
  return kit;
}

// An owning copy, for inputs that must outlive the text they came from. The conversion from char
// to an unsigned byte keeps the bit pattern, so bytes above 127 survive.
std::vector<std::uint8_t> vec_of(const std::string& text) { return {text.begin(), text.end()}; }

// Filled by position in the order cook, town, region, route recipe, the order in which
// pins_of_copy lists the same four sources.
sl_content::PublicGreenInputs green_inputs(const ReleaseCopy& r) {
  return {vec_of(r.read(content_release::GREEN_COOK)), vec_of(r.read(content_release::GREEN_TOWN)),
          vec_of(r.read(content_release::GREEN_REGION)), vec_of(r.read(content_release::GREEN_ROUTE_RECIPE))};
}

// Admits the copy's public green component against `pins` (the product's unless given).
std::expected<sl_content::PublicGreenComponent, sl_content::GroundSourceError> admit_green(
    const ReleaseCopy& r, const sl_content::PublicGreenPins& pins = sl_content::product_public_green_pins()) {
  auto world = admit_world(r);
  auto pack = admit(r, content_release::STANDARD_PACK_DIR, r.pins().standard_manifest_sha256);
  // The scene is admitted while pack and world are still intact, because both are moved away in
  // the return statement.
  auto scene = sl_content::admit_scene(pack, bytes_of(r.read(content_release::STANDARD_SCOPE)),
                                       bytes_of(r.read(content_release::PUBLIC_SCENE)),
                                       bytes_of(r.read(content_release::WORLD_LAYOUT)), world);
  if (!scene) ADD_FAILURE() << sl_content::to_string(scene.error());
  // The component's own error is returned and not reported as a failure, since the fault test
  // expects to see it.
  return sl_content::PublicGreenComponent::admit(std::move(pack), std::move(world), std::move(*scene), green_inputs(r),
                                                 pins);
}

// Pins of the copy's sources as they are now.
sl_content::PublicGreenPins pins_of_copy(const ReleaseCopy& r) {
  auto pin = [&](std::string_view file) {
    const std::string text = r.read(file);
    // Length and digest come from the same read, so the two always describe one text.
    return sl_content::SourcePin{text.size(), sl_content::sha256(text)};
  };
  // The manifest and layout pins stay those of the copy; only the four green sources are measured
  // again. A change to the pack or the layout would therefore still be refused.
  return {r.pins().standard_manifest_sha256, r.pins().world.layout_sha256, pin(content_release::GREEN_COOK),
          pin(content_release::GREEN_TOWN), pin(content_release::GREEN_REGION), pin(content_release::GREEN_ROUTE_RECIPE)};
}

// Turns the outcome into one word, so a test can compare success and each kind of refusal alike,
// and a mismatch prints the kind that came back.
std::string kind_of(const std::expected<sl_content::PublicGreenComponent, sl_content::GroundSourceError>& c) {
  return c ? "admitted" : std::string(sl_content::ground_source::ground_source_error_name(c.error()));
}

TEST(ContentRelease, PublicGreenComponentAdmitsUnderTheProductPins) {
  const ReleaseCopy& r = shared_release();
  auto component = admit_green(r);
  ASSERT_EQ(kind_of(component), "admitted");
  // One collision payload for each asset of the standard pack, including those the scene does not
  // place.
  EXPECT_EQ(component->collision_payloads().size(), 349u);
  EXPECT_EQ(*component->ground_height_mm({-15000, -2500}, {-15000, -2500}), 42000);

  auto rules = sl_content::ContentPack::load(r.path(content_release::RULES_DIR));
  ASSERT_TRUE(rules.has_value());
  // Takes over both the component and the rules, so whatever is to be asked of the component
  // itself has to come before this line.
  auto world = sl_content::PublicGreenWorld::prepare(std::move(*component), std::move(*rules));
  ASSERT_TRUE(world.has_value()) << sl_content::to_string(world.error());
  const auto frame = world->frame_context();
  // The green lies at negative z, which is positive north. The component was asked at -2500 and
  // the frame at 2500, and both give the datum's height.
  EXPECT_EQ(*frame->render_height({-15000, 2500}), 42000);
  // The 16000 is bounds_mm of world.json; changing it there changes the frame identity expected
  // here.
  EXPECT_EQ(frame->frame_identity(), sl_content::public_green_frame_identity(16000));
  // The server kit names this world.
  auto kit = sl_transport::ServerKit::parse(filled_kit(r));
  ASSERT_TRUE(kit.has_value()) << kit.error().display();
  // The gameplay digest written into the template must be the one that the prepared world works
  // out for itself.
  EXPECT_EQ(kit->world.gameplay(), frame->gameplay_identity());

  // The visual pack stands in for the authority pack.
  const auto visual = admit(r, content_release::VISUAL_PACK_DIR, r.pins().visual_manifest_sha256);
  EXPECT_TRUE(frame->check_public_visual(visual).has_value());
  // Compared index by index, so the library's list must keep the order used in this file.
  for (std::size_t i = 0; i < VISUAL_MESH_IDS.size(); ++i) EXPECT_EQ(sl_content::ground_source::VISUAL_MESH_IDS[i], VISUAL_MESH_IDS[i]);
}

// One fault in a copy of the release, each refused with its own kind.
TEST(ContentRelease, OneFaultCopiesOfTheGreenSourcesAreRefused) {
  // Each fault replaces the first occurrence of `from` in `file` by `to`; `kind` is the error name
  // that admission must return.
  struct Fault {
    const char* what;
    std::string_view file;
    std::string from;
    std::string to;
    bool repin;  // pin the changed source, so that the check behind the pin decides
    const char* kind;
  };
  // The town edit keeps the length, so the digest and not the byte count has to catch it. The
  // transition text includes the line breaks and indentation of the written JSON, so a change of
  // layout in the writer means updating it. The building edit changes -3.0 m to -3.001 m.
  const Fault faults[] = {
      {"a town byte changed under the product pins", content_release::GREEN_TOWN, "thistlecombe", "thistlecombf",
       false, "Pin"},
      {"a closure entry that misses the crop claims to meet it", content_release::GREEN_COOK,
       "\"intersects_crop\": false", "\"intersects_crop\": true", true, "Reference"},
      {"a transition written backwards", content_release::GREEN_COOK,
       "[\n      [\n        -9,\n        -15\n      ],\n      [\n        -8,\n        -15\n      ]\n    ]",
       "[\n      [\n        -8,\n        -15\n      ],\n      [\n        -9,\n        -15\n      ]\n    ]", true,
       "Ground"},
      {"a building moved by a millimetre", content_release::GREEN_TOWN, "-3.0,", "-3.001,", true, "Ground"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    // A new copy for each fault, so faults do not add up and the shared release stays as it was.
    const ReleaseCopy r(shared_release().root(), shared_release().pins());
    std::string text = r.read(f.file);
    const auto at = text.find(f.from);
    // Stops if the text to change is no longer there; otherwise an unchanged copy would be tested.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, f.from.size(), f.to);
    r.write(f.file, text);
    // Runs after the write, so pins_of_copy measures the changed text and the pin check passes,
    // leaving the refusal to a later check. Without repinning the product pins stand and the
    // refusal is "Pin".
    EXPECT_EQ(kind_of(f.repin ? admit_green(r, pins_of_copy(r)) : admit_green(r)), f.kind);
  }
}

TEST(ContentRelease, ServerKitTemplateLoadsOnceFilledIn) {
  const ReleaseCopy& r = shared_release();
  auto parsed = sl_transport::ServerKit::parse(filled_kit(r));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->catalog.version, r.pins().catalog_version);
  EXPECT_EQ(parsed->catalog.semantic_hash, r.pins().catalog_semantic_hash);
  std::vector<std::uint16_t> defs;
  // raw() gives the plain number, so the list can be compared with the catalog ids in the order
  // the template wrote them.
  for (const auto& d : parsed->defs) defs.push_back(d.raw());
  EXPECT_EQ(defs, (std::vector<std::uint16_t>{1, 2, 51, 52, 53}));
}

}  // namespace
}  // namespace content_release_test
