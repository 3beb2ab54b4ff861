#pragma once
// reporting/ui/renderer: draws the report form's GUI frames on the GPU layer.
//
// Each paint admits the frame against fixed upload budgets before anything reaches the GPU, then
// uploads the frame's textures, writes fresh vertex and index buffers, and draws every command
// with its own texture and scissor in one render pass that loads the host's target (the scene
// stays underneath), all in one submission.
//
//   auto renderer = GuiRenderer::create(device, TextureFormat::Bgra8UnormSrgb);
//   auto texture = renderer->set_texture(512, 512, rgba, true);   // uploaded with the next paint
//   renderer->paint(gui, queue, target_view, 1280, 720);
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/reporting/ui/gui.hpp"
#include "sl_platform/gpu.hpp"

namespace sl_client_gpu::reporting::ui {

inline constexpr std::size_t MAX_VERTICES = 131072;
inline constexpr std::size_t MAX_INDICES = 393216;
inline constexpr std::uint32_t MAX_TEXTURE_SIDE = 2048;
inline constexpr std::size_t MAX_TEXTURES = 8;
inline constexpr std::uint64_t MAX_TEXTURE_BYTES = 33554432;
// The font atlas of every GUI context.
inline constexpr std::uint64_t FONT_TEXTURE = 1;

// One texture change of a frame: a whole image, or a partial update at a position.
struct TextureSet {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::array<std::uint32_t, 2>> position;
};

using TextureRecord = std::map<std::uint64_t, std::array<std::uint32_t, 2>>;

// admit_frame
//   The frame's meshes and texture sets against the budgets; on success `record` holds the
//   textures resident after the frame. Errors (code Capacity): "UI callbacks are not admitted",
//   "UI vertices overflow", "UI indices overflow", "UI mesh upload budget exceeded",
//   "UI texture dimensions exceed budget", "UI partial texture has no base", "UI partial texture
//   exceeds base", "UI texture residency budget exceeded". A refusal leaves `record` unchanged.
Result<void> admit_frame(const std::vector<FrameMeshes>& primitives, const std::vector<TextureSet>& sets,
                         TextureRecord& record);

// What one paint added, for benchmarks and tests.
struct PaintStats {
  std::size_t vertices = 0;
  std::size_t indices = 0;
  std::size_t draws = 0;
  std::size_t uploads = 0;
};

class GuiRenderer {
 public:
  static Result<GuiRenderer> create(const sl_platform::gpu::Device& device, sl_platform::gpu::TextureFormat target);
  GuiRenderer(GuiRenderer&&) noexcept;
  GuiRenderer& operator=(GuiRenderer&&) noexcept;
  ~GuiRenderer();

  // Queues a whole RGBA image as a new texture for the next paint; gives its identity.
  std::uint64_t set_texture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba, bool srgb);
  // Frees a texture after the next paint's submission.
  void free_texture(std::uint64_t id);

  // paint
  //   Draws the GUI context's last rendered frame over `target` (Load pass "tessary local report
  //   Load pass"). The font atlas is entered on the first paint. Errors: the admission's refusal
  //   (nothing uploaded or submitted), Device when the GPU layer refused.
  Result<PaintStats> paint(const GuiContext& gui, const sl_platform::gpu::Queue& queue,
                           const sl_platform::gpu::TextureView& target, std::uint32_t width, std::uint32_t height);

  const TextureRecord& textures() const noexcept;

 private:
  struct State;
  explicit GuiRenderer(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace sl_client_gpu::reporting::ui
