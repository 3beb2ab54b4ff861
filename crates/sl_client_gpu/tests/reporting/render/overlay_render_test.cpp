// The report form drawn by the GUI renderer into an offscreen target on a real device: a Load
// pass over the scene, the preview texture, and the frame budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "reporting/report_support.hpp"
#include "sl_client_gpu/reporting/ui.hpp"
#include "sl_client_gpu/reporting/ui/renderer.hpp"
#include "sl_platform/png.hpp"
#include "support/png_writer.hpp"

namespace overlay_render_test {
namespace {

using namespace sl_client_gpu::reporting;
using namespace sl_client_gpu::reporting::ui;
namespace gpu = sl_platform::gpu;

constexpr std::uint32_t W = 1024;
constexpr std::uint32_t H = 768;

// Each test gets its own device and target. A machine without a usable adapter fails the test in
// SetUp rather than skipping it.
class OverlayRender : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = gpu::create_instance();
    auto adapter = instance.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "report overlay test";
    auto made = adapter->request_device(descriptor);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    device = *made;
    queue = device.queue();
    target = device.create_texture({"scene", {W, H, 1}, 1, gpu::TextureFormat::Rgba8UnormSrgb,
                                    gpu::texture_usage::RENDER_ATTACHMENT | gpu::texture_usage::COPY_SRC});
  }

  // The host's scene pass: a plain colour.
  void draw_scene() {
    // The empty pass exists for its clear. The overlay paints with Load on top, so the scene must
    // be redrawn before each paint whose pixels are compared, or the previous form would still
    // show.
    gpu::CommandEncoder encoder = device.create_command_encoder("scene");
    encoder
        .begin_render_pass(
            {"scene", {{target.create_view(), gpu::LoadOp::Clear, gpu::StoreOp::Store, {0.05, 0.3, 0.1, 1.0}}}, std::nullopt})
        .end();
    queue.submit(encoder.finish());
  }

  // Copies the target into a mappable buffer, waits for the mapping and returns tightly packed
  // RGBA rows. The commands must be submitted before the map is requested, so that the buffer
  // holds this frame.
  std::vector<std::uint8_t> read_back() {
    // Buffer rows may need to be longer than the W * 4 = 4096 bytes of pixels, so reading steps by
    // this stride while the result steps by 4096.
    const std::uint64_t padded = gpu::padded_bytes_per_row(std::uint64_t{W} * 4);
    gpu::Buffer readback =
        device.create_buffer({"readback", padded * H, gpu::buffer_usage::MAP_READ | gpu::buffer_usage::COPY_DST});
    gpu::CommandEncoder encoder = device.create_command_encoder("readback");
    encoder.copy_texture_to_buffer({target, 0, {}}, {readback, {0, static_cast<std::uint32_t>(padded), H}}, {W, H, 1});
    queue.submit(encoder.finish());
    // The callback shares ownership of the status, so it can still write to it if it runs after
    // this function has returned.
    auto status = std::make_shared<std::atomic<int>>(-1);
    readback.map_async(gpu::MapMode::Read, 0, gpu::WHOLE_SIZE, [status](gpu::MapStatus s) { status->store(static_cast<int>(s)); });
    EXPECT_TRUE(device.poll_wait(std::chrono::seconds(30)).has_value());
    auto mapped = readback.mapped_range();
    std::vector<std::uint8_t> pixels(std::size_t{W} * H * 4);
    // A failed mapping gives a zero-filled image of the full size, so lookups through at() stay in
    // range and the colour checks decide.
    if (!mapped) return pixels;
    for (std::uint32_t y = 0; y < H; ++y)
      std::memcpy(pixels.data() + std::size_t{y} * W * 4, mapped->data() + y * padded, std::size_t{W} * 4);
    readback.unmap();
    return pixels;
  }

  // Four bytes per pixel, row by row: pixel (10, 10) starts at (10 * 1024 + 10) * 4 = 41000.
  static std::array<int, 4> at(const std::vector<std::uint8_t>& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * W + x) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
  }

  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;
  gpu::Texture target;
};

TEST_F(OverlayRender, FormIsDrawnOverTheSceneWithItsPreview) {
  report_test::TempRoot tmp;
  auto renderer = GuiRenderer::create(device, gpu::TextureFormat::Rgba8UnormSrgb);
  ASSERT_TRUE(renderer.has_value()) << renderer.error().display();
  GuiContext gui = GuiContext::create();
  ReportUi ui = std::move(*ReportUi::create(tmp / "drafts"));
  // The preview goes into the renderer's own textures, and the returned id is how the form refers
  // to it. The lambda holds the renderer by reference, so the renderer is declared before the form
  // and outlives it.
  ui.set_preview_uploader([&](const PreviewRgba& image) -> std::optional<std::uint64_t> {
    return renderer->set_texture(image.width, image.height, image.pixels, true);
  });
  std::uint64_t now = 1700000000000;
  // Builds one GUI frame and moves the clock on by 16 ms. Nothing reaches the target until paint()
  // is called.
  auto frame = [&] {
    gui.begin_frame(W, H, 1.0f / 60);
    ui.show(gui.get(), now += 16);
    gui.end_frame();
  };
  // Results of background work are picked up while frames are shown, so waiting means drawing. The
  // limit of 2000 rounds turns a stuck operation into a failed assertion instead of a hang.
  auto settle = [&] {
    for (int i = 0; i < 2000 && ui.busy(); ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  settle();
  ASSERT_TRUE(ui.ready());
  // The closed state: only the "Report a bug" button at the top right.
  draw_scene();
  frame();
  ASSERT_TRUE(renderer->paint(gui, queue, target.create_view(), W, H).has_value());
  auto closed = read_back();
  // Neither point is covered by the button, so both show the clear colour. The centre pixel of
  // this image serves again below as the reference for an untouched scene.
  EXPECT_EQ(at(closed, 10, 10), at(closed, W / 2, H / 2));  // the scene stays underneath
  EXPECT_NE(at(closed, W - 40, 22), at(closed, W / 2, H / 2));  // the button

  // Open with a screenshot on offer, save text, keep the screenshot and preview it.
  EvidenceInputs offered;
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  // Red rises by 4 per column and blue by 5 per row, ending at 63 * 4 = 252 and 47 * 5 = 235, so
  // neither wraps. Pixel 65 is column 1, row 1: red 4, blue 5.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<std::uint8_t>((i / 4) % 64 * 4);
    rgba[i + 1] = 40;
    rgba[i + 2] = static_cast<std::uint8_t>((i / 4) / 64 * 5);
    rgba[i + 3] = 255;
  }
  offered.screenshot = test_support::rgba_png(64, 48, rgba);
  ASSERT_TRUE(ui.open(report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux), now, offered));
  frame();
  frame();  // the focus request lands on the description in the frame after it is made
  // Typed text goes to whichever field has the focus, so it must follow the two frames above, and
  // the next frame is what consumes it.
  gui.type_text("The bridge gate stays shut after the quest ends.");
  frame();
  ASSERT_TRUE(ui.developer(DevEdit{TextField::Steps, "1. Finish the quest\n2. Walk to the gate"}, now));
  ASSERT_TRUE(ui.developer(DevSave{}, now));
  // The form has one operation pending at a time, so save, attach and preview each finish before
  // the next starts. The order matters too: the preview shows the screenshot that the attach has
  // kept.
  settle();
  Action keep{ActionKind::Attach};
  keep.evidence = report_test::br::EvidenceKind::Screenshot;
  ui.act(keep, now);
  settle();
  Action preview{ActionKind::Preview};
  preview.evidence = report_test::br::EvidenceKind::Screenshot;
  ui.act(preview, now);
  settle();
  ASSERT_TRUE(ui.preview().has_value()) << status_text(ui.form()->status()) << " | " << ui.notice() << " | "
                                       << ui.form()->fields().description;
  ASSERT_TRUE(std::holds_alternative<PreviewImage>(*ui.preview()));
  // Controller focus on the screenshot's Remove button scrolls the preview into view.
  frame();
  const Field remove = Field::of(FieldKind::EvidenceRemove, 1);
  // Each step is followed by a frame so the form can react to the new selection. The limit of 100
  // lets the assertion below report a field that is never reached.
  for (int i = 0; i < 100 && ui.focus().selected() != remove; ++i) {
    ui.navigate(UiAction::Next);
    frame();
  }
  ASSERT_EQ(ui.focus().selected(), remove);
  for (int i = 0; i < 3; ++i) frame();
  draw_scene();
  auto stats = renderer->paint(gui, queue, target.create_view(), W, H);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_GT(stats->draws, 1u);
  EXPECT_EQ(renderer->textures().size(), 2u);  // font atlas and preview
  auto open = read_back();
  // The corner still has the scene's colour with the form open, which shows that the paint loads
  // the target instead of clearing it.
  EXPECT_EQ(at(open, W - 5, H - 5), at(closed, W / 2, H / 2));
  // The capture, to look at.
  auto png = sl_platform::png::encode_rgba8(W, H, open, {}, 64u << 20);
  ASSERT_TRUE(png.has_value());
  const std::string out = (std::filesystem::temp_directory_path() / "tessary-report-form.png").string();
  report_test::write_all(out, *png);
  (void)std::move(ui).shutdown();
}

TEST(FrameAdmission, Budgets) {
  // One record runs through most of the cases, so their order matters: later ones rely on texture
  // 9 having been admitted as 8 by 8.
  TextureRecord record;
  EXPECT_TRUE(admit_frame({{131072, 393216, 1, false}}, {}, record).has_value());
  // The budget covers the sum over all meshes: 131072 vertices alone pass, and one more in a
  // second mesh does not.
  EXPECT_EQ(admit_frame({{131072, 1, 1, false}, {1, 0, 1, false}}, {}, record).error().display(),
            "Capacity: UI mesh upload budget exceeded");
  EXPECT_EQ(admit_frame({{1, 1, 1, true}}, {}, record).error().display(), "Capacity: UI callbacks are not admitted");
  // SIZE_MAX + 1 would wrap to 0 and slip under the budget, so the addition itself is checked and
  // has its own message.
  EXPECT_EQ(admit_frame({{SIZE_MAX, 0, 1, false}, {1, 0, 1, false}}, {}, record).error().display(),
            "Capacity: UI vertices overflow");
  EXPECT_EQ(admit_frame({}, {{9, 2049, 1, {}}}, record).error().display(), "Capacity: UI texture dimensions exceed budget");
  EXPECT_EQ(admit_frame({}, {{9, 0, 1, {}}}, record).error().display(), "Capacity: UI texture dimensions exceed budget");
  // The last element is the offset of a partial update. The two refused uploads above left no
  // entry for texture 9, so there is no base to write into.
  EXPECT_EQ(admit_frame({}, {{9, 4, 4, {{0, 0}}}}, record).error().display(), "Capacity: UI partial texture has no base");
  EXPECT_TRUE(admit_frame({}, {{9, 8, 8, {}}, {9, 4, 4, {{4, 4}}}}, record).has_value());  // base set earlier in the frame
  // The patch would end at column 5 + 4 = 9, past the width of 8. The one before it ended exactly
  // at 4 + 4 = 8.
  EXPECT_EQ(admit_frame({}, {{9, 4, 4, {{5, 4}}}}, record).error().display(), "Capacity: UI partial texture exceeds base");
  EXPECT_EQ(record.at(9), (std::array<std::uint32_t, 2>{8, 8}));
  // Eight resident textures pass; a ninth does not, and the record stays as it was.
  for (std::uint64_t id = 10; id < 17; ++id) ASSERT_TRUE(admit_frame({}, {{id, 1, 1, {}}}, record).has_value());
  // Texture 9 and the ids 10 to 16 make eight. Repeated uploads to the same id count once.
  EXPECT_EQ(record.size(), 8u);
  EXPECT_EQ(admit_frame({}, {{17, 1, 1, {}}}, record).error().display(), "Capacity: UI texture residency budget exceeded");
  EXPECT_EQ(record.size(), 8u);
  TextureRecord big;
  // At four bytes per pixel each texture takes 2048 * 2048 * 4 bytes, or 16 MiB. The third one
  // below is refused for its 4 extra bytes, well before the limit of eight textures.
  EXPECT_TRUE(admit_frame({}, {{1, 2048, 2048, {}}, {2, 2048, 2048, {}}}, big).has_value());  // exactly 32 MiB
  EXPECT_EQ(admit_frame({}, {{3, 1, 1, {}}}, big).error().display(), "Capacity: UI texture residency budget exceeded");
}

}  // namespace
}  // namespace overlay_render_test
