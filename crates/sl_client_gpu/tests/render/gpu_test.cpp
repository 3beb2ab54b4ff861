// The renderer and its captures on a real Vulkan device: loading phases as transactions, draw
// grouping and ordering seen in pixels, the mesh shader's arithmetic, device loss and recovery.
#include "sl_client_gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "render/render_fixture.hpp"
#include "sl_client_gpu/frame/basis.hpp"
#include "sl_platform/crypto.hpp"
#include "support/pack_builder.hpp"
#include "content_builders/rig_builder.hpp"

namespace gpu_test {
namespace {

using namespace sl_client_gpu;
using namespace render_test;
using namespace std::chrono_literals;
namespace pg = sl_platform::gpu;

// A lost device and a validation fault share this one text, so the tests that need to tell them
// apart ask device_lost().
const std::string DEVICE_TEXT = "device lost or GPU validation failed; recreate renderer from admitted bytes";

std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

void expect_error(const Error& e, ErrorCode code, std::string_view detail) {
  EXPECT_EQ(e.code, code) << e.debug();
  EXPECT_EQ(e.detail, detail);
}

// The ASSERT returns from this helper alone, so error() is not read on an accepted result while
// the calling test carries on with its next check. The template lets it serve results of different
// value types.
template <class T>
void expect_refused(const Result<T>& r, ErrorCode code, std::string_view detail) {
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), code, detail);
}

// CLEAR holds linear values while the captured bytes are sRGB encoded, so each colour channel has
// to be encoded before it can be compared. Alpha is full.
Rgba clear_pixel() {
  return {srgb_byte(CLEAR.r), srgb_byte(CLEAR.g), srgb_byte(CLEAR.b), 255};
}

// What the renderer commits, for checking that a refusal left it alone.
struct Committed {
  std::vector<AssetKey> assets;
  std::size_t textures;
  // Counts uploads rather than textures held: uploading the same texture again would leave the
  // size above unchanged but still move this number.
  std::size_t uploads;
  std::uint64_t resident;
  std::string manifest;
  // The library decodes assets as part of a preload, so its side is recorded too. A refused batch
  // must not leave decoded assets behind there.
  std::uint64_t library_bytes;
  std::size_t library_assets;
  // The defaulted comparison covers each member, so a field added later takes part without further
  // work.
  bool operator==(const Committed&) const = default;
};

// Records the keys of the cached assets and not their contents; a change inside an asset would
// have to show in the byte or upload counts.
Committed committed(const Renderer& r, const AssetLibrary& library) {
  Committed c{{}, r.textures().size(), r.texture_uploads(), r.resident_bytes(), r.active_manifest(),
              library.decoded_bytes(), library.committed().cache.size()};
  for (const auto& [key, asset] : r.cache()) c.assets.push_back(key);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(RendererRecords, InstanceCameraAndMaterialBlocks) {
  // The scales are powers of two, so the inverses 0.5, 0.25 and 0.125 are exact in float.
  glm::mat4 m(1.0f);
  m[0][0] = 2.0f;
  m[1][1] = 4.0f;
  m[2][2] = 8.0f;
  // glm matrices are indexed by column, so this sets the translation. In the flat array it appears
  // as elements 12 to 14.
  m[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
  const Instance instance = Instance::create(m);
  const float model[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 1, 2, 3, 1};
  // Columns 0 to 2 of the inverse transpose: the rows of the inverse.
  const float normals[12] = {0.5f, 0, 0, -0.5f, 0, 0.25f, 0, -0.5f, 0, 0, 0.125f, -0.375f};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(instance.model[i], model[i]) << i;
  // The fourth value of each row is the inverse translation: -(1 * 0.5) = -0.5, -(2 * 0.25) = -0.5
  // and -(3 * 0.125) = -0.375.
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(instance.normals[i], normals[i]) << i;

  // The camera block keeps the matrix in the same column order, without transposing it, and sets
  // the fourth component of the eye to 1.
  const CameraUniform camera = CameraUniform::create(m, glm::vec3(7, 8, 9));
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(camera.view_projection[i], model[i]) << i;
  EXPECT_EQ((std::array<float, 4>{camera.eye[0], camera.eye[1], camera.eye[2], camera.eye[3]}),
            (std::array<float, 4>{7, 8, 9, 1}));

  sl_content::PackMaterial material = test_support::plain_material("m");
  // Permille values become fractions in the block: 250 / 1000 = 0.25 metallic, 0.5 roughness and
  // 0.4 cutoff, in that order.
  material.metallic_permille = 250;
  material.roughness_permille = 500;
  material.alpha_cutoff_permille = 400;
  material.model = sl_content::MaterialModel::Unlit;
  material.alpha_mode = sl_content::AlphaMode::Mask;
  const MaterialParams p = MaterialParams::create(material);
  EXPECT_EQ((std::array<float, 8>{p.pbr[0], p.pbr[1], p.pbr[2], p.pbr[3], p.flags[0], p.flags[1], p.flags[2], p.flags[3]}),
            (std::array<float, 8>{0.25f, 0.5f, 0.4f, 1, 1, 0, 0, 0}));
  // Model and alpha mode change together. The last pbr value and the first flag, both 1 for the
  // unlit masked material, must both fall to 0.
  material.model = sl_content::MaterialModel::PbrMetallicRoughness;
  material.alpha_mode = sl_content::AlphaMode::Blend;
  const MaterialParams blend = MaterialParams::create(material);
  EXPECT_EQ(blend.pbr[3], 0.0f);
  EXPECT_EQ(blend.flags[0], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Creation

TEST(Renderer, CreatesAnOffscreenRendererWithDeviceBoundedTargets) {
  Renderer r = make_renderer();
  EXPECT_EQ(r.format(), CAPTURE_FORMAT);
  // The limit is the smaller of what the device allows and 4096, so the expectation is computed
  // from the adapter and holds on smaller devices as well.
  EXPECT_EQ(r.target_dimension_limit(), std::min<std::uint32_t>(r.adapter().limits().max_texture_dimension_2d, 4096));
  EXPECT_FALSE(r.device_lost());
  EXPECT_TRUE(r.check_device().has_value());
  EXPECT_TRUE(r.cache().empty());
  EXPECT_TRUE(r.active_manifest().empty());
  // Binding to the interface checks that the renderer can be asked for its rig ranges by code that
  // knows only sl_client_core.
  const sl_client_core::DeclaresRigRanges& declares = r;
  const auto ranges = declares.declared_rig_ranges();
  EXPECT_EQ(ranges.renderer, "sl_client_gpu");
  EXPECT_EQ(ranges.distance_mm, rig_ranges().distance_mm);
  // A frame without draws on a fresh renderer clears the target.
  auto still = r.capture(facing_quads(), 4, 3);
  ASSERT_TRUE(still.has_value()) << still.error();
  // The tolerance is 0: each of the 12 pixels must equal the encoded clear colour exactly. No
  // preload has happened yet, so an empty frame needs no resident assets.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_TRUE(near(pixel(still->pixels, 4, x, y), clear_pixel(), 0));
  EXPECT_EQ(still->stats, GpuStats{});
}

// Accepted are 1 to 65536 instances and 1 to 1024 assets. Each refused row puts one number just
// outside its range and keeps the other valid, and the two accepted rows sit on the ends of both
// ranges.
TEST(Renderer, ConfigurationBoundsAreCheckedAtCreation) {
  struct Case {
    std::size_t instances;
    std::size_t assets;
    bool accepted;
  };
  for (Case c : {Case{0, 256, false}, Case{65'537, 256, false}, Case{8192, 0, false}, Case{8192, 1025, false},
                 Case{1, 1, true}, Case{65'536, 1024, true}}) {
    SCOPED_TRACE(std::to_string(c.instances) + " instances, " + std::to_string(c.assets) + " assets");
    Limits limits;
    limits.instances = c.instances;
    limits.assets = c.assets;
    auto r = Renderer::create(gpu::instance(), nullptr, limits);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) expect_refused(r, ErrorCode::Capacity, "renderer configuration bounds");
  }
}

TEST(Renderer, SurfaceWithoutAnSrgbFormatIsRefused) {
  const pg::Surface surface;  // offers no formats
  expect_refused(Renderer::create(gpu::instance(), &surface, Limits{}), ErrorCode::Surface,
                 "surface has no sRGB format");
}

TEST(Renderer, WithoutAVulkanDriverTheAdapterIsUnavailable) {
  const char* saved_icd = std::getenv("VK_ICD_FILENAMES");
  const char* saved_driver = std::getenv("VK_DRIVER_FILES");
  // The values are copied into strings before setenv runs, because a pointer from getenv may no
  // longer be valid once the variable changes.
  const std::string icd = saved_icd != nullptr ? saved_icd : "";
  const std::string driver = saved_driver != nullptr ? saved_driver : "";
  ::setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver.json", 1);
  ::setenv("VK_DRIVER_FILES", "/nonexistent/no_driver.json", 1);
  // With both variables naming a file that does not exist, the Vulkan loader finds no driver to
  // offer.
  auto r = Renderer::create(gpu::instance(), nullptr, Limits{});
  // The environment is restored before the ASSERT below, which returns on failure and would
  // otherwise leave later tests in this process without a driver. A variable that was absent is
  // unset again, since an empty value is not the same as none.
  if (saved_icd != nullptr) ::setenv("VK_ICD_FILENAMES", icd.c_str(), 1); else ::unsetenv("VK_ICD_FILENAMES");
  if (saved_driver != nullptr) ::setenv("VK_DRIVER_FILES", driver.c_str(), 1); else ::unsetenv("VK_DRIVER_FILES");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::AdapterUnavailable);
  // The wording comes from outside the renderer's fixed texts, so only its presence is checked.
  EXPECT_FALSE(r.error().detail.empty());
}

// ---------------------------------------------------------------------------------------------
// Loading phase

TEST(RendererPreload, TheMarkerIsAlwaysResident) {
  Renderer r = make_renderer();
  AssetLibrary library(quads(), Limits{});
  // An empty batch is a valid request: it brings in the marker and makes the library's manifest
  // the active one.
  ASSERT_TRUE(r.preload(library, {}).has_value());
  ASSERT_EQ(r.cache().size(), 1u);
  EXPECT_EQ(r.cache().begin()->first, library.key(MISSING_ASSET));
  EXPECT_EQ(r.active_manifest(), quads().manifest_sha256());
  // 24 vertices, 24 indices, one material block and the white pixel.
  EXPECT_EQ(r.resident_bytes(), 24u * 48 + 24u * 4 + 32 + 4);
  // The white pixel counts as an upload although no asset was asked for, so the expected upload
  // counts in later tests include one for it.
  EXPECT_EQ(r.texture_uploads(), 1u);

  const auto before = committed(r, library);
  // Naming the marker explicitly asks for something already resident, so nothing may be uploaded
  // or counted a second time.
  ASSERT_TRUE(r.preload(library, ids({"fixture.missing-content-marker"})).has_value());
  EXPECT_EQ(committed(r, library), before);

  // The marker draws without anything from the pack.
  auto still = r.capture(facing_quads({{AssetId::missing(), at(0, -0.9f, 0), std::nullopt}}), 16, 16);
  ASSERT_TRUE(still.has_value()) << still.error();
  EXPECT_EQ(still->stats.draw_calls, 1u);
  EXPECT_EQ(still->stats.asset_entries, 1u);
}

TEST(RendererPreload, UploadsEachAssetAndTextureOnce) {
  Renderer r = make_renderer();
  AssetLibrary library(quads(), Limits{});
  // Three ids name two assets, and both assets use the same red texture. Duplicates have to
  // collapse at both levels, by asset and by texture content.
  ASSERT_TRUE(r.preload(library, ids({"quad.red", "quad.red.again", "quad.red"})).has_value());
  EXPECT_EQ(r.cache().size(), 3u);     // two assets and the marker
  EXPECT_EQ(r.textures().size(), 2u);  // the shared red texture once, and the white pixel
  EXPECT_EQ(r.texture_uploads(), 2u);
  // 48 bytes per vertex, 4 per index and a 32 byte material block: 192 + 24 + 32 = 248.
  const std::uint64_t quad = 4u * 48 + 6u * 4 + 32;
  const std::uint64_t marker = 24u * 48 + 24u * 4 + 32;
  // 1280 for the marker, 4 for the white pixel, 496 for two quads and 16 for one 2 by 2 texture at
  // 4 bytes per texel, 1796 in all.
  EXPECT_EQ(r.resident_bytes(), marker + 4 + 2 * quad + 2 * 2 * 4);
  // The renderer supplies the marker itself, so the library's cache holds just the two assets from
  // the pack.
  EXPECT_EQ(library.committed().cache.size(), 2u);

  const auto before = committed(r, library);
  // Another order and a smaller selection of resident assets is still no work: the whole committed
  // state stays equal.
  ASSERT_TRUE(r.preload(library, ids({"quad.red.again", "quad.red"})).has_value());
  EXPECT_EQ(committed(r, library), before);

  // The same manifest extends the caches; what was resident stays.
  ASSERT_TRUE(r.preload(library, ids({"quad.green"})).has_value());
  EXPECT_EQ(r.cache().size(), 4u);
  EXPECT_EQ(r.texture_uploads(), 3u);
  // Green adds one quad and one 2 by 2 texture, 248 + 16 = 264 bytes. Neither the marker nor the
  // white pixel is charged again.
  EXPECT_EQ(r.resident_bytes(), before.resident + quad + 16);
}

TEST(RendererPreload, AnotherManifestReplacesTheScene) {
  Renderer r = make_renderer();
  AssetLibrary first(quads(), Limits{});
  ASSERT_TRUE(r.preload(first, ids({"quad.red", "quad.glass.blue"})).has_value());
  // White, red and blue. This is the base for the count after the replacement.
  ASSERT_EQ(r.texture_uploads(), 3u);

  QuadPack other("quad.extra");
  // The test means nothing unless the added asset really changes the manifest digest, so that is
  // established first.
  ASSERT_NE(other.pack.manifest_sha256(), quads().manifest_sha256());
  AssetLibrary second(other.pack, Limits{});
  ASSERT_TRUE(r.preload(second, ids({"quad.red", "quad.extra"})).has_value());
  EXPECT_EQ(r.active_manifest(), other.pack.manifest_sha256());
  EXPECT_EQ(r.cache().size(), 3u);
  // Cache keys include the manifest, so quad.red of the old pack and quad.red of the new one are
  // different entries even though the id is the same.
  for (const auto& [key, asset] : r.cache()) EXPECT_EQ(key.manifest_sha256, other.pack.manifest_sha256());
  // Red and white are reused by content; only green is new. Blue is gone.
  EXPECT_EQ(r.texture_uploads(), 4u);
  EXPECT_EQ(r.textures().size(), 3u);
  const std::uint64_t quad = 4u * 48 + 6u * 4 + 32;
  const std::uint64_t marker = 24u * 48 + 24u * 4 + 32;
  // 1280 + 496 + 4 + 16 + 16 = 1812 bytes: only the new scene is charged, and the replaced one has
  // been released from the count.
  EXPECT_EQ(r.resident_bytes(), marker + 2 * quad + 4 + 16 + 16);

  // Blue was resident before the switch. A draw is resolved against the current scene alone, so it
  // is refused now instead of reaching an old entry.
  auto drawn = r.capture(facing_quads({{"quad.glass.blue", at(0, 0, 0), std::nullopt}}), 8, 8);
  expect_refused(drawn, ErrorCode::MissingAsset, "not preloaded: quad.glass.blue");
  EXPECT_TRUE(r.capture(facing_quads({{"quad.extra", at(0, 0, 0), std::nullopt}}), 8, 8).has_value());
}

TEST(RendererPreload, RefusedBatchesChangeNeitherRendererNorLibrary) {
  Renderer r = make_renderer();
  AssetLibrary library(quads(), Limits{});
  ASSERT_TRUE(r.preload(library, ids({"quad.red"})).has_value());
  // One quad with its texture beside the marker and the white pixel: 1280 + 4 + 248 + 16 = 1548.
  // The byte limits in this test are built on this number.
  const std::uint64_t resident = r.resident_bytes();
  const std::uint64_t quad = 4u * 48 + 6u * 4 + 32;

  struct Case {
    const char* name;
    Limits renderer_limits;
    Limits library_limits;
    std::vector<std::string> ids;
    ErrorCode code;
    std::string detail;
  };
  Limits few_instances;
  // The request is counted before duplicates are removed: three times the same id exceeds a bound
  // of two.
  few_instances.instances = 2;
  Limits two_assets;
  // The marker and quad.red fill both places, so a single further asset is already one too many.
  two_assets.assets = 2;
  Limits tight_bytes;  // the current scene plus one more quad without texture bytes
  // Green needs 248 + 16 bytes and this leaves 248 + 15, so the batch fails by exactly one byte.
  tight_bytes.gpu_bytes = resident + quad + 15;
  Limits wide_textures;
  // Raises the library's limit only, so that the wide texture gets through decoding and the
  // refusal comes from the renderer's comparison with the device.
  wide_textures.texture_dimension = 8192;
  std::vector<Case> cases = {
      {"more ids than instances", few_instances, Limits{}, ids({"quad.green", "quad.green", "quad.green"}),
       ErrorCode::Capacity, "GPU asset request count"},
      {"unknown id", Limits{}, Limits{}, ids({"quad.green", "quad.none"}), ErrorCode::MissingAsset, ""},
      {"one asset past the cache bound, marker counted", two_assets, Limits{}, ids({"quad.green"}),
       ErrorCode::Capacity, "GPU asset cache bound; entire batch retained or refused"},
      {"bytes past the bound with the resident scene", tight_bytes, Limits{}, ids({"quad.green"}),
       ErrorCode::Capacity, "GPU byte bound including staged replacement and mip levels"},
      {"texture wider than the device allows", Limits{}, wide_textures, ids({"quad.wide"}), ErrorCode::Capacity,
       "texture exceeds device dimension limit"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a renderer of its own limits holding the same scene.
    Renderer own = make_renderer(c.renderer_limits);
    AssetLibrary lib(quads(), c.library_limits);
    ASSERT_TRUE(own.preload(lib, ids({"quad.red"})).has_value());
    const auto before = committed(own, lib);
    // The unknown-id case lists quad.green first. That valid part must not be kept when the batch
    // is refused because of its second id.
    auto refused = own.preload(lib, c.ids);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code) << refused.error().debug();
    // An empty detail in the table means that only the error code is compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.error().detail, c.detail);
    }
    EXPECT_EQ(committed(own, lib), before);
    // The resident scene still draws.
    EXPECT_TRUE(own.capture(facing_quads({{"quad.red", at(0, 0, 0), std::nullopt}}), 4, 4).has_value());
  }

  // A replacement that would fit alone but not beside the resident scene.
  QuadPack other("quad.extra");
  Limits replacing;
  // The limit is 1548 + 248 + 16 = 1812 bytes, exactly the size of the replacement scene by
  // itself. Staging keeps the old scene resident until the new one is complete, so both count
  // together and exceed it.
  replacing.gpu_bytes = r.resident_bytes() + quad + 16;
  Renderer small = make_renderer(replacing);
  AssetLibrary lib(quads(), Limits{});
  ASSERT_TRUE(small.preload(lib, ids({"quad.red"})).has_value());
  AssetLibrary next(other.pack, Limits{});
  const auto before = committed(small, next);
  expect_refused(small.preload(next, ids({"quad.red", "quad.extra"})), ErrorCode::Capacity,
                 "GPU byte bound including staged replacement and mip levels");
  EXPECT_EQ(committed(small, next), before);
  // The quad of the first pack still draws, so the refused replacement left the old manifest in
  // force.
  EXPECT_TRUE(small.capture(facing_quads({{"quad.red", at(0, 0, 0), std::nullopt}}), 4, 4).has_value());
}

// ---------------------------------------------------------------------------------------------
// Drawing

class Drawing : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no drawing test works on a
  // half-loaded scene.
  void SetUp() override {
    ASSERT_TRUE(renderer.preload(library, ids({"quad.red", "quad.green", "quad.glass.blue", "quad.glass.yellow",
                                               "quad.mixed", "quad.mask.low", "quad.mask.high", "quad.lit.white",
                                               "quad.lit.double", "quad.lit.grey", "quad.lit.smooth",
                                               "quad.lit.copper"}))
                    .has_value());
  }

  // Uses EXPECT because an ASSERT cannot return from a function that yields a value; a failed
  // capture gives back an empty Captured. The odd default size places the middle of pixel 16, 16
  // exactly on the centre of the image, since 16.5 / 33 is one half.
  Captured capture(const Frame& frame, std::uint32_t width = 33, std::uint32_t height = 33) {
    auto still = renderer.capture(frame, width, height);
    EXPECT_TRUE(still.has_value()) << still.error();
    return still ? std::move(*still) : Captured{};
  }

  // googletest constructs the fixture anew for each test, so caches, counters and device faults do
  // not carry over from one to the next.
  Renderer renderer = make_renderer();
  AssetLibrary library{quads(), Limits{}};
};

TEST_F(Drawing, OpaqueImageDoesNotDependOnDrawOrder) {
  const Draw front{"quad.red", at(0, 0, 0), std::nullopt};
  const Draw behind{"quad.green", at(0.3f, 0.1f, -0.5f), std::nullopt};
  const Draw again{"quad.red", at(-0.6f, -0.4f, -0.2f, 0.5f), std::nullopt};
  const Captured a = capture(facing_quads({front, behind, again}));
  const Captured b = capture(facing_quads({behind, again, front}));
  const Captured c = capture(facing_quads({again, behind, front}));
  // The size is checked first because two failed captures would both be empty and would compare as
  // equal.
  ASSERT_EQ(a.pixels.size(), 33u * 33 * 4);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.pixels, c.pixels);
  EXPECT_EQ(pixel(a.pixels, 33, 16, 16), (Rgba{255, 0, 0, 255}));  // the near quad wins
  EXPECT_EQ(pixel(a.pixels, 33, 22, 14), (Rgba{0, 255, 0, 255}));  // only the far one there
  EXPECT_EQ(pixel(a.pixels, 33, 0, 32), clear_pixel());
  // Two assets, each drawn once however many instances it has.
  EXPECT_EQ(a.stats.draw_calls, 2u);
  // One instance takes 112 bytes: 16 floats of model matrix and 12 of normals, 28 * 4. Three
  // instances make 336.
  EXPECT_EQ(a.stats.instance_upload_bytes, 3u * 112);
}

TEST_F(Drawing, TransparentDrawsBlendFarthestFirst) {
  // The near blue glass is listed first; drawn in that order the far yellow would cover it.
  const Draw near_glass{"quad.glass.blue", at(0, 0, 0.5f), std::nullopt};
  const Draw far_glass{"quad.glass.yellow", at(0, 0, -0.5f), std::nullopt};
  const Captured still = capture(facing_quads({near_glass, far_glass}));
  const double a = 128.0 / 255.0;
  // The background is taken back from its stored byte, because blending reads the rounded value in
  // the target and not the original constant.
  const double bg[3] = {srgb_linear(srgb_byte(CLEAR.r)), srgb_linear(srgb_byte(CLEAR.g)), srgb_linear(srgb_byte(CLEAR.b))};
  const double yellow[3] = {1, 1, 0};
  const double blue[3] = {0, 0, 1};
  Rgba expected{0, 0, 0, 255};
  int* channels[3] = {&expected.r, &expected.g, &expected.b};
  for (int i = 0; i < 3; ++i) {
    // In the red channel over black, yellow leaves about 0.502 and blue then reduces it to 0.25.
    // Drawn the other way round, yellow would come last and leave 0.502, far outside the tolerance
    // of two steps.
    const double under = srgb_linear(srgb_byte(yellow[i] * a + bg[i] * (1 - a)));  // stored, then read back
    *channels[i] = srgb_byte(blue[i] * a + under * (1 - a));
  }
  EXPECT_TRUE(near(pixel(still.pixels, 33, 16, 16), expected, 2)) << pixel(still.pixels, 33, 16, 16) << " vs " << expected;
  EXPECT_EQ(still.stats.draw_calls, 2u);

  // The same transparent asset twice: one draw per instance, still farthest first.
  const Captured pair = capture(facing_quads({{"quad.glass.blue", at(0, 0, 0.5f), std::nullopt},
                                               {"quad.glass.blue", at(0.2f, 0, -0.5f), std::nullopt}}));
  // Transparent instances cannot share one draw call the way opaque ones do, since other glass may
  // have to go between them.
  EXPECT_EQ(pair.stats.draw_calls, 2u);
  // One opaque and one transparent primitive, three instances: one + three.
  const Captured mixed = capture(facing_quads({{"quad.mixed", at(-1, 0, -1), std::nullopt},
                                                {"quad.mixed", at(0, 0, -1), std::nullopt},
                                                {"quad.mixed", at(1, 0, -1), std::nullopt}}));
  EXPECT_EQ(mixed.stats.draw_calls, 4u);
  // Its glass lies exactly on its own opaque red: the "less" depth test keeps the red.
  EXPECT_EQ(pixel(mixed.pixels, 33, 16, 16), (Rgba{255, 0, 0, 255}));

  // Glass behind an opaque quad is hidden by depth.
  const Captured hidden = capture(facing_quads({{"quad.glass.blue", at(0, 0, -0.5f), std::nullopt},
                                                {"quad.red", at(0, 0, 0), std::nullopt}}));
  EXPECT_EQ(pixel(hidden.pixels, 33, 16, 16), (Rgba{255, 0, 0, 255}));
}

TEST_F(Drawing, FrameBoundsAreCheckedBeforeAnythingIsWritten) {
  // Needs a renderer of its own, because the limit is fixed at creation; the fixture's renderer
  // keeps the defaults.
  Limits two;
  two.instances = 2;
  Renderer small = make_renderer(two);
  AssetLibrary lib(quads(), Limits{});
  ASSERT_TRUE(small.preload(lib, ids({"quad.red"})).has_value());
  const Draw red{"quad.red", at(0, 0, 0), std::nullopt};
  EXPECT_TRUE(small.capture(facing_quads({red, red}), 8, 8).has_value());
  expect_refused(small.capture(facing_quads({red, red, red}), 8, 8), ErrorCode::Capacity, "frame instance bound");

  Frame nan_camera = facing_quads({red});
  // One bad element is enough. The camera cases spoil a single value of the matrix or the eye, so
  // a check that samples only part of them would not pass.
  nan_camera.view_projection[2][3] = std::numeric_limits<float>::quiet_NaN();
  Frame inf_eye = facing_quads({red});
  inf_eye.eye.y = std::numeric_limits<float>::infinity();
  Frame nan_draw = facing_quads({red});
  nan_draw.draws[0].transform[1][1] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Frame frame;
    std::uint32_t width;
    std::uint32_t height;
    ErrorCode code;
    std::string detail;
  };
  // Read from the renderer and not written as 4096, because a device with a lower limit reduces
  // it.
  const std::uint32_t limit = renderer.target_dimension_limit();
  // The singular case scales by 0.001 on three axes, which gives a determinant of 1e-9. The last
  // case places a valid draw before the unknown one, so the whole list has to be checked before
  // the frame is accepted.
  const std::vector<Case> cases = {
      {"zero width", facing_quads({red}), 0, 480, ErrorCode::Capacity, "GPU target dimensions outside configured/device limit"},
      {"past the device limit", facing_quads({red}), limit + 1, 8, ErrorCode::Capacity,
       "GPU target dimensions outside configured/device limit"},
      {"camera", nan_camera, 8, 8, ErrorCode::MissingCamera, "nonfinite frame camera"},
      {"eye", inf_eye, 8, 8, ErrorCode::MissingCamera, "nonfinite frame camera"},
      {"non-finite transform", nan_draw, 8, 8, ErrorCode::InvalidAsset, "nonfinite/singular draw transform"},
      {"singular at 1e-9", facing_quads({{"quad.red", at(0, 0, 0, 0.001f), std::nullopt}}), 8, 8,
       ErrorCode::InvalidAsset, "nonfinite/singular draw transform"},
      {"not preloaded", facing_quads({red, {"quad.absent", at(0, 0, 0), std::nullopt}}), 8, 8, ErrorCode::MissingAsset,
       "not preloaded: quad.absent"},
  };
  const auto before = committed(renderer, library);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blocking and the deferred capture must refuse alike, with the same code and text.
    expect_refused(renderer.capture(c.frame, c.width, c.height), c.code, c.detail);
    expect_refused(renderer.start_capture(c.frame, c.width, c.height), c.code, c.detail);
  }
  EXPECT_EQ(committed(renderer, library), before);
  // An invalid command would have shown up here as a validation fault, so a healthy device means
  // that none of the refused frames reached it.
  EXPECT_TRUE(renderer.check_device().has_value());
  // A uniform scale of 0.01 (determinant 1e-6) draws; a target wider than a window still too.
  EXPECT_TRUE(renderer.capture(facing_quads({{"quad.red", at(0, 0, 0, 0.01f), std::nullopt}}), 2000, 2).has_value());
}

// ---------------------------------------------------------------------------------------------
// The mesh shader

// The lighting of the mesh shader in double precision, for one fragment.
std::array<double, 3> lit(std::array<double, 3> base, double metallic, double roughness, glm::dvec3 n, glm::dvec3 v) {
  // The fixed light direction of the shader. The normal n and the view direction v are expected to
  // be unit vectors.
  const glm::dvec3 l = glm::normalize(glm::dvec3(-0.4, 0.8, -0.5));
  const glm::dvec3 h = glm::normalize(l + v);
  const double nl = std::max(glm::dot(n, l), 0.0);
  // The floor keeps the later divisions finite when the surface is seen edge-on.
  const double nv = std::max(glm::dot(n, v), 0.001);
  const double nh = std::max(glm::dot(n, h), 0.0);
  // The clamp has to come before the powers below. At roughness 0 the highlight would shrink to a
  // point and the distribution term would degenerate.
  roughness = std::max(roughness, 0.08);
  const double a2 = std::pow(roughness, 4);
  const double d = nh * nh * (a2 - 1) + 1;
  const double D = a2 / std::max(3.14159265 * d * d, 0.0001);
  // For roughness 0.5 this is 1.5 * 1.5 / 8 = 0.28125.
  const double k = (roughness + 1) * (roughness + 1) / 8;
  // One factor for the light and one for the view. A surface turned away has nl = 0, so the
  // product is 0 and no highlight leaks through.
  const double G = (nl / std::max(nl * (1 - k) + k, 0.001)) * (nv / (nv * (1 - k) + k));
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // The reflectance at normal incidence runs from 0.04 for a non-metal to the base colour for a
    // full metal, which also loses its diffuse part below.
    const double f0 = 0.04 + (base[i] - 0.04) * metallic;
    const double F = f0 + (1 - f0) * std::pow(1 - std::max(glm::dot(h, v), 0.0), 5);
    const double specular = D * G * F / std::max(4 * nl * nv, 0.001);
    const double diffuse = (1 - F) * (1 - metallic) * base[i] / 3.14159265;
    // The first term is independent of the light and the second fades with nl, so a surface facing
    // away keeps 0.28 of its base colour.
    out[i] = base[i] * 0.28 + (diffuse + specular) * nl * 2.3;
  }
  return out;
}

// A model matrix that turns the quad's +Z normal to `n`.
glm::mat4 facing(glm::vec3 n) {
  const glm::vec3 z = glm::normalize(n);
  // The helper must not be close to parallel with z, or the cross product would be almost zero and
  // could not be normalised. A steep normal therefore uses the X axis in place of Y.
  const glm::vec3 helper = std::abs(z.y) > 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
  const glm::vec3 x = glm::normalize(glm::cross(helper, z));
  // Taking z cross x in this order keeps the basis right-handed. A mirrored one would reverse the
  // winding, and the quad would be culled as a back face.
  const glm::vec3 y = glm::cross(z, x);
  return glm::mat4(glm::vec4(x, 0), glm::vec4(y, 0), glm::vec4(z, 0), glm::vec4(0, 0, 0, 1));
}

TEST_F(Drawing, ShaderLightsAsComputed) {
  const glm::vec3 light = glm::normalize(glm::vec3(-0.4f, 0.8f, -0.5f));
  const glm::vec3 tilted = glm::normalize(glm::vec3(0.0f, 1.0f, 1.0f));
  // Textures are stored as sRGB, so byte 128 reaches the lighting as about 0.216 and not as 0.5.
  const double grey = srgb_linear(128);
  struct Case {
    const char* name;
    const char* asset;
    glm::vec3 normal;  // the quad's normal, also the direction from the quad to the eye
    std::array<double, 3> base;
    double metallic;
    double roughness;
  };
  // The smooth asset is compared with a computation at 0.08, which shows that the shader applies
  // the same floor to the roughness.
  const std::vector<Case> cases = {
      {"white along the light", "quad.lit.white", light, {1, 1, 1}, 0, 0.5},
      {"grey along the light", "quad.lit.grey", light, {grey, grey, grey}, 0, 1.0},
      {"grey tilted", "quad.lit.grey", tilted, {grey, grey, grey}, 0, 1.0},
      {"roughness 0 as 0.08", "quad.lit.smooth", tilted, {grey, grey, grey}, 0, 0.08},
      {"metal tilted", "quad.lit.copper", tilted, {srgb_linear(200), srgb_linear(100), srgb_linear(50)}, 1, 0.2},
      {"facing away from the light", "quad.lit.white", glm::vec3(0, 0, 1), {1, 1, 1}, 0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The eye sits on the normal through the centre of the quad, so at the middle pixel the view
    // direction equals the normal. That is why the same vector is passed twice to lit().
    const Frame frame = looking_at(c.normal * 2.0f, glm::vec3(0.0f), 1.0f, {{c.asset, facing(c.normal), std::nullopt}});
    const Captured still = capture(frame);
    const auto expected = lit(c.base, c.metallic, c.roughness, glm::dvec3(c.normal), glm::dvec3(c.normal));
    const Rgba want{srgb_byte(expected[0]), srgb_byte(expected[1]), srgb_byte(expected[2]), 255};
    EXPECT_TRUE(near(pixel(still.pixels, 33, 16, 16), want, 2)) << pixel(still.pixels, 33, 16, 16) << " vs " << want;
  }
  // The check value: white, non-metal, roughness 0.5, light and view along the normal.
  EXPECT_NEAR(lit({1, 1, 1}, 0, 0.5, glm::dvec3(light), glm::dvec3(light))[0], 1.09997, 1e-4);
  const Captured check = capture(looking_at(light * 2.0f, glm::vec3(0.0f), 1.0f,
                                            {{"quad.lit.white", facing(light), std::nullopt}}));
  // The value lies above 1, so the image shows only full white. The number itself can be checked
  // on the reference function alone.
  EXPECT_EQ(pixel(check.pixels, 33, 16, 16), (Rgba{255, 255, 255, 255}));
  // Turned away from the light: only the constant share of the base colour.
  const Captured away = capture(facing_quads({{"quad.lit.white", at(0, 0, 0), std::nullopt}}));
  EXPECT_EQ(pixel(away.pixels, 33, 16, 16), (Rgba{srgb_byte(0.28), srgb_byte(0.28), srgb_byte(0.28), 255}));
}

TEST_F(Drawing, BackFacesAreCulledUnlessDoubleSided) {
  const glm::vec3 tilted = glm::normalize(glm::vec3(0.0f, 1.0f, 1.0f));
  // The quad's front faces away from the eye.
  const Frame single = looking_at(tilted * 2.0f, glm::vec3(0.0f), 1.0f, {{"quad.lit.white", facing(-tilted), std::nullopt}});
  EXPECT_EQ(pixel(capture(single).pixels, 33, 16, 16), clear_pixel());
  // A double-sided one is lit as if its normal faced the viewer.
  const Frame back = looking_at(tilted * 2.0f, glm::vec3(0.0f), 1.0f, {{"quad.lit.double", facing(-tilted), std::nullopt}});
  const Frame front = looking_at(tilted * 2.0f, glm::vec3(0.0f), 1.0f, {{"quad.lit.double", facing(tilted), std::nullopt}});
  const Rgba seen_back = pixel(capture(back).pixels, 33, 16, 16);
  // The light falls on the tilted side, so a back face lit with its own unflipped normal would
  // show just the constant share and would differ clearly from the front.
  EXPECT_TRUE(near(seen_back, pixel(capture(front).pixels, 33, 16, 16), 1)) << seen_back;
  EXPECT_NE(seen_back, clear_pixel());
}

TEST_F(Drawing, UnlitAndMaskedMaterials) {
  // Alpha 127/255 lies below the 0.5 cutoff and is discarded; 128/255 passes.
  const Captured low = capture(facing_quads({{"quad.mask.low", at(0, 0, 0), std::nullopt}}));
  EXPECT_EQ(pixel(low.pixels, 33, 16, 16), clear_pixel());
  const Captured high = capture(facing_quads({{"quad.mask.high", at(0, 0, 0), std::nullopt}}));
  // Unlit: the texel exactly, whatever the light; opaque pipelines replace the target's alpha.
  EXPECT_EQ(pixel(high.pixels, 33, 16, 16), (Rgba{255, 255, 255, 128}));
}

// ---------------------------------------------------------------------------------------------
// Captures

TEST_F(Drawing, CapturesAreTightRowsTopFirst) {
  // The red quad in the top half only: the top rows are red, the bottom rows clear.
  const Frame frame = facing_quads({{"quad.red", at(0, 1.0f, 0, 1.5f), std::nullopt}});
  // Rows are padded to multiples of 256 bytes for the copy. Width 1 needs 4 bytes and takes 256,
  // 64 fits 256 exactly, 65 needs 260 and takes 512, and 640 gives 2560, already a multiple.
  for (std::uint32_t width : {1u, 64u, 65u, 640u}) {
    SCOPED_TRACE(width);
    auto pending = renderer.start_capture(frame, width, 9);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(pending->padded_row_bytes(), width <= 64 ? 256u : width <= 128 ? 512u : width * 4);
    // wait() is called on an rvalue and uses up the pending capture, so the padded row size has to
    // be read before it.
    auto still = std::move(*pending).wait(renderer);
    ASSERT_TRUE(still.has_value()) << still.error();
    // The padding is gone from the result: at width 65 the nine rows hold 2340 bytes, not the 4608
    // that were copied.
    ASSERT_EQ(still->pixels.size(), std::size_t{width} * 9 * 4);
    EXPECT_EQ(pixel(still->pixels, width, width / 2, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(still->pixels, width, width / 2, 8), clear_pixel());
  }
}

TEST_F(Drawing, PolledStillMatchesTheBlockingCapture) {
  const Frame frame = facing_quads({{"quad.red", at(0, 0, 0), std::nullopt}, {"quad.glass.blue", at(0.2f, 0, 0.2f), std::nullopt}});
  const Captured blocking = capture(frame, 48, 32);
  auto pending = renderer.start_local_still(frame, 48, 32);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  std::optional<Captured> polled;
  // The deadline turns a still that never completes into a failed test instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!polled && std::chrono::steady_clock::now() < deadline) {
    // A poll has three outcomes: an error, success without a value while the work is still
    // running, and success with the finished still.
    auto step = pending->poll(renderer);
    ASSERT_TRUE(step.has_value()) << step.error();
    polled = std::move(*step);
    if (!polled) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->pixels, blocking.pixels);
  EXPECT_EQ(polled->stats, blocking.stats);
}

TEST_F(Drawing, WindowStillsAreBoundedBeforeAnyGpuWork) {
  const Frame frame = facing_quads();
  // One size past each bound in turn, and a zero width. The zero width gets the Capture error
  // here, while the general capture below refuses it with Capacity.
  for (auto [w, h] : {std::pair{1921u, 1080u}, std::pair{1920u, 1081u}, std::pair{0u, 480u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    expect_refused(renderer.start_local_still(frame, w, h), ErrorCode::Capture, "local still capture unavailable");
  }
  expect_refused(renderer.capture(frame, 0, 480), ErrorCode::Capacity,
                 "GPU target dimensions outside configured/device limit");
  auto largest = renderer.start_local_still(frame, 1920, 1080);
  ASSERT_TRUE(largest.has_value()) << largest.error();
  // 1920 * 4 = 7680 is 30 * 256, so the largest still needs no row padding.
  EXPECT_EQ(largest->padded_row_bytes(), 7680u);
}

// ---------------------------------------------------------------------------------------------
// Device loss and recovery

TEST(RendererDevice, LossRefusesEverythingUntilRecreated) {
  // A prepared frame: two pieces of scenery and disclosed actors drawn as the marker.
  sl_client_core::KnownRow rows[2] = {sl_client_core::KnownRow::fresh({1, 1}), sl_client_core::KnownRow::fresh({1, 2})};
  rows[0].position_mm = {-800, 0};
  rows[1].position_mm = {800, 500};
  rows[0].band = rows[1].band = sl_intent::Band::Near;
  rows[1].facing_ddeg = 900;
  const sl_client_core::SceneView scene(std::nullopt,
                                        {sl_client_core::CameraRig{sl_client_core::RigAttachment::point(0, 0), 4'000, -20'000, 0},
                                         sl_client_gpu::GroundPoint{0, 0}},
                                        std::nullopt, rows, 5);
  const std::vector<StaticPlacement> scenery = {{"quad.red", at(-0.5f, 1.0f, 1.0f)}, {"quad.glass.blue", at(0.5f, 1.2f, 0.5f)}};
  auto frame = prepare(scene, Bindings(), scenery, [](GroundPoint) -> std::optional<float> { return 0.0f; },
                       Limits{}, {96, 64});
  ASSERT_TRUE(frame.has_value()) << frame.error();

  AssetLibrary library(quads(), Limits{});
  // Kept in a variable because the same batch is loaded again after the renderer has been
  // recreated.
  const auto preloaded = ids({"quad.red", "quad.glass.blue"});
  Renderer r = make_renderer();
  ASSERT_TRUE(r.preload(library, preloaded).has_value());
  auto before = r.capture(*frame, 96, 64);
  ASSERT_TRUE(before.has_value()) << before.error();
  // One call each for the red quad and the glass, and a single one for both actors, which share
  // the marker asset.
  EXPECT_EQ(before->stats.draw_calls, 3u);

  // A still in flight when the device goes.
  auto pending = r.start_capture(*frame, 96, 64);
  ASSERT_TRUE(pending.has_value());
  // Destroying the device plays the part of a real loss. The poll that follows gives the device a
  // turn to report it, and the flag is read only after that.
  r.device().destroy();
  (void)r.device().poll();
  EXPECT_TRUE(r.device_lost());
  expect_refused(r.check_device(), ErrorCode::Device, DEVICE_TEXT);
  auto late = std::move(*pending).wait(r);
  ASSERT_FALSE(late.has_value());
  // A capture already submitted can fail in two ways, by the loss being noticed or by its readback
  // failing, and either is accepted. It must not return an image.
  EXPECT_TRUE(late.error().code == ErrorCode::Device || late.error().code == ErrorCode::Capture) << late.error();
  expect_refused(r.preload(library, preloaded), ErrorCode::Device, DEVICE_TEXT);
  expect_refused(r.set_presentation_time(1s), ErrorCode::Device, DEVICE_TEXT);
  expect_refused(r.capture(*frame, 96, 64), ErrorCode::Device, DEVICE_TEXT);
  expect_refused(r.start_local_still(*frame, 96, 64), ErrorCode::Device, DEVICE_TEXT);
  // An empty view is enough, because the device is checked before the target is used.
  const pg::TextureView nowhere;
  expect_refused(r.render(nowhere, 96, 64, *frame), ErrorCode::Device, DEVICE_TEXT);

  // Drop it, create a new one and preload again from the surviving library.
  r = make_renderer();
  EXPECT_FALSE(r.device_lost());
  ASSERT_TRUE(r.preload(library, preloaded).has_value());
  // White, red and blue again: the count belongs to the renderer and starts from zero with the new
  // one.
  EXPECT_EQ(r.texture_uploads(), 3u);
  auto after = r.capture(*frame, 96, 64);
  ASSERT_TRUE(after.has_value()) << after.error();
  // Compared byte for byte, so the recreated renderer has to reproduce the scene exactly and not
  // just approximately.
  EXPECT_EQ(after->pixels, before->pixels);
  EXPECT_EQ(after->stats, before->stats);
}

TEST(RendererDevice, AnUncapturedErrorFaultsWithoutALoss) {
  Renderer r = make_renderer();
  AssetLibrary library(quads(), Limits{});
  ASSERT_TRUE(r.preload(library, ids({"quad.red"})).has_value());
  // A target whose real size is not the one given: the attachments differ in size.
  const pg::Texture target = r.device().create_texture(
      {"mismatched", {16, 16, 1}, 1, r.format(), pg::texture_usage::RENDER_ATTACHMENT});
  (void)r.render(target.create_view(), 8, 8, facing_quads({{"quad.red", at(0, 0, 0), std::nullopt}}));
  // The result of render() is ignored above because the error arrives outside the call. It is the
  // device check that has to report it.
  expect_refused(r.check_device(), ErrorCode::Device, DEVICE_TEXT);
  // The device still exists, so this is a fault and not a loss, although both give the same text.
  EXPECT_FALSE(r.device_lost());
  // The fault persists: even an empty frame of valid size is refused afterwards.
  expect_refused(r.capture(facing_quads(), 8, 8), ErrorCode::Device, DEVICE_TEXT);
}

// ---------------------------------------------------------------------------------------------
// Idle poses

TEST(RendererIdle, PresentationTimePosesTheResidentIdleActor) {
  test_support::PackBuilder files;
  // A synthetic rig stands in the place of the preview actor's mesh, under the id and material
  // name the library expects.
  const test_support::Bytes rig = test_support::build_rig(test_support::make_edge_case_rig());
  files.add_mesh("mesh.preview", rig);
  sl_content::PackAsset preview;
  preview.id = std::string(actor_preview::ASSET);
  sl_content::PackLod lod;
  lod.mesh = "mesh.preview";
  lod.materials = {std::string(actor_preview::MATERIAL)};
  preview.lods.push_back(lod);
  preview.materials.push_back(test_support::plain_material(actor_preview::MATERIAL));
  files.add_asset(preview);
  const sl_content::AdmittedPack pack = files.admit(sl_content::AssetProfile::Standard);
  // The pin holds the size and SHA-256 of exactly these bytes, so it must be computed after the
  // rig has been built.
  const actor_preview::PreviewPin pin{rig.size(), sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(rig))};
  auto library = AssetLibrary::with_trinity_idle(AssetLibrary(pack, Limits{}, pin));
  ASSERT_TRUE(library.has_value()) << library.error();

  Renderer r = make_renderer();
  const std::vector<std::string> actor = {std::string(actor_preview::ASSET)};
  ASSERT_TRUE(r.preload(*library, actor).has_value());
  EXPECT_EQ(r.posed_vertex_count(), 1112u);
  const auto key = library->key(actor_preview::ASSET);
  // The entry is asserted first because at() below throws when the key is missing.
  ASSERT_TRUE(r.cache().contains(key));
  EXPECT_NE(r.cache().at(key)->idle, nullptr);

  const Frame frame = looking_at({0.0f, 1.0f, 4.0f}, {0.0f, 1.0f, 0.0f}, 1.5f,
                                 {{std::string(actor_preview::ASSET), at(0, 0, 0), std::nullopt}});
  ASSERT_TRUE(r.set_presentation_time(0s).has_value());
  auto first = r.capture(frame, 48, 32);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto repeated = r.capture(frame, 48, 32);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(first->pixels, repeated->pixels);  // no new time, the same pose
  ASSERT_TRUE(r.set_presentation_time(1500ms).has_value());
  auto later = r.capture(frame, 48, 32);
  ASSERT_TRUE(later.has_value());
  // Going back in time must restore the first pose exactly, so a pose may depend on the time that
  // was set but not on the poses drawn before it.
  ASSERT_TRUE(r.set_presentation_time(0s).has_value());
  auto back = r.capture(frame, 48, 32);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pixels, first->pixels);
  // Without this comparison a renderer that ignored the time altogether would pass the equality
  // checks above.
  EXPECT_NE(later->pixels, first->pixels);
}

}  // namespace
}  // namespace gpu_test
