// The report overlay: input routing through the gate, controller polling and the overlay pass.
#include "sl_client_gpu/reporting/ui/overlay.hpp"

#include <imgui.h>

#include <chrono>
#include <ranges>
#include <string_view>

#include "sl_client_gpu/reporting/ui/context.hpp"

namespace sl_client_gpu::reporting::ui {

namespace gpu = sl_platform::gpu;

namespace {

// Physical key codes the GUI toolkit needs for editing and navigation inside text fields.
constexpr KeyCode KEY_A = 4, KEY_C = 6, KEY_V = 25, KEY_X = 27, KEY_Y = 28, KEY_Z = 29;
constexpr KeyCode KEY_ENTER = 40, KEY_BACKSPACE = 42, KEY_SPACE = 44, KEY_INSERT = 73, KEY_HOME = 74,
                  KEY_PAGE_UP = 75, KEY_DELETE = 76, KEY_END = 77, KEY_PAGE_DOWN = 78, KEY_RIGHT = 79,
                  KEY_LEFT = 80, KEY_DOWN = 81, KEY_UP = 82, KEY_KEYPAD_ENTER = 88;

// Tells ImGui at which KeysDown index to find each key it knows. The map belongs to one context,
// so it has to be set again for each new one, as reset_device() does.
void map_keys(ImGuiContext* context) {
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Tab] = KEY_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = KEY_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = KEY_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = KEY_UP;
  io.KeyMap[ImGuiKey_DownArrow] = KEY_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = KEY_PAGE_UP;
  io.KeyMap[ImGuiKey_PageDown] = KEY_PAGE_DOWN;
  io.KeyMap[ImGuiKey_Home] = KEY_HOME;
  io.KeyMap[ImGuiKey_End] = KEY_END;
  io.KeyMap[ImGuiKey_Insert] = KEY_INSERT;
  io.KeyMap[ImGuiKey_Delete] = KEY_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = KEY_SPACE;
  io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
  io.KeyMap[ImGuiKey_Escape] = KEY_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = KEY_KEYPAD_ENTER;
  io.KeyMap[ImGuiKey_A] = KEY_A;
  io.KeyMap[ImGuiKey_C] = KEY_C;
  io.KeyMap[ImGuiKey_V] = KEY_V;
  io.KeyMap[ImGuiKey_X] = KEY_X;
  io.KeyMap[ImGuiKey_Y] = KEY_Y;
  io.KeyMap[ImGuiKey_Z] = KEY_Z;
}

// Hands one event to the GUI toolkit; gives whether the toolkit wants it.
bool feed_gui(ImGuiContext* context, const WindowEvent& e) {
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  switch (e.kind) {
    case WindowEvent::Kind::Key:
      // KeysDown is indexed by physical key code, the same numbers map_keys() stores; codes of 512
      // and above would fall outside the array.
      if (e.key && *e.key < 512) io.KeysDown[*e.key] = e.pressed;
      io.KeyCtrl = e.ctrl;
      io.KeyShift = e.shift;
      io.KeyAlt = e.alt;
      // ImGui works out these wishes when a frame begins, so the answer reflects the last frame
      // and not yet this event.
      return io.WantCaptureKeyboard || io.WantTextInput;
    case WindowEvent::Kind::Text:
    case WindowEvent::Kind::Ime:
      io.AddInputCharactersUTF8(e.text.c_str());
      return io.WantTextInput;
    case WindowEvent::Kind::MouseButton: {
      int index = -1;
      switch (e.mouse) {
        case MouseButton::Left: index = 0; break;
        case MouseButton::Right: index = 1; break;
        case MouseButton::Middle: index = 2; break;
        case MouseButton::Back: index = 3; break;
        case MouseButton::Forward: index = 4; break;
        case MouseButton::Other: break;
      }
      if (index >= 0) io.MouseDown[index] = e.pressed;
      return io.WantCaptureMouse;
    }
    case WindowEvent::Kind::MouseWheel:
      // Wheel movement is added up because several events can arrive between two frames; button
      // and cursor state simply take the latest value.
      io.MouseWheel += e.wheel_y;
      io.MouseWheelH += e.wheel_x;
      return io.WantCaptureMouse;
    case WindowEvent::Kind::CursorMoved:
      io.MousePos = ImVec2(e.x, e.y);
      return io.WantCaptureMouse;
    case WindowEvent::Kind::Focus:
      // A focus change is passed on but not claimed, since the world has to learn of it too.
      io.AddFocusEvent(e.focused);
      return false;
    case WindowEvent::Kind::Touch:
    case WindowEvent::Kind::Other: return false;
  }
  return false;
}

bool is_input(WindowEvent::Kind kind) {
  switch (kind) {
    case WindowEvent::Kind::Key:
    case WindowEvent::Kind::MouseButton:
    case WindowEvent::Kind::MouseWheel:
    case WindowEvent::Kind::CursorMoved:
    case WindowEvent::Kind::Text:
    case WindowEvent::Kind::Ime:
    case WindowEvent::Kind::Touch: return true;
    default: return false;
  }
}

}  // namespace

Bindings report_bindings(sl_client_gpu::ReportKey key, sl_client_gpu::ReportButton button) noexcept {
  Bindings out;
  switch (key) {
    case sl_client_gpu::ReportKey::F8: out.open_key = KEY_F8; break;
    case sl_client_gpu::ReportKey::F9: out.open_key = KEY_F9; break;
    case sl_client_gpu::ReportKey::F10: out.open_key = KEY_F10; break;
  }
  out.open_pad = button == sl_client_gpu::ReportButton::LeftShoulder ? PadButton::LeftShoulder : PadButton::Menu;
  return out;
}

// A given directory wins even when it is empty; the default is used only when none was given.
// checked_report_root() then refuses an empty one, because it does not start with a slash.
std::optional<std::string> report_root(const std::optional<std::string>& report_dir) {
  if (report_dir) return *report_dir;
  return default_root();
}

// Accepts only an absolute path without "." or ".." parts, so the path has no detours: "/a/../b"
// is refused, while "/a..b" passes because whole parts are compared. Empty parts, as in "/a//b",
// are accepted.
Result<std::string> checked_report_root(const std::optional<std::string>& report_dir) {
  const auto refused = [](std::string_view text) {
    return std::unexpected(Error(ErrorCode::Diagnostics, std::string(text)));
  };
  auto root = report_root(report_dir);
  if (!root) return refused(REPORT_ROOT_UNAVAILABLE);
  if (!root->starts_with('/')) return refused(REPORT_ROOT_RELATIVE);
  for (const auto part : std::views::split(*root, '/'))
    if (const std::string_view name(part.begin(), part.end()); name == "." || name == "..")
      return refused(REPORT_ROOT_ALIAS);
  return std::move(*root);
}

NativeOverlay::NativeOverlay(NativeOverlay&&) noexcept = default;
NativeOverlay& NativeOverlay::operator=(NativeOverlay&&) noexcept = default;
NativeOverlay::~NativeOverlay() = default;

// Builds the parts in order of need and gives up at the first error, so a returned overlay has its
// GUI, renderer and report form. Controllers are the exception: if their library does not start,
// the overlay still works and its controller polls come back empty.
Result<NativeOverlay> NativeOverlay::create(const gpu::Device& device, gpu::TextureFormat format, const std::string& root,
                                            Bindings bindings) {
  NativeOverlay overlay;
  overlay.gui_ = std::make_unique<GuiContext>(GuiContext::create());
  map_keys(overlay.gui_->get());
  auto renderer = GuiRenderer::create(device, format);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  overlay.renderer_ = std::make_unique<GuiRenderer>(std::move(*renderer));
  auto reports = ReportUi::create(root);
  if (!reports) return std::unexpected(Error(ErrorCode::Diagnostics, reports.error().display()));
  overlay.reports_ = std::make_unique<ReportUi>(std::move(*reports));
  overlay.bindings_ = bindings;
  overlay.gamepads_ = std::make_unique<Gamepads>();
  overlay.install_uploader();
  return overlay;
}

// The callback keeps a plain pointer to the renderer. The renderer lives on the heap, so moving
// the overlay leaves the pointer valid, but replacing renderer_ does not; reset_device() therefore
// installs a new callback.
void NativeOverlay::install_uploader() {
  GuiRenderer* renderer = renderer_.get();
  reports_->set_preview_uploader([renderer](const PreviewRgba& image) -> std::optional<std::uint64_t> {
    return renderer->set_texture(image.width, image.height, image.pixels, true);
  });
}

// Reads the form's state after its poll, because finished background work may have changed it, and
// brings the gate in line before asking whether the world is blocked.
HostInput NativeOverlay::poll_background() {
  reports_->poll();
  HostInput out;
  out.clear_gameplay_input = gate_.set_open(reports_->is_open());
  out.consumed = gate_.blocks_world();
  out.open_requested = reports_->take_open_request();
  return out;
}

// Replaces everything tied to the old device while the report form and its text live on. The new
// renderer is made before the old one is given up, so on failure the old GUI and renderer stay in
// place, though the preview is already dropped.
Result<void> NativeOverlay::reset_device(const gpu::Device& device, gpu::TextureFormat format) {
  // The preview's texture id belongs to the old renderer and would mean nothing, or another
  // texture, in the new one.
  reports_->drop_preview();
  auto renderer = GuiRenderer::create(device, format);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  gui_ = std::make_unique<GuiContext>(GuiContext::create());
  map_keys(gui_->get());
  renderer_ = std::make_unique<GuiRenderer>(std::move(*renderer));
  install_uploader();
  return {};
}

Result<HostInput> NativeOverlay::open_report(br::ReportContext context, std::uint64_t now_unix_ms,
                                             EvidenceInputs evidence) {
  if (auto opened = reports_->open(std::move(context), now_unix_ms, std::move(evidence)); !opened)
    return std::unexpected(Error(ErrorCode::Diagnostics, opened.error().display()));
  HostInput out;
  out.consumed = true;
  // The gate is opened here at once rather than at the next event, so input arriving in between
  // does not reach the world.
  out.clear_gameplay_input = gate_.set_open(true);
  return out;
}

// Gives Tab to the world when the window is joined, the form is closed, the gate does not block
// and Tab is not the opening key. Any other event takes the normal path through event().
HostInput NativeOverlay::event_with_world_cycle(const WindowEvent& event, bool joined) {
  if (joined && event.kind == WindowEvent::Kind::Key && event.key && *event.key == KEY_TAB &&
      bindings_.open_key != KEY_TAB && !reports_->is_open() && !gate_.blocks_world()) {
    // Tab cycles units in a joined window: it never reaches the toolkit while the form is closed.
    HostInput out;
    // The gate still records Tab as held, so a form opened before its release knows about it.
    // Repeats and synthetic presses are marked consumed, so holding Tab cycles once.
    out.consumed = gate_.edge(key_slot(KEY_TAB), event.pressed) || event.repeat || event.synthetic;
    out.open_requested = reports_->take_open_request();
    return out;
  }
  return this->event(event);
}

// Sends the event to the GUI first, then through the gate, then to the form's own keys, and last
// brings the gate in line with whether the form is open. The result says whether the world may use
// the event and whether held gameplay input has to be dropped.
HostInput NativeOverlay::event(const WindowEvent& event) {
  HostInput out;
  out.consumed = feed_gui(gui_->get(), event);
  switch (event.kind) {
    case WindowEvent::Kind::Focus:
      gate_.focus(event.focused);
      // Forgotten together with the gate's held buttons, so that a controller button pressed after
      // the focus change counts as a new press.
      pad_down_.fill(false);
      out.clear_gameplay_input = true;
      break;
    case WindowEvent::Kind::Key:
      if (event.key) {
        // The gate call stands first on purpose: the other way round, an event already consumed by
        // the GUI would skip it and leave the held state out of date.
        out.consumed = gate_.edge(key_slot(*event.key), event.pressed) || out.consumed;
        if (event.pressed && !event.repeat && !event.synthetic) {
          if (*event.key == bindings_.open_key) {
            // The opening key toggles: it goes back when the form is open and asks for a report
            // otherwise. Repeats were filtered out above, so holding it does not flip the form
            // again and again.
            reports_->navigate(reports_->is_open() ? UiAction::Back : UiAction::OpenReport);
            out.consumed = true;
          } else if (*event.key == KEY_ESCAPE && reports_->is_open()) {
            reports_->navigate(UiAction::Back);
            out.consumed = true;
          }
        }
      }
      // With the form closed the world sees only the first press of a held key. With it open,
      // repeats have already gone to the GUI, where they repeat letters and cursor steps.
      if (event.synthetic || (event.repeat && !reports_->is_open())) out.consumed = true;
      break;
    case WindowEvent::Kind::MouseButton:
      out.consumed = gate_.edge(mouse_slot(event.mouse, event.other_index), event.pressed) || out.consumed;
      break;
    case WindowEvent::Kind::MouseWheel:
    case WindowEvent::Kind::CursorMoved:
    case WindowEvent::Kind::Ime:
    case WindowEvent::Kind::Touch:
    case WindowEvent::Kind::Text: out.consumed = out.consumed || gate_.blocks_world(); break;
    case WindowEvent::Kind::Other: break;
  }
  // When Escape closes the form, its press is already recorded as held, so this call starts the
  // quarantine that lasts until the key is up.
  out.clear_gameplay_input = gate_.set_open(reports_->is_open()) || out.clear_gameplay_input;
  // Asked again after the gate has changed, so the press that opened the form does not also act in
  // the world.
  if (is_input(event.kind)) out.consumed = out.consumed || gate_.blocks_world();
  out.open_requested = reports_->take_open_request();
  return out;
}

// Runs a batch of controller events through the gate and turns new presses into form actions. One
// blocked edge marks the whole batch as consumed.
HostInput NativeOverlay::controller_events(const std::vector<PadEvent>& events) {
  HostInput out;
  for (const PadEvent& e : events) {
    if (e.kind == PadEvent::Kind::Button) {
      const std::size_t slot = Gamepads::slot(e.device, e.button);
      if (slot == NO_SLOT) continue;
      const std::size_t index = slot - PAD_SLOT_START;
      // Only a change counts, so a second press report without a release between does not navigate
      // twice.
      const bool fresh = pad_down_[index] != e.pressed;
      pad_down_[index] = e.pressed;
      out.consumed = gate_.edge(slot, e.pressed) || out.consumed;
      // Presses still update the held state without focus, but they do not steer the form while
      // another window is in use.
      if (e.pressed && fresh && gate_.focused()) {
        if (auto action = pad_action(e.button, bindings_, reports_->is_open())) reports_->navigate(*action);
      }
    } else if (e.device < MAX_DEVICES) {
      // No releases come from a controller that is gone, so its whole range is cleared here and in
      // the gate; device 1, for example, owns the indexes from SLOTS_PER_PAD up to twice that.
      for (std::size_t i = 0; i < SLOTS_PER_PAD; ++i) pad_down_[e.device * SLOTS_PER_PAD + i] = false;
      gate_.device_disconnected(PAD_SLOT_START + SLOTS_PER_PAD * e.device, SLOTS_PER_PAD);
      out.clear_gameplay_input = true;
    }
  }
  out.clear_gameplay_input = gate_.set_open(reports_->is_open()) || out.clear_gameplay_input;
  out.open_requested = reports_->take_open_request();
  return out;
}

HostInput NativeOverlay::poll_controllers() { return controller_events(gamepads_->poll()); }

// Draws one overlay frame: begin the GUI frame, run the caller's panel, show the form, end the
// frame and paint the result. The order is fixed, because widgets need an open frame and the
// renderer reads the draw data that ending it produces.
Result<HostInput> NativeOverlay::paint_with(const gpu::Queue& queue, const gpu::TextureView& target,
                                            std::uint32_t width, std::uint32_t height, std::uint64_t now_unix_ms,
                                            const std::function<void()>& panel) {
  const auto now = std::chrono::steady_clock::now();
  // A clock value of zero means no frame was drawn yet, so there is no earlier time to measure
  // from.
  const float seconds = last_frame_.time_since_epoch().count() == 0
                            ? 1.0f / 60.0f
                            : std::chrono::duration<float>(now - last_frame_).count();
  last_frame_ = now;
  gui_->begin_frame(static_cast<float>(width), static_cast<float>(height), seconds);
  if (panel) panel();
  reports_->show(gui_->get(), now_unix_ms);
  gui_->end_frame();
  auto painted = renderer_->paint(*gui_, queue, target, width, height);
  if (!painted) return std::unexpected(std::move(painted.error()));
  HostInput out;
  out.consumed = gate_.blocks_world();
  // A click inside the form can open or close it while it is shown, so the gate follows here as
  // well.
  out.clear_gameplay_input = gate_.set_open(reports_->is_open());
  out.open_requested = reports_->take_open_request();
  return out;
}

// Takes the form out of the overlay, so a second call finds none and reports success. The
// overlay's other methods use reports_ and must not be called afterwards.
StoreResult<void> NativeOverlay::shutdown() && {
  auto reports = std::move(reports_);
  if (!reports) return {};
  return std::move(*reports).shutdown();
}

}  // namespace sl_client_gpu::reporting::ui
