// Staging with worker threads decoding ahead gives exactly what staging alone gives: the same
// assets, textures, keys and charges, and the same first refusal with the same text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"
#include "support/fixtures.hpp"

namespace assets_parallel_test {
namespace {

using namespace sl_client_gpu;
using namespace test_support;

// The worker count the tests compare against one worker, which serves as the baseline.
constexpr std::size_t PARALLEL = 8;

// A grid mesh of `side` x `side` vertices; with `sampler_min` its material has a base colour
// texture sampled with that minification filter, from the manifest or (with `embedded`) from a
// PNG inside the GLB.
Bytes grid_glb(std::uint32_t side, std::optional<std::uint32_t> sampler_min, const Bytes* embedded = nullptr) {
  GlbBuilder b;
  std::vector<glm::vec3> p;
  std::vector<glm::vec2> uv;
  for (std::uint32_t z = 0; z < side; ++z)
    for (std::uint32_t x = 0; x < side; ++x) {
      // Heights step through 0 to 0.4, so the sheet is not flat: (0, 0) gives 0 and (1, 0) gives 7
      // % 5 = 2, hence 0.2.
      p.emplace_back(static_cast<float>(x), static_cast<float>((x * 7 + z) % 5) * 0.1f, static_cast<float>(z));
      uv.emplace_back(static_cast<float>(x) / static_cast<float>(side), static_cast<float>(z) / static_cast<float>(side));
    }
  std::vector<std::uint32_t> idx;
  // Written as z + 1 < side because side - 1 would wrap for an unsigned side of 0; sides 0 and 1
  // give no triangles.
  for (std::uint32_t z = 0; z + 1 < side; ++z)
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t a = z * side + x;
      // Two triangles per cell, wound so that they face +Y. With side 4, cell 0 gives 0, 4, 1 and
      // 1, 4, 5, and the whole grid has 9 cells and 54 indices.
      idx.insert(idx.end(), {a, a + side, a + 1, a + 1, a + side, a + side + 1});
    }
  std::optional<std::uint32_t> texture;
  if (sampler_min) {
    json::Value sampler = json::Value::object();
    sampler.insert("minFilter", *sampler_min);
    std::optional<std::uint32_t> image;
    // Without embedded bytes the texture has a sampler but no image, so an asset using this mesh
    // has to name a pack texture; the glTF part then only supplies the sampling.
    if (embedded != nullptr) image = b.add_image(*embedded, "image/png");
    texture = b.add_texture(image, b.add_sampler(std::move(sampler)));
  }
  b.add_material(texture);
  const auto pos = b.add_vec3(p);
  const auto tex = b.add_vec2(uv);
  b.add_triangle_mesh(pos, b.add_indices(idx), 0);
  json::Value attrs = json::Value::object();
  attrs.insert("POSITION", pos);
  attrs.insert("TEXCOORD_0", tex);
  set(b.primitive(0), "attributes", std::move(attrs));
  b.add_node_with_mesh(0);
  const std::uint32_t root = 0;
  b.add_scene(std::span(&root, 1));
  return b.build();
}

// Colours wrap modulo 256, and alpha is 90 wherever x + y + seed is a multiple of 3, so the image
// is neither uniform nor fully opaque. The seed makes images of equal size differ.
Bytes pattern_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes rgba;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 3 + seed), static_cast<std::uint8_t>(y * 5 + seed),
                               static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>((x + y + seed) % 3 ? 255 : 90)});
  return rgba_png(w, h, rgba);
}

// A town-like pack: textured assets sharing a dozen textures (mipped and not, from the manifest
// and embedded), untextured ones, two textures of equal pixels in other bytes, and faulty
// members: a refused mesh, a corrupt PNG, an oversized texture, a payload changed after admission.
struct TownPack {
  // Member order matters: make() runs while pack is being initialised and fills files and good, so
  // both must be declared before pack.
  PackBuilder files;
  std::vector<std::string> good;
  sl_content::AdmittedPack pack;

  // The overwrite has to follow make(): the pack is admitted with the 4 x 4 grid, and staging then
  // meets the 3 x 3 one under the same name.
  TownPack() : pack(make()) { files.overwrite("mesh.changed", grid_glb(3, std::nullopt)); }

  sl_content::AdmittedPack make() {
    // Widths and heights come from the same list five places apart, which mixes square-free, odd
    // and one-texel shapes: tex.0 is 16 x 256 and tex.8 is 1 x 64.
    const std::uint32_t sizes[] = {16, 64, 300, 128, 33, 256, 8, 200, 1, 97, 512, 48};
    for (std::uint32_t t = 0; t < 12; ++t)
      files.add_texture("tex." + std::to_string(t), pattern_png(sizes[t], sizes[(t + 5) % 12], t));
    PngImage gamma;  // the pixels of tex.0 in other bytes
    gamma.width = 16;
    gamma.height = sizes[5];
    {
      // Regenerates tex.0 with the same arguments (16 wide, sizes[5] high, seed 0) and decodes it,
      // so gamma.rows holds exactly its pixels. A change to how tex.0 is made must be repeated
      // here.
      auto decoded = decode_png(pattern_png(16, sizes[5], 0), 2048, 1 << 30,
                                Sampling{true, MinFilter::Linear, Wrap::Repeat, Wrap::Repeat});
      gamma.rows.assign(decoded->rgba().begin(), decoded->rgba().end());
    }
    gamma.gamma = 45455;
    files.add_texture("tex.gamma", write_png(gamma));
    // The eight signature bytes are right and what follows is not a chunk, so the fault lies past
    // the signature.
    files.add_texture("tex.corrupt", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3});
    // One row of 2100 texels is only 8400 bytes decoded, so it is its width and not its weight
    // that stands out.
    files.add_texture("tex.huge", pattern_png(2100, 1, 3));

    const std::uint32_t filters[] = {gltf_sampler::LINEAR_MIPMAP_LINEAR, gltf_sampler::LINEAR,
                                     gltf_sampler::NEAREST_MIPMAP_NEAREST};
    // Of the 48 assets, 6 are untextured, 8 carry an embedded PNG and 34 name a pack texture, 4 of
    // those being tex.gamma. The first test wins: n = 34 fits both 7k + 6 and 5k + 4 and is
    // untextured.
    for (std::uint32_t n = 0; n < 48; ++n) {
      const std::string mesh = "mesh." + std::to_string(n);
      const std::string id = "asset." + std::to_string(n);
      if (n % 7 == 6) {
        files.add_mesh(mesh, grid_glb(4 + n % 5, std::nullopt));
        files.add_asset(simple_asset(id, mesh));
      } else if (n % 5 == 4) {
        // Width and seed both depend on n, so no two embedded images are alike.
        const Bytes png = pattern_png(40 + n, 24, n);
        files.add_mesh(mesh, grid_glb(5 + n % 9, filters[n % 3], &png));
        files.add_asset(simple_asset(id, mesh));
      } else {
        files.add_mesh(mesh, grid_glb(6 + n % 11, filters[n % 3]));
        auto asset = simple_asset(id, mesh);
        // Since 12 is a multiple of 3, a given tex.t always meets filters[t % 3] here: assets 0,
        // 12 and 36 ask for tex.0 with the same sampling, which makes them true repeats of one
        // source.
        asset.materials[0].base_color_texture = n % 9 == 8 ? "tex.gamma" : "tex." + std::to_string(n % 12);
        files.add_asset(std::move(asset));
      }
      // Only these ids are listed as good; the bad.* assets below are admitted with the pack but
      // left out, so each test decides where a fault goes.
      good.push_back(id);
    }
    GlbBuilder line = triangle_builder();
    set(line.primitive(0), "mode", 1);
    files.add_mesh("mesh.line", line.build());
    files.add_asset(simple_asset("bad.line", "mesh.line"));
    files.add_mesh("mesh.corrupt", grid_glb(4, gltf_sampler::LINEAR));
    auto corrupt = simple_asset("bad.corrupt_png", "mesh.corrupt");
    corrupt.materials[0].base_color_texture = "tex.corrupt";
    files.add_asset(std::move(corrupt));
    files.add_mesh("mesh.huge", grid_glb(4, gltf_sampler::LINEAR));
    auto huge = simple_asset("bad.huge_texture", "mesh.huge");
    huge.materials[0].base_color_texture = "tex.huge";
    files.add_asset(std::move(huge));
    files.add_mesh("mesh.changed", grid_glb(4, std::nullopt));
    files.add_asset(simple_asset("bad.changed", "mesh.changed"));
    // Admission comes last, once every mesh, texture and asset has been added.
    return files.admit();
  }
};

// Built on first use and then shared by every test, since making and admitting the pack is the
// costly part. Tests get it as const and put their own library on top.
const TownPack& town() {
  static const TownPack pack;
  return pack;
}

std::string hex(std::span<const std::uint8_t> bytes) { return sl_platform::text::hex(bytes); }

// Everything a stage holds, as text: each asset's charge, geometry digests, materials and
// texture keys, and the stage's totals; or the refusal.
std::string describe(const Result<LibraryStage>& staged) {
  // The word "refused" at the very start is what the tests look for to tell a refusal from a
  // stage.
  if (!staged) return "refused " + staged.error().debug();
  std::ostringstream out;
  for (const auto& [id, asset] : staged->cache) {
    out << id << " bytes=" << asset->bytes << "\n";
    for (const Primitive& p : asset->primitives) {
      // Hashing the raw memory catches differences that comparing floats would hide, such as 0.0
      // against -0.0.
      const auto vertices = std::span(reinterpret_cast<const std::uint8_t*>(p.vertices.data()),
                                      p.vertices.size() * sizeof(Vertex));
      const auto indices = std::span(reinterpret_cast<const std::uint8_t*>(p.indices.data()),
                                     p.indices.size() * sizeof(std::uint32_t));
      out << "  v=" << hex(sl_platform::crypto::sha256(vertices)) << " i=" << hex(sl_platform::crypto::sha256(indices))
          << " material=" << p.material.id << " texture=" << hex(p.pixels->key()) << " mips=" << p.pixels->mip_count()
          << "\n";
    }
  }
  // The budget test reads the total after the last "bytes=" in this text, so no later field may
  // contain that string.
  out << "bytes=" << staged->bytes << " pool=" << staged->textures.bytes() << " textures="
      << staged->textures.texture_count() << " sources=" << staged->textures.source_count();
  return out.str();
}

std::string stage_with(std::size_t workers, const std::vector<std::string>& ids, const Limits& limits,
                       const std::vector<std::string>& committed = {}) {
  // A fresh library for each call, so nothing decoded by one run can help or hide a fault in the
  // next.
  AssetLibrary library(town().pack, limits);
  library.set_decode_workers(workers);
  if (!committed.empty()) {
    auto first = library.stage(committed);
    if (!first) return "committed part refused " + first.error().debug();
    library.commit(std::move(*first));
  }
  // Taken after the optional commit and before the stage under test, to show afterwards that
  // staging left the committed part alone.
  const std::string before = describe(library.committed());
  const std::string result = describe(library.stage(ids));
  // Staging only reads the library.
  EXPECT_EQ(describe(library.committed()), before);
  return result;
}

TEST(ParallelStaging, TownPackIsByteForByteTheSequentialStage) {
  const std::string sequential = stage_with(1, town().good, Limits{});
  // Without this check, two runs refusing with the same text would pass as equal. The same guard,
  // reversed, stands in the fault test.
  ASSERT_EQ(sequential.rfind("refused", 0), std::string::npos) << sequential;
  // Repeated because thread timing differs from run to run, and a race may show in only one of
  // them.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(stage_with(PARALLEL, town().good, Limits{}), sequential);
  // On top of a committed part, with repeats in the request.
  std::vector<std::string> repeated = town().good;
  // 58 ids: the 48 good ones, then the first 10 again. The committed part is assets 20 to 29, so
  // the request meets both repeats within itself and assets already held.
  repeated.insert(repeated.end(), town().good.begin(), town().good.begin() + 10);
  const std::vector<std::string> committed(town().good.begin() + 20, town().good.begin() + 30);
  EXPECT_EQ(stage_with(PARALLEL, repeated, Limits{}, committed), stage_with(1, repeated, Limits{}, committed));
}

TEST(ParallelStaging, EveryFaultAnywhereGivesTheSequentialRefusal) {
  const char* faults[] = {"bad.line", "bad.corrupt_png", "bad.huge_texture", "bad.changed", "no.such.asset"};
  const std::vector<std::string>& good = town().good;
  for (const char* fault : faults)
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{17}, good.size()}) {
      SCOPED_TRACE(std::string(fault) + " at " + std::to_string(at));
      std::vector<std::string> ids = good;
      // At 0 nothing precedes the fault, while at good.size() the whole batch does; the workers
      // may be at different members when the refusal is found, and the text must not show it.
      ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), fault);
      const std::string sequential = stage_with(1, ids, Limits{});
      ASSERT_EQ(sequential.rfind("refused", 0), 0u) << sequential;
      EXPECT_EQ(stage_with(PARALLEL, ids, Limits{}), sequential);
    }
}

TEST(ParallelStaging, BudgetsRefuseAtTheSameMember) {
  const std::string whole = stage_with(1, town().good, Limits{});
  // stoull stops at the space after the number, so only the stage's total is read.
  const std::uint64_t total = std::stoull(whole.substr(whole.rfind("bytes=") + 6));
  // Budgets that run out inside the batch, on geometry and on texture residency alike.
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{5000}, total / 7, total / 2, total - 1, total}) {
    SCOPED_TRACE(budget);
    Limits limits;
    // The last two budgets sit one byte below the full charge and exactly on it, where an
    // off-by-one in either path would show.
    limits.decoded_bytes = static_cast<std::size_t>(budget);
    EXPECT_EQ(stage_with(PARALLEL, town().good, limits), stage_with(1, town().good, limits));
  }
  Limits narrow;
  // Many town textures have a side above 64, tex.0 among them with its height of 256.
  narrow.texture_dimension = 64;
  EXPECT_EQ(stage_with(PARALLEL, town().good, narrow), stage_with(1, town().good, narrow));
}

TEST(ParallelStaging, RandomBatchesAgree) {
  std::vector<std::string> pool = town().good;
  for (const char* fault : {"bad.line", "bad.corrupt_png", "bad.huge_texture", "bad.changed"}) pool.push_back(fault);
  // The seed is fixed and the draws use plain remainders, not a library distribution, so the
  // batches are the same on every platform and a failing round can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 24; ++round) {
    std::vector<std::string> ids;
    const std::size_t count = 2 + rng() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      // Faults are rare, so that many batches succeed.
      const std::size_t pick = rng() % (pool.size() * 4);
      // The pool has 52 ids, so pick runs from 0 to 207. Below 192 it is a good asset; 192 to 207
      // map to pool places 36 to 51, of which only 48 to 51 are faults. That is 4 in 208, or one
      // fault in 52 draws.
      ids.push_back(pick < town().good.size() * 4 ? town().good[pick % town().good.size()] : pool[pick % pool.size()]);
    }
    Limits limits;
    // Every third round gets a budget from 1,000,000 to 4,999,999 bytes, so refusals by budget and
    // by fault can compete.
    if (round % 3 == 0) limits.decoded_bytes = 1'000'000 + rng() % 4'000'000;
    SCOPED_TRACE(round);
    // Worker counts run from 2 to 8.
    EXPECT_EQ(stage_with(2 + round % 7, ids, limits), stage_with(1, ids, limits));
  }
}

TEST(TextureDecodeCache, KeepsWithinItsBoundAndHandsEachTextureOnce) {
  const Sampling solid = Sampling::SOLID;
  const auto pixels = [](std::uint8_t v) {
    return [v]() -> Result<Pixels> { return Pixels::create(2, 2, Bytes(16, v), Sampling::SOLID, 16); };
  };
  TextureDecodeCache cache(20);  // room for one 16-byte texture
  std::atomic<int> decodes = 0;
  // Counts the calls that really decode, which is how the test tells a kept texture from one
  // decoded again.
  const auto counted = [&](std::uint8_t v) {
    return [&, v]() -> Result<Pixels> {
      ++decodes;
      return pixels(v)();
    };
  };
  ASSERT_TRUE(cache.decode_ahead(SourceKey{"a", solid}, counted(1)).has_value());
  ASSERT_TRUE(cache.decode_ahead(SourceKey{"a", solid}, counted(1)).has_value());  // kept: not again
  ASSERT_TRUE(cache.decode_ahead(SourceKey{"b", solid}, counted(2)).has_value());  // over the bound
  EXPECT_EQ(decodes, 2);
  // The second texture was handed back but not kept: 16 + 16 = 32 exceeds 20.
  EXPECT_EQ(cache.held_bytes(), 16u);
  // The stage takes what was kept and decodes what was not.
  ASSERT_TRUE(cache.take(SourceKey{"a", solid}, counted(1)).has_value());
  EXPECT_EQ(decodes, 2);
  // Taking removes the entry and frees its room in the bound.
  EXPECT_EQ(cache.held_bytes(), 0u);
  auto b = cache.take(SourceKey{"b", solid}, counted(2));
  ASSERT_TRUE(b.has_value());
  // The value 2 shows that the pixels are b's own and not a's.
  EXPECT_EQ((*b)->rgba()[0], 2);
  EXPECT_EQ(decodes, 3);
  // A refusal is never kept: the stage decodes again and gets the decoder's own text.
  const auto refused = []() -> Result<Pixels> { return std::unexpected(Error(ErrorCode::InvalidAsset, "PNG: x")); };
  EXPECT_FALSE(cache.decode_ahead(SourceKey{"c", solid}, refused).has_value());
  auto c = cache.take(SourceKey{"c", solid}, refused);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), Error(ErrorCode::InvalidAsset, "PNG: x"));
}

}  // namespace
}  // namespace assets_parallel_test
