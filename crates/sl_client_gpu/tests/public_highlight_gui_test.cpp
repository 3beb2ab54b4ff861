// The highlights panel drawn headless in a Dear ImGui frame: the em dash of its playback label
// is in the font, and every state lays out within one frame.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <thread>

#include "sl_client_gpu/native_window/public_highlight.hpp"
#include "sl_client_gpu/reporting/ui/gui.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace public_highlight_gui_test {
namespace {

using namespace sl_client_gpu::public_highlight;

struct Gui {
  ImGuiContext* context = ImGui::CreateContext();
  Gui() {
    add_panel_glyphs(context);
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
  }
  ~Gui() { ImGui::DestroyContext(context); }
  // Two frames: an auto-resizing window is measured, not drawn, on its first frame.
  ImDrawData* frame(Panel& panel) {
    ImGui::SetCurrentContext(context);
    for (int i = 0; i < 2; ++i) {
      ImGui::NewFrame();
      panel.show(context);
      ImGui::Render();
    }
    return ImGui::GetDrawData();
  }
};

TEST(HighlightsPanelGui, TheEmDashAndEllipsisAreInTheFont) {
  Gui gui;
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  EXPECT_NE(font->FindGlyphNoFallback(0x2014), nullptr);
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
  EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
}

TEST(HighlightsPanelGui, EveryStateLaysOut) {
  Gui gui;
  Panel panel;
  const auto closed = gui.frame(panel)->TotalVtxCount;
  EXPECT_GT(closed, 0);
  panel.set_open(true);
  EXPECT_GT(gui.frame(panel)->TotalVtxCount, closed);

  char tmpl[] = "/tmp/joined-gui-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/clip.highlight";
  const auto reader = joined_fixtures::reader();
  ASSERT_TRUE(reader.save_new(path, joined_fixtures::live_recording()));
  panel.start([reader, path]() -> sl_client_gpu::Result<sl_client_gpu::joined::Completion> {
    auto v = reader.load(path);
    if (!v) return std::unexpected(std::move(v.error()));
    return sl_client_gpu::joined::Completion{std::move(*v)};
  });
  EXPECT_GT(gui.frame(panel)->TotalVtxCount, 0);  // pending: buttons disabled
  std::unique_ptr<sl_client_gpu::joined::LocalHighlight> view;
  while (!(view = panel.poll())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(gui.frame(panel)->TotalVtxCount, 0);
  std::filesystem::remove_all(dir);
}

// The report overlay's context draws both characters itself: the panel's glyphs leave that font,
// its atlas and its drawn pixels as they are, so the window can lay the panel out there.
TEST(HighlightsPanelGui, TheOverlaysOwnDashIsKept) {
  auto gui = sl_client_gpu::reporting::ui::GuiContext::create();
  ImGui::SetCurrentContext(gui.get());
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImFontGlyph* before = atlas->Fonts[0]->FindGlyphNoFallback(0x2014);
  ASSERT_NE(before, nullptr);
  const float advance = before->AdvanceX;
  add_panel_glyphs(gui.get());
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_EQ(atlas->ConfigData.Size, 1);
  const ImFontGlyph* dash = atlas->Fonts[0]->FindGlyphNoFallback(0x2014);
  ASSERT_NE(dash, nullptr);
  EXPECT_EQ(dash->AdvanceX, advance);
  // Its pixels are still in the atlas.
  const std::uint8_t* pixels = nullptr;
  int w = 0, h = 0;
  gui.font_atlas(&pixels, &w, &h);
  int lit = 0;
  const auto at = [](float uv, int size) { return static_cast<int>(uv * static_cast<float>(size)); };
  for (int y = at(dash->V0, h); y < at(dash->V1, h); ++y)
    for (int x = at(dash->U0, w); x < at(dash->U1, w); ++x)
      if (pixels[(y * w + x) * 4 + 3] > 0) ++lit;
  EXPECT_GT(lit, 3);
}

}  // namespace
}  // namespace public_highlight_gui_test
