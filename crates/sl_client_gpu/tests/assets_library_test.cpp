/*
 * Builds small content packs in temporary fixtures and checks how AssetLibrary decodes, charges,
 * shares and refuses their assets. A pack is admitted first, then a library takes it with a set of
 * limits; load brings in one asset, while stage prepares a batch that commit later makes current.
 * The tests follow decoded_bytes and the texture pool across these steps, since a refusal must
 * leave both as they were. Further tests move a library into the exact bind-pose or Idle mode,
 * which accepts the preview actor only when its bytes and description match a pin. Payloads are
 * overwritten after admission to show which checks run before a file is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/assets/actor_idle.hpp"
#include "sl_platform/crypto.hpp"
#include "support/fixtures.hpp"
#include "content_builders/rig_builder.hpp"

namespace assets_library_test {
namespace {

using namespace sl_client_gpu;
using namespace test_support;
using namespace std::chrono_literals;

// A mesh of `vertices` positions and `indices` indices in one primitive. With `mipped_texture`
// its material has a base colour texture whose sampler uses mips (the image comes from the
// manifest).
Bytes mesh_glb(std::uint32_t vertices, std::uint32_t indices, bool mipped_texture) {
  GlbBuilder b;
  std::vector<glm::vec3> p;
  // Positions follow a grid 17 wide: vertex 20 lands at (3, 1, 2). No two vertices coincide, so
  // the vertex count stays as asked even if equal vertices were merged.
  for (std::uint32_t i = 0; i < vertices; ++i)
    p.emplace_back(static_cast<float>(i % 17), static_cast<float>(i / 17), static_cast<float>(i % 3));
  std::vector<std::uint32_t> idx;
  // Each triangle takes three neighbouring vertices and the next starts four further on: 0,1,2,
  // then 4,5,6, then 8,9,10. The modulo wraps at the end, so indices stay in range however many
  // are asked for.
  for (std::uint32_t i = 0; i < indices; ++i) idx.push_back((i + i / 3) % vertices);
  std::optional<std::uint32_t> texture;
  if (mipped_texture) {
    // The mip filter matters to the byte counts below: a 256 x 256 RGBA image costs 262,144 bytes
    // alone but 349,524 with its full mip chain.
    json::Value sampler = json::Value::object();
    sampler.insert("minFilter", gltf_sampler::LINEAR_MIPMAP_LINEAR);
    texture = b.add_texture(std::nullopt, b.add_sampler(std::move(sampler)));
  }
  b.add_material(texture);
  b.add_triangle_mesh(b.add_vec3(p), b.add_indices(idx), 0);
  b.add_node_with_mesh(0);
  // add_scene takes a span of root nodes, so the single index needs a named object to point at.
  const std::uint32_t root = 0;
  b.add_scene(std::span(&root, 1));
  return b.build();
}

// Points the first material at a manifest texture. The id must be one given to add_texture on the
// same builder, and the mesh should carry a textured material with a sampler, as mesh_glb makes
// with mipped_texture set.
sl_content::PackAsset textured(std::string_view id, std::string_view mesh, std::string_view texture) {
  auto a = simple_asset(id, mesh);
  a.materials[0].base_color_texture = std::string(texture);
  return a;
}

// A line primitive: decodes to a refusal.
Bytes refused_glb() {
  // Starts from a valid triangle and changes only the primitive mode, so the refusal can come from
  // nothing else in the mesh.
  GlbBuilder b = triangle_builder();
  set(b.primitive(0), "mode", 1);
  return b.build();
}

// An admitted pack with two textured meshes, one plain mesh and one that passes admission but
// fails to decode. Assets b and d share a mesh and differ only in which PNG they name, which
// separates geometry charges from texture charges.
struct LibraryPack {
  // Must be declared before pack: members are initialised in this order, and make() fills files
  // while pack is being built. It is kept afterwards so that tests can overwrite payloads of the
  // admitted pack.
  PackBuilder files;
  sl_content::AdmittedPack pack;

  LibraryPack() : pack(make()) {}

  // Runs inside the constructor's initialiser list, where files is ready but pack is not, so it
  // may use only files.
  sl_content::AdmittedPack make() {
    // Red holds the column and green the row, e.g. i = 259 gives red 3, green 1. Every pixel is
    // therefore different.
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 256 * 256; ++i)
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 77, 255});
    files.add_texture("tex.256", rgba_png(256, 256, pixels));
    // The same pixels in other bytes (a gamma chunk): equal content, another source.
    PngImage same;
    same.width = 256;
    same.height = 256;
    same.rows = pixels;
    same.gamma = 45455;
    files.add_texture("tex.256.gamma", write_png(same));
    files.add_mesh("mesh.a", mesh_glb(1000, 3000, true));
    files.add_mesh("mesh.b", mesh_glb(500, 1500, true));
    files.add_mesh("mesh.c", triangle_glb());
    files.add_mesh("mesh.bad", refused_glb());
    files.add_asset(textured("asset.a", "mesh.a", "tex.256"));
    files.add_asset(textured("asset.b", "mesh.b", "tex.256"));
    files.add_asset(textured("asset.d", "mesh.b", "tex.256.gamma"));
    files.add_asset(simple_asset("asset.c", "mesh.c"));
    files.add_asset(simple_asset("asset.bad", "mesh.bad"));
    return files.admit();
  }
};

// The edge-case rig's index count (370 triangles over vertices 0..1109, then 1109, 1110, 1111).
constexpr std::uint64_t RIG_INDICES = 1113;

std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(AssetLibrary, WorkedChargeAndSharedTextures) {
  LibraryPack p;
  AssetLibrary library(p.pack, Limits{});
  EXPECT_EQ(library.decoded_bytes(), 0u);
  auto a = library.load("asset.a");
  ASSERT_TRUE(a.has_value()) << a.error().debug();
  // 1000 vertices x 48 bytes, 3000 indices x 4 bytes, and the mip chain: 4 x (65,536 + 16,384 +
  // 4,096 + 1,024 + 256 + 64 + 16 + 4 + 1) = 349,524.
  EXPECT_EQ(library.decoded_bytes(), 48'000u + 12'000u + 349'524u);
  EXPECT_EQ((*a)->bytes, 409'524u);
  auto b = library.load("asset.b");
  ASSERT_TRUE(b.has_value()) << b.error().debug();
  // Only geometry is added: 500 x 48 + 1500 x 4 = 30,000. The texture is already in the pool.
  EXPECT_EQ(library.decoded_bytes(), 409'524u + 30'000u);
  // Comparing addresses, not contents, proves that both assets hold the same pixel buffer.
  EXPECT_EQ((*a)->primitives[0].pixels.get(), (*b)->primitives[0].pixels.get());
  // Another PNG of the same pixels is decoded, then shared and charged nothing.
  auto d = library.load("asset.d");
  ASSERT_TRUE(d.has_value()) << d.error().debug();
  EXPECT_EQ(library.decoded_bytes(), 409'524u + 30'000u + 30'000u);
  EXPECT_EQ((*d)->primitives[0].pixels.get(), (*a)->primitives[0].pixels.get());
  // The pool counts distinct pixel contents and distinct source images separately, so the second
  // PNG adds a source but no texture.
  EXPECT_EQ(library.committed().textures.texture_count(), 1u);
  EXPECT_EQ(library.committed().textures.source_count(), 2u);
}

TEST(AssetLibrary, EachAssetDecodesWithinWhatTheStageLeaves) {
  // a: 60,000 geometry + 349,524 texture; b and d: 30,000 geometry each, their textures shared
  // with a's (d's from another PNG of the same pixels, decoded although nothing remains).
  const std::uint64_t whole = 409'524u + 30'000u + 30'000u;
  // The total is 469,524. After a and b, 439,524 is used; the first limit leaves exactly the
  // 30,000 that d needs, the second leaves 29,999.
  for (const std::uint64_t limit : {whole, whole - 1}) {
    SCOPED_TRACE(limit);
    LibraryPack p;
    Limits limits;
    limits.decoded_bytes = limit;
    AssetLibrary library(p.pack, limits);
    ASSERT_TRUE(library.load("asset.a").has_value());
    ASSERT_TRUE(library.load("asset.b").has_value());
    auto d = library.load("asset.d");
    if (limit == whole) {
      ASSERT_TRUE(d.has_value()) << d.error().debug();
      EXPECT_EQ(library.decoded_bytes(), whole);
    } else {
      ASSERT_FALSE(d.has_value());
      // The error names geometry because that is what misses by one byte; the shared texture would
      // add no charge.
      EXPECT_EQ(d.error(), Error(ErrorCode::Capacity, "decoded geometry byte bound"));
      EXPECT_EQ(library.decoded_bytes(), 409'524u + 30'000u);
      // The refused asset's PNG is not recorded as a source either, so nothing of d remains in the
      // pool.
      EXPECT_EQ(library.committed().textures.source_count(), 1u);
    }
  }
}

TEST(AssetLibrary, CachedLoadsReadNothing) {
  LibraryPack p;
  AssetLibrary library(p.pack, Limits{});
  auto first = library.load("asset.c");
  ASSERT_TRUE(first.has_value());
  const auto bytes = library.decoded_bytes();
  // The payload changes on disk: a cached load never reads it again.
  p.files.overwrite("mesh.c", refused_glb());
  auto again = library.load("asset.c");
  ASSERT_TRUE(again.has_value());
  // The same handle comes back. A second read would have met the refused mesh, or at least bytes
  // that differ from the admitted ones.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(library.decoded_bytes(), bytes);
}

TEST(AssetLibrary, RefusedBatchesLeaveTheCommittedStage) {
  LibraryPack p;
  AssetLibrary library(p.pack, Limits{});
  ASSERT_TRUE(library.load("asset.c").has_value());
  const auto bytes = library.decoded_bytes();
  const auto pool_bytes = library.committed().textures.bytes();

  // The bad asset comes last, so two good ones have already been decoded when the batch fails and
  // their work has to be dropped.
  auto batch = library.stage(ids({"asset.a", "asset.b", "asset.bad"}));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), Error(ErrorCode::UnsupportedAsset, "only static triangle primitives are supported"));
  EXPECT_EQ(library.decoded_bytes(), bytes);
  EXPECT_EQ(library.committed().textures.bytes(), pool_bytes);
  // The one texture is the white pixel that untextured asset.c uses; tex.256 from the failed batch
  // has not leaked in.
  EXPECT_EQ(library.committed().textures.texture_count(), 1u);
  EXPECT_EQ(library.committed().cache.size(), 1u);

  // A good batch is staged without touching the committed stage, then committed whole.
  auto good = library.stage(ids({"asset.a", "asset.b", "asset.a"}));
  ASSERT_TRUE(good.has_value()) << good.error().debug();
  EXPECT_EQ(library.committed().cache.size(), 1u);
  EXPECT_EQ(good->cache.size(), 3u);
  EXPECT_NE(good->asset("asset.b"), nullptr);
  EXPECT_EQ(good->asset("asset.x"), nullptr);
  // Assets already committed are carried into the new stage by handle, not decoded again.
  EXPECT_EQ(good->asset("asset.c").get(), library.committed().asset("asset.c").get());
  library.commit(std::move(*good));
  EXPECT_EQ(library.decoded_bytes(), bytes + 409'524u + 30'000u);

  // A payload changed after admission is an admission refusal; nothing is committed.
  p.files.overwrite("mesh.bad", triangle_glb());
  const auto before = library.decoded_bytes();
  auto changed = library.load("asset.bad");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), Error(ErrorCode::Admission, "PayloadHash: mesh.bad: bytes differ from admitted payload"));
  EXPECT_EQ(library.decoded_bytes(), before);
}

TEST(AssetLibrary, CountBoundsComeBeforeAnyRead) {
  LibraryPack p;
  Limits limits;
  // Two separate bounds: instances limits how many ids one request may name, assets limits how
  // many decoded assets the cache may hold.
  limits.instances = 2;
  limits.assets = 2;
  AssetLibrary library(p.pack, limits);
  ASSERT_TRUE(library.load("asset.c").has_value());
  ASSERT_TRUE(library.load("asset.a").has_value());
  // Repeats count towards the request bound, even though all three name one asset that is already
  // cached.
  auto many = library.stage(ids({"asset.c", "asset.c", "asset.c"}));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), Error(ErrorCode::Capacity, "asset request count"));
  auto full = library.load("asset.b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), Error(ErrorCode::Capacity, "decoded asset cache full"));
  // A full cache refuses new assets only; one that is already held still loads.
  EXPECT_TRUE(library.load("asset.a").has_value());

  AssetLibrary fresh(p.pack, Limits{});
  // The quotes check that the detail carries the requested id unchanged, without escaping.
  auto unknown = fresh.load("asset.unknown \"x\"");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), Error(ErrorCode::MissingAsset, "asset.unknown \"x\""));
  auto marker = fresh.load("fixture.missing-content-marker");
  ASSERT_FALSE(marker.has_value());
  EXPECT_EQ(marker.error().code, ErrorCode::MissingAsset);

  // The declared size is checked before the payload is read: a changed file is not noticed.
  Limits small;
  small.source_bytes = 100;
  AssetLibrary bounded(p.pack, small);
  p.files.overwrite("mesh.a", triangle_glb());
  // mesh.a no longer matches its admitted hash, so a read would give an Admission error. Getting
  // Capacity instead shows that the size check came first.
  auto too_big = bounded.load("asset.a");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), Error(ErrorCode::Capacity, "GLB source byte bound"));
}

// A pack holding the edge-case rig as the preview actor, with its own pin.
struct PreviewPack {
  PackBuilder files;
  // The order of members matters here too: make() reads rig to fill the pack, and pin is computed
  // from rig afterwards, so make() must leave rig intact.
  Bytes rig;
  sl_content::AdmittedPack pack;
  actor_preview::PreviewPin pin;

  explicit PreviewPack(Bytes preview_mesh = build_rig(make_edge_case_rig()))
      : rig(std::move(preview_mesh)), pack(make()), pin{rig.size(), sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(rig))} {}

  // Gives the actor one LOD with one material slot, the shape that actor_preview::matches accepts,
  // plus a plain asset to load beside it.
  sl_content::AdmittedPack make() {
    files.add_mesh("mesh.preview", rig);
    files.add_mesh("mesh.c", triangle_glb());
    sl_content::PackAsset preview;
    preview.id = std::string(actor_preview::ASSET);
    sl_content::PackLod lod;
    lod.mesh = "mesh.preview";
    lod.materials = {std::string(actor_preview::MATERIAL)};
    preview.lods.push_back(lod);
    preview.materials.push_back(plain_material(actor_preview::MATERIAL));
    files.add_asset(preview);
    files.add_asset(simple_asset("asset.c", "mesh.c"));
    return files.admit(sl_content::AssetProfile::Standard);
  }
};

// Both packs contain an asset.c, so only the manifest hash keeps their keys apart. Keys order by
// hash first and id second: ("a", "z") comes before ("b", "a").
TEST(AssetLibrary, KeysBelongToTheirPack) {
  LibraryPack one;
  PreviewPack two;
  ASSERT_NE(one.pack.manifest_sha256(), two.pack.manifest_sha256());
  AssetLibrary a(one.pack, Limits{});
  AssetLibrary b(two.pack, Limits{});
  EXPECT_EQ(a.key("asset.c"), (AssetKey{one.pack.manifest_sha256(), "asset.c"}));
  EXPECT_NE(a.key("asset.c"), b.key("asset.c"));
  EXPECT_LT((AssetKey{"a", "z"}), (AssetKey{"b", "a"}));
  EXPECT_LT((AssetKey{"a", "a"}), (AssetKey{"a", "b"}));
}

TEST(AssetLibrary, ExactIdleModeAttachesTheClip) {
  PreviewPack p;
  AssetLibrary library(p.pack, Limits{}, p.pin);
  // Loading asset.c first puts the white pixel in the pool, so the actor's own charge below leaves
  // out those 4 bytes.
  ASSERT_TRUE(library.load("asset.c").has_value());
  const auto before = library.decoded_bytes();
  // The library is moved in and the result takes its place, with earlier loads such as asset.c
  // kept; the old variable must not be used afterwards.
  auto idle = AssetLibrary::with_trinity_idle(std::move(library));
  ASSERT_TRUE(idle.has_value()) << idle.error().debug();
  EXPECT_TRUE(idle->exact_trinity_bind_pose());
  EXPECT_TRUE(idle->exact_trinity_idle());
  const AssetHandle actor = idle->committed().asset(actor_preview::ASSET);
  ASSERT_NE(actor, nullptr);
  ASSERT_TRUE(actor->has_idle());
  EXPECT_EQ(actor->primitives[0].vertices.size(), 1112u);
  // 1112 x 48 + 1113 x 4 geometry, the shared white pixel (already charged) and the reserve.
  EXPECT_EQ(idle->decoded_bytes(), before + 1112u * 48 + RIG_INDICES * 4 + 262'144u);
  // An asset's own bytes include textures it shares, hence the extra 4 here: 53,376 + 4,452 + 4 +
  // 262,144 = 319,976. The library total charges a shared texture once.
  EXPECT_EQ(actor->bytes, 1112u * 48 + RIG_INDICES * 4 + 4 + 262'144u);
  EXPECT_FALSE(idle->committed().asset("asset.c")->has_idle());

  // The output needs one slot for each of the actor's 1112 vertices.
  std::vector<Vertex> out(1112);
  EXPECT_TRUE(actor->sample_idle(1500ms, out).has_value());
  std::vector<Vertex> untouched(1112);
  // A marker value, to show that a refused sample leaves the caller's buffer alone.
  untouched[0].uv = glm::vec2(9, 9);
  auto none = idle->committed().asset("asset.c")->sample_idle(0s, untouched);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error(ErrorCode::UnsupportedAsset, "asset has no admitted Idle"));
  EXPECT_EQ(untouched[0].uv, glm::vec2(9, 9));
}

TEST(AssetLibrary, ExactModesRefuse) {
  {
    PreviewPack p;
    auto bind = AssetLibrary::with_trinity_bind_pose(AssetLibrary(p.pack, Limits{}, p.pin));
    ASSERT_TRUE(bind.has_value()) << bind.error().debug();
    EXPECT_FALSE(bind->committed().asset(actor_preview::ASSET)->has_idle());
    EXPECT_FALSE(bind->exact_trinity_idle());

    // In ordinary loading the skinned preview actor is refused.
    AssetLibrary plain(p.pack, Limits{}, p.pin);
    // The pin is the right one here, so it is the ordinary mode, not a mismatch, that refuses the
    // actor.
    auto skinned = plain.load(actor_preview::ASSET);
    ASSERT_FALSE(skinned.has_value());
    EXPECT_EQ(skinned.error().detail, "skinning/animation is not yet implemented; refusing a silent bind-pose substitute");

    auto wrong_pin = p.pin;
    // Swaps the first hex digit for another valid one, so the pin stays well formed and only its
    // value is wrong.
    wrong_pin.sha256[0] = wrong_pin.sha256[0] == '0' ? '1' : '0';
    auto refused = AssetLibrary::with_trinity_idle(AssetLibrary(p.pack, Limits{}, wrong_pin));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error(ErrorCode::UnsupportedAsset, "exact Trinity bind-pose bytes/material required"));

    // The reserve does not fit beside the geometry.
    Limits tight;
    // One byte short of the 319,976 needed. Geometry and the white pixel fit, so the failure falls
    // on the reserve; adding the byte back makes the same call succeed.
    tight.decoded_bytes = 1112u * 48 + RIG_INDICES * 4 + 4 + 262'143u;
    auto reserve = AssetLibrary::with_trinity_idle(AssetLibrary(p.pack, tight, p.pin));
    ASSERT_FALSE(reserve.has_value());
    EXPECT_EQ(reserve.error(), Error(ErrorCode::Capacity, "Idle decoded byte reserve"));
    tight.decoded_bytes += 1;
    EXPECT_TRUE(AssetLibrary::with_trinity_idle(AssetLibrary(p.pack, tight, p.pin)).has_value());
  }
  {
    // A preview actor that is a static mesh loads as scenery, and the exact modes then refuse.
    PreviewPack p(triangle_glb());
    AssetLibrary scenery(p.pack, Limits{}, p.pin);
    ASSERT_TRUE(scenery.load(actor_preview::ASSET).has_value());
    auto idle = AssetLibrary::with_trinity_idle(std::move(scenery));
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error(), Error(ErrorCode::UnsupportedAsset, "Idle actor must not be preloaded as scenery"));
    // The first library was consumed by the move, so the bind-pose case needs one of its own.
    AssetLibrary scenery2(p.pack, Limits{}, p.pin);
    ASSERT_TRUE(scenery2.load(actor_preview::ASSET).has_value());
    auto bind = AssetLibrary::with_trinity_bind_pose(std::move(scenery2));
    ASSERT_FALSE(bind.has_value());
    EXPECT_EQ(bind.error(), Error(ErrorCode::UnsupportedAsset, "preview actor must not be preloaded as scenery"));
    // The static mesh has no rig: the Idle decode refuses it in exact Idle mode.
    auto rigless = AssetLibrary::with_trinity_idle(AssetLibrary(p.pack, Limits{}, p.pin));
    ASSERT_FALSE(rigless.has_value());
    EXPECT_EQ(rigless.error(), Error(ErrorCode::InvalidAsset, "Idle rig shape"));
  }
}

// Starts from a description and bytes that match, then alters one property at a time, so each
// refusal is due to that property alone.
TEST(PreviewPin, MatchesOnlyTheExactActor) {
  const Bytes bytes = triangle_glb();
  const actor_preview::PreviewPin pin{bytes.size(), sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes))};
  sl_content::PackAsset base;
  base.id = std::string(actor_preview::ASSET);
  sl_content::PackLod lod;
  lod.mesh = "mesh.preview";
  lod.materials = {std::string(actor_preview::MATERIAL)};
  base.lods.push_back(lod);
  base.materials.push_back(plain_material(actor_preview::MATERIAL));
  EXPECT_TRUE(actor_preview::matches(base, bytes, pin));

  struct Case {
    const char* name;
    std::function<void(sl_content::PackAsset&)> change;
  };
  const Case cases[] = {
      {"second LOD", [](sl_content::PackAsset& a) {
         a.lods.push_back(a.lods[0]);
         a.lods[1].level = 1;
         a.lods[1].min_distance_mm = 5000;
       }},
      {"other id", [](sl_content::PackAsset& a) { a.id = "preview.other"; }},
      {"dependency", [](sl_content::PackAsset& a) { a.depends_on.push_back("asset.c"); }},
      {"LOD distance", [](sl_content::PackAsset& a) { a.lods[0].min_distance_mm = 1; }},
      {"roughness 999", [](sl_content::PackAsset& a) { a.materials[0].roughness_permille = 999; }},
      {"double sided", [](sl_content::PackAsset& a) { a.materials[0].double_sided = true; }},
      {"textured", [](sl_content::PackAsset& a) { a.materials[0].base_color_texture = "tex.red"; }},
      {"unlit", [](sl_content::PackAsset& a) { a.materials[0].model = sl_content::MaterialModel::Unlit; }},
      {"slot name", [](sl_content::PackAsset& a) { a.lods[0].materials[0] = "mat.0"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from carrying over into the next.
    sl_content::PackAsset a = base;
    c.change(a);
    EXPECT_FALSE(actor_preview::matches(a, bytes, pin));
  }
  // The description stays right from here on and only the bytes vary. An added zero changes both
  // length and hash; the flipped bit below keeps the length, so only the hash can reveal it.
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(actor_preview::matches(base, longer, pin));
  Bytes changed = bytes;
  changed[40] ^= 1;
  EXPECT_FALSE(actor_preview::matches(base, changed, pin));
  // Pins the literal ids, so renaming either constant fails here even though the other tests,
  // which use the constants, would still pass.
  EXPECT_EQ(actor_preview::ASSET, "preview.trinity.bare-rabbit-ae2a");
  EXPECT_EQ(actor_preview::MATERIAL, "preview.rabbit.chestnut");
}

}  // namespace
}  // namespace assets_library_test
