// The renderer on the machine's Vulkan device (lavapipe in CI): the upload rate of a loading
// phase, offscreen captures of a prepared town-sized frame (about 8000 opaque and 100
// transparent instances) split into preparation, drawing and readback, and one such capture at
// 1920 x 1080 written as a PNG file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_client_gpu/smoke_capture.hpp"
#include "sl_platform/json.hpp"
#include "content_builders/glb_builder.hpp"
#include "support/pack_builder.hpp"
#include "support/png_writer.hpp"

namespace render_bench {
namespace {

using namespace sl_client_gpu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace json = sl_platform::json;

// The preload benchmark uploads this many separate assets, each with its own mesh and its own
// texture, so the total uploaded grows with this count, with GRID and with the square of TEXTURE.
constexpr std::size_t MESHES = 24;
constexpr std::uint32_t GRID = 48;        // vertices per side of each mesh
constexpr std::uint32_t TEXTURE = 256;    // texels per side, with a full mip chain
constexpr std::size_t ACTORS = 8090;  // every 80th of them glass: 102 transparent, 7988 opaque
// The scene and the bindings in TownScene are both built with this one identity; change it here
// and not in one of them alone.
constexpr sl_intent::CatalogIdentity CATALOG{1, 7};

// A wavy grid of GRID x GRID vertices with a textured material sampled through mips.
test_support::Bytes grid_glb(std::uint32_t seed) {
  // Each add call returns the index of what it stored, and the JSON below refers to buffers,
  // images and materials by those indices, so a thing must be added before anything that names it.
  test_support::GlbBuilder b;
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  for (std::uint32_t z = 0; z < GRID; ++z)
    for (std::uint32_t x = 0; x < GRID; ++x) {
      // Dividing by GRID - 1 and not GRID makes the last vertex land exactly on 1: x = 47 gives u
      // = 1 and a position of 2.0, while x = 0 gives -2.0, so the mesh is 4 units wide.
      const float u = static_cast<float>(x) / (GRID - 1);
      const float v = static_cast<float>(z) / (GRID - 1);
      // The height takes one of five steps from 0 to 0.4: x = 1, z = 0, seed = 0 gives 7 % 5 = 2,
      // so 0.2. Seeds that are five apart give the same heights.
      positions.push_back({u * 4.0f - 2.0f, 0.1f * static_cast<float>((x * 7 + z * 3 + seed) % 5), v * 4.0f - 2.0f});
      normals.push_back({0.0f, 1.0f, 0.0f});
      uvs.push_back({u, v});
    }
  std::vector<std::uint32_t> indices;
  // Cells are one fewer than vertices per side, so the loops stop early and i + GRID + 1 stays in
  // range. The last cell has i = 46 * 48 + 46 = 2254 and reaches vertex 2303, the last of 2304.
  for (std::uint32_t z = 0; z + 1 < GRID; ++z)
    for (std::uint32_t x = 0; x + 1 < GRID; ++x) {
      const std::uint32_t i = z * GRID + x;
      // Two triangles share the edge from i + 1 to i + GRID. Both wind counter-clockwise seen from
      // above, which agrees with the upward normals; swapping two indices would turn the face
      // over.
      indices.insert(indices.end(), {i, i + GRID, i + 1, i + 1, i + GRID, i + GRID + 1});
    }
  const auto position = b.add_vec3(positions);
  const auto normal = b.add_vec3(normals);
  const auto uv = b.add_vec2(uvs);
  const auto index = b.add_indices(indices);
  json::Value sampler = json::Value::object();
  sampler.insert("magFilter", std::uint32_t{9729});
  sampler.insert("minFilter", std::uint32_t{9987});
  // The embedded image is a single white texel; the large texture is a separate payload that
  // BenchPack::make names in the asset's material.
  const auto image = b.add_image(test_support::solid_png(1, 1, 255, 255, 255), "image/png");
  const auto texture = b.add_texture(image, b.add_sampler(std::move(sampler)));
  const auto material = b.add_material(texture);
  json::Value attributes = json::Value::object();
  attributes.insert("POSITION", position);
  attributes.insert("NORMAL", normal);
  attributes.insert("TEXCOORD_0", uv);
  json::Value prim = json::Value::object();
  // The JSON is built from the inside out, and each value is moved into its parent, so a local
  // must not be used again after its insert or push.
  prim.insert("attributes", std::move(attributes));
  prim.insert("indices", index);
  prim.insert("material", material);
  json::Value prims = json::Value::array();
  prims.push(std::move(prim));
  json::Value mesh = json::Value::object();
  mesh.insert("primitives", std::move(prims));
  // The node below refers to mesh 0, so this has to be the first mesh in the document.
  test_support::array_member(b.doc(), "meshes").push(std::move(mesh));
  const std::uint32_t root = b.add_node_with_mesh(0);
  b.add_scene(std::span(&root, 1));
  return b.build();
}

// Makes an opaque pattern that varies from texel to texel and with the seed. For texel 300 (column
// 44, row 1) and seed 2, red is 3958 & 0xFF = 118, green is 5 + 2 = 7 and blue is 44 ^ 2 = 46.
test_support::Bytes texture_png(std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t{TEXTURE} * TEXTURE * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto t = static_cast<std::uint32_t>(i / 4);
    rgba[i] = static_cast<std::uint8_t>((t * 13 + seed * 29) & 0xFF);
    rgba[i + 1] = static_cast<std::uint8_t>((t / TEXTURE * 5 + seed) & 0xFF);
    rgba[i + 2] = static_cast<std::uint8_t>((t % TEXTURE) ^ seed);
    rgba[i + 3] = 255;
  }
  return test_support::rgba_png(TEXTURE, TEXTURE, rgba);
}

// Starting at 100 keeps the numbers three digits long for the 24 grids (100 to 123), so sorting
// the ids as text gives the numeric order.
std::string grid_id(std::size_t i) { return "bench.grid." + std::to_string(100 + i); }

// Members are initialised in the order of declaration, and make() fills `files` and `grids` while
// `pack` is being initialised, so `pack` has to stay last.
struct BenchPack {
  test_support::PackBuilder files;
  std::vector<std::string> grids;
  sl_content::AdmittedPack pack;

  BenchPack() : pack(make(files, grids)) {}

  // Static because it runs while the object is still under construction; it touches only the two
  // members handed to it, which already exist by then.
  static sl_content::AdmittedPack make(test_support::PackBuilder& files, std::vector<std::string>& grids) {
    for (std::size_t i = 0; i < MESHES; ++i) {
      const auto seed = static_cast<std::uint32_t>(i);
      files.add_mesh("mesh." + std::to_string(i), grid_glb(seed));
      files.add_texture("tex." + std::to_string(i), texture_png(seed));
      auto asset = test_support::simple_asset(grid_id(i), "mesh." + std::to_string(i));
      asset.materials[0].base_color_texture = "tex." + std::to_string(i);
      asset.materials[0].roughness_permille = 600;
      files.add_asset(asset);
      // Only the grid ids are collected. The glass asset added below is in the pack but not in
      // this list, so the preload benchmark does not ask for it.
      grids.push_back(grid_id(i));
    }
    files.add_mesh("mesh.glass", test_support::triangle_glb());
    files.add_texture("tex.glass", test_support::solid_png(2, 2, 80, 160, 255, 110));
    auto glass = test_support::simple_asset("bench.glass", "mesh.glass");
    // Blend mode is what makes the glass actors count as transparent; the texture's own alpha of
    // 110 out of 255 gives about 0.43 coverage.
    glass.materials[0].alpha_mode = sl_content::AlphaMode::Blend;
    glass.materials[0].double_sided = true;
    glass.materials[0].base_color_texture = "tex.glass";
    files.add_asset(glass);
    return files.admit();
  }
};

// Built on the first call and then shared by the benchmarks in this process. They reach it during
// their set-up, before the timed loop, so generating and admitting the pack is not measured.
BenchPack& bench_pack() {
  static BenchPack pack;
  return pack;
}

// A library holding every asset of the pack, decoded once.
AssetLibrary decoded_library(const std::vector<std::string>& ids) {
  // Only the ids passed in are staged, and they join the library only when staging succeeds as a
  // whole.
  AssetLibrary library(bench_pack().pack, Limits{});
  auto stage = library.stage(ids);
  if (stage) library.commit(std::move(*stage));
  return library;
}

// Converting to a double count keeps fractions of a millisecond: 1500 microseconds become 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration starts with a new renderer, so nothing is resident yet. Its creation and
// destruction happen with the timer paused, which leaves the preload and the wait for the device
// as the measured part.
void BM_PreloadUploadRate(benchmark::State& state) {
  const std::vector<std::string>& ids = bench_pack().grids;
  AssetLibrary library = decoded_library(ids);
  std::uint64_t uploaded = 0;
  std::size_t textures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = Renderer::create(gpu::instance(), nullptr, Limits{});
    if (!made) {
      state.SkipWithError(made.error().display().c_str());
      break;
    }
    // The optional lets reset() destroy the renderer while the timer is still paused; a plain
    // local would be destroyed at the end of the body, after timing has resumed.
    std::optional<Renderer> renderer(std::move(*made));
    state.ResumeTiming();
    auto loaded = renderer->preload(library, ids);
    // Queue writes reach the device with the next submission; wait until they have.
    auto done = renderer->device().poll_wait(std::chrono::seconds(30));
    state.PauseTiming();
    if (!loaded || !done) {
      state.SkipWithError("preload failed");
      break;
    }
    // Bytes are summed over the iterations because SetBytesProcessed wants the total of the run;
    // the resident_bytes counter divides the sum back to one iteration. The texture count is
    // simply that of the last iteration.
    uploaded += renderer->resident_bytes();
    textures = renderer->texture_uploads();
    renderer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(uploaded));
  state.counters["resident_bytes"] = state.iterations() ? static_cast<double>(uploaded) / static_cast<double>(state.iterations()) : 0.0;
  state.counters["texture_uploads"] = static_cast<double>(textures);
  state.counters["assets"] = static_cast<double>(ids.size() + 1);
}
// Wall time is used because the thread mostly waits for the device, and that wait hardly shows in
// its CPU time.
BENCHMARK(BM_PreloadUploadRate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The town-sized frame: actors on a 90 x 90 grid one metre apart, every 80th of them glass and the
// rest unbound (the marker), over a textured ground.
struct TownScene {
  // Declared before `scene`, whose constructor takes these rows; the other order would pass it a
  // vector not yet constructed.
  std::vector<sl_client_core::KnownRow> rows;
  sl_client_core::SceneView scene;
  Bindings bindings;
  std::vector<StaticPlacement> scenery;

  TownScene()
      : rows(town_rows()),
        scene(CATALOG,
              {sl_client_core::CameraRig{sl_client_core::RigAttachment::point(0, 0), 70'000, -40'000, 30'000},
               sl_client_core::PositionMm{0, 0}},
              std::nullopt, rows, 1),
        bindings(*Bindings::create({{CATALOG, *sl_intent::PresentationDefId::from_raw(1), "bench.glass"}})) {
    // Only x and z are scaled, so the 4 unit mesh covers -50 to 50 while its height steps stay as
    // they are. The actors stand between -45 and 44 on both axes, inside that area.
    glm::mat4 ground(1.0f);
    ground[0][0] = ground[2][2] = 25.0f;
    // The second placement draws the same mesh at its own size at the origin, so the scenery adds
    // two instances.
    scenery = {{grid_id(0), ground}, {grid_id(0), glm::mat4(1.0f)}};
  }

  static std::vector<sl_client_core::KnownRow> town_rows() {
    std::vector<sl_client_core::KnownRow> rows;
    for (std::size_t i = 0; i < ACTORS; ++i) {
      // The pair is different for every row: the first number rises by one each 1000 rows and the
      // second restarts at 0, so row 8089 gets {9, 89} and the second always fits 16 bits.
      auto row = sl_client_core::KnownRow::fresh({1 + i / 1000, static_cast<std::uint16_t>(i % 1000)});
      row.position_mm = {static_cast<std::int32_t>(i % 90) * 1000 - 45'000,
                         static_cast<std::int32_t>(i / 90) * 1000 - 45'000};
      row.band = sl_intent::Band::Near;
      row.facing_ddeg = static_cast<std::int16_t>((i * 71) % 3600);
      // Id 1 is the one bound to "bench.glass" in the constructor; id 2 has no binding.
      row.presentation = sl_intent::PresentationDefId::from_raw(i % 80 == 0 ? 1 : 2);
      rows.push_back(row);
    }
    return rows;
  }

  // The ground height is 0 everywhere, so no actor lacks one. The size given here should be the
  // one later passed to the capture, as both callers do.
  Result<Frame> prepare(std::uint32_t width, std::uint32_t height) const {
    const auto flat = [](GroundPoint) -> std::optional<float> { return 0.0f; };
    return sl_client_gpu::prepare(scene, bindings, scenery, flat, Limits{}, {width, height});
  }
};

// Holds the two assets TownScene refers to. An asset added to its scenery or bindings needs its id
// here too, so that it is decoded and preloaded.
const std::vector<std::string> TOWN_ASSETS = {grid_id(0), "bench.glass"};

void BM_CaptureTownFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  AssetLibrary library = decoded_library(TOWN_ASSETS);
  auto renderer = Renderer::create(gpu::instance(), nullptr, Limits{});
  if (!renderer || !renderer->preload(library, TOWN_ASSETS)) {
    state.SkipWithError("no renderer");
    return;
  }
  const TownScene town;

  double prepare_ms = 0, render_ms = 0, readback_ms = 0;
  GpuStats stats;
  std::size_t glass = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = town.prepare(width, height);
    const auto t1 = Clock::now();
    if (!frame) {
      state.SkipWithError(frame.error().display().c_str());
      break;
    }
    auto pending = renderer->start_capture(*frame, width, height);
    // Waiting here puts the drawing into the second interval; without it the drawing time would be
    // counted as readback. A default-constructed expected holds a value, so `drawn` looks
    // successful when `pending` failed, and both must be tested.
    auto drawn = pending ? renderer->device().poll_wait(std::chrono::seconds(30))
                         : std::expected<sl_platform::gpu::PollStatus, sl_platform::gpu::Error>{};
    const auto t2 = Clock::now();
    if (!pending || !drawn) {
      state.SkipWithError("render failed");
      break;
    }
    // The wait is called on an rvalue, so `pending` is used up and must not be touched afterwards.
    auto still = std::move(*pending).wait(*renderer);
    const auto t3 = Clock::now();
    if (!still) {
      state.SkipWithError(still.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(still->pixels.data());
    prepare_ms += ms(t1 - t0);
    render_ms += ms(t2 - t1);
    readback_ms += ms(t3 - t2);
    stats = still->stats;
    // Removing the markers and the scenery from the draws leaves the glass. With one draw per
    // actor that is 8092 - 7988 - 2 = 102.
    glass = frame->draws.size() - frame->stats.missing_bindings - frame->stats.scenery;
  }
  // Falls back to 1 so that the averages below never divide by zero.
  const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["prepare_ms"] = prepare_ms / n;
  state.counters["render_ms"] = render_ms / n;
  state.counters["readback_ms"] = readback_ms / n;
  state.counters["draw_calls"] = static_cast<double>(stats.draw_calls);
  state.counters["instances"] = static_cast<double>(stats.instance_upload_bytes / sizeof(Instance));
  state.counters["transparent"] = static_cast<double>(glass);
  state.counters["instance_upload_bytes"] = static_cast<double>(stats.instance_upload_bytes);
  state.counters["logical_resident_bytes"] = static_cast<double>(stats.logical_resident_bytes);
}
BENCHMARK(BM_CaptureTownFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 1920 x 1080 capture of the town frame written as a PNG file, as a scene capture stores it.
void BM_TownPngWrite(benchmark::State& state) {
  constexpr std::uint32_t W = 1920, H = 1080;
  std::vector<std::uint8_t> pixels;
  {
    // The library, renderer and scene live only in this block and are released before the timed
    // writes; just the pixels are moved out.
    AssetLibrary library = decoded_library(TOWN_ASSETS);
    auto renderer = Renderer::create(gpu::instance(), nullptr, Limits{});
    const TownScene town;
    auto frame = town.prepare(W, H);
    if (!renderer || !renderer->preload(library, TOWN_ASSETS) || !frame) {
      state.SkipWithError("no renderer");
      return;
    }
    auto captured = renderer->capture(*frame, W, H);
    if (!captured) {
      state.SkipWithError(captured.error().display().c_str());
      return;
    }
    pixels = std::move(captured->pixels);
  }
  // The process id keeps two runs at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("bench_town_png_" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::size_t n = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    // A new name for each iteration means each write creates a file and does not overwrite an
    // earlier one.
    const fs::path path = root / (std::to_string(n++) + ".png");
    if (!smoke::write_png(path.string(), W, H, pixels)) {
      state.SkipWithError("write failed");
      break;
    }
    bytes = fs::file_size(path);
  }
  // A failed write breaks out of the loop and does not return, so the directory is removed in that
  // case too.
  fs::remove_all(root);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["distinct_from_first"] = static_cast<double>(smoke_capture::pixels_different_from_first(pixels));
}
BENCHMARK(BM_TownPngWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace render_bench
