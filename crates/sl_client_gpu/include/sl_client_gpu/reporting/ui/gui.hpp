#pragma once
// reporting/ui/gui: the report form's GUI toolkit context (Dear ImGui, dark theme) without a
// window: the overlay feeds it window events and draws its frames; tests drive it headless.
//
//   auto gui = GuiContext::create();
//   gui.begin_frame(1280, 720, 1.0f / 60);
//   report_ui.show(gui.get(), now_ms);
//   FrameMeshes meshes = gui.end_frame();   // vertex and index counts of the frame
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct ImGuiContext;

namespace sl_client_gpu::reporting::ui {

struct FrameMeshes {
  std::size_t vertices = 0;
  std::size_t indices = 0;
  std::size_t commands = 0;
  bool callbacks = false;
};

class GuiContext {
 public:
  static GuiContext create();
  GuiContext(GuiContext&&) noexcept;
  GuiContext& operator=(GuiContext&&) noexcept;
  ~GuiContext();

  ImGuiContext* get() const noexcept { return context_; }
  void begin_frame(float width, float height, float seconds);
  FrameMeshes end_frame();
  // The font atlas as RGBA pixels (uploaded once per context by the renderer).
  void font_atlas(const std::uint8_t** pixels, int* width, int* height) const;

  // Input for tests and the overlay: text typed into the focused field, mouse state.
  void type_text(std::string_view utf8);
  void mouse(float x, float y, bool left_down);
  bool wants_keyboard() const noexcept;
  bool wants_mouse() const noexcept;

 private:
  explicit GuiContext(ImGuiContext* context) noexcept : context_(context) {}
  ImGuiContext* context_ = nullptr;
};

}  // namespace sl_client_gpu::reporting::ui
