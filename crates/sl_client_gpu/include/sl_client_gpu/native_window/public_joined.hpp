#pragma once
// native_window/public_joined: the start of the public town window. Prepared public visuals
// become the running window of the public session: the window, the device, the uploaded visuals
// and the report overlay come first, and only then is the session connected, the visuals bound to
// it and everything handed to a new App, which runs the rest of the loop.
//
//   auto ran = run_prepared_public(std::move(visual), std::move(connect), reports,
//                                  DiagnosticsRequest{path, cold}, std::nullopt, std::nullopt, 0);
//   // stdout: "public Green joined preview closed after N frames; no performance claim"
//
// No session exists until the window, the device and every upload are ready: the connect, which
// starts the session's clock, is the last blocking step, and the first pump follows binding in
// the same callback. Everything runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sl_client_gpu/diagnostics/public.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/native_window/drive.hpp"
#include "sl_client_gpu/native_window/lifecycle.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"
#include "sl_platform/window.hpp"

namespace sl_client_gpu::native_window::public_joined {

inline constexpr std::string_view TITLE_PREPARING = "Tessary | Thistlecombe | preparing play";
inline constexpr std::string_view TITLE_AUTOMATED = drive::DRIVE_TITLE;
inline constexpr std::string_view ROOT_UNKNOWN = "public diagnostics unavailable: report root unknown";
inline constexpr std::string_view CAPTURE_UNKNOWN = "public diagnostics unavailable; capture remains unknown";

// Connects and authenticates the public session; called at most once, after the window, the
// device, the uploads and the report overlay exist. It never starts or waits for a sign-in.
using Connect = std::move_only_function<Result<joined::DiagnosticHost>()>;

// The requested public diagnostics file and the clock taken before content admission.
struct DiagnosticsRequest {
  std::string path;
  diagnostics::public_::ColdStart cold;
};

// An Admission error with a fixed detail: every Admission refusal of the start.
Error startup_error(std::string_view detail);

// Startup
//   The handler in front of the App until the first resumed event has built the window, the
//   surface, the renderer, the uploaded visuals and the overlay, connected and bound; then every
//   event goes to the App. States: prepared (neither `app` nor `failure`), running (`app`),
//   failed (`failure`). A failed start is never retried.
class Startup final : public sl_platform::window::Handler {
 public:
  // The run's first three steps: the report context sampled over the visual pack (it hashes the
  // executable, so it runs before authentication), the public diagnostics prepared when asked for
  // (a missing report root or a refusal is one line on standard error, and the start goes on
  // without them), and the handler built.
  static Startup create(joined::PreparedPublicJoined visual, Connect connect, ReportOptions reports,
                        std::optional<DiagnosticsRequest> diagnostics,
                        std::optional<lifecycle::LocalLifecycle> local, std::optional<drive::Drive> drive,
                        std::uint64_t validation_frames);

  Startup(Startup&&) noexcept = default;
  Startup& operator=(Startup&&) noexcept = default;
  ~Startup() override = default;

  void new_events(sl_platform::window::EventLoop& loop, sl_platform::window::StartCause cause) override;
  void resumed(sl_platform::window::EventLoop& loop) override;
  void window_event(sl_platform::window::EventLoop& loop, const sl_platform::window::WindowEvent& event) override;
  void about_to_wait(sl_platform::window::EventLoop& loop) override;

  // Everything from the deadline check to the assembled App (no open form, no pump yet).
  Result<App> initialize(sl_platform::window::EventLoop& loop);
  // Admission "local public startup expired" once the lifecycle's finish instant is reached.
  Result<void> check_deadline() const;

  // The run's end: a running start goes through `finish` (the closing line on success);
  // otherwise the overlay is shut down and the error returned by precedence: the loop's, the
  // shutdown's, the initialization's, else "public window never initialized".
  Result<void> conclude(Result<void> loop_result) &&;

  std::optional<joined::PreparedPublicJoined> visual;
  std::optional<Connect> connect;
  std::optional<reporting::ui::NativeOverlay> reports;
  std::optional<ReportOptions> report_options;
  std::optional<sl_client_core::bug_report::ReportContext> report_base;
  std::optional<diagnostics::public_::PreparedDiagnostics> diagnostics;
  std::optional<lifecycle::LocalLifecycle> local;
  std::optional<drive::Drive> drive;
  std::uint64_t validation_frames = 0;
  std::optional<App> app;
  std::optional<Error> failure;
  // Test seam: the time the deadline checks compare with the lifecycle's finish; empty reads the
  // steady clock.
  std::function<Instant()> now;

 private:
  Startup() = default;
};

// run_prepared: the whole start: Startup built, the event loop created (Surface on failure) and
// run with it in the Wait flow, and the end as `conclude` gives it.
Result<void> run_prepared(joined::PreparedPublicJoined visual, Connect connect, ReportOptions reports,
                          std::optional<DiagnosticsRequest> diagnostics, std::optional<lifecycle::LocalLifecycle> local,
                          std::optional<drive::Drive> drive, std::uint64_t validation_frames);

}  // namespace sl_client_gpu::native_window::public_joined

namespace sl_client_gpu::native_window {

// The public window start as the window host offers it.
inline Result<void> run_prepared_public(joined::PreparedPublicJoined visual, public_joined::Connect connect,
                                        ReportOptions reports,
                                        std::optional<public_joined::DiagnosticsRequest> diagnostics,
                                        std::optional<lifecycle::LocalLifecycle> local,
                                        std::optional<drive::Drive> drive, std::uint64_t validation_frames) {
  return public_joined::run_prepared(std::move(visual), std::move(connect), std::move(reports),
                                     std::move(diagnostics), std::move(local), std::move(drive), validation_frames);
}

}  // namespace sl_client_gpu::native_window
