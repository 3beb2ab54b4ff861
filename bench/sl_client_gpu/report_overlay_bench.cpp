// The report overlay's added cost per frame on the machine's Vulkan device (lavapipe in CI): one
// GUI frame of the open form (drawing, tessellation, budget admission, vertex and index uploads
// and the Load pass over a 1280 x 720 target), waited for on the GPU; the closed state's single
// button; and the evidence sanitising that runs on every read of a screenshot blob.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sl_client_gpu/reporting/evidence.hpp"
#include "sl_client_gpu/reporting/ui.hpp"
#include "sl_client_gpu/reporting/ui/renderer.hpp"
#include "sl_platform/png.hpp"

namespace report_overlay_bench {
namespace {

using namespace sl_client_gpu::reporting;
using namespace sl_client_gpu::reporting::ui;
namespace gpu = sl_platform::gpu;

// The target, the GUI frame and the paint call all use this size and have to agree.
constexpr std::uint32_t W = 1280;
constexpr std::uint32_t H = 720;

// Owns the device, the render target and a temporary directory for one benchmark run. Any failure
// aborts the process, because no benchmark state is at hand to report it to.
struct Setup {
  gpu::Instance instance = gpu::create_instance();
  gpu::Device device;
  gpu::Texture target;
  std::string root;

  Setup() {
    auto adapter = instance.request_adapter();
    if (!adapter) std::abort();
    auto made = adapter->request_device({});
    if (!made) std::abort();
    device = *made;
    // The texture is only ever drawn into, so it needs no other usage. Its format must equal the
    // one given to GuiRenderer::create in run_frames.
    target = device.create_texture({"scene", {W, H, 1}, 1, gpu::TextureFormat::Rgba8UnormSrgb,
                                    gpu::texture_usage::RENDER_ATTACHMENT});
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-report-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern + "/drafts";
  }
  ~Setup() {
    // The store's root is a subdirectory, so its parent is what has to go. The error_code form
    // keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
  }
};

void run_frames(benchmark::State& state, bool open) {
  // Declared first and so destroyed last: the renderer and the user interface are gone before the
  // device and the directory they were created with.
  Setup setup;
  auto renderer = GuiRenderer::create(setup.device, gpu::TextureFormat::Rgba8UnormSrgb);
  auto created = ReportUi::create(setup.root);
  if (!renderer || !created) {
    state.SkipWithError("no renderer or store");
    return;
  }
  ReportUi ui = std::move(*created);
  GuiContext gui = GuiContext::create();
  // Time is a plain counter that moves 16 ms per frame, close to the 1/60 s given to begin_frame,
  // so the interface sees the same frame steps on every run whatever the real speed.
  std::uint64_t now = 1700000000000;
  auto frame = [&] {
    gui.begin_frame(W, H, 1.0f / 60);
    ui.show(gui.get(), now += 16);
    gui.end_frame();
  };
  // Keeps drawing frames until the interface reports ready, with at most 1000 tries of at least 1
  // ms each, so that this start-up stays out of the measured loop.
  for (int i = 0; i < 1000 && !ui.ready(); ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The form is opened before its fields are edited, and the 2000 characters give the frame a long
  // text to lay out. With `open` false the loop measures the interface as it starts.
  if (open) {
    (void)ui.open(sl_client_core::bug_report::ReportContext::unavailable(sl_client_core::bug_report::Platform::Linux),
                  now, {});
    (void)ui.developer(DevEdit{TextField::Description, std::string(2000, 'x')}, now);
    (void)ui.developer(DevEdit{TextField::Steps, "1. Walk to the gate\n2. Open it\n3. It stays shut"}, now);
  }
  const gpu::Queue queue = setup.device.queue();
  const gpu::TextureView view = setup.target.create_view();
  PaintStats stats;
  for (auto _ : state) {
    // The GUI frame must be ended before paint, which takes its output from `gui`. The device is
    // waited for in each iteration, so GPU time is included and submissions do not pile up.
    frame();
    auto painted = renderer->paint(gui, queue, view, W, H);
    if (!painted) {
      state.SkipWithError(painted.error().display().c_str());
      break;
    }
    stats = *painted;
    (void)setup.device.poll_wait(std::chrono::seconds(30));
  }
  state.counters["vertices"] = static_cast<double>(stats.vertices);
  state.counters["indices"] = static_cast<double>(stats.indices);
  state.counters["draws"] = static_cast<double>(stats.draws);
  (void)std::move(ui).shutdown();
}

void BM_ReportOverlayFormOpen(benchmark::State& state) { run_frames(state, true); }
BENCHMARK(BM_ReportOverlayFormOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportOverlayClosedButton(benchmark::State& state) { run_frames(state, false); }
BENCHMARK(BM_ReportOverlayClosedButton)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2048 x 2048 screenshot is decoded and re-encoded on every read of its blob.
void BM_SanitizeScreenshot(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * side + x) * 4;
      // At a side of 2048, x / 8 runs up to 255 and just fills the byte. Blue keeps only the high
      // four bits, which makes hard-edged blocks: x = 20, y = 3 gives 23 & 0xf0 = 16.
      p[0] = static_cast<std::uint8_t>(x / 8);
      p[1] = static_cast<std::uint8_t>(y / 8);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xf0);
      p[3] = 255;
    }
  auto png = sl_platform::png::encode_rgba8(side, side, rgba, {}, 64u << 20);
  if (!png) {
    state.SkipWithError("encode");
    return;
  }
  // The first pass runs outside the loop, so the loop measures bytes that have been sanitised once
  // already, as a stored blob would be.
  auto offered = sanitize(sl_client_core::bug_report::EvidenceKind::Screenshot, *png);
  if (!offered) {
    state.SkipWithError(offered.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = sanitize(sl_client_core::bug_report::EvidenceKind::Screenshot, *offered);
    benchmark::DoNotOptimize(out);
  }
  state.counters["stored_bytes"] = static_cast<double>(offered->size());
}
// This is work on the CPU with no device to wait for, so the default CPU time is kept here.
BENCHMARK(BM_SanitizeScreenshot)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace report_overlay_bench
