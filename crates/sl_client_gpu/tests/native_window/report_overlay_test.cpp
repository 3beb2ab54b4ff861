// The report overlay in the native window on a real display: the form opened at start shows over
// the scene, and a draft saved through the GUI drive's scripted actions reads back from disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
#include <iterator>

#include "native_window/x11_screen.hpp"
#include "render/render_fixture.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_platform/png.hpp"

namespace report_overlay_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
namespace json = sl_platform::json;
namespace ru = sl_client_gpu::reporting::ui;

// Owns one uniquely named directory for the length of a test. Keep a single object per directory:
// a copy's destructor would remove the same tree while the other still uses it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and the name it leaves there is the directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-window-report-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Builds an App over a one-quad preview scene, with drafts kept under `root`. Both tests pass a
// `drafts` path that has not been created yet.
App report_app(std::uint64_t frames, const std::filesystem::path& root, bool open) {
  sl_intent::BindingDoc doc;
  doc.device = "keyboard";
  sl_client_core::ClientCore core(sl_intent::BindingSet::from_defaults(doc));
  core.set_rig({sl_client_core::RigAttachment::point(0, 0), 4000, -10000, 0});
  std::vector<StaticPlacement> placed;
  glm::mat4 m(1.0f);
  // glm matrices are stored by column, so index 3 is the translation: the quad moves to x -0.7, y
  // 1.2, z 0.
  m[3] = glm::vec4(-0.7f, 1.2f, 0.0f, 1.0f);
  placed.push_back({"quad.red", m});
  App app = App::create(AssetLibrary(render_test::quads(), Limits{}), Source(Preview{std::move(core)}), Bindings{},
                        std::move(placed), {"quad.red", "quad.green"}, std::nullopt, frames);
  app.report_options.root = root;
  app.report_options.open = open;
  return app;
}

// Takes the App by value and moves it on, so a hook must work through the App& it is handed, not
// through the caller's moved-from variable.
Result<json::Value> run(App app) {
  testing::internal::CaptureStdout();
  Result<json::Value> result = execute(std::move(app));
  (void)testing::internal::GetCapturedStdout();
  return result;
}

TEST(NativeWindowScreen, ReportOpenShowsTheFormOverTheScene) {
  TempDir tmp;
  App app = report_app(60, tmp.path / "drafts", true);
  std::optional<window_test::ScreenImage> screen;
  std::string why;
  bool open_at_capture = false;
  app.faults.before_redraw = [&](App& a) {
    // Captures once, when 40 frames have been presented, below the 60 passed to report_app. A
    // failed capture leaves `screen` empty, so another redraw at the same count tries again.
    if (a.presented != 40 || screen) return;
    screen = window_test::capture_window(a.dimensions.width, a.dimensions.height, &why);
    open_at_capture = a.overlay && a.overlay->reports().is_open();
  };
  auto result = run(std::move(app));
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  ASSERT_TRUE(screen.has_value()) << why;
  EXPECT_TRUE(open_at_capture);
  auto png = sl_platform::png::encode_rgba8(screen->width, screen->height, screen->rgba, {}, 64u << 20);
  ASSERT_TRUE(png.has_value());
  const auto out = std::filesystem::temp_directory_path() / "tessary_native_window_test";
  std::filesystem::create_directories(out);
  std::ofstream(out / "window-report-open.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // The form's dark window covers the middle-left of the screen; the scene's clear colour shows
  // at the far right.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    // Four bytes per pixel, row by row: in a screen 1000 wide, (300, 300) starts at byte (300 *
    // 1000 + 300) * 4 = 1201200. Nothing checks bounds here, so callers must pass a point inside
    // the screen.
    const std::size_t i = (std::size_t{y} * screen->width + x) * 4;
    return std::array<int, 3>{screen->rgba[i], screen->rgba[i + 1], screen->rgba[i + 2]};
  };
  EXPECT_NE(at(300, 300), at(screen->width - 5, screen->height - 5));
  // The lock is released when the run ends.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "drafts/.draft-store.lock"));
}

TEST(NativeWindowReport, ScriptedSaveInAnEmptyReportDirectoryReadsBack) {
  TempDir tmp;
  const auto root = tmp.path / "drafts";
  App app = report_app(90, root, false);
  std::vector<std::string> steps;
  app.faults.before_redraw = [&](App& a) {
    if (!a.overlay) return;
    ru::ReportUi& ui = a.overlay->reports();
    // The exact counts 5 and 10 keep the steps in order, and the comparison of `steps` after the
    // run also fails if a step is skipped or repeated.
    if (a.presented == 5) {
      // The player asks for a report with the open key; the host opens it with fresh context.
      ru::WindowEvent f8;
      f8.kind = ru::WindowEvent::Kind::Key;
      f8.key = ru::KEY_F8;
      f8.pressed = true;
      a.report_input(a.overlay->event(f8));
      f8.pressed = false;
      a.report_input(a.overlay->event(f8));
      // Read straight after the key's release, so the form has to open within these calls, not on
      // a later frame.
      steps.push_back(ui.is_open() ? "open" : "closed");
    } else if (a.presented == 10 && ui.ready()) {
      // If the form is not ready at count 10, neither the edit nor the save is tried and `steps`
      // ends at "open".
      steps.push_back(ui.developer(ru::DevEdit{ru::TextField::Description, "The gate stays shut"}, unix_ms()) ? "typed"
                                                                                                          : "not typed");
      steps.push_back(ui.developer(ru::DevSave{}, unix_ms()) ? "saved" : "not saved");
    }
  };
  auto result = run(std::move(app));
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "typed", "saved"}));
  std::vector<std::filesystem::path> drafts;
  // Only .json files count as drafts, so other files in the store's directory do not disturb the
  // count. The iterator throws if the directory was never created.
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().extension() == ".json") drafts.push_back(e.path());
  ASSERT_EQ(drafts.size(), 1u);
  std::ifstream in(drafts[0], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto draft = sl_client_core::bug_report::Draft::parse(bytes);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->description, "The gate stays shut");
  // The context was captured when the form opened: the platform and the displayed scene.
  EXPECT_EQ(draft->context.platform, sl_client_core::bug_report::Platform::Linux);
  EXPECT_TRUE(draft->context.scene.is_known());
}

}  // namespace
}  // namespace report_overlay_test
