// The GUI drive's window side: the servicing that takes the worker's commands, carries each out on
// the window, the joined host, the camera, the highlights panel, the report form or the lifecycle
// channel, and acknowledges it; the release of held drive input; the screenshots; the snapshot
// document. Everything here runs on the window's thread and never waits: commands and replies
// pass through the drive's bounded channels without blocking, a screenshot is polled, never
// awaited.
#include <unistd.h>

#include <utility>

#include "sl_client_core/bug_report/snapshot.hpp"
#include "sl_client_gpu/native_window.hpp"

namespace sl_client_gpu::native_window {

namespace json = sl_platform::json;
namespace ru = reporting::ui;
using drive::DriveReply;

namespace {

// Inherits the call operator of each lambda it is built from, so std::visit picks a handler by the
// verb's type. With no catch-all handler in dispatch_drive, a verb type added to the variant
// without its own lambda stops the build instead of being ignored.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Verbs before which gameplay input is cancelled and the drive disarmed.
bool disarms_first(const drive::DriveVerb& verb) noexcept {
  // ReportEdit, ReportSave, ReportFind and ReportExport are left out and keep the drive armed.
  // Reattach, Resume and Finish are left out too, but they disarm in lifecycle_step, after its own
  // checks have passed.
  return std::holds_alternative<drive::HighlightSave>(verb) || std::holds_alternative<drive::HighlightLoad>(verb) ||
         std::holds_alternative<drive::HighlightSeek>(verb) || std::holds_alternative<drive::HighlightLive>(verb) ||
         std::holds_alternative<drive::ReportCreate>(verb) || std::holds_alternative<drive::ReportReopen>(verb) ||
         std::holds_alternative<drive::ReportClose>(verb);
}

// Gameplay input cancelled, the drive disarmed and its held key forgotten.
void disarm(App& app, drive::Drive& d) {
  // Once held is cleared, release_due_hold finds nothing and sends no Release for that key; the
  // input is cancelled as a whole instead.
  app.cancel_gameplay();
  d.armed = false;
  d.held.reset();
}

// The key a "hold" pressed, released once its instant has come.
void release_due_hold(drive::Drive& d, joined::DiagnosticHost& host, Instant now) {
  // The hold's instant itself counts as due: with an end at 500 ms, a call at 499 ms does nothing
  // and a call at 500 ms releases. The slot is emptied before the signal goes out, so one hold
  // gives one Release.
  if (!d.held || now < d.held->second) return;
  const joined::Key key = d.held->first;
  d.held.reset();
  host.developer_key(key, joined::KeySignal::Release);
}

// Text that does not parse becomes JSON null, so one bad part leaves the rest of the snapshot
// document usable.
json::Value parsed_or_null(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace

// A narrower pass than service_drive: it takes no commands and polls no screenshot, and only ends
// a due hold or clears up after a stopped drive. Without a joined host it returns before touching
// stop_handled, which leaves the cancelling to service_drive.
void App::expire_drive_input() {
  if (!drive) return;
  joined::DiagnosticHost* host = source.joined_host_mut();
  if (host == nullptr) return;
  drive::Drive& d = *drive;
  if (d.running()) {
    release_due_hold(d, *host, std::chrono::steady_clock::now());
    return;
  }
  // stop_handled is shared with service_drive, so whichever of the two sees the stop first cancels
  // the input and the other does not repeat it.
  if (!d.stop_handled) {
    host->cancel_input();
    d.stop_handled = true;
  }
  d.armed = false;
  d.held.reset();
}

// The order matters: gates are refreshed even without a drive, a stopped drive is cleared up
// before anything else, then a due key is released, the pending screenshot is settled, and new
// commands come last.
void App::service_drive() {
  refresh_joined_gates();
  if (!drive) return;
  drive::Drive& d = *drive;
  if (!d.running()) {
    if (!d.stop_handled) {
      cancel_gameplay();
      d.stop_handled = true;
    }
    d.armed = false;
    d.held.reset();
    return;
  }
  const Instant now = std::chrono::steady_clock::now();

  if (joined::DiagnosticHost* host = source.joined_host_mut()) {
    // An unready host disarms the drive but leaves held alone, so a key that is already down still
    // gets its Release when due.
    if (!host->developer_ready()) d.armed = false;
    release_due_hold(d, *host, now);
  }

  if (d.pending_screenshot) {
    // The capture is moved out and the slot emptied first; it goes back only if the readback is
    // still in flight and has time left.
    drive::PendingScreenshot pending = std::move(*d.pending_screenshot);
    d.pending_screenshot.reset();
    // Three layers are told apart here: an empty outer optional means no renderer, an error means
    // the poll failed, and an empty inner optional means the pixels are not ready yet.
    std::optional<Result<std::optional<Captured>>> polled;
    if (renderer) polled = pending.capture.poll(*renderer);
    if (polled && *polled && **polled) {
      d.send_reply(DriveReply{DriveReply::Screenshot{pending.id, pending.width, pending.height,
                                                     std::move((**polled)->pixels)}});
    } else if (polled && *polled && now - pending.started < drive::SCREENSHOT_GIVE_UP) {
      // It goes back with its first start time, so all polls count against the same
      // SCREENSHOT_GIVE_UP span.
      d.pending_screenshot.emplace(std::move(pending));
    } else {
      // Given up: the readback in flight is dropped with it, and the window goes on.
      d.flags().capture.store(false, std::memory_order_release);
      // Of the three branches, this one alone clears the capture flag. After a delivered
      // screenshot it stays set here, and dispatch_drive refuses another while it reads true.
      d.send_reply(DriveReply{DriveReply::ScreenshotUnavailable{pending.id}});
    }
  }

  // A screenshot reply the worker could not take has ended the drive: the commands still waiting
  // are carried out no more, since none of them could be answered.
  if (!d.running()) {
    disarm(*this, d);
    return;
  }

  // The cap keeps one service pass short; commands beyond it stay in the channel for the next
  // pass.
  for (std::size_t taken = 0; taken < drive::COMMANDS_PER_SERVICE; ++taken) {
    std::optional<drive::DriveCommand> command = d.take_command();
    if (!command) break;
    std::optional<json::Value> snapshot;
    if (std::holds_alternative<drive::Snapshot>(command->verb)) snapshot = drive_snapshot(d);
    const bool dispatched = dispatch_drive(d, *command, now);
    // Each command taken is acknowledged once under its own id, with dispatched false when it was
    // refused.
    d.send_ack(command->id, dispatched, std::move(snapshot));
    if (!d.running()) {
      disarm(*this, d);
      break;
    }
  }
}

// Returns whether the verb was accepted, not whether its work has finished: a screenshot or
// lifecycle request goes on after this returns true.
bool App::dispatch_drive(drive::Drive& d, const drive::DriveCommand& command, Instant now) {
  const drive::DriveVerb& verb = command.verb;
  if (std::holds_alternative<drive::Snapshot>(verb)) return true;
  // A pending lifecycle request holds every other verb back, without a side effect.
  if (local_lifecycle && local_lifecycle->blocked()) return false;
  // This runs before the verb's own checks, so a HighlightSeek that is then refused still leaves
  // the drive disarmed.
  if (disarms_first(verb)) disarm(*this, d);

  const auto host_verb = [&](const auto&) {
    joined::DiagnosticHost* host = source.joined_host_mut();
    return host != nullptr && d.host_command(*host, verb, now);
  };
  const auto lifecycle_step = [&](lifecycle::Action action) {
    // These checks come before disarm, so a step refused here leaves the gameplay input and the
    // armed state as they were.
    if (highlights.blocks_gameplay() || (overlay && overlay->blocks_developer_world())) return false;
    disarm(*this, d);
    return local_lifecycle && local_lifecycle->request(action).has_value();
  };
  using public_highlight::Action;

  return std::visit(
      Overloaded{
          [](const drive::Snapshot&) { return true; },
          [&](const drive::Neutral& v) { return host_verb(v); },
          [&](const drive::Hold& v) { return host_verb(v); },
          [&](const drive::Cycle& v) { return host_verb(v); },
          [&](const drive::Camera& v) {
            if (overlay && overlay->blocks_developer_world()) return false;
            // A window that has no area or is covered refuses camera steps.
            if (dimensions.width == 0 || dimensions.height == 0 || host_gates.occluded) return false;
            camera_delta(Delta::steps(v.yaw_steps, v.pitch_steps, v.zoom_steps));
            if (window) window->request_redraw();
            return true;
          },
          [&](const drive::HighlightSave& v) { return highlights.developer(Action::save(), d.highlight_path(v.slot)); },
          [&](const drive::HighlightLoad& v) { return highlights.developer(Action::load(), d.highlight_path(v.slot)); },
          [&](const drive::HighlightSeek& v) { return highlights.developer(Action::seek(v.cursor), std::nullopt); },
          [&](const drive::HighlightLive&) { return highlights.developer(Action::live(), std::nullopt); },
          [&](const drive::ReportCreate&) { return apply_report_answer(ru::HostInput{.open_requested = true}).has_value(); },
          [&](const drive::ReportEdit& v) { return drive_report(ru::DevEdit{drive::report_field(v.field), v.text}); },
          [&](const drive::ReportSave&) { return drive_report(ru::DevSave{}); },
          [&](const drive::ReportFind&) { return drive_report(ru::DevFind{}); },
          [&](const drive::ReportReopen& v) { return drive_report(ru::DevReopen{v.index}); },
          [&](const drive::ReportExport&) {
            // Only accepted exports count towards the limit. The path is derived from the
            // command's id.
            if (d.exports >= drive::MAX_EXPORTS) return false;
            if (!drive_report(ru::DevExport{d.export_path(command.id)})) return false;
            ++d.exports;
            return true;
          },
          [&](const drive::ReportClose&) { return drive_report(ru::DevClose{}); },
          [&](const drive::Screenshot&) {
            // One screenshot at a time: both the local slot and the shared flag must be free.
            if (d.pending_screenshot || d.flags().capture.load(std::memory_order_acquire)) return false;
            if (d.screenshots >= drive::MAX_SCREENSHOTS || !renderer) return false;
            Result<std::optional<Frame>> frame = prepare_frame();
            if (!frame || !*frame) return false;
            Result<PendingCapture> still = renderer->start_local_still(**frame, dimensions.width, dimensions.height);
            if (!still) return false;
            // Counted once the readback has started, so refusals above cost nothing, while a
            // capture later given up still uses one of MAX_SCREENSHOTS.
            ++d.screenshots;
            d.flags().capture.store(true, std::memory_order_release);
            // The size is stored with the capture, so a resize before the pixels arrive does not
            // change the width and height in the reply.
            d.pending_screenshot.emplace(
                drive::PendingScreenshot{now, command.id, dimensions.width, dimensions.height, std::move(*still)});
            return true;
          },
          [&](const drive::Reattach&) { return lifecycle_step(lifecycle::Action::Reattach); },
          [&](const drive::Resume&) { return lifecycle_step(lifecycle::Action::Resume); },
          [&](const drive::Finish&) { return lifecycle_step(lifecycle::Action::Finish); },
      },
      verb);
}

bool App::drive_report(ru::DeveloperAction action) {
  if (!overlay) return false;
  const bool accepted = overlay->reports().developer(std::move(action), unix_ms());
  // The overlay's background answer is applied even when the action was refused; success needs
  // both.
  if (!apply_report_answer(overlay->poll_background())) return false;
  return accepted;
}

// Gathers the state without changing the drive. A part that is unavailable is written as null, so
// the document's keys stay the same.
json::Value App::drive_snapshot(const drive::Drive& d) {
  const Instant now = std::chrono::steady_clock::now();
  const sl_client_core::ClientCore& core = displayed_core();

  json::Value disclosed = nullptr;
  if (auto bytes = sl_client_core::bug_report::DisclosedSnapshot::capture(core.scene()).to_bytes())
    disclosed = parsed_or_null(*bytes);

  const sl_client_core::CameraRig rig = core.rig();
  json::Value camera = json::Value::object();
  camera.insert("yaw_millideg", rig.yaw_millideg);
  camera.insert("pitch_millideg", rig.pitch_millideg);
  camera.insert("distance_mm", rig.distance_mm);

  json::Value transport = nullptr;
  if (source.is_public_joined()) transport = drive::transport_snapshot(*source.joined_host(), now);

  json::Value dims = json::Value::array();
  dims.push(dimensions.width);
  dims.push(dimensions.height);

  json::Value doc = json::Value::object();
  doc.insert("schema", drive::SNAPSHOT_SCHEMA);
  doc.insert("scope", drive::SNAPSHOT_SCOPE);
  doc.insert("session", d.session());
  doc.insert("process", static_cast<std::uint32_t>(::getpid()));
  doc.insert("armed", d.armed);
  doc.insert("physical_focus", host_gates.focused);
  doc.insert("occluded", host_gates.occluded);
  doc.insert("dimensions", std::move(dims));
  doc.insert("presented", presented);
  // The count never goes down here, so this stays true from the first started screenshot onwards,
  // even if that one was given up.
  doc.insert("screenshot_contaminates_measurement", d.screenshots > 0);
  doc.insert("transport", std::move(transport));
  doc.insert("service", d.service() ? drive::service_snapshot(*d.service(), now) : json::Value(nullptr));
  doc.insert("disclosed", std::move(disclosed));
  doc.insert("camera", std::move(camera));
  doc.insert("highlight", parsed_or_null(highlights.developer_snapshot()));
  doc.insert("report", overlay ? overlay->reports().developer_snapshot() : json::Value(nullptr));
  return doc;
}

}  // namespace sl_client_gpu::native_window
