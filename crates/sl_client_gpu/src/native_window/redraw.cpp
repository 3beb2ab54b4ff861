// The redraw: at most one presented frame per redraw request, with one recovery per window life
// from a lost device or surface.
#include <unistd.h>

#include "sl_client_gpu/native_window.hpp"

namespace sl_client_gpu::native_window {

namespace pg = sl_platform::gpu;

namespace {

// One write; a failure to write a marker is ignored.
void write_marker(std::string_view text) noexcept {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void App::recover_now() {
  renderer.reset();
  surface.reset();
  ++recoveries;
}

Result<bool> App::redraw() {
  if (!first_redraw_entered) {
    first_redraw_entered = true;
    write_marker(FIRST_REDRAW_MARKER);
  }
  if (faults.before_redraw) faults.before_redraw(*this);
  if (dimensions.width == 0 || dimensions.height == 0) return false;

  // A lost device is rebuilt once, renderer and surface together, and this redraw goes on.
  if (renderer && renderer->device_lost()) {
    if (recoveries >= 1) return std::unexpected(Error(ErrorCode::Device, "device recovery failed repeatedly"));
    recover_now();
    if (auto initialized = initialize_device(); !initialized) return std::unexpected(std::move(initialized.error()));
  }
  if (!surface) return std::unexpected(Error(ErrorCode::Surface, "surface missing"));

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
      acquired = {};
      if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
      return false;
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
      return false;
  }
  const bool suboptimal = acquired.status == pg::SurfaceStatus::Suboptimal;

  // A texture from before a resize does not match the window: drawing the window's size into it
  // would fault the renderer, so the surface is configured again and nothing is presented.
  if (acquired.texture.width() != dimensions.width || acquired.texture.height() != dimensions.height) {
    acquired = {};
    if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
    return false;
  }

  Result<std::optional<Frame>> frame = prepare_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  const pg::TextureView target = acquired.texture.create_view();
  if (!renderer) return std::unexpected(Error(ErrorCode::Device, "device missing"));
  if (*frame) {
    if (auto timed = renderer->set_presentation_time(std::chrono::steady_clock::now() - started); !timed)
      return std::unexpected(std::move(timed.error()));
    if (auto drawn = renderer->render(target, dimensions.width, dimensions.height, **frame); !drawn)
      return std::unexpected(std::move(drawn.error()));
  } else {
    clear_waiting_surface(*renderer, target);
  }
  // The report overlay paints its pass over the same target here, and the highlights worker is
  // serviced, once they land.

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

  ++presented;
  if (presented == 1) write_marker(FIRST_PRESENTED_MARKER);
  // The public diagnostics, the observation and the native diagnostics hear of the frame here
  // once they land.
  if (suboptimal || shown == pg::SurfaceStatus::Suboptimal) {
    if (auto configured = configure(); !configured) return std::unexpected(std::move(configured.error()));
  }
  return true;
}

}  // namespace sl_client_gpu::native_window
