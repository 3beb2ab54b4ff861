// The report form's GUI renderer over the GPU layer: Dear ImGui draw data in, one Load pass out.
#include "sl_client_gpu/reporting/ui/renderer.hpp"

#include <imgui.h>

#include <cstring>

#include "gui_frag_spv.hpp"
#include "gui_vert_spv.hpp"

namespace sl_client_gpu::reporting::ui {

namespace gpu = sl_platform::gpu;

// Checks a frame against the mesh and texture budgets before anything reaches the GPU. It works on
// a copy of the record and stores it back only at the end, so a refused frame leaves the record as
// it was.
Result<void> admit_frame(const std::vector<FrameMeshes>& primitives, const std::vector<TextureSet>& sets,
                         TextureRecord& record) {
  auto refuse = [](const char* detail) { return std::unexpected(Error(ErrorCode::Capacity, detail)); };
  std::size_t vertices = 0;
  std::size_t indices = 0;
  for (const FrameMeshes& p : primitives) {
    if (p.callbacks) return refuse("UI callbacks are not admitted");
    // The additions are checked because a sum that wrapped round could come out small and slip
    // under the limits below.
    if (__builtin_add_overflow(vertices, p.vertices, &vertices)) return refuse("UI vertices overflow");
    if (__builtin_add_overflow(indices, p.indices, &indices)) return refuse("UI indices overflow");
  }
  if (vertices > MAX_VERTICES || indices > MAX_INDICES) return refuse("UI mesh upload budget exceeded");
  // The sizes are booked one after another, so a partial update can refer to a texture set earlier
  // in the same frame.
  TextureRecord copy = record;
  for (const TextureSet& set : sets) {
    if (set.width == 0 || set.height == 0 || set.width > MAX_TEXTURE_SIDE || set.height > MAX_TEXTURE_SIDE)
      return refuse("UI texture dimensions exceed budget");
    if (set.position) {
      auto base = copy.find(set.id);
      if (base == copy.end()) return refuse("UI partial texture has no base");
      // Edges are added in 64 bits, since position plus width can exceed 32 bits. A patch at x 200
      // that is 100 wide needs a base at least 300 wide.
      std::uint64_t right = std::uint64_t{(*set.position)[0]} + set.width;
      std::uint64_t bottom = std::uint64_t{(*set.position)[1]} + set.height;
      if (right > base->second[0] || bottom > base->second[1]) return refuse("UI partial texture exceeds base");
    } else {
      // Setting an id again replaces its size, so the budget counts a texture once however often
      // it is uploaded.
      copy[set.id] = {set.width, set.height};
    }
  }
  std::uint64_t bytes = 0;
  // Four bytes a pixel: a 1024 by 512 texture counts as 2097152 bytes. The sum covers everything
  // resident after this frame, not just the new uploads.
  for (const auto& [id, size] : copy) bytes += std::uint64_t{size[0]} * size[1] * 4;
  if (copy.size() > MAX_TEXTURES || bytes > MAX_TEXTURE_BYTES) return refuse("UI texture residency budget exceeded");
  record = std::move(copy);
  return {};
}

namespace {

struct PendingTexture {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool srgb = false;
};

// The bind group pairs the texture with the shared sampler, so a draw only has to select the
// group.
struct ResidentTexture {
  gpu::Texture texture;
  gpu::BindGroup group;
};

}  // namespace

struct GuiRenderer::State {
  gpu::Device device;
  gpu::TextureFormat target_format = gpu::TextureFormat::Rgba8Unorm;
  gpu::BindGroupLayout screen_layout;
  gpu::BindGroupLayout texture_layout;
  gpu::RenderPipeline pipeline;
  gpu::Sampler sampler;
  // Textures on the GPU by id, the same number that draw commands carry as their texture.
  std::map<std::uint64_t, ResidentTexture> resident;
  // Uploads waiting for the next paint, kept in order, since set_texture() has no queue to write
  // to.
  std::vector<PendingTexture> pending;
  std::vector<std::uint64_t> frees;
  // Sizes of the admitted textures, for the budget check. Its entries are erased together with
  // those of resident, so the two must be changed side by side.
  TextureRecord record;
  // Ids count upward and are not handed out twice, so an old id cannot come to mean a newer
  // texture.
  std::uint64_t next_id = FONT_TEXTURE + 1;
  const void* font_context = nullptr;  // the GUI context whose atlas is resident
};

GuiRenderer::GuiRenderer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
GuiRenderer::GuiRenderer(GuiRenderer&&) noexcept = default;
GuiRenderer& GuiRenderer::operator=(GuiRenderer&&) noexcept = default;
GuiRenderer::~GuiRenderer() = default;

const TextureRecord& GuiRenderer::textures() const noexcept { return state_->record; }

// Builds the layouts, pipeline and sampler that later paints share. The target format is fixed
// into the pipeline, so a target of another format needs a new renderer.
Result<GuiRenderer> GuiRenderer::create(const gpu::Device& device, gpu::TextureFormat target) {
  auto state = std::make_unique<State>();
  state->device = device;
  state->target_format = target;
  // Validation errors of the calls below are collected and read once at the end. Keep the push and
  // the pop paired: a return between them would leave the scope open.
  device.push_error_scope(gpu::ErrorFilter::Validation);
  state->screen_layout = device.create_bind_group_layout(
      {"local report screen", {{0, gpu::shader_stage::VERTEX, gpu::BindingType::UniformBuffer, 32}}});
  state->texture_layout = device.create_bind_group_layout(
      {"local report texture",
       {{0, gpu::shader_stage::FRAGMENT, gpu::BindingType::FloatTexture2d, 0},
        {1, gpu::shader_stage::FRAGMENT, gpu::BindingType::FilteringSampler, 0}}});
  gpu::RenderPipelineDescriptor d;
  d.label = "local report GUI";
  d.layout = device.create_pipeline_layout({"local report GUI", {state->screen_layout, state->texture_layout}});
  // The three attributes follow ImDrawVert by offsetof, so a changed vertex layout is picked up
  // here. The colour is stored as four bytes and reaches the shader as values from 0 to 1.
  d.vertex = {device.create_shader_module({"local report GUI vs", gui_vert_spv}),
              "vs_main",
              {{sizeof(ImDrawVert),
                gpu::VertexStepMode::Vertex,
                {{gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                 {gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                 {gpu::VertexFormat::Unorm8x4, offsetof(ImDrawVert, col), 2}}}}};
  // Culling is off because ImGui does not promise one winding for its triangles.
  d.primitive = {gpu::PrimitiveTopology::TriangleList, gpu::FrontFace::Ccw, gpu::CullMode::None};
  d.fragment = gpu::FragmentState{device.create_shader_module({"local report GUI fs", gui_frag_spv}),
                                  "fs_main",
                                  {{target, gpu::BlendState::alpha_blending(), gpu::color_write::ALL}}};
  state->pipeline = device.create_render_pipeline(d);
  gpu::SamplerDescriptor sampler;
  sampler.label = "local report GUI";
  sampler.mag_filter = gpu::FilterMode::Linear;
  sampler.min_filter = gpu::FilterMode::Linear;
  state->sampler = device.create_sampler(sampler);
  if (auto error = device.pop_error_scope()) return std::unexpected(Error(ErrorCode::Device, error->message));
  return GuiRenderer(std::move(state));
}

// Hands out the id at once and leaves the upload to the next paint, which runs before that frame's
// draws, so the id can be used in widgets right away. The pixels must be tightly packed, width
// times 4 bytes a row for height rows; the size limits are checked only at the paint.
std::uint64_t GuiRenderer::set_texture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba,
                                       bool srgb) {
  const std::uint64_t id = state_->next_id++;
  state_->pending.push_back(PendingTexture{id, width, height, std::move(rgba), srgb});
  return id;
}

// Only queues the id, because widgets of the current frame may still draw with it; paint() drops
// the texture after submitting.
void GuiRenderer::free_texture(std::uint64_t id) { state_->frees.push_back(id); }

// Takes the finished draw data of a GUI context and draws it over the target. The steps are budget
// check, uploads, one render pass, submit and then the queued frees. Call it after the frame has
// ended and before the next one begins, since the draw data belongs to the context. Width and
// height are the target's size in pixels and bound the clipping.
Result<PaintStats> GuiRenderer::paint(const GuiContext& gui, const gpu::Queue& queue, const gpu::TextureView& target,
                                      std::uint32_t width, std::uint32_t height) {
  State& s = *state_;
  ImGui::SetCurrentContext(gui.get());
  const ImDrawData* data = ImGui::GetDrawData();
  // The font atlas enters as a whole texture on the first paint of each GUI context.
  if (s.font_context != gui.get()) {
    const std::uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    gui.font_atlas(&pixels, &w, &h);
    // The pixels are copied, so the upload does not depend on the atlas memory staying in place.
    // The atlas is kept linear, because it holds coverage in its alpha and white as its colour.
    s.pending.insert(s.pending.begin(),
                     PendingTexture{FONT_TEXTURE, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                    std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 4),
                                    false});
    s.font_context = gui.get();
  }
  std::vector<FrameMeshes> primitives;
  if (data != nullptr)
    for (int i = 0; i < data->CmdListsCount; ++i) {
      const ImDrawList* list = data->CmdLists[i];
      FrameMeshes m{static_cast<std::size_t>(list->VtxBuffer.Size), static_cast<std::size_t>(list->IdxBuffer.Size),
                    static_cast<std::size_t>(list->CmdBuffer.Size), false};
      for (const ImDrawCmd& cmd : list->CmdBuffer) m.callbacks = m.callbacks || cmd.UserCallback != nullptr;
      primitives.push_back(m);
    }
  std::vector<TextureSet> sets;
  // Uploads from here are whole textures, so they have no position and take the replacing branch
  // of admit_frame().
  for (const auto& p : s.pending) sets.push_back(TextureSet{p.id, p.width, p.height, std::nullopt});
  // Textures queued for freeing still count here, as they are dropped only after the submit;
  // swapping one image for another needs room for both during this paint.
  if (auto admitted = admit_frame(primitives, sets, s.record); !admitted) {
    if (s.font_context == gui.get() && !s.pending.empty() && s.pending.front().id == FONT_TEXTURE &&
        !s.resident.contains(FONT_TEXTURE))
      s.font_context = nullptr;
    return std::unexpected(std::move(admitted.error()));
  }

  PaintStats stats;
  // The scope spans all GPU work of this paint and is popped just before the result is returned.
  s.device.push_error_scope(gpu::ErrorFilter::Validation);
  for (auto& p : s.pending) {
    // Preview images are marked sRGB, so the GPU turns them into linear values when they are
    // sampled.
    const gpu::TextureFormat format = p.srgb ? gpu::TextureFormat::Rgba8UnormSrgb : gpu::TextureFormat::Rgba8Unorm;
    gpu::Texture texture = s.device.create_texture(
        {"local-report-preview", {p.width, p.height, 1}, 1, format,
         gpu::texture_usage::TEXTURE_BINDING | gpu::texture_usage::COPY_DST});
    queue.write_texture({texture, 0, {}}, std::as_bytes(std::span<const std::uint8_t>(p.rgba)),
                        {0, p.width * 4, p.height}, {p.width, p.height, 1});
    gpu::BindGroup group = s.device.create_bind_group(
        {"local report texture", s.texture_layout, {{0, texture.create_view()}, {1, s.sampler}}});
    // An id that is already resident gets the new texture in place of the old one.
    s.resident[p.id] = ResidentTexture{std::move(texture), std::move(group)};
    ++stats.uploads;
  }
  s.pending.clear();

  gpu::CommandEncoder encoder = s.device.create_command_encoder("tessary local report overlay");
  if (data != nullptr && data->TotalVtxCount > 0) {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
    vertices.reserve(static_cast<std::size_t>(data->TotalVtxCount));
    indices.reserve(static_cast<std::size_t>(data->TotalIdxCount) + 2);
    for (int i = 0; i < data->CmdListsCount; ++i) {
      const ImDrawList* list = data->CmdLists[i];
      // The lists are joined into one vertex and one index buffer, so a single binding serves all
      // draws.
      vertices.insert(vertices.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
      indices.insert(indices.end(), list->IdxBuffer.begin(), list->IdxBuffer.end());
    }
    gpu::Buffer vertex_buffer = s.device.create_buffer_init(
        {"local report vertices", std::as_bytes(std::span<const ImDrawVert>(vertices)), gpu::buffer_usage::VERTEX});
    gpu::Buffer index_buffer = s.device.create_buffer_init(
        {"local report indices", std::as_bytes(std::span<const ImDrawIdx>(indices)), gpu::buffer_usage::INDEX});
    // Scale and offset that take GUI positions to clip space, with y turned over because GUI rows
    // count downwards. On an 800 by 600 display at origin 0, the point (400, 150) becomes x = 400
    // * 2/800 - 1 = 0 and y = 150 * -2/600 + 1 = 0.5. The fifth value marks an sRGB target; the
    // zeros fill up the 32 bytes that the layout declares.
    const float screen[8] = {2.0f / data->DisplaySize.x,
                             -2.0f / data->DisplaySize.y,
                             -1.0f - data->DisplayPos.x * 2.0f / data->DisplaySize.x,
                             1.0f + data->DisplayPos.y * 2.0f / data->DisplaySize.y,
                             gpu::is_srgb(s.target_format) ? 1.0f : 0.0f,
                             0.0f,
                             0.0f,
                             0.0f};
    gpu::Buffer uniform = s.device.create_buffer_init(
        {"local report screen", std::as_bytes(std::span<const float>(screen)), gpu::buffer_usage::UNIFORM});
    gpu::BindGroup screen_group =
        s.device.create_bind_group({"local report screen", s.screen_layout, {{0, gpu::BufferBinding{uniform}}}});
    // Load keeps the picture already in the target, so the form lies over the world instead of a
    // cleared background.
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {"tessary local report Load pass", {{target, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}, std::nullopt});
    pass.set_pipeline(s.pipeline);
    pass.set_bind_group(0, screen_group);
    pass.set_vertex_buffer(0, vertex_buffer);
    // ImGui can be built with 16-bit or 32-bit indices, so the format follows the size of its
    // type.
    pass.set_index_buffer(index_buffer, sizeof(ImDrawIdx) == 2 ? gpu::IndexFormat::Uint16 : gpu::IndexFormat::Uint32);
    const float sx = data->FramebufferScale.x, sy = data->FramebufferScale.y;
    std::uint32_t vertex_base = 0, index_base = 0;
    for (int i = 0; i < data->CmdListsCount; ++i) {
      const ImDrawList* list = data->CmdLists[i];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        // Clip rectangles come in display coordinates, with left, top, right and bottom in x, y, z
        // and w. They are moved to the display origin, scaled to pixels and cut to the target,
        // because a scissor must lie inside it.
        const float x0 = std::max(0.0f, (cmd.ClipRect.x - data->DisplayPos.x) * sx);
        const float y0 = std::max(0.0f, (cmd.ClipRect.y - data->DisplayPos.y) * sy);
        const float x1 = std::min(static_cast<float>(width), (cmd.ClipRect.z - data->DisplayPos.x) * sx);
        const float y1 = std::min(static_cast<float>(height), (cmd.ClipRect.w - data->DisplayPos.y) * sy);
        // A command clipped away completely is skipped, since its size would be zero or negative
        // and cannot become an unsigned scissor.
        if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
        const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
        auto texture = s.resident.find(id);
        if (texture == s.resident.end()) continue;  // a texture that never reached the GPU
        pass.set_bind_group(1, texture->second.group);
        pass.set_scissor_rect(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                              static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0));
        // Indices count from the start of their own list, so the list's place in the joined
        // buffers is added. If the first list has 100 vertices and 150 indices, a command of the
        // second with index offset 6 starts at index 156 and adds 100 to each index.
        pass.draw_indexed(cmd.ElemCount, 1, index_base + cmd.IdxOffset,
                          static_cast<std::int32_t>(vertex_base + cmd.VtxOffset));
        ++stats.draws;
      }
      // Advanced once for a list, after all its commands, because their own offsets are relative
      // to the list.
      vertex_base += static_cast<std::uint32_t>(list->VtxBuffer.Size);
      index_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }
    pass.end();
    stats.vertices = vertices.size();
    stats.indices = indices.size();
  }
  // Submits even when nothing was drawn, as textures may have been uploaded.
  queue.submit(encoder.finish());
  // Freed only now, when the commands that may use these textures have been submitted. Unknown ids
  // are ignored by erase.
  for (std::uint64_t id : s.frees) {
    s.resident.erase(id);
    s.record.erase(id);
  }
  s.frees.clear();
  if (auto error = s.device.pop_error_scope()) return std::unexpected(Error(ErrorCode::Device, error->message));
  return stats;
}

}  // namespace sl_client_gpu::reporting::ui
