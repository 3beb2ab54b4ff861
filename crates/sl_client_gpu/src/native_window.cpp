// The window application: construction, the handler callbacks, device initialisation, the redraw
// with its one recovery, pacing and the end of a run. Camera input is in
// native_window/camera_input.cpp.
#include "sl_client_gpu/native_window.hpp"

#include "sl_client_gpu/reporting/ui/context.hpp"
#include "sl_client_gpu/smoke.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <utility>

#include "native_window/joined_window.hpp"
#include "sl_client_gpu/native_window/joined.hpp"
#include "sl_platform/process.hpp"

namespace sl_client_gpu::native_window {

namespace pg = sl_platform::gpu;
namespace pw = sl_platform::window;
namespace json = sl_platform::json;

namespace {

// Monotonic time for deadlines, pacing and elapsed times, so setting the system clock does not
// move them. Wall-clock time comes from unix_ms.
Instant now() { return std::chrono::steady_clock::now(); }

// Joins several lambdas into one callable for std::visit. A lambda that names the event's type
// wins over the generic one, which catches the remaining types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

namespace ru = sl_client_gpu::reporting::ui;

// The window library's keys as the report overlay's physical key codes (scancode numbers).
std::optional<ru::KeyCode> overlay_key(pw::Key key) {
  switch (key) {
    case pw::Key::Other: return std::nullopt;
    case pw::Key::Escape: return ru::KEY_ESCAPE;
    case pw::Key::Left: return 80;
    case pw::Key::Right: return 79;
    case pw::Key::Up: return 82;
    case pw::Key::Down: return 81;
    case pw::Key::Equal: return 46;
    case pw::Key::Minus: return 45;
    case pw::Key::F6: return 63;
    case pw::Key::F7: return 64;
    case pw::Key::F8: return ru::KEY_F8;
    case pw::Key::F9: return ru::KEY_F9;
    case pw::Key::F10: return ru::KEY_F10;
    case pw::Key::Tab: return ru::KEY_TAB;
    case pw::Key::ShiftLeft: return 225;
    case pw::Key::ShiftRight: return 229;
    default: break;
  }
  // Works only while the letters of pw::Key are consecutive: A gives 4, C gives 6, Z gives 29. A
  // key that passed the switch and is no letter falls outside 0 to 25 and has no overlay code.
  const int letter = static_cast<int>(key) - static_cast<int>(pw::Key::A);
  if (letter >= 0 && letter < 26) return static_cast<ru::KeyCode>(4 + letter);
  return std::nullopt;
}

// A window event as the report overlay reads it.
ru::WindowEvent overlay_event(const pw::WindowEvent& event) {
  // An event with no branch below, such as a resize or a close request, goes out with the defaults
  // of ru::WindowEvent, so the overlay is still called for it.
  ru::WindowEvent out;
  if (const auto* f = std::get_if<pw::Focused>(&event)) {
    out.kind = ru::WindowEvent::Kind::Focus;
    out.focused = f->focused;
  } else if (const auto* k = std::get_if<pw::KeyInput>(&event)) {
    out.kind = ru::WindowEvent::Kind::Key;
    // A key without an overlay code still goes out as a Key event, with an empty key.
    out.key = overlay_key(k->key);
    out.pressed = k->pressed;
    out.repeat = k->repeat;
    out.synthetic = k->synthetic;
  } else if (const auto* m = std::get_if<pw::MouseInput>(&event)) {
    out.kind = ru::WindowEvent::Kind::MouseButton;
    out.pressed = m->pressed;
    switch (m->button) {
      case pw::MouseButton::Left: out.mouse = ru::MouseButton::Left; break;
      case pw::MouseButton::Right: out.mouse = ru::MouseButton::Right; break;
      case pw::MouseButton::Middle: out.mouse = ru::MouseButton::Middle; break;
      case pw::MouseButton::Other: out.mouse = ru::MouseButton::Other; break;
    }
  } else if (const auto* w = std::get_if<pw::MouseWheel>(&event)) {
    out.kind = ru::WindowEvent::Kind::MouseWheel;
    out.wheel_x = static_cast<float>(w->x);
    out.wheel_y = static_cast<float>(w->y);
  } else if (const auto* c = std::get_if<pw::CursorMoved>(&event)) {
    out.kind = ru::WindowEvent::Kind::CursorMoved;
    out.x = static_cast<float>(c->x);
    out.y = static_cast<float>(c->y);
  } else if (const auto* typed = std::get_if<pw::TextInput>(&event)) {
    out.kind = ru::WindowEvent::Kind::Text;
    out.text = typed->text;
  }
  return out;
}

}  // namespace

std::uint64_t unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view source_words(const Source& source) noexcept {
  // The public test comes first because a public joined source answers is_joined as well.
  if (source.is_public_joined()) return "public Green joined preview";
  if (source.is_joined()) return "local joined diagnostic";
  return "native preview";
}

// ---------------------------------------------------------------------------------------------
// Construction

App::App(AssetLibrary library_, Source source_, std::vector<std::string> asset_ids_, pg::Instance instance_)
    : library(std::move(library_)),
      asset_ids(std::move(asset_ids_)),
      source(std::move(source_)),
      instance(std::move(instance_)) {
  // All three times start equal, so the first servicing turn of a joined window finds both the
  // title and the redraw due. The start time is also the zero of the presentation time and of the
  // finite run bound.
  started = now();
  next_title = started;
  next_redraw = started;
}

App App::from_parts(AssetLibrary library, Source source, std::vector<std::string> asset_ids, pg::Instance instance) {
  return App(std::move(library), std::move(source), std::move(asset_ids), std::move(instance));
}

// Makes an app with a new GPU instance and fills in its content. No window, surface or device
// exists yet; resumed makes them once the loop runs. A frame_limit of 0 means no limit, and an
// empty target_mm gives flat ground in prepare_frame.
App App::create(AssetLibrary library, Source source, Bindings bindings, std::vector<StaticPlacement> scenery,
                std::vector<std::string> asset_ids, std::optional<std::array<std::int32_t, 3>> target_mm,
                std::uint64_t frame_limit) {
  App app = from_parts(std::move(library), std::move(source), std::move(asset_ids), gpu::instance());
  app.bindings = std::move(bindings);
  app.scenery = std::move(scenery);
  app.target_mm = target_mm;
  app.frame_limit = frame_limit;
  return app;
}

// ---------------------------------------------------------------------------------------------
// Failure, device and surface

void App::fail(pw::EventLoop& loop, Error error) {
  // A caller that knows the reason for the end, such as RenderFailure in window_event, records it
  // before calling this. Here device and adapter errors are recorded as DeviceFailure, and other
  // codes only make sure that some reason is set.
  if (observation) {
    if (error.code == ErrorCode::Device || error.code == ErrorCode::AdapterUnavailable) {
      observation->terminal(Terminal::DeviceFailure);
    } else {
      observation->unknown_if_unset();
    }
  }
  // The error is kept until finish returns it; exit only asks the loop to end, so code after a
  // call to fail must return by itself.
  failure = std::move(error);
  loop.exit();
}

// Fits the surface to the window for the given renderer. A window without area is a success with
// nothing done, because a surface cannot be configured with a zero side; a side above the
// renderer's bound is refused before the surface is asked.
Result<void> configure_surface(const Renderer& renderer, pg::Surface& surface, Dimensions dimensions) {
  if (dimensions.width == 0 || dimensions.height == 0) return {};
  const std::uint32_t bound = renderer.target_dimension_limit();
  if (dimensions.width > bound || dimensions.height > bound)
    return std::unexpected(Error(ErrorCode::Capacity, "window target exceeds configured/device dimension bound"));
  std::optional<pg::SurfaceConfiguration> config =
      surface.default_configuration(renderer.adapter(), dimensions.width, dimensions.height);
  if (!config) return std::unexpected(Error(ErrorCode::Surface, "surface configuration unavailable"));
  // The renderer draws in one format, so the surface must take that one rather than its own
  // default. Fifo shows frames in step with the display's refresh, without tearing.
  config->format = renderer.format();
  config->present_mode = pg::PresentMode::Fifo;
  config->desired_maximum_frame_latency = 2;
  if (auto configured = surface.configure(renderer.device(), *config); !configured) {
    // A device lost meanwhile is rebuilt by the next redraw, which configures the new surface.
    if (configured.error().code == pg::ErrorCode::DeviceLost) return {};
    return std::unexpected(Error(ErrorCode::Surface, configured.error().message));
  }
  return {};
}

Result<void> App::configure() {
  // Tested before the renderer and surface, so a window without area succeeds even when neither
  // exists.
  if (dimensions.width == 0 || dimensions.height == 0) return {};
  if (!renderer) return std::unexpected(Error(ErrorCode::Device, "device missing"));
  if (!surface) return std::unexpected(Error(ErrorCode::Surface, "surface missing"));
  return configure_surface(*renderer, *surface, dimensions);
}

// Builds a surface and a renderer in locals and stores them only once the preload and the overlay
// have accepted the new device. Used at the first resume and again for each recovery in redraw, so
// every step here must also work a second time, with an overlay already present.
Result<void> App::initialize_device() {
  if (!window) return std::unexpected(Error(ErrorCode::Surface, "missing native window"));
  auto created = window->create_surface(instance);
  if (!created) return std::unexpected(Error(ErrorCode::Surface, created.error().message));
  pg::Surface new_surface = std::move(*created);
  Result<Renderer> new_renderer = Renderer::create(instance, &new_surface, Limits::defaults());
  if (!new_renderer) return std::unexpected(std::move(new_renderer.error()));
  if (observation) observation->adapter(observed_adapter(new_renderer->adapter().info()));
  if (public_diagnostics) public_diagnostics->adapter(new_renderer->adapter().info());
  // A new device holds nothing that was uploaded to an earlier one, so the assets are loaded again
  // after a recovery too.
  if (auto preloaded = new_renderer->preload(library, asset_ids); !preloaded)
    return std::unexpected(std::move(preloaded.error()));
  reporting::ui::set_renderer(report_base, reporting::ui::GpuBackend::Vulkan);
  // The overlay takes the new device before the App keeps it, so a refusal leaves the App
  // without a surface or renderer.
  if (overlay) {
    if (auto reset = overlay->reset_device(new_renderer->device(), new_renderer->format()); !reset)
      return std::unexpected(std::move(reset.error()));
    // The new device comes with a new GUI context.
    if (source.is_public_joined()) public_highlight::add_panel_glyphs(overlay->gui_context());
  } else if (report_options.root) {
    auto made = reporting::ui::NativeOverlay::create(new_renderer->device(), new_renderer->format(),
                                                     report_options.root->string(), report_options.bindings);
    if (!made) return std::unexpected(std::move(made.error()));
    overlay.emplace(std::move(*made));
    // The highlights panel draws in the overlay's GUI context and needs its glyphs there.
    if (source.is_public_joined()) public_highlight::add_panel_glyphs(overlay->gui_context());
  }
  surface = std::move(new_surface);
  renderer = std::move(*new_renderer);
  // The form opens once, at the first initialisation.
  if (overlay && report_options.open) {
    // Cleared before the attempt, so a later recovery, which comes through here again, does not
    // open the form a second time.
    report_options.open = false;
    if (auto opened = open_report(); !opened) return opened;
  }
  // Last, because it reads the surface and renderer members stored above.
  return configure();
}

// ---------------------------------------------------------------------------------------------
// Camera and gates

void App::camera_delta(const Delta& delta) { set_displayed_rig(delta.apply(displayed_core().rig())); }

// Drops held input of both kinds: the pointer drag and, for a joined source, what the host holds.
// Called when something else takes over the input, such as the report form or a focus change, and
// before a servicing turn ends the run.
void App::cancel_gameplay() {
  mouse_camera.cancel();
  if (auto* host = source.joined_host_mut()) host->cancel_input();
}

const sl_client_core::ClientCore& App::displayed_core() const noexcept {
  // While a highlight is shown, its own core is the displayed one; otherwise it is the source's.
  if (const joined::LocalHighlight* view = highlights.view()) return view->core();
  return source.core();
}

void App::set_displayed_rig(const sl_client_core::CameraRig& rig) {
  // Must choose the same core as displayed_core, since camera_delta reads the rig through one and
  // writes it through the other. Turning the camera during a highlight therefore leaves the live
  // rig alone.
  if (joined::LocalHighlight* view = highlights.view_mut()) return view->set_rig(rig);
  source.set_rig(rig);
}

// True while the report form, the highlights or the launcher's lifecycle blocks the world; one of
// them is enough. The result feeds both the host's gates and the pointer camera's.
bool App::world_modal() const noexcept {
  // Under a GUI drive the report form's physical focus rule does not apply.
  const bool report = overlay && (drive_configured ? overlay->blocks_developer_world() : overlay->blocks_world());
  const bool lifecycle = local_lifecycle && local_lifecycle->blocked();
  return report || highlights.blocks_gameplay() || lifecycle;
}

void App::refresh_mouse_camera() {
  mouse_camera.set_gate(
      {dimensions.width, dimensions.height, host_gates.focused, host_gates.occluded, world_modal()});
}

// Passes focus, area, occlusion and modal state on to the host, if there is one, and then to the
// pointer camera. Nothing watches these inputs, so code that changes one of them must call this
// for the change to take effect. A preview has no host but still needs the pointer part.
void App::refresh_joined_gates() {
  const bool modal = world_modal();
  if (auto* host = source.joined_host_mut()) {
    const bool drawable = dimensions.width > 0 && dimensions.height > 0;
    host->set_gates(
        joined::Gates::create(host_gates.focused, drawable).with_occlusion(host_gates.occluded).with_modal(modal));
  }
  refresh_mouse_camera();
}

// Runs for previews as well, because it keeps the focus, size and occlusion that the other methods
// read. Only the key part below needs a host.
void App::joined_event(const pw::WindowEvent& event, bool consumed) {
  if (const auto* focused = std::get_if<pw::Focused>(&event)) {
    host_gates.focused = focused->focused;
    // Under a GUI drive a focus change cancels only the pointer drag, never the drive's keys.
    if (drive_configured) {
      mouse_camera.cancel();
    } else {
      cancel_gameplay();
    }
  } else if (const auto* resized = std::get_if<pw::Resized>(&event)) {
    // Stored here because window_event calls configure for the same resize afterwards, and
    // configure reads this size.
    dimensions = {resized->width, resized->height};
  } else if (const auto* occluded = std::get_if<pw::Occluded>(&event)) {
    host_gates.occluded = occluded->occluded;
  }
  // Before the key is passed on, so the host already has the gates that belong to this moment when
  // the key arrives.
  refresh_joined_gates();
  auto* host = source.joined_host_mut();
  const auto* key = std::get_if<pw::KeyInput>(&event);
  if (host == nullptr || key == nullptr) return;
  PhysicalKey physical;
  if (key->key >= pw::Key::A && key->key <= pw::Key::Z) {
    // Relies on consecutive letters, as overlay_key does: the key two past A becomes 'c'.
    physical = PhysicalKey::of_letter(static_cast<char>('a' + (static_cast<int>(key->key) - static_cast<int>(pw::Key::A))));
  } else if (key->key == pw::Key::ShiftLeft) {
    physical = PhysicalKey::of(PhysicalKey::Kind::ShiftLeft);
  } else if (key->key == pw::Key::ShiftRight) {
    physical = PhysicalKey::of(PhysicalKey::Kind::ShiftRight);
  } else if (key->key == pw::Key::Tab) {
    physical = PhysicalKey::of(PhysicalKey::Kind::Tab);
  }
  // A key the overlay consumed is still delivered, marked as consumed, so the host can keep track
  // of it. Keys that diagnostic_key does not map for this host are dropped.
  if (const auto diagnostic = diagnostic_key(physical, *host))
    host->key(*diagnostic, key_signal(key->pressed, key->synthetic, key->repeat), consumed);
}

void App::mouse_camera_event(const pw::WindowEvent& event, bool consumed) {
  const double scale = window ? window->scale_factor() : 1.0;
  // Positions are divided by the scale, so a zero, negative or non-finite value would give
  // unusable coordinates. The drag is dropped instead of continuing from them.
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    mouse_camera.cancel();
    return;
  }
  // Turns the event into pointer input, or into nothing. A change of scale counts as the pointer
  // leaving, because positions before and after it are in different units and their difference
  // would make the camera jump.
  std::optional<PointerInput> input = std::visit(
      Overloaded{[&](const pw::CursorMoved& m) -> std::optional<PointerInput> {
                   // At scale 2 a cursor at 300, 100 becomes 150, 50, so the same drag distance in
                   // logical units counts the same on displays of different density.
                   return PointerInput::moved(m.x / scale, m.y / scale);
                 },
                 [](const pw::MouseWheel& w) -> std::optional<PointerInput> { return PointerInput::wheel(w.y); },
                 [](const pw::CursorLeft&) -> std::optional<PointerInput> { return PointerInput::leave(); },
                 [](const pw::ScaleFactorChanged&) -> std::optional<PointerInput> { return PointerInput::leave(); },
                 [](const pw::MouseInput& b) -> std::optional<PointerInput> {
                   // Only the right button reaches the pointer camera; the others count as no
                   // pointer input.
                   if (b.button != pw::MouseButton::Right) return std::nullopt;
                   return PointerInput::button(b.pressed);
                 },
                 [](const auto&) -> std::optional<PointerInput> { return std::nullopt; }},
      event);
  if (!input) {
    // A consumed event that is no pointer input, such as a key typed into the form, also ends a
    // drag in progress.
    if (consumed) mouse_camera.cancel();
    return;
  }
  if (std::optional<Delta> delta = mouse_camera.event(*input, consumed)) {
    camera_delta(*delta);
    if (window) window->request_redraw();
  }
}

// ---------------------------------------------------------------------------------------------
// Frames

Result<std::optional<Frame>> App::prepare_frame() const {
  // Chooses what to draw: for a public source the highlight or the live presentation, for another
  // joined source the host's own frame, and otherwise the preview scene. An empty result is no
  // error; redraw then clears the surface.
  if (const joined::PublicJoinedFrame* presentation = source.presentation()) {
    const joined::DiagnosticHost& host = *source.joined_host();
    if (const joined::LocalHighlight* view = highlights.view())
      return presentation->prepare_highlight(host, *view, dimensions.width, dimensions.height);
    return presentation->prepare_frame(host, dimensions.width, dimensions.height);
  }
  if (const auto* host = source.joined_host()) return host->prepare_frame(dimensions.width, dimensions.height);
  const std::optional<std::array<std::int32_t, 3>> target = target_mm;
  // Ground height in metres under a point. Without a target the ground is flat at 0. With one,
  // only the target's own x and z have ground, and its height is y in metres less the eye offset:
  // 12000 mm gives 12 minus EYE_OFFSET_M. Other points have no height.
  auto ground = [target](GroundPoint point) -> std::optional<float> {
    if (!target) return 0.0f;
    if (point.first != (*target)[0] || point.second != (*target)[2]) return std::nullopt;
    return static_cast<float>(static_cast<double>((*target)[1]) * 0.001) - EYE_OFFSET_M;
  };
  Result<Frame> frame = prepare(source.core().scene(), bindings, scenery, ground, Limits::defaults(), dimensions);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<Frame>(std::move(*frame));
}

// Fills the target with opaque black through a pass that draws nothing. The image is presented
// anyway, so it needs defined contents while there is no camera to draw from.
void clear_waiting_surface(const Renderer& renderer, const pg::TextureView& target) {
  pg::CommandEncoder encoder = renderer.device().create_command_encoder("joined diagnostic awaiting disclosed camera");
  pg::RenderPassDescriptor pass;
  pass.label = "no invented world camera";
  pass.color_attachments = {{target, pg::LoadOp::Clear, pg::StoreOp::Store, pg::Color{0.0, 0.0, 0.0, 1.0}}};
  encoder.begin_render_pass(pass).end();
  renderer.queue().submit(encoder.finish());
}

// One servicing turn of a joined window, called from about_to_wait before the loop sleeps. A
// failure, an accepted close or an expired host returns early and skips the rest, wake-up time
// included, because the loop is then ending.
void App::service_joined(pw::EventLoop& loop) {
  // 1. A preview's pacing belongs to the redraw; joined sources are serviced here.
  if (!source.is_joined()) return;
  // 2. The highlights panel: a finished job, a binding, the pending action.
  service_highlights();
  // 3. One instant for every step below.
  const Instant at = now();
  // 4. The launcher's lifecycle channel: the window may end once its request is published and
  // the close text accepted.
  if (local_lifecycle) {
    Result<bool> polled = local_lifecycle->poll(at);
    if (!polled) {
      cancel_gameplay();
      fail(loop, std::move(polled.error()));
      return;
    }
    if (*polled) {
      cancel_gameplay();
      loop.exit();
      return;
    }
  }
  // 5. The report worker's replies, without a surface.
  if (overlay) {
    report_input(overlay->poll_background());
    // report_input leaves an error in the failure member. It is taken out here and given to fail,
    // which records the end in the observation before storing it again.
    if (failure) {
      fail(loop, *std::exchange(failure, std::nullopt));
      return;
    }
  }
  // 6. Held GUI-drive input expires.
  expire_drive_input();
  // 7.
  refresh_joined_gates();
  // 8.
  const bool public_source = source.is_public_joined();
  const bool playback = highlights.view() != nullptr;
  auto* host = source.joined_host_mut();
  // 9. The host's duration has passed.
  if (host->expired(at)) {
    host->cancel_input();
    if (observation) observation->terminal(Terminal::Deadline);
    loop.exit();
    return;
  }
  // 10. One bounded service. A failure leaves the session stopped and visible in the title;
  // nothing resumes it. The GUI drive hears of the call: entry, exit, the deadline before it and
  // the session's counters after it.
  const Instant entered = drive ? now() : at;
  // Read before the service call, which may move the deadline; the drive compares the call with
  // the one that applied to it.
  const Instant service_deadline = host->next_deadline();
  (void)host->service(at);
  if (drive) {
    const joined::Counters counters = host->session().counters();
    drive->observe_service(entered, now(), service_deadline, counters.pumps, counters.poll_budget_hits);
  }
  // 11.
  if (observation) observation->sample(session_reading(host->session()), at);
  // 12. The title, at most four times a second.
  if (at >= next_title) {
    if (window) {
      std::optional<std::string_view> notice;
      if (local_lifecycle) notice = local_lifecycle->notice();
      window->set_title(compose_title(host->status_text(at), public_source, playback, notice));
    }
    // Counted from this turn and not from the time that was due, so a late turn does not cause
    // several title changes in a row.
    next_title = at + TITLE_PERIOD;
  }
  // 13. A redraw every 16 ms while the window has an area and is not occluded.
  if (at >= next_redraw) {
    if (dimensions.width > 0 && dimensions.height > 0 && !host_gates.occluded && window) window->request_redraw();
    // Moved on even when no redraw was requested. For a hidden window a time left in the past
    // would make the wait below end at once, and the loop would spin.
    next_redraw = at + REDRAW_PERIOD;
  }
  // 14.
  const Instant deadline = host->next_deadline();
  loop.set_wait_until(deadline < next_redraw ? deadline : next_redraw);
  // 15. The GUI drive takes its commands.
  service_drive();
}

// Opens the window over a host that is already connected. The library holds the fixture pack, no
// assets are preloaded and the frame limit is 0, so the run lasts until it is closed, expires or
// fails.
Result<void> run_joined_diagnostic(joined::DiagnosticHost host, ReportOptions report_options,
                                   std::optional<sl_platform::fs::File> observation_file) {
  auto pack = smoke::admit_fixture();
  if (!pack) return std::unexpected(std::move(pack.error()));
  AssetLibrary library(std::move(*pack), Limits::defaults());
  // Taken while the library and the options are still whole; both are moved into the app just
  // below.
  sl_client_core::bug_report::ReportContext context = report_options.context
                                                          ? *report_options.context
                                                          : reporting::ui::startup(library.pack());
  App app = App::create(std::move(library), Source(Joined{std::move(host)}), Bindings(), {}, {}, std::nullopt, 0);
  app.report_options = std::move(report_options);
  app.report_base = std::move(context);
  // The app's start time is handed over, so the observation and the app share one time origin.
  if (observation_file) app.observation.emplace(std::move(*observation_file), app.started);
  auto ran = execute(std::move(app));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Redraw: at most one presented frame per redraw request

namespace {

// One write; a failure to write a marker is ignored.
void write_marker(std::string_view text) noexcept {
  // Written straight to the descriptor, so the marker does not wait in a stream buffer. A partial
  // write is not continued.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

// Leaves the app without a renderer or surface, so the caller must run initialize_device before
// anything draws. The count is raised before that attempt, so a failed rebuild counts too.
void App::recover_now() {
  renderer.reset();
  surface.reset();
  ++recoveries;
}

// Draws and presents at most one frame. True means a frame was shown, false means nothing was
// shown but the run goes on, and an error ends the run. Pacing depends on this answer, so a new
// early return must keep the difference.
Result<bool> App::redraw() {
  if (!first_redraw_entered) {
    // Set and reported before the area test, so the marker appears even when the first redraw has
    // nothing to draw into.
    first_redraw_entered = true;
    write_marker(FIRST_REDRAW_MARKER);
  }
  // Called ahead of the area and device tests, so whatever the hook changes in the app already
  // counts in this redraw.
  if (faults.before_redraw) faults.before_redraw(*this);
  if (dimensions.width == 0 || dimensions.height == 0) return false;

  // A lost device is rebuilt once, renderer and surface together, and this redraw goes on.
  if (renderer && renderer->device_lost()) {
    // The count is shared with the Lost case below. One rebuild of either kind uses up the
    // allowance, and a second loss ends the run.
    if (recoveries >= 1) return std::unexpected(Error(ErrorCode::Device, "device recovery failed repeatedly"));
    recover_now();
    if (auto initialized = initialize_device(); !initialized) return std::unexpected(std::move(initialized.error()));
  }
  if (!surface) return std::unexpected(Error(ErrorCode::Surface, "surface missing"));

  // An injected status stands in for the real one. A failure status skips the acquire altogether.
  // Optimal and Suboptimal need a texture to draw into, so the real acquire runs, and its status
  // is replaced only if it was usable; a real failure stays as it is.
  std::optional<pg::SurfaceStatus> injected;
  if (faults.acquire) injected = faults.acquire(*this);
  pg::SurfaceTexture acquired{pg::Texture(), pg::SurfaceStatus::Outdated};
  if (!injected || *injected == pg::SurfaceStatus::Optimal || *injected == pg::SurfaceStatus::Suboptimal) {
    acquired = surface->acquire();
    if (injected && (acquired.status == pg::SurfaceStatus::Optimal || acquired.status == pg::SurfaceStatus::Suboptimal))
      acquired.status = *injected;
  } else {
    acquired.status = *injected;
  }

  switch (acquired.status) {
    case pg::SurfaceStatus::Optimal:
    case pg::SurfaceStatus::Suboptimal: break;
    case pg::SurfaceStatus::Outdated:
      // The texture is released first, because a surface must not be configured while one of its
      // textures is still held.
      acquired = {};
      if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
      return false;
    // Nothing is rebuilt for a timeout. The false answer makes pace arrange another try for a
    // preview, and a joined window gets its next redraw from service_joined.
    case pg::SurfaceStatus::Timeout: return false;
    case pg::SurfaceStatus::DeviceLost:
      // The device-lost flag is set; the next redraw recovers.
      return false;
    case pg::SurfaceStatus::Lost:
      acquired = {};
      if (recoveries >= 1) return std::unexpected(Error(ErrorCode::Surface, "surface recovery failed repeatedly"));
      ++recoveries;
      surface.reset();
      renderer.reset();
      if (auto initialized = initialize_device(); !initialized) return std::unexpected(std::move(initialized.error()));
      // The new surface has no acquired texture yet, so this turn ends here and the next redraw
      // draws.
      return false;
  }
  // Kept for the end of the method: a suboptimal texture can still be shown, and configuring has
  // to wait until it has been presented.
  const bool suboptimal = acquired.status == pg::SurfaceStatus::Suboptimal;

  // A texture from before a resize does not match the window: drawing the window's size into it
  // would fault the renderer, so the surface is configured again and nothing is presented.
  if (acquired.texture.width() != dimensions.width || acquired.texture.height() != dimensions.height) {
    acquired = {};
    if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
    return false;
  }

  // Whether the frame of a public window is live, decided before it is prepared.
  const bool live = source.is_public_joined() && highlights.view() == nullptr;
  Result<std::optional<Frame>> frame = prepare_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  const pg::TextureView target = acquired.texture.create_view();
  if (!renderer) return std::unexpected(Error(ErrorCode::Device, "device missing"));
  if (*frame) {
    // The renderer gets the time since the app's start before it draws, so the time it holds
    // belongs to this frame.
    if (auto timed = renderer->set_presentation_time(std::chrono::steady_clock::now() - started); !timed)
      return std::unexpected(std::move(timed.error()));
    if (auto drawn = renderer->render(target, dimensions.width, dimensions.height, **frame); !drawn)
      return std::unexpected(std::move(drawn.error()));
  } else {
    clear_waiting_surface(*renderer, target);
  }
  // Painted after the world into the same target, so the forms lie on top of it.
  if (overlay && window) {
    // The highlights panel is laid out in the overlay's frame, before the report form, only for
    // the public window.
    std::function<void()> panel;
    if (source.is_public_joined()) {
      ImGuiContext* gui = overlay->gui_context();
      panel = [this, gui] { highlights.show(gui); };
    }
    auto painted =
        overlay->paint_with(renderer->queue(), target, dimensions.width, dimensions.height, unix_ms(), panel);
    if (!painted) return std::unexpected(std::move(painted.error()));
    report_input(*painted);
    // The frame is given up before it is presented; window_event passes the error to fail.
    if (failure) return std::unexpected(*std::exchange(failure, std::nullopt));
  }
  // After the panel was drawn, so an action chosen in it is taken up in this redraw instead of the
  // next servicing turn.
  service_highlights();

  if (window) window->pre_present_notify();
  const pg::SurfaceStatus shown = surface->present();
  switch (shown) {
    case pg::SurfaceStatus::Optimal:
    case pg::SurfaceStatus::Suboptimal: break;
    case pg::SurfaceStatus::Outdated:
      if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
      return false;
    case pg::SurfaceStatus::Timeout:
    case pg::SurfaceStatus::Lost:  // the next acquire reports the loss
    case pg::SurfaceStatus::DeviceLost: return false;
  }

  // The presented camera of a live public frame goes into the live core (never a playback's).
  if (live && *frame) {
    if (auto recorded = source.presentation()->record_presented_camera(*source.joined_host_mut()); !recorded)
      return std::unexpected(std::move(recorded.error()));
  }

  // Counts successful presents, including cleared images without a frame. pace compares this
  // number with the frame limit.
  ++presented;
  if (presented == 1) write_marker(FIRST_PRESENTED_MARKER);
  if (public_diagnostics && source.is_public_joined()) {
    // A missing frame counts as Waiting in either mode; only a prepared one is told apart as Live
    // or Highlight.
    const auto view = !*frame ? diagnostics::public_::View::Waiting
                      : live  ? diagnostics::public_::View::Live
                              : diagnostics::public_::View::Highlight;
    public_diagnostics->presented(now(), *source.joined_host(), dimensions.width, dimensions.height, view);
  }
  // A cleared image passes false: the left side of the test also keeps an empty frame from being
  // read.
  if (observation) observation->presented(now(), *frame && disclosed_actor_draws(**frame) == 3);
  // The native diagnostics take the presents for which a frame was prepared, with its tick.
  if (native_diagnostics && *frame) native_diagnostics->presented((**frame).tick);
  if (suboptimal || shown == pg::SurfaceStatus::Suboptimal) {
    if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Handler callbacks

void App::report_input(const reporting::ui::HostInput& input) {
  // Stores an error instead of returning it, so the answers of several overlay calls can be
  // applied in a row. Callers test failure afterwards; one that forgot to would let the run go on.
  if (auto applied = apply_report_answer(input); !applied) failure = std::move(applied.error());
}

// Applies what the overlay asked for: first held input is dropped, then the form is opened. The
// gates are refreshed even when opening failed, and the error is returned only after that.
Result<void> App::apply_report_answer(const reporting::ui::HostInput& input) {
  if (input.clear_gameplay_input) cancel_gameplay();
  Result<void> opened;
  if (input.open_requested) opened = open_report();
  refresh_joined_gates();
  if (window && (input.clear_gameplay_input || input.open_requested)) window->request_redraw();
  return opened;
}

Result<void> App::open_report() {
  // Without an overlay there is no form to open, which counts as success.
  if (!overlay) return {};
  // A copy, so each report starts from the startup context and not from the scene of an earlier
  // report.
  sl_client_core::bug_report::ReportContext context = report_base;
  // Taken from the displayed core, so a report made during a highlight describes what is on the
  // screen.
  const sl_client_core::SceneView scene = displayed_core().scene();
  context.capture_scene(scene);
  reporting::ui::EvidenceInputs evidence;
  // A snapshot that cannot be turned into bytes is left out, and the form opens without it.
  if (auto snapshot = sl_client_core::bug_report::DisclosedSnapshot::capture(scene).to_bytes())
    evidence.disclosed_snapshot = std::vector<std::uint8_t>(snapshot->begin(), snapshot->end());
  auto opened = overlay->open_report(std::move(context), unix_ms(), std::move(evidence));
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->clear_gameplay_input) cancel_gameplay();
  refresh_joined_gates();
  if (window) window->request_redraw();
  return {};
}

// Work at the start of a loop turn: diagnostics, controller input and, for previews, the report
// worker's replies. The two overlay answers are applied before failure is tested once for both.
void App::new_events(pw::EventLoop& loop, pw::StartCause cause) {
  if (public_diagnostics && source.is_public_joined()) public_diagnostics->service(now(), *source.joined_host());
  if (overlay) {
    report_input(overlay->poll_controllers());
    // A joined window takes the report worker's replies in its servicing.
    if (!source.is_joined()) report_input(overlay->poll_background());
    if (failure) {
      fail(loop, *std::exchange(failure, std::nullopt));
      return;
    }
  }
  // Holds only for runs with a frame limit, which would otherwise wait without end if frames
  // stopped being presented. An unlimited window may stay open longer.
  if (frame_limit > 0 && now() - started > FINITE_RUN_BOUND) {
    fail(loop, Error(ErrorCode::Surface, "finite native smoke exceeded 60 seconds"));
    return;
  }
  // Completes the timed wait set by pace: when it runs out, a preview asks for its next redraw. A
  // joined window gets its redraws from service_joined.
  if (!source.is_joined() && cause == pw::StartCause::ResumeTimeReached && window) window->request_redraw();
}

void App::resumed(pw::EventLoop& loop) {
  // A later resume finds the window in place and changes nothing.
  if (window) return;
  // The first match wins, so a driven window has the drive's title even when its source is joined.
  std::string_view title = drive_configured       ? drive::DRIVE_TITLE
                           : source.is_joined() ? TITLE_JOINED
                           : target_mm          ? TITLE_PUBLIC_PREVIEW
                                                : TITLE_FIXTURE;
  auto created = loop.create_window({std::string(title), INITIAL_WIDTH, INITIAL_HEIGHT});
  if (!created) {
    if (observation) observation->terminal(Terminal::EventLoopFailure);
    fail(loop, Error(ErrorCode::Surface, created.error().message));
    return;
  }
  window = std::move(*created);
  // Asked of the window itself, so the gates are right before any focus event arrives.
  host_gates.focused = window->has_focus();
  if (observation) observation->window_created = true;
  const auto [width, height] = window->inner_size();
  dimensions = {width, height};
  refresh_joined_gates();
  if (auto initialized = initialize_device(); !initialized) {
    fail(loop, std::move(initialized.error()));
    return;
  }
  // Starts the drawing. pace, which schedules a preview's later redraws, is called only after a
  // redraw.
  window->request_redraw();
}

void App::about_to_wait(pw::EventLoop& loop) { service_joined(loop); }

// Passes an event through the layers in order: overlay, lifecycle, joined host, pointer camera and
// last the window's own keys. Consumed input stops before that last step, so typing in the form
// cannot close the window or turn the camera. Close, resize and redraw events go on even when
// consumed.
void App::window_event(pw::EventLoop& loop, const pw::WindowEvent& event) {
  // A configured GUI drive drops physical input whole; the report overlay sees the rest first.
  if (drive_configured && pw::is_physical_input(event)) return;
  bool consumed = false;
  if (overlay) {
    reporting::ui::HostInput input = overlay->event_with_world_cycle(overlay_event(event), source.is_joined());
    // A physical focus change never drops the drive's held input.
    if (drive_configured && std::holds_alternative<pw::Focused>(event)) input.clear_gameplay_input = false;
    consumed = input.consumed;
    report_input(input);
    if (failure) {
      fail(loop, *std::exchange(failure, std::nullopt));
      return;
    }
  }
  // True means the lifecycle has dealt with the event, and nothing below sees it. Consumed events
  // are not offered to it.
  if (local_lifecycle && !consumed && lifecycle_event(loop, event)) return;
  joined_event(event, consumed);
  mouse_camera_event(event, consumed);
  if (consumed && (std::holds_alternative<pw::KeyInput>(event) || std::holds_alternative<pw::MouseInput>(event) ||
                   std::holds_alternative<pw::MouseWheel>(event) || std::holds_alternative<pw::CursorMoved>(event) ||
                   std::holds_alternative<pw::TextInput>(event))) {
    // The overlay may look different after input it took, so it is drawn again.
    if (window) window->request_redraw();
    return;
  }

  if (std::holds_alternative<pw::CloseRequested>(event)) {
    if (observation) observation->terminal(Terminal::Close);
    loop.exit();
  } else if (std::holds_alternative<pw::Resized>(event)) {
    if (auto configured = configure(); !configured) fail(loop, std::move(configured.error()));
    if (window) window->request_redraw();
  } else if (const auto* key = std::get_if<pw::KeyInput>(&event)) {
    // Releases do nothing here. Repeats are not filtered out, so holding an arrow key keeps
    // turning the camera.
    if (!key->pressed) return;
    // A key without a case below still goes through with the default Delta and asks for a redraw.
    Delta delta;
    switch (key->key) {
      case pw::Key::Escape:
        if (observation) observation->terminal(Terminal::Escape);
        loop.exit();
        return;
      case pw::Key::Left: delta.yaw = -5000; break;
      case pw::Key::Right: delta.yaw = 5000; break;
      case pw::Key::Up: delta.pitch = -3000; break;
      case pw::Key::Down: delta.pitch = 3000; break;
      case pw::Key::Equal: delta.zoom = -1000; break;
      case pw::Key::Minus: delta.zoom = 1000; break;
      default: break;
    }
    camera_delta(delta);
    if (window) window->request_redraw();
  } else if (std::holds_alternative<pw::RedrawRequested>(event)) {
    Result<bool> drawn = redraw();
    if (!drawn) {
      if (observation) observation->terminal(Terminal::RenderFailure);
      fail(loop, std::move(drawn.error()));
      return;
    }
    pace(loop, *drawn);
  }
}

// Decides after each redraw how long the loop sleeps. The frame limit comes first and ends joined
// and preview runs alike; with a limit of 3, the third present exits. A joined window then leaves
// its wait to service_joined.
void App::pace(pw::EventLoop& loop, bool presented_frame) {
  if (frame_limit > 0 && presented >= frame_limit) {
    loop.exit();
    return;
  }
  if (source.is_joined()) return;
  // Native diagnostics and the report overlay (its controllers and store replies) keep the 16 ms
  // wake-ups going.
  if (frame_limit > 0 || !presented_frame || native_diagnostics || overlay) {
    loop.set_wait_until(now() + REDRAW_PERIOD);
  } else {
    // With nothing to poll and the last frame shown, the preview sleeps until the next event, so a
    // still picture is not redrawn over and over.
    loop.set_wait();
  }
}

// ---------------------------------------------------------------------------------------------
// End of a run

json::Value App::summary() const {
  // Stays null when no renderer exists at the end of the run.
  json::Value adapter = nullptr;
  if (renderer) {
    const pg::AdapterInfo& info = renderer->adapter().info();
    adapter = json::Object{{"backend", json::Value(pg::backend_name(info.backend))},
                           {"device", json::Value(info.device)},
                           {"name", json::Value(info.name)},
                           {"vendor", json::Value(info.vendor)}};
  }
  // Read from the source and not from the displayed core, so a highlight still on screen does not
  // change the reported camera.
  const sl_client_core::CameraRig rig = source.core().rig();
  json::Value camera = json::Object{{"distance_mm", json::Value(rig.distance_mm)},
                                    {"pitch_millideg", json::Value(rig.pitch_millideg)},
                                    {"yaw_millideg", json::Value(rig.yaw_millideg)}};
  // An unlimited run reports completed_requested_frames as false: a limit of 0 fails the first
  // test whatever was presented. With a limit of 100 it becomes true at the hundredth present.
  return json::Object{{"adapter", std::move(adapter)},
                      {"camera_final", std::move(camera)},
                      {"collector", json::Value("not_connected")},
                      {"completed_requested_frames", json::Value(frame_limit > 0 && presented >= frame_limit)},
                      {"performance", json::Value(nullptr)},
                      {"presented_frames", json::Value(presented)},
                      {"recoveries", json::Value(recoveries)},
                      {"requested_frames", json::Value(frame_limit)}};
}

// Ends whatever the run started and then chooses its result. No return comes before all parts are
// stopped, so a failed loop still ends the workers and the observation. One error is returned, in
// this order: the loop's, the report worker's, the highlights', then the one stored by fail.
Result<json::Value> finish(App& app, Result<void> loop_result) {
  // Public diagnostics, native diagnostics, the report worker, the observation document and the
  // highlights worker are finished here, in that order, whatever the loop's result.
  if (app.public_diagnostics) {
    const auto end = (!loop_result || app.failure) ? diagnostics::public_::End::WindowError
                                                   : diagnostics::public_::End::WindowReturned;
    (void)std::move(*app.public_diagnostics)
        .finish(app.source.is_public_joined() ? app.source.joined_host() : nullptr, end, std::cerr);
    app.public_diagnostics.reset();
  }
  if (app.native_diagnostics) {
    // The summary line is printed as a whole: a lost line fails the program at its end.
    std::ostringstream line;
    const diagnostics::NativeSummary native = std::move(*app.native_diagnostics).finish(line);
    (void)sl_platform::process::print(line.str());
    app.native_diagnostics.reset();
    // Noted for main, which then leaves the process without running static destruction under the
    // live thread.
    if (!native.collector_ended) diagnostics::note_thread_still_running();
  }
  // The report worker is joined after the loop.
  std::optional<Error> shutdown_failure;
  if (app.overlay) {
    auto stopped = std::move(*app.overlay).shutdown();
    app.overlay.reset();
    if (!stopped)
      shutdown_failure = Error(ErrorCode::Diagnostics, "report worker shutdown failed: " + stopped.error().display());
  }
  if (app.observation) {
    // Set before finish_observation below, so the reason is in place when the observation is
    // ended.
    if (!loop_result) {
      app.observation->terminal(Terminal::EventLoopFailure);
    } else if (shutdown_failure) {
      app.observation->terminal(Terminal::Unknown);
    }
  }
  app.finish_observation();
  // The highlights worker is let go, never waited for.
  Result<void> highlights_stopped = app.highlights.shutdown();
  if (!loop_result) return std::unexpected(std::move(loop_result.error()));
  if (shutdown_failure) return std::unexpected(std::move(*shutdown_failure));
  if (!highlights_stopped) return std::unexpected(std::move(highlights_stopped.error()));
  if (app.failure) {
    Error error = std::move(*app.failure);
    app.failure.reset();
    return std::unexpected(std::move(error));
  }
  // Printed only when nothing failed, since each error has returned above.
  std::string line = std::string(source_words(app.source)) + " closed after " + std::to_string(app.presented) +
                     " frames; no performance claim\n";
  // A lost closing line fails the program at its end (the command's other output still follows).
  (void)sl_platform::process::print(line);
  return app.summary();
}

// Owns the app for the whole run: the loop calls back into this object, and finish then takes it
// apart.
Result<json::Value> execute(App app) {
  auto loop = pw::EventLoop::create();
  if (!loop) {
    // Without a loop finish is not reached, so the observation is ended here.
    if (app.observation) {
      app.observation->terminal(Terminal::EventLoopFailure);
      app.finish_observation();
    }
    return std::unexpected(Error(ErrorCode::Surface, loop.error().message));
  }
  loop->set_wait();
  auto ran = loop->run(app);
  // Holds only a failure of the loop itself. Errors from the callbacks are in app.failure, and
  // finish weighs the two.
  Result<void> result;
  if (!ran) result = std::unexpected(Error(ErrorCode::Surface, ran.error().message));
  return finish(app, std::move(result));
}

// Runs a preview and drops the summary, keeping only success or the error. run_public_scene
// returns the summary instead.
Result<void> run_preview(AssetLibrary library, PreviewContent content, std::vector<std::string> asset_ids,
                         std::uint64_t frame_limit, ReportOptions report_options,
                         std::optional<diagnostics::NativeDiagnostics> native_diagnostics) {
  App app = App::create(std::move(library), Source(Preview{std::move(content.core)}), std::move(content.bindings),
                        std::move(content.scenery), std::move(asset_ids), std::nullopt, frame_limit);
  app.report_options = std::move(report_options);
  // Copied from the stored options into the base that open_report starts from; without a context
  // the base keeps its default.
  if (app.report_options.context) app.report_base = *app.report_options.context;
  app.native_diagnostics = std::move(native_diagnostics);
  auto summary = execute(std::move(app));
  if (!summary) return std::unexpected(std::move(summary.error()));
  return {};
}

// Previews one asset in the scene that the fixture builds around it. The same asset is the single
// one preloaded on the device.
Result<void> run(AssetLibrary library, std::string_view asset, std::uint64_t frame_limit,
                 ReportOptions report_options, std::optional<diagnostics::NativeDiagnostics> native_diagnostics) {
  Result<smoke::Fixture> fixture = smoke::fixture(asset);
  if (!fixture) return std::unexpected(std::move(fixture.error()));
  PreviewContent content{std::move(fixture->core), std::move(fixture->bindings), std::move(fixture->scenery)};
  return run_preview(std::move(library), std::move(content), {std::string(asset)}, frame_limit,
                     std::move(report_options), std::move(native_diagnostics));
}

// Runs a preview of public content and returns its summary. No report options are set, so there is
// no overlay, and the content's target decides the ground height.
Result<json::Value> run_public_scene(PublicWindow content, std::uint64_t frame_limit) {
  const sl_client_core::SceneView scene = content.core.scene();
  // One actor is enough to refuse, so the sequence is asked only once, and this happens before any
  // window exists.
  if (auto actors = scene.actors(); actors.next())
    return std::unexpected(Error(ErrorCode::Admission, "public preview contains actors"));
  App app = App::create(std::move(content.library), Source(Preview{std::move(content.core)}), Bindings{},
                        std::move(content.scenery), std::move(content.asset_ids), content.target_mm, frame_limit);
  return execute(std::move(app));
}

}  // namespace sl_client_gpu::native_window
