// The public window start: the handler in front of the App, its one initialization, and the end
// of a run that never reached an App.
#include "sl_client_gpu/native_window/public_joined.hpp"

#include <cstdio>
#include <iostream>

#include "sl_client_gpu/diagnostics.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/reporting/ui/context.hpp"

namespace sl_client_gpu::native_window::public_joined {

namespace pw = sl_platform::window;
namespace ru = sl_client_gpu::reporting::ui;
namespace dp = sl_client_gpu::diagnostics::public_;

namespace {

// Text and newline are joined first so that they go out in one write.
void error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The report root: the one given, else the platform's per-user default.
std::optional<std::string> resolved_root(const std::optional<std::filesystem::path>& given) {
  return ru::report_root(given ? std::optional<std::string>(given->string()) : std::nullopt);
}

template <class T>
std::optional<T> take(std::optional<T>& slot) {
  // Moving from an optional leaves it engaged, so the reset is what marks the slot as used. A
  // second take returns nothing, which is how the startup values are kept to a single use.
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

}  // namespace

Error startup_error(std::string_view detail) { return Error(ErrorCode::Admission, std::string(detail)); }

// Gathers everything the window start needs without opening a window or connecting. It has no
// error result: diagnostics that cannot be prepared cost one line on stderr and are left out. The
// report context is built first because it reads the visual pack, which is moved away further
// down.
Startup Startup::create(joined::PreparedPublicJoined visual, Connect connect, ReportOptions reports,
                        std::optional<DiagnosticsRequest> diagnostics, std::optional<lifecycle::LocalLifecycle> local,
                        std::optional<drive::Drive> drive, std::uint64_t validation_frames) {
  // 1. The report context, over the admitted visual pack.
  sl_client_core::bug_report::ReportContext report_base = ru::startup(visual.pack());
  // 2. The public diagnostics, which never decide the outcome of the start.
  std::optional<dp::PreparedDiagnostics> prepared;
  if (diagnostics) {
    const std::optional<std::string> root = resolved_root(reports.root);
    if (!root) {
      error_line(ROOT_UNKNOWN);
    } else {
      // The resolved root is stored back, so the reports set up in initialize use the same
      // directory as the diagnostics.
      reports.root = std::filesystem::path(*root);
      auto made = dp::PublicDiagnostics::prepare(diagnostics->path, *root, diagnostics->cold,
                                                 sl_client_gpu::diagnostics::build_provenance());
      if (made) {
        prepared.emplace(std::move(*made));
      } else {
        error_line(CAPTURE_UNKNOWN);
      }
    }
  }
  // 3.
  Startup startup;
  startup.visual.emplace(std::move(visual));
  startup.connect.emplace(std::move(connect));
  startup.report_options.emplace(std::move(reports));
  startup.report_base.emplace(std::move(report_base));
  startup.diagnostics = std::move(prepared);
  startup.local = std::move(local);
  startup.drive = std::move(drive);
  startup.validation_frames = validation_frames;
  return startup;
}

// Without a local lifecycle there is no limit. The finish instant itself already counts as
// expired, and a supplied now function replaces the steady clock.
Result<void> Startup::check_deadline() const {
  if (local && (now ? now() : std::chrono::steady_clock::now()) >= local->finish())
    return std::unexpected(startup_error("local public startup expired"));
  return {};
}

// Builds the App in one pass, with all device and asset work before the connection. The single-use
// values are taken out of the Startup as they are needed, so a failed attempt cannot be repeated.
// Whatever has not been taken stays behind, and conclude relies on that to find the overlay.
Result<App> Startup::initialize(pw::EventLoop& loop) {
  // 1-2.
  if (auto in_time = check_deadline(); !in_time) return std::unexpected(std::move(in_time.error()));
  // Taken before the window is made, so a second call fails here without opening another one.
  std::optional<joined::PreparedPublicJoined> prepared = take(visual);
  if (!prepared) return std::unexpected(startup_error("public startup already consumed"));
  // 3. The window: inactive and titled for automated validation while a GUI drive is held.
  const bool driven = drive.has_value();
  auto created = loop.create_window(
      {std::string(driven ? TITLE_AUTOMATED : TITLE_PREPARING), INITIAL_WIDTH, INITIAL_HEIGHT, !driven});
  if (!created) return std::unexpected(Error(ErrorCode::Surface, created.error().message));
  std::shared_ptr<pw::Window> window = std::move(*created);
  // 4-5. Instance, surface and renderer.
  sl_platform::gpu::Instance instance = gpu::instance();
  auto surface = window->create_surface(instance);
  if (!surface) return std::unexpected(Error(ErrorCode::Surface, surface.error().message));
  // Created against the surface, so the surface has to exist before the renderer.
  Result<Renderer> renderer = Renderer::create(instance, &*surface, Limits::defaults());
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  // 6. Every prepared asset uploaded.
  if (auto loaded = prepared->preload(*renderer); !loaded) return std::unexpected(std::move(loaded.error()));
  // 7-8.
  const auto [width, height] = window->inner_size();
  // The inner size is read from the real window, which need not match the initial size asked for.
  const Dimensions dimensions{width, height};
  if (auto configured = configure_surface(*renderer, *surface, dimensions); !configured)
    return std::unexpected(std::move(configured.error()));
  const sl_platform::gpu::AdapterInfo adapter = renderer->adapter().info();
  // 9-10.
  std::optional<sl_client_core::bug_report::ReportContext> context = take(report_base);
  if (!context) return std::unexpected(startup_error("public report context missing"));
  ru::set_renderer(*context, ru::GpuBackend::Vulkan);
  std::optional<ReportOptions> options = take(report_options);
  if (!options) return std::unexpected(startup_error("public report options missing"));
  const std::optional<std::string> root = resolved_root(options->root);
  // Fatal here, unlike in create, because the report overlay cannot be made without a root.
  if (!root) return std::unexpected(Error(ErrorCode::Diagnostics, std::string(ru::REPORT_ROOT_UNAVAILABLE)));
  options->root = std::filesystem::path(*root);
  // 11. The overlay starts the report draft worker; kept here at once so a later failure still
  // shuts it down.
  auto overlay = ru::NativeOverlay::create(renderer->device(), renderer->format(), *root, options->bindings);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  reports.emplace(std::move(*overlay));
  // 12-13. No device or asset work is left: the deadline once more, then the connect.
  if (auto in_time = check_deadline(); !in_time) return std::unexpected(std::move(in_time.error()));
  std::optional<Connect> connecting = take(connect);
  if (!connecting) return std::unexpected(startup_error("public connection already consumed"));
  Result<joined::DiagnosticHost> host = (*connecting)();
  // Dropped at once, so whatever the callable holds is released before the session is set up.
  connecting.reset();
  if (!host) return std::unexpected(std::move(host.error()));
  // 14.
  Result<joined::ReadyPublicJoined> ready = joined::PreparedPublicJoined::bind(std::move(*prepared), *host);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // 15. Diagnostics bound to the session, or none.
  std::optional<dp::PublicDiagnostics> bound;
  // A failure in describing or binding leaves bound empty and the start goes on. The stderr line
  // appears only if diagnostics had been prepared, so a run without them prints nothing.
  if (std::optional<dp::PreparedDiagnostics> held = take(diagnostics)) {
    auto described = ready->diagnostic_context(*host);
    if (described) {
      auto running = std::move(*held).bind(std::move(*described));
      if (running) {
        // The window and adapter already exist by now, so both are recorded as soon as the
        // diagnostics are bound.
        running->window_created(dimensions.width, dimensions.height);
        running->adapter(adapter);
        bound.emplace(std::move(*running));
      }
    }
    if (!bound) error_line(CAPTURE_UNKNOWN);
  }
  // 16-17.
  auto [library, presentation, asset_ids] = std::move(*ready).into_parts();
  App out = App::from_parts(std::move(library), Source(PublicJoined{std::move(*host), std::move(presentation)}),
                            std::move(asset_ids), std::move(instance));
  out.report_base = std::move(*context);
  // 18.
  out.host_gates.focused = window->has_focus();
  out.window = std::move(window);
  out.surface.emplace(std::move(*surface));
  out.renderer.emplace(std::move(*renderer));
  out.dimensions = dimensions;
  out.frame_limit = validation_frames;
  // Ownership of the overlay and its worker passes to the App, leaving reports empty.
  out.overlay = take(reports);
  out.report_options = std::move(*options);
  out.public_diagnostics = std::move(bound);
  out.local_lifecycle = take(local);
  // Has to be read before the take below empties drive.
  out.drive_configured = drive.has_value();
  out.drive = take(drive);
  return out;
}

void Startup::new_events(pw::EventLoop& loop, pw::StartCause cause) {
  if (app) app->new_events(loop, cause);
}

// The first call builds the App and later ones are passed on to it. After a failed start it only
// asks the loop to exit again, since the values needed for another try are gone.
void Startup::resumed(pw::EventLoop& loop) {
  if (app) {
    app->resumed(loop);
    return;
  }
  if (failure) {
    loop.exit();
    return;
  }
  Result<App> made = initialize(loop);
  if (!made) {
    // Kept for conclude, which returns it once the loop has ended.
    failure = std::move(made.error());
    loop.exit();
    return;
  }
  app.emplace(std::move(*made));
  // The report form first when asked for, then the first pump, then the first redraw.
  if (app->report_options.open) {
    // Cleared so that the request opens the form just once.
    app->report_options.open = false;
    reporting::ui::HostInput open;
    open.open_requested = true;
    app->report_input(open);
    if (app->failure) {
      // Moved to a local first, so fail is not handed a reference into the App it works on.
      Error error = std::move(*app->failure);
      app->fail(loop, std::move(error));
      return;
    }
  }
  app->service_joined(loop);
  if (app->window) app->window->request_redraw();
}

void Startup::window_event(pw::EventLoop& loop, const pw::WindowEvent& event) {
  if (app) app->window_event(loop, event);
}

void Startup::about_to_wait(pw::EventLoop& loop) {
  if (app) app->about_to_wait(loop);
}

// Gives the final result of the run. With an App, finish decides it. Without one the result is
// always an error, even when the loop ended normally, because no window ever became usable.
Result<void> Startup::conclude(Result<void> loop_result) && {
  if (app) {
    auto finished = finish(*app, std::move(loop_result));
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
  }
  std::optional<Error> shutdown_error;
  // Stopped before any error is returned, so the report worker is shut down even when the loop
  // itself failed.
  if (std::optional<ru::NativeOverlay> overlay = take(reports)) {
    auto stopped = std::move(*overlay).shutdown();
    if (!stopped)
      shutdown_error = Error(ErrorCode::Diagnostics, "report worker shutdown failed: " + stopped.error().display());
  }
  // The order sets which error is seen: the loop's, then the worker shutdown's, then the stored
  // startup failure. If initialize failed after making the overlay and its shutdown fails too, the
  // shutdown error is returned.
  if (!loop_result) return std::unexpected(std::move(loop_result.error()));
  if (shutdown_error) return std::unexpected(std::move(*shutdown_error));
  if (failure) return std::unexpected(std::move(*failure));
  return std::unexpected(startup_error("public window never initialized"));
}

Result<void> run_prepared(joined::PreparedPublicJoined visual, Connect connect, ReportOptions reports,
                          std::optional<DiagnosticsRequest> diagnostics, std::optional<lifecycle::LocalLifecycle> local,
                          std::optional<drive::Drive> drive, std::uint64_t validation_frames) {
  Startup startup = Startup::create(std::move(visual), std::move(connect), std::move(reports), std::move(diagnostics),
                                    std::move(local), std::move(drive), validation_frames);
  auto loop = pw::EventLoop::create();
  // Returning without conclude leaves no worker behind, as the overlay is made only in initialize,
  // which needs a running loop.
  if (!loop) return std::unexpected(Error(ErrorCode::Surface, loop.error().message));
  loop->set_wait();
  auto ran = loop->run(startup);
  Result<void> result;
  // result starts as success, so only a loop failure is passed on here; startup failures are held
  // in startup and added by conclude.
  if (!ran) result = std::unexpected(Error(ErrorCode::Surface, ran.error().message));
  return std::move(startup).conclude(std::move(result));
}

}  // namespace sl_client_gpu::native_window::public_joined
