// The window application's joined parts that sit beside the event loop: the highlights panel's
// window side, the launcher's lifecycle keys, and the observation record's reads and last step.
#include "native_window/joined_window.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/native_window/drive/worker.hpp"

namespace sl_client_gpu::native_window {

namespace pw = sl_platform::window;

// ---------------------------------------------------------------------------------------------
// Observation reads

AdapterInfo observed_adapter(const sl_platform::gpu::AdapterInfo& info) {
  // The GPU layer speaks Vulkan only.
  return AdapterInfo{info.name, info.vendor, info.device, Backend::Vulkan};
}

SessionReading session_reading(const joined::DevelopmentSession& session) {
  SessionReading reading;
  const joined::Status status = session.status();
  switch (status.state) {
    case joined::Status::State::AwaitingState: reading.state = SessionReading::State::AwaitingState; break;
    case joined::Status::State::Live: reading.state = SessionReading::State::Live; break;
    case joined::Status::State::Stopped:
      reading.state = SessionReading::State::Stopped;
      reading.stop_reason = joined::stop_tag(status.reason);
      break;
  }
  const std::optional<sl_transport::Liveness> liveness = session.liveness();
  reading.liveness_fresh = liveness && liveness->is_fresh();
  return reading;
}

std::size_t disclosed_actor_draws(const Frame& frame) noexcept {
  std::size_t count = 0;
  for (const Draw& draw : frame.draws)
    if (draw.actor) ++count;
  return count;
}

void App::finish_observation() {
  if (!observation) return;
  const Instant at = std::chrono::steady_clock::now();
  if (const joined::DiagnosticHost* host = source.joined_host()) observation->sample(session_reading(host->session()), at);
  observation->write(at, recoveries);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle keys

bool App::lifecycle_event(pw::EventLoop& loop, const pw::WindowEvent& event) {
  std::optional<lifecycle::Action> action;
  if (std::holds_alternative<pw::CloseRequested>(event)) {
    action = lifecycle::Action::Finish;
  } else if (const auto* key = std::get_if<pw::KeyInput>(&event)) {
    if (key->key != pw::Key::Escape && key->key != pw::Key::F6 && key->key != pw::Key::F7) return false;
    // Releases, repeats and synthetic presses of these keys end here too, so none reaches the
    // plain Escape handling.
    if (!key->pressed || key->repeat || key->synthetic) return true;
    action = key->key == pw::Key::F6   ? lifecycle::Action::Reattach
             : key->key == pw::Key::F7 ? lifecycle::Action::Resume
                                       : lifecycle::Action::Finish;
  } else {
    return false;
  }
  cancel_gameplay();
  if (auto requested = local_lifecycle->request(*action); !requested) {
    fail(loop, std::move(requested.error()));
    return true;
  }
  // The world turns modal at once: no gameplay input reaches the session while the request is
  // pending.
  refresh_joined_gates();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Highlights panel

void App::service_highlights() { public_highlight::service_highlights(highlights, *this); }

Result<std::pair<joined::HighlightReader, sl_client_core::Recording>> App::capture_highlight() {
  const joined::PublicJoinedFrame* presentation = source.presentation();
  if (presentation == nullptr) return std::unexpected(Error(ErrorCode::Capture, "no public session"));
  return presentation->capture_highlight(*source.joined_host());
}

Result<joined::HighlightReader> App::highlight_reader() {
  const joined::PublicJoinedFrame* presentation = source.presentation();
  if (presentation == nullptr) return std::unexpected(Error(ErrorCode::Capture, "no public session"));
  return presentation->highlight_reader(*source.joined_host());
}

Result<void> App::prepare_highlight(const joined::LocalHighlight& view) {
  const joined::PublicJoinedFrame* presentation = source.presentation();
  if (presentation == nullptr) return std::unexpected(Error(ErrorCode::Capture, "no public session"));
  // The frame is only a test of the view against the public presentation and is dropped: a
  // window without area (minimised) tests it at one pixel, so its size never refuses a playback.
  const std::uint32_t width = std::max<std::uint32_t>(dimensions.width, 1);
  const std::uint32_t height = std::max<std::uint32_t>(dimensions.height, 1);
  auto frame = presentation->prepare_highlight(*source.joined_host(), view, width, height);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return {};
}

public_highlight::HighlightWindow::Custody App::hold_highlight() {
  // The file stays open, and so in the drive's custody, for as long as the job holds it.
  return [](const std::string& path) -> std::shared_ptr<const void> {
    auto held = drive::hold_highlight(path);
    if (!held) return nullptr;
    return std::make_shared<const sl_platform::fs::File>(std::move(*held));
  };
}

}  // namespace sl_client_gpu::native_window
