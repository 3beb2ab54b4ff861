/*
 * Owns one Dear ImGui context and wraps its frame cycle, font atlas and direct input.
 * begin_frame() comes first, then the widgets, then end_frame(), which leaves the draw data in the
 * context for a renderer to read until the next frame begins. ImGui works on a global current
 * context, so the methods that call into it select their own first and leave it selected.
 */
#include "sl_client_gpu/reporting/ui/gui.hpp"

#include <imgui.h>

#include <utility>

namespace sl_client_gpu::reporting::ui {

namespace {

// The default font has no em dash and no ellipsis, which the form's texts use; both are drawn
// into the atlas as custom glyphs of the default font's size.
constexpr ImWchar EM_DASH = 0x2014;
constexpr ImWchar ELLIPSIS = 0x2026;
// Atlas rectangle numbers, passed from the registering step to the drawing step; each new context
// overwrites them.
int g_dash_rect = -1;
int g_ellipsis_rect = -1;

// Only reserves space, so it must run before the atlas is built; the pixels are filled in
// afterwards by draw_punctuation_glyphs().
void add_punctuation_glyphs(ImGuiIO& io) {
  ImFont* font = io.Fonts->AddFontDefault();
  const float advance = 7.0f;  // the default font's cell width
  g_dash_rect = io.Fonts->AddCustomRectFontGlyph(font, EM_DASH, 7, 13, advance);
  g_ellipsis_rect = io.Fonts->AddCustomRectFontGlyph(font, ELLIPSIS, 7, 13, advance);
}

void draw_punctuation_glyphs(ImGuiIO& io) {
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  auto set = [&](const ImFontAtlasCustomRect* rect, int x, int y) {
    auto* p = reinterpret_cast<ImU32*>(pixels) + static_cast<std::ptrdiff_t>((rect->Y + y) * w + rect->X + x);
    *p = IM_COL32_WHITE;
  };
  // Empty pixels are white with zero alpha, not black, so that linear filtering at a glyph's edge
  // does not darken it.
  auto clear = [&](const ImFontAtlasCustomRect* rect) {
    for (int y = 0; y < rect->Height; ++y)
      for (int x = 0; x < rect->Width; ++x)
        reinterpret_cast<ImU32*>(pixels)[(rect->Y + y) * w + rect->X + x] = IM_COL32(255, 255, 255, 0);
  };
  if (const ImFontAtlasCustomRect* dash = io.Fonts->GetCustomRectByIndex(g_dash_rect)) {
    clear(dash);
    // The dash fills all 7 columns of row 6, so neighbouring dashes join into one line.
    for (int x = 0; x < 7; ++x) set(dash, x, 6);
  }
  if (const ImFontAtlasCustomRect* dots = io.Fonts->GetCustomRectByIndex(g_ellipsis_rect)) {
    clear(dots);
    for (int x : {1, 3, 5}) set(dots, x, 10);
  }
}

}  // namespace

GuiContext GuiContext::create() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGui::StyleColorsDark();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the form is written to disk
  io.LogFilename = nullptr;
  // Controller input reaches the form as UiAction values, so ImGui's own gamepad navigation would
  // be a second path.
  io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
  add_punctuation_glyphs(io);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // This call builds the atlas and gives the reserved rectangles their places; drawing the glyphs
  // before it would have no positions to use.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  draw_punctuation_glyphs(io);
  // Draw commands carry this number as their texture, and the renderer looks it up among its
  // textures, so it has to equal the id under which the atlas is uploaded.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  // A context that was current before stays current; with none before, the new one remains
  // selected.
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
  return GuiContext(context);
}

GuiContext::GuiContext(GuiContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
GuiContext& GuiContext::operator=(GuiContext&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) ImGui::DestroyContext(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}
GuiContext::~GuiContext() {
  if (context_ != nullptr) ImGui::DestroyContext(context_);
}

void GuiContext::begin_frame(float width, float height, float seconds) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  // ImGui needs a positive time step, so zero or negative time counts as one frame at 60 Hz.
  io.DeltaTime = seconds > 0.0f ? seconds : 1.0f / 60.0f;
  ImGui::NewFrame();
}

FrameMeshes GuiContext::end_frame() {
  ImGui::SetCurrentContext(context_);
  ImGui::Render();
  FrameMeshes out;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return out;
  out.vertices = static_cast<std::size_t>(data->TotalVtxCount);
  out.indices = static_cast<std::size_t>(data->TotalIdxCount);
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer) {
      ++out.commands;
      if (cmd.UserCallback != nullptr) out.callbacks = true;
    }
  return out;
}

void GuiContext::font_atlas(const std::uint8_t** pixels, int* width, int* height) const {
  ImGui::SetCurrentContext(context_);
  unsigned char* p = nullptr;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&p, width, height);
  *pixels = p;
}

void GuiContext::type_text(std::string_view utf8) {
  ImGui::SetCurrentContext(context_);
  // The view need not end in a zero byte, which the ImGui call relies on to find the end.
  std::string copy(utf8);
  ImGui::GetIO().AddInputCharactersUTF8(copy.c_str());
}

void GuiContext::mouse(float x, float y, bool left_down) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(x, y);
  io.MouseDown[0] = left_down;
}

bool GuiContext::wants_keyboard() const noexcept {
  ImGui::SetCurrentContext(context_);
  return ImGui::GetIO().WantCaptureKeyboard || ImGui::GetIO().WantTextInput;
}

bool GuiContext::wants_mouse() const noexcept {
  ImGui::SetCurrentContext(context_);
  return ImGui::GetIO().WantCaptureMouse;
}

}  // namespace sl_client_gpu::reporting::ui
