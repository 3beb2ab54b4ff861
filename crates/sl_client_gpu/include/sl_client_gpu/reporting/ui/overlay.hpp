#pragma once
// reporting/ui/overlay: the report form inside the game window.
//
// A narrow adapter between the window host and the form: every window event and controller
// button passes the input gate before the host lets gameplay see it, and the form is drawn as a
// second render pass that loads the host's already rendered frame.
//
//   auto overlay = NativeOverlay::create(device, surface_format, root, Bindings{});
//   HostInput in = overlay->event(window_event);       // consumed? clear gameplay input?
//   in = overlay->poll_controllers();
//   overlay->paint_with(queue, target, w, h, now_ms, [] { /* the host's own panel */ });
//   std::move(*overlay).shutdown();                   // after the event loop
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/reporting/ui.hpp"
#include "sl_client_gpu/reporting/ui/gamepad.hpp"
#include "sl_client_gpu/reporting/ui/gui.hpp"
#include "sl_client_gpu/reporting/ui/input.hpp"
#include "sl_client_gpu/reporting/ui/renderer.hpp"
#include "sl_platform/gpu.hpp"

namespace sl_client_gpu::reporting::ui {

// HostInput: the overlay's answer after each event, poll and paint.
struct HostInput {
  bool consumed = false;              // the host routes the event to the world only when false
  bool clear_gameplay_input = false;  // clear held directions, buttons and drags (never the selection)
  bool open_requested = false;        // capture fresh context and evidence, then open_report
  friend bool operator==(const HostInput&, const HostInput&) = default;
};

// WindowEvent: what the window host reports, in the window library's own terms.
struct WindowEvent {
  enum class Kind : std::uint8_t { Focus, Key, MouseButton, MouseWheel, CursorMoved, Text, Ime, Touch, Other };
  Kind kind = Kind::Other;
  bool focused = false;                // Focus
  std::optional<KeyCode> key;          // Key: the physical key code, when known
  bool pressed = false;                // Key, MouseButton
  bool repeat = false;                 // Key
  bool synthetic = false;              // Key
  bool ctrl = false, shift = false, alt = false;
  MouseButton mouse = MouseButton::Left;  // MouseButton
  std::uint32_t other_index = 0;          // MouseButton::Other
  float x = 0, y = 0;                     // CursorMoved (pixels)
  float wheel_x = 0, wheel_y = 0;         // MouseWheel
  std::string text;                       // Text, Ime
};

// The report bindings from the command line's --report-key and --report-button.
Bindings report_bindings(sl_client_gpu::ReportKey key, sl_client_gpu::ReportButton button) noexcept;
// The draft root: --report-dir when given, else the platform default; none when neither exists
// (the commands then refuse to open a window rather than guess a shared directory).
std::optional<std::string> report_root(const std::optional<std::string>& report_dir);
// The refusal of a window command that has no draft root.
inline constexpr std::string_view REPORT_ROOT_UNAVAILABLE = "local report directory unavailable; specify --report-dir";
// The refusals of a draft root the draft store never opens: a relative one, and one with a "."
// or ".." component.
inline constexpr std::string_view REPORT_ROOT_RELATIVE = "diagnostic/report path must be absolute";
inline constexpr std::string_view REPORT_ROOT_ALIAS = "path alias refused";
// The draft root of a window command, checked before any window exists: report_root, or a
// Diagnostics error with one of the three texts above.
Result<std::string> checked_report_root(const std::optional<std::string>& report_dir);

class NativeOverlay {
 public:
  // create: GUI context, renderer for the target format, then the form controller on the root
  // (Diagnostics error with the store's failure text), the gate, the bindings and the gamepads.
  static Result<NativeOverlay> create(const sl_platform::gpu::Device& device, sl_platform::gpu::TextureFormat format,
                                      const std::string& root, Bindings bindings);

  HostInput poll_background();
  bool blocks_world() const noexcept { return gate_.blocks_world(); }
  bool blocks_developer_world() const noexcept { return gate_.blocks_developer_world(); }
  Result<void> reset_device(const sl_platform::gpu::Device& device, sl_platform::gpu::TextureFormat format);
  Result<HostInput> open_report(br::ReportContext context, std::uint64_t now_unix_ms, EvidenceInputs evidence);
  HostInput event_with_world_cycle(const WindowEvent& event, bool joined);
  HostInput event(const WindowEvent& event);
  HostInput poll_controllers();
  // Handles a batch of controller events (poll_controllers feeds the real pads through it).
  HostInput controller_events(const std::vector<PadEvent>& events);
  Result<HostInput> paint_with(const sl_platform::gpu::Queue& queue, const sl_platform::gpu::TextureView& target,
                               std::uint32_t width, std::uint32_t height, std::uint64_t now_unix_ms,
                               const std::function<void()>& panel);
  StoreResult<void> shutdown() &&;

  ReportUi& reports() noexcept { return *reports_; }
  const InputGate& gate() const noexcept { return gate_; }
  const GuiRenderer& renderer() const noexcept { return *renderer_; }
  // The GUI context the overlay draws its frames in (the host lays its own panel out in it).
  ImGuiContext* gui_context() const noexcept { return gui_->get(); }

  NativeOverlay(NativeOverlay&&) noexcept;
  NativeOverlay& operator=(NativeOverlay&&) noexcept;
  ~NativeOverlay();

 private:
  NativeOverlay() = default;
  void install_uploader();
  std::unique_ptr<GuiContext> gui_;
  std::unique_ptr<GuiRenderer> renderer_;
  std::unique_ptr<ReportUi> reports_;
  InputGate gate_;
  Bindings bindings_;
  std::unique_ptr<Gamepads> gamepads_;
  std::array<bool, MAX_DEVICES * SLOTS_PER_PAD> pad_down_{};
  std::chrono::steady_clock::time_point last_frame_{};
};

}  // namespace sl_client_gpu::reporting::ui
