// The asset path: staging a town-sized pack, one 2048x2048 mip chain, and idle sampling per frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "census_counters.hpp"
#include "content_builders/glb_builder.hpp"
#include "content_builders/rabbit_rig.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/assets/actor_idle.hpp"
#include "sl_client_gpu/assets/gltf.hpp"
#include "sl_platform/png.hpp"
#include "sl_platform/crypto.hpp"
#include "support/pack_builder.hpp"
#include "support/reference_filter.hpp"

namespace assets_bench {
namespace {

using namespace sl_client_gpu;
using namespace test_support;

// Measures the asset path from packed files to decoded pixels and vertices. TownPack builds a
// synthetic pack of 150 meshes and 32 textures once, and both the staging and the mesh decoding
// benchmarks read it. The texture benchmarks work directly on images from pattern(), comparing the
// whole mip chain with a plain filter and timing a single level. The idle benchmark instead builds
// a rig and samples its animation at 60 steps a second. Failures in setup or decoding skip the
// benchmark with an error.
constexpr std::size_t TOWN_ASSETS = 150;
constexpr std::size_t LARGE_TEXTURES = 8;   // 1024 x 1024
constexpr std::size_t SMALL_TEXTURES = 24;  // 512 x 512

// Builds a repeatable RGBA image whose contents depend on the seed, so that the pack's textures
// differ from each other. Colour values wrap at 256: with seed 0, x = 100 gives 300, stored as 44.
std::vector<std::uint8_t> pattern(std::uint32_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  std::size_t o = 0;
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      rgba[o++] = static_cast<std::uint8_t>(x * 3 + seed);
      rgba[o++] = static_cast<std::uint8_t>(y * 5 + seed * 7);
      rgba[o++] = static_cast<std::uint8_t>((x ^ y) + seed);
      // Alpha changes in blocks of 16 by 16 pixels. With seed 0 the first block of the top row
      // gets 96 and the next six get 255, so the filters also meet alpha edges.
      rgba[o++] = ((x / 16 + y / 16 + seed) % 7 == 0) ? 96 : 255;
    }
  return rgba;
}

// A wavy grid of about 2,000 to 4,000 vertices with a mip-sampled base colour texture.
Bytes town_mesh(std::size_t n) {
  // The side runs from 45 to 63, which gives 2025 to 3969 vertices, and repeats every 19 meshes.
  const std::uint32_t side = 45 + static_cast<std::uint32_t>(n % 19);
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  for (std::uint32_t z = 0; z < side; ++z)
    for (std::uint32_t x = 0; x < side; ++x) {
      // n shifts the height pattern, so meshes with the same side can still differ. Heights run
      // from 0 to 0.5.
      positions.emplace_back(static_cast<float>(x) * 0.1f, 0.05f * static_cast<float>((x * 7 + z * 3 + n) % 11),
                             static_cast<float>(z) * 0.1f);
      // Dividing by side - 1 puts the last row and column at exactly 1.0.
      uvs.emplace_back(static_cast<float>(x) / static_cast<float>(side - 1), static_cast<float>(z) / static_cast<float>(side - 1));
    }
  std::vector<std::uint32_t> indices;
  // Stops one short of the edge because each cell also reads the next row and column. A side of 45
  // gives 44 * 44 cells and 11616 indices.
  for (std::uint32_t z = 0; z + 1 < side; ++z)
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t a = z * side + x;
      // Two triangles share the diagonal from a + 1 to a + side, with the same winding.
      indices.insert(indices.end(), {a, a + side, a + 1, a + 1, a + side, a + side + 1});
    }
  GlbBuilder b;
  json::Value sampler = json::Value::object();
  sampler.insert("minFilter", gltf_sampler::LINEAR_MIPMAP_LINEAR);
  const auto texture = b.add_texture(std::nullopt, b.add_sampler(std::move(sampler)));
  b.add_material(texture);
  const auto pos = b.add_vec3(positions);
  const auto uv = b.add_vec2(uvs);
  b.add_triangle_mesh(pos, b.add_indices(indices), 0);
  // The mesh was added with positions only, so its attributes are replaced by a set that also
  // names the texture coordinates.
  json::Value attrs = json::Value::object();
  attrs.insert("POSITION", pos);
  attrs.insert("TEXCOORD_0", uv);
  set(b.primitive(0), "attributes", std::move(attrs));
  b.add_node_with_mesh(0);
  // A named variable is needed because the span points at it during the call.
  const std::uint32_t root = 0;
  b.add_scene(std::span(&root, 1));
  return b.build();
}

// Owns the synthetic pack and the ids of its assets. Member order matters: members are initialised
// in the order they are declared, and make(), which initialises pack, fills files and ids, so both
// must come before it.
struct TownPack {
  PackBuilder files;
  std::vector<std::string> ids;
  sl_content::AdmittedPack pack;

  TownPack() : pack(make()) {}

  sl_content::AdmittedPack make() {
    std::vector<std::string> textures;
    for (std::size_t t = 0; t < LARGE_TEXTURES + SMALL_TEXTURES; ++t) {
      const std::uint32_t size = t < LARGE_TEXTURES ? 1024 : 512;
      const auto rgba = pattern(size, static_cast<std::uint32_t>(t));
      auto png = sl_platform::png::encode_rgba8(size, size, rgba, {}, 64u << 20);
      // A fixture that can't be encoded leaves nothing to measure, so the whole run stops.
      if (!png) std::abort();
      textures.push_back("tex." + std::to_string(t));
      files.add_texture(textures.back(), std::move(*png));
    }
    for (std::size_t n = 0; n < TOWN_ASSETS; ++n) {
      const std::string mesh = "mesh." + std::to_string(n);
      files.add_mesh(mesh, town_mesh(n));
      auto asset = simple_asset("asset." + std::to_string(n), mesh);
      // Hands out textures in turn. 150 assets over 32 textures means that the first 22 serve five
      // assets each and the others four, so staging meets shared textures.
      asset.materials[0].base_color_texture = textures[n % textures.size()];
      // The id is copied before the asset is moved into the builder below.
      ids.push_back(asset.id);
      files.add_asset(std::move(asset));
    }
    return files.admit();
  }
};

// Built on the first call and kept for the rest of the process. Callers fetch it before their
// timed loop, so the building cost isn't measured.
const TownPack& town_pack() {
  static const TownPack pack;
  return pack;
}

double peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the factor of 1024. The value is a peak for the whole
  // process and never falls, so growth reads as zero when earlier work used more memory.
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_StageTownPack(benchmark::State& state) {
  const TownPack& p = town_pack();
  const double rss_before = peak_rss_bytes();
  std::uint64_t decoded = 0;
  std::size_t textures = 0;
  std::size_t workers = 0;
  tessary_bench::AllocationCounter counter;
  for (auto _ : state) {
    // A new library per iteration keeps assets committed by the previous one from shortening the
    // work.
    AssetLibrary library(p.pack, Limits{});
    if (state.range(0) > 0) library.set_decode_workers(static_cast<std::size_t>(state.range(0)));
    workers = library.decode_workers();
    auto staged = library.stage(p.ids);
    if (!staged) {
      state.SkipWithError(staged.error().display().c_str());
      break;
    }
    // Both figures are read before commit takes over the staged data.
    decoded = staged->bytes;
    textures = staged->textures.texture_count();
    library.commit(std::move(*staged));
    benchmark::DoNotOptimize(library.decoded_bytes());
  }
  counter.report(state);
  state.counters["assets"] = static_cast<double>(p.ids.size());
  state.counters["textures"] = static_cast<double>(textures);
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
  state.counters["peak_rss_bytes"] = peak_rss_bytes();
  state.counters["peak_rss_growth_bytes"] = peak_rss_bytes() - rss_before;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Arg 1: one worker, the stage decodes everything itself in order; arg 0: the default pool. The
// 1-worker run comes first so that its peak RSS is not the parallel run's.
BENCHMARK(BM_StageTownPack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MipChain2048(benchmark::State& state) {
  const std::vector<std::uint8_t> base = pattern(2048, 11);
  const Sampling mipped{true, MinFilter::LinearMipmapLinear, Wrap::Repeat, Wrap::Repeat};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Pixels::create consumes its input, so each iteration needs a fresh copy, made while the
    // clock is stopped.
    state.PauseTiming();
    std::vector<std::uint8_t> rgba = base;
    state.ResumeTiming();
    auto px = Pixels::create(2048, 2048, std::move(rgba), mipped, Limits{}.decoded_bytes);
    if (!px) {
      state.SkipWithError(px.error().display().c_str());
      break;
    }
    bytes = px->bytes();
    benchmark::DoNotOptimize(px->key());
  }
  state.counters["texture_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MipChain2048)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same chain and key with the filter written plainly from its formulas (the filter before it
// was made fast): the baseline of BM_MipChain2048.
void BM_MipChain2048PlainFilter(benchmark::State& state) {
  const std::vector<std::uint8_t> base = pattern(2048, 11);
  for (auto _ : state) {
    sl_platform::crypto::Sha256 hasher;
    hasher.update(base);
    std::vector<std::uint8_t> level = base;
    // Halves the size from 2048 down to 1, which gives 11 levels below the base. Each level is
    // filtered from the one before and added to the same hash, so their order affects the digest.
    for (std::uint32_t size = 2048; size > 1; size /= 2) {
      level = area_filter_ref(level, size, size, size / 2, size / 2);
      hasher.update(level);
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
}
BENCHMARK(BM_MipChain2048PlainFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AreaFilterLevel1024(benchmark::State& state) {
  const std::vector<std::uint8_t> base = pattern(1024, 3);
  for (auto _ : state) benchmark::DoNotOptimize(area_filter(base, 1024, 1024, 512, 512));
  // An item is one output pixel, of which there are 512 * 512 per call.
  state.SetItemsProcessed(state.iterations() * 512 * 512);
}
BENCHMARK(BM_AreaFilterLevel1024)->Unit(benchmark::kMillisecond)->MinTime(0.2);

void BM_IdleSample(benchmark::State& state) {
  const RigSpec rig = make_rabbit_rig();
  const Bytes bytes = build_rig(rig);
  auto glb = gltf::parse_glb(bytes);
  // The binary chunk is optional and is dereferenced below, so a rig without one has to stop here.
  if (!glb || !glb->bin) {
    state.SkipWithError("rig");
    return;
  }
  auto idle = Idle::decode(glb->document, *glb->bin, Idle::CPU_BYTES);
  if (!idle) {
    state.SkipWithError(idle.error().display().c_str());
    return;
  }
  // The rest pose is copied from the rig vertex by vertex, in the same order, since sample()
  // matches animation data to it by index.
  std::vector<Vertex> base(rig.positions.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i].position = rig.positions[i];
    base[i].normal = rig.normals[i];
  }
  std::vector<Vertex> out(base.size());
  std::chrono::nanoseconds elapsed{0};
  tessary_bench::AllocationCounter counter;
  for (auto _ : state) {
    // One frame at 60 Hz in whole nanoseconds. Time keeps growing across iterations, so the
    // samples move through the animation instead of repeating one pose.
    elapsed += std::chrono::nanoseconds(16'666'667);
    if (!idle->sample(elapsed, base, out)) {
      state.SkipWithError("sample");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  counter.report(state);
  // An item is one vertex, so the rate can be compared between rigs of different size.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(base.size()));
}
BENCHMARK(BM_IdleSample)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

void BM_DecodeTownMesh(benchmark::State& state) {
  const TownPack& p = town_pack();
  const auto& asset = p.pack.manifest().assets.front();
  auto bytes = p.pack.read_payload(asset.lods.front().mesh);
  if (!bytes) {
    state.SkipWithError("payload");
    return;
  }
  // The texture is interned once; later iterations measure the mesh alone.
  TexturePool pool;
  const Limits limits;
  // This untimed decode fills the pool and also shows that the asset decodes at all before the
  // loop starts.
  if (!decode_glb(*bytes, asset, p.pack, limits, limits.decoded_bytes, pool, false)) {
    state.SkipWithError("decode");
    return;
  }
  for (auto _ : state) {
    auto decoded = decode_glb(*bytes, asset, p.pack, limits, limits.decoded_bytes, pool, false);
    if (!decoded) {
      state.SkipWithError(decoded.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->bytes);
  }
}
BENCHMARK(BM_DecodeTownMesh)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

}  // namespace
}  // namespace assets_bench
