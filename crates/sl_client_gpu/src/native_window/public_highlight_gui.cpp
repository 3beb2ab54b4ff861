// The highlights panel's drawing: the one unit of the panel that talks to Dear ImGui.
#include <imgui.h>

#include <array>
#include <cfloat>
#include <cstring>

#include "sl_client_gpu/native_window/public_highlight.hpp"
#include "sl_client_gpu_panel_font.hpp"

namespace sl_client_gpu::public_highlight {

void add_panel_glyphs(ImGuiContext* gui) {
  ImGui::SetCurrentContext(gui);
  ImGuiIO& io = ImGui::GetIO();
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  // A context whose built font has both characters already (the report overlay draws them
  // itself) is left alone: merging would invalidate its atlas, and the atlas's own glyphs take
  // precedence over merged ones anyway.
  const bool built = io.Fonts->IsBuilt();
  if (built) {
    const ImFont* font = io.Fonts->Fonts[0];
    if (font->FindGlyphNoFallback(0x2014) != nullptr && font->FindGlyphNoFallback(0x2026) != nullptr) return;
  }
  static const ImWchar ranges[] = {0x2014, 0x2014, 0x2026, 0x2026, 0};
  ImFontConfig config;
  config.MergeMode = true;
  config.FontDataOwnedByAtlas = false;  // the bytes are the program's own, embedded at build time
  config.PixelSnapH = true;
  (void)io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(sl_client_gpu_panel_font),
                                       static_cast<int>(sl_client_gpu_panel_font_size), 13.0f, &config, ranges);
  // A context that was ready to draw stays ready: its atlas is built again with the merged glyphs.
  if (built) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
}

void Panel::show(ImGuiContext* gui) {
  ImGui::SetCurrentContext(gui);
  const ImGuiWindowFlags bar = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::SetNextWindowPos(ImVec2(12.0f, 12.0f), ImGuiCond_Always);
  if (ImGui::Begin("public-local-highlight", nullptr, bar)) {
    if (ImGui::Button("Local highlights")) open_ = !open_;
    if (job_) {
      ImGui::SameLine();
      ImGui::TextUnformatted(PENDING_NOTICE.data(), PENDING_NOTICE.data() + PENDING_NOTICE.size());
    }
    if (view_) {
      ImGui::SameLine();
      ImGui::TextUnformatted("LOCAL PLAYBACK \xe2\x80\x94 live session continues; no gameplay input");
    }
  }
  ImGui::End();
  if (!open_) return;

  // The window follows its contents, so the slider and the notices that appear later are never
  // cut off.
  ImGui::SetNextWindowPos(ImVec2(60.0f, 60.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(520.0f, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
  bool keep_open = true;
  if (ImGui::Begin("Local highlight", &keep_open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted("Disclosed-view file on this device. Not a report upload or server replay.");
    // The field holds up to 512 characters of up to 4 bytes each.
    std::array<char, PATH_LIMIT * 4 + 1> buffer{};
    std::memcpy(buffer.data(), path_.data(), std::min(path_.size(), buffer.size() - 1));
    ImGui::SetNextItemWidth(-FLT_MIN);  // the whole width of the window
    if (ImGui::InputTextWithHint("##path", "Absolute file path; save requires a new filename", buffer.data(),
                                 buffer.size()))
      set_path(buffer.data());
    ImGui::BeginDisabled(job_.has_value());
    if (ImGui::Button("Save live highlight")) request(Action::save());
    ImGui::SameLine();
    if (ImGui::Button("Open matching highlight")) request(Action::load());
    ImGui::SameLine();
    if (ImGui::Button("Return live")) request(Action::live());
    if (view_) {
      const std::uint64_t low = 0;
      const std::uint64_t high = view_->last_cursor();
      const bool changed = ImGui::SliderScalar("Recorded event", ImGuiDataType_U64, &seek_cursor_, &low, &high);
      const bool dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
      if (ImGui::IsItemDeactivatedAfterEdit() || (changed && !dragging)) request(Action::seek(seek_cursor_));
      ImGui::Text("Displayed tick %llu", static_cast<unsigned long long>(view_->core().client_tick()));
    }
    ImGui::EndDisabled();
    if (job_) ImGui::TextUnformatted(PENDING_NOTICE.data(), PENDING_NOTICE.data() + PENDING_NOTICE.size());
    ImGui::TextUnformatted(notice_.data(), notice_.data() + notice_.size());
    ImGui::TextUnformatted("Old raw recordings use the legacy viewer; mismatched public content refuses.");
  }
  ImGui::End();
  if (!keep_open) open_ = false;
}

}  // namespace sl_client_gpu::public_highlight
