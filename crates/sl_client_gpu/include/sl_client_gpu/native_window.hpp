#pragma once
// native_window: the program's one native window: the application that the window's event loop
// drives, its device and surface, redraw pacing, presentation with one recovery per window life,
// camera input, and the closing line and run summary.
//
//   PreviewContent content{std::move(core), std::move(bindings), std::move(scenery)};
//   auto summary = run_preview(std::move(library), std::move(content), {"fixture.glider"}, 120);
//   // stdout: "native preview closed after 120 frames; no performance claim"
//
// Everything runs on the calling (main) thread. Every error inside the loop goes through
// App::fail: the loop exits and `finish` returns the error instead of the closing line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/diagnostics.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/diagnostics/public.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public.hpp"
#include "sl_client_gpu/native_window/camera_input.hpp"
#include "sl_client_gpu/native_window/drive.hpp"
#include "sl_client_gpu/native_window/lifecycle.hpp"
#include "sl_client_gpu/native_window/observation.hpp"
#include "sl_client_gpu/native_window/public_highlight.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"
#include "sl_platform/gpu.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/window.hpp"

namespace sl_client_gpu::native_window {

using Instant = std::chrono::steady_clock::time_point;

// The first inner size asked for, physical pixels.
inline constexpr std::uint32_t INITIAL_WIDTH = 960;
inline constexpr std::uint32_t INITIAL_HEIGHT = 640;
// Redraw pacing of windows without a joined session.
inline constexpr std::chrono::milliseconds REDRAW_PERIOD{16};
// A frame-limited run fails when it is still short of its limit this long after it started.
inline constexpr std::chrono::seconds FINITE_RUN_BOUND{60};

inline constexpr std::string_view TITLE_JOINED = "Tessary | LOCAL DIAGNOSTIC | synthetic plane/markers, awaiting state";
inline constexpr std::string_view TITLE_PUBLIC_PREVIEW = "Tessary v3 | Admitted public-scene preview | camera only";
inline constexpr std::string_view TITLE_FIXTURE = "Tessary v3 | Compact glider fixture | camera only, not town gameplay";

inline constexpr std::string_view FIRST_REDRAW_MARKER = "native-window: first-redraw-entered\n";
inline constexpr std::string_view FIRST_PRESENTED_MARKER = "native-window: first-presented\n";

// NativeGates: window focus and occlusion as last reported.
struct NativeGates {
  bool focused = false;
  bool occluded = false;
};

// ReportOptions: the report form's draft root, whether it opens at start, and its open key and
// pad button. The command resolves the root (--report-dir, else the platform default,
// reporting::ui::report_root); without one the window runs without the report form.
struct ReportOptions {
  std::optional<std::filesystem::path> root;
  bool open = false;
  reporting::ui::Bindings bindings;
  // The start-up report facts (build, platform, pack); every report copies them.
  std::optional<sl_client_core::bug_report::ReportContext> context;
};

// Preview: a client core the window owns, over the fixture scene or an admitted public scene.
struct Preview {
  sl_client_core::ClientCore core;
};

// Joined: the local joined diagnostic's host; its session and core are the host's.
struct Joined {
  joined::DiagnosticHost host;
};

// PublicJoined: the public town session's host and its bound public Green presentation. The
// host stays the sole owner of the session and its core; the presentation only reads them.
struct PublicJoined {
  joined::DiagnosticHost host;
  joined::PublicJoinedFrame presentation;
};

// Source: what the window shows, fixed for the life of an App.
class Source {
 public:
  explicit Source(Preview preview) : value_(std::move(preview)) {}
  explicit Source(Joined joined) : value_(std::move(joined)) {}
  explicit Source(PublicJoined joined) : value_(std::move(joined)) {}

  const sl_client_core::ClientCore& core() const noexcept {
    if (const auto* host = joined_host()) return host->core();
    return std::get<Preview>(value_).core;
  }
  void set_rig(const sl_client_core::CameraRig& rig) noexcept {
    if (auto* host = joined_host_mut()) return host->set_camera_rig(rig);
    std::get<Preview>(value_).core.set_rig(rig);
  }
  // True for both joined kinds.
  bool is_joined() const noexcept { return !std::holds_alternative<Preview>(value_); }
  bool is_public_joined() const noexcept { return std::holds_alternative<PublicJoined>(value_); }
  joined::DiagnosticHost* joined_host_mut() noexcept {
    if (auto* j = std::get_if<Joined>(&value_)) return &j->host;
    if (auto* p = std::get_if<PublicJoined>(&value_)) return &p->host;
    return nullptr;
  }
  const joined::DiagnosticHost* joined_host() const noexcept {
    if (const auto* j = std::get_if<Joined>(&value_)) return &j->host;
    if (const auto* p = std::get_if<PublicJoined>(&value_)) return &p->host;
    return nullptr;
  }
  // The public presentation of a public joined source; nothing for the other kinds.
  const joined::PublicJoinedFrame* presentation() const noexcept {
    const auto* p = std::get_if<PublicJoined>(&value_);
    return p ? &p->presentation : nullptr;
  }

 private:
  std::variant<Preview, Joined, PublicJoined> value_;
};

// PreviewContent: a preview's core with its presentation bindings and scenery.
struct PreviewContent {
  sl_client_core::ClientCore core;
  Bindings bindings;
  std::vector<StaticPlacement> scenery;
};

// PublicWindow: the content of an admitted public-scene preview.
struct PublicWindow {
  AssetLibrary library;
  sl_client_core::ClientCore core;
  std::vector<StaticPlacement> scenery;
  std::vector<std::string> asset_ids;
  std::array<std::int32_t, 3> target_mm{};
};

class App;

// Faults a test injects into the redraw: `before_redraw` runs first in every redraw (it may, for
// example, destroy the renderer's device); `acquire` may replace the outcome of taking the
// surface texture: Optimal or Suboptimal still take the real texture, other outcomes take none.
struct FaultSeam {
  std::function<void(App&)> before_redraw;
  std::function<std::optional<sl_platform::gpu::SurfaceStatus>(App&)> acquire;
};

// App: the window application. It is also the highlights panel's window: the panel reaches the
// public presentation, gameplay cancellation and the gates through it.
class App final : public sl_platform::window::Handler, public public_highlight::HighlightWindow {
 public:
  // new: the report context is taken here once the report overlay lands.
  static App create(AssetLibrary library, Source source, Bindings bindings, std::vector<StaticPlacement> scenery,
                    std::vector<std::string> asset_ids, std::optional<std::array<std::int32_t, 3>> target_mm,
                    std::uint64_t frame_limit);
  // from_parts: no GPU work; every other field takes its default.
  static App from_parts(AssetLibrary library, Source source, std::vector<std::string> asset_ids,
                        sl_platform::gpu::Instance instance);

  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() override = default;

  // Application handler.
  void new_events(sl_platform::window::EventLoop& loop, sl_platform::window::StartCause cause) override;
  void resumed(sl_platform::window::EventLoop& loop) override;
  void window_event(sl_platform::window::EventLoop& loop, const sl_platform::window::WindowEvent& event) override;
  void about_to_wait(sl_platform::window::EventLoop& loop) override;

  // One redraw: true when a frame was presented.
  Result<bool> redraw();
  // Records the failure (a later one replaces an earlier one) and ends the loop.
  void fail(sl_platform::window::EventLoop& loop, Error error);
  Result<void> initialize_device();
  Result<void> configure();

  // Camera input.
  void camera_delta(const Delta& delta);
  void mouse_camera_event(const sl_platform::window::WindowEvent& event, bool consumed);
  void refresh_mouse_camera();

  // Servicing shared with the joined window: the displayed core and rig (a highlight playback's
  // while one is shown, else the source's), gameplay cancellation, gates, the window-event
  // bookkeeping and the frame of the current source.
  const sl_client_core::ClientCore& displayed_core() const noexcept;
  void set_displayed_rig(const sl_client_core::CameraRig& rig);
  void cancel_gameplay() override;
  // Whether the world is modal: the report form blocks it, the highlights panel blocks gameplay
  // or the lifecycle channel has a request pending.
  bool world_modal() const noexcept;
  void refresh_joined_gates() override;
  void joined_event(const sl_platform::window::WindowEvent& event, bool consumed);
  Result<std::optional<Frame>> prepare_frame() const;
  void service_joined(sl_platform::window::EventLoop& loop);

  // The highlights panel's window side: binds a loaded playback, cancels gameplay when the panel
  // begins to block and starts the pending action (public joined source only).
  void service_highlights();
  bool public_joined() const override { return source.is_public_joined(); }
  Result<std::pair<joined::HighlightReader, sl_client_core::Recording>> capture_highlight() override;
  Result<joined::HighlightReader> highlight_reader() override;
  Result<void> prepare_highlight(const joined::LocalHighlight& view) override;
  Custody hold_highlight() override;

  // The launcher's lifecycle keys and close request, for an event the report form did not
  // consume: true when the event ends here (an action was requested, or another Escape, F6 or F7
  // key event was dropped).
  bool lifecycle_event(sl_platform::window::EventLoop& loop, const sl_platform::window::WindowEvent& event);
  // The observation's last step: one last sample of a joined host, then the document written.
  void finish_observation();

  // The run summary of this App now.
  sl_platform::json::Value summary() const;

  AssetLibrary library;
  std::vector<std::string> asset_ids;
  std::optional<std::array<std::int32_t, 3>> target_mm;
  Source source;
  NativeGates host_gates;
  Pointer mouse_camera;
  Instant next_title;
  Instant next_redraw;
  Bindings bindings;
  std::vector<StaticPlacement> scenery;
  sl_platform::gpu::Instance instance;
  std::shared_ptr<sl_platform::window::Window> window;
  std::optional<sl_platform::gpu::Surface> surface;
  std::optional<Renderer> renderer;
  Dimensions dimensions{INITIAL_WIDTH, INITIAL_HEIGHT};
  std::uint64_t frame_limit = 0;
  std::uint64_t presented = 0;
  bool first_redraw_entered = false;
  std::uint32_t recoveries = 0;
  Instant started;
  std::optional<Error> failure;
  ReportOptions report_options;
  // The fixture window's consented diagnostics: fed after each presented frame, finished after
  // the event loop.
  std::optional<diagnostics::NativeDiagnostics> native_diagnostics;
  FaultSeam faults;
  // The report form over the window: created with the first device, none when no draft root can
  // be named. `report_base` holds the start-up report facts every report copies.
  std::optional<reporting::ui::NativeOverlay> overlay;
  sl_client_core::bug_report::ReportContext report_base =
      sl_client_core::bug_report::ReportContext::unavailable(sl_client_core::bug_report::Platform::Linux);
  // The public window's cadence diagnostics: serviced at every wake-up, told of each presented
  // frame, finished first in `finish`.
  std::optional<diagnostics::public_::PublicDiagnostics> public_diagnostics;
  // The joined window's observation record, written by `finish`.
  std::optional<Observation> observation;
  // The local highlights panel: shown and acting only for a public joined source.
  public_highlight::Panel highlights;
  // The launcher's lifecycle channel, polled in every joined servicing.
  std::optional<lifecycle::LocalLifecycle> local_lifecycle;
  // The GUI drive: while one is configured, physical input is dropped whole.
  std::optional<drive::Drive> drive;
  bool drive_configured = false;
  // The GUI drive's window side (native_window/drive_window.cpp): the last step of a joined
  // servicing takes up to 4 commands, carries each out and acknowledges it; held drive input is
  // released before the gates are refreshed; a snapshot describes what the window presents.
  void service_drive();
  void expire_drive_input();
  bool dispatch_drive(drive::Drive& drive, const drive::DriveCommand& command, Instant now);
  bool drive_report(reporting::ui::DeveloperAction action);
  sl_platform::json::Value drive_snapshot(const drive::Drive& drive);
  // Acts on the overlay's answer: gameplay input cancelled, a report opened, a redraw asked for.
  // A report that cannot be opened is the window's failure.
  void report_input(const reporting::ui::HostInput& input);
  // The same, with a report that cannot be opened returned instead (under the GUI drive such an
  // error refuses only its command).
  Result<void> apply_report_answer(const reporting::ui::HostInput& input);
  // Opens the report form with a copy of the start-up facts and the displayed scene.
  Result<void> open_report();

 private:
  App(AssetLibrary library, Source source, std::vector<std::string> asset_ids, sl_platform::gpu::Instance instance);
  void pace(sl_platform::window::EventLoop& loop, bool presented_frame);
  void recover_now();
};

// configure_surface: a zero size does nothing; else the size must fit the renderer's target
// bound, and the surface takes its default configuration in the renderer's format, FIFO, a
// desired maximum frame latency of 2.
Result<void> configure_surface(const Renderer& renderer, sl_platform::gpu::Surface& surface, Dimensions dimensions);

// clear_waiting_surface: clears `target` to opaque black and submits.
void clear_waiting_surface(const Renderer& renderer, const sl_platform::gpu::TextureView& target);

// execute: runs `app` in a new event loop and returns what `finish` gives.
Result<sl_platform::json::Value> execute(App app);
// finish: ends every run: the closing line on standard output and the summary, or the error.
// Standard output's lines go through sl_platform::process::print: a lost one fails the program
// at its end.
Result<sl_platform::json::Value> finish(App& app, Result<void> loop_result);

// run_preview: the `window` subcommand over a fixture scene: a preview of `content` with its
// bindings and scenery, `asset_ids` preloaded, no camera target. The summary is dropped.
Result<void> run_preview(AssetLibrary library, PreviewContent content, std::vector<std::string> asset_ids,
                         std::uint64_t frame_limit, ReportOptions report_options = {},
                         std::optional<diagnostics::NativeDiagnostics> native_diagnostics = std::nullopt);

// run: the `window` subcommand: the fixture scene of `asset` (smoke::fixture; its refusal comes
// before any window exists) through run_preview with the one asset id, with the consented native
// diagnostics when the caller started them.
Result<void> run(AssetLibrary library, std::string_view asset, std::uint64_t frame_limit,
                 ReportOptions report_options = {},
                 std::optional<diagnostics::NativeDiagnostics> native_diagnostics = std::nullopt);

// run_public_scene: the orbit window after a scene preview's capture; Admission "public preview
// contains actors" before any window when the core's scene lists an actor.
Result<sl_platform::json::Value> run_public_scene(PublicWindow content, std::uint64_t frame_limit);

// run_joined_diagnostic: the local joined diagnostic window over a connected host, on the built-in
// fixture pack with empty appearance bindings (every disclosed row a marker), until the host's
// duration ends, the window closes, Escape is pressed or an error occurs. With a reserved
// observation file, the observation document is written into it when the run ends.
Result<void> run_joined_diagnostic(joined::DiagnosticHost host, ReportOptions report_options = {},
                                   std::optional<sl_platform::fs::File> observation_file = std::nullopt);

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch or past u64.
std::uint64_t unix_ms() noexcept;

// The closing line's words for the source.
std::string_view source_words(const Source& source) noexcept;

}  // namespace sl_client_gpu::native_window
