/*
 * Drives saving, opening and seeking of local highlights through at most one background job. A
 * request waits in action_ until service_highlights takes it and hands the slow work to
 * Panel::start; a later call collects the outcome through Panel::poll and binds a loaded view to
 * the window. The current view is replaced only after the window has accepted the new one, so a
 * failed operation leaves playback as it was. Closing the panel blocks further jobs and settles
 * the one in hand.
 */
#include "sl_client_gpu/native_window/public_highlight.hpp"

#include "sl_platform/text.hpp"

namespace sl_client_gpu::public_highlight {

using joined::Completion;
using joined::HighlightJob;
using joined::LocalHighlight;
using joined::Saved;

namespace {

std::string saved_notice(const std::string& path) {
  return "Saved on this device: " + path + ". Nothing submitted.";
}

std::string refused_notice(const Error& error) {
  return "Local operation refused: " + error.display() + ". Previous view retained.";
}

}  // namespace

void Panel::set_path(std::string_view path) {
  // Cut at 512 characters (code points), never inside one.
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < path.size() && characters < PATH_LIMIT) {
    const auto cp = sl_platform::text::decode_utf8(path, at);
    // A byte that does not decode counts as one character, so the loop advances on malformed text
    // too.
    at += cp ? cp->length : 1;
    ++characters;
  }
  path_.assign(path.substr(0, at));
}

// Queues an action for the next service_highlights call and returns false if it cannot. All checks
// come before path_ and action_ are written, so a refusal changes nothing.
bool Panel::developer(Action action, const std::optional<std::string>& path) {
  if (closed_ || job_ || action_) return false;
  if (action.kind == Action::Kind::Seek && (!view_ || action.cursor > view_->last_cursor())) return false;
  if (path) {
    // The limit applies to bytes here, whereas set_path counts characters: 300 two-byte characters
    // fit there but, at 600 bytes, are refused here.
    if (!sl_platform::text::is_valid_utf8(*path) || path->size() > PATH_LIMIT) return false;
    path_ = *path;
  }
  // A plain load becomes a drive load, so that the job takes custody of the file before reading
  // it.
  if (action.kind == Action::Kind::Load) action = Action::drive_load();
  action_ = action;
  return true;
}

std::string Panel::developer_snapshot() const {
  const auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  // An action still waiting counts as pending, not just a running job, so there is no gap between
  // the request and the start of its work.
  std::string out = "{\"pending\":" + flag(job_.has_value() || action_.has_value());
  out += ",\"playback\":" + flag(view_ != nullptr);
  out += ",\"cursor\":" + (view_ ? std::to_string(view_->cursor()) : std::string("null"));
  out += ",\"last_cursor\":" + (view_ ? std::to_string(view_->last_cursor()) : std::string("null"));
  out += ",\"closed\":" + flag(closed_);
  out += ",\"operation\":";
  sl_platform::text::append_quoted(out, drive_result_.empty() ? std::string_view("unknown") : drive_result_);
  out += "}";
  return out;
}

void Panel::start(std::function<Result<Completion>()> job) {
  if (closed_) return;
  if (job_) {
    notice_ = "Local operation already in progress";
    return;
  }
  auto started = HighlightJob::start(std::move(job));
  // job_ is still empty on this path, so a later action can try again.
  if (!started) {
    drive_result_ = "failed";
    notice_ = "Local worker unavailable: " +
              std::string(joined::highlight::io_description(sl_platform::fs::io_kind_from_errno(started.error().value())));
    return;
  }
  job_.emplace(std::move(*started));
  drive_result_ = "pending";
  notice_ = std::string(PENDING_NOTICE);
}

// Returns a view only when a load or seek has succeeded; null covers no job, a running job, a
// failure and a finished save. The caller must bind the returned view, as view_ is not touched
// here.
std::unique_ptr<LocalHighlight> Panel::poll() {
  if (!job_ || !job_->finished()) return nullptr;
  auto result = job_->take();
  // Emptied before the result is examined, so every outcome frees the slot for the next job.
  job_.reset();
  if (!result) {
    drive_result_ = "failed";
    notice_ = refused_notice(result.error());
    return nullptr;
  }
  if (auto* saved = std::get_if<Saved>(&*result)) {
    drive_result_ = "saved";
    notice_ = saved_notice(saved->path);
    return nullptr;
  }
  drive_result_ = "loaded-awaiting-bind";
  return std::make_unique<LocalHighlight>(std::move(std::get<LocalHighlight>(*result)));
}

Result<void> Panel::shutdown() {
  // Set first, so that start and developer refuse from here on.
  closed_ = true;
  action_.reset();
  if (!job_) return {};
  if (!job_->finished()) {
    // The thread is let go: it may still finish before the process exits.
    job_.reset();
    notice_ = std::string(CLOSED_PENDING_NOTICE);
    return std::unexpected(Error(ErrorCode::Capture, CLOSED_PENDING_NOTICE));
  }
  // A finished job that was not polled still has its result reported. A loaded view is dropped, as
  // there is no window left to show it.
  auto result = job_->take();
  job_.reset();
  if (!result) {
    notice_ = refused_notice(result.error());
    return std::unexpected(std::move(result.error()));
  }
  if (auto* saved = std::get_if<Saved>(&*result)) {
    notice_ = saved_notice(saved->path);
    return {};
  }
  notice_ = "Local operation completed; playback was not opened before close.";
  return {};
}

void service_highlights(Panel& panel, HighlightWindow& window) {
  // 1. A finished job; a loaded view is bound through the public presentation.
  if (auto loaded = panel.poll()) {
    if (window.public_joined()) {
      if (auto accepted = window.prepare_highlight(*loaded); accepted) {
        panel.drive_result_ = "loaded";
        // The cursor is read before loaded is moved into view_; it puts the slider at the position
        // of the new view.
        panel.seek_cursor_ = loaded->cursor();
        panel.view_ = std::move(loaded);
        panel.notice_ = "Local playback; the live session remains separate.";
      } else {
        panel.drive_result_ = "failed";
        panel.notice_ = "Public playback refused: " + accepted.error().display() + ". Previous view retained.";
      }
    }
  }
  // 2. Gameplay input is cancelled once when the panel begins to block.
  const bool blocks = panel.blocks_gameplay();
  if (blocks && !panel.blocked_last_) window.cancel_gameplay();
  panel.blocked_last_ = blocks;
  // 3. The pending action.
  if (!panel.action_) return;
  const Action action = *panel.action_;
  // Cleared before the checks below, so an action that meets a running job is dropped rather than
  // retried later.
  panel.action_.reset();
  if (panel.job_ || !window.public_joined()) return;
  // 4-5.
  const std::string path = panel.path_;
  switch (action.kind) {
    case Action::Kind::Live:
      panel.drive_result_ = "live";
      panel.view_.reset();
      panel.open_ = false;
      panel.notice_ = "Returned to the actual live session.";
      break;
    case Action::Kind::Save: {
      // The capture is made here, at the time of the request; only the file write goes to the job.
      auto captured = window.capture_highlight();
      if (!captured) {
        panel.drive_result_ = "failed";
        panel.notice_ = "Capture refused: " + captured.error().display();
        break;
      }
      // std::function needs a copyable callable, and a shared pointer lets the job be copied
      // without copying the recording.
      auto shared = std::make_shared<std::pair<joined::HighlightReader, sl_client_core::Recording>>(std::move(*captured));
      panel.start([shared, path]() -> Result<Completion> {
        if (auto saved = shared->first.save_new(path, shared->second); !saved)
          return std::unexpected(std::move(saved.error()));
        return Completion{Saved{path}};
      });
      break;
    }
    case Action::Kind::Load:
    case Action::Kind::DriveLoad: {
      auto reader = window.highlight_reader();
      if (!reader) {
        panel.drive_result_ = "failed";
        panel.notice_ = "Open refused: " + reader.error().display();
        break;
      }
      // Stays empty for a plain Load, and the job then skips the custody step.
      HighlightWindow::Custody hold;
      if (action.kind == Action::Kind::DriveLoad) hold = window.hold_highlight();
      panel.start([reader = std::move(*reader), path, hold]() -> Result<Completion> {
        std::shared_ptr<const void> custody;  // kept until the job ends
        if (hold) {
          // Custody is taken before the file is read; a null result ends the job without reading.
          custody = hold(path);
          if (!custody) return std::unexpected(Error(ErrorCode::Capture, "local highlight source refused"));
        }
        auto view = reader.load(path);
        if (!view) return std::unexpected(std::move(view.error()));
        return Completion{std::move(*view)};
      });
      break;
    }
    case Action::Kind::Seek: {
      // The view may have gone since the seek was requested.
      if (!panel.view_) break;
      // A seek produces a new view, which goes through poll and prepare_highlight just as a loaded
      // file does.
      auto seek = panel.view_->seek_job(static_cast<std::size_t>(action.cursor));
      panel.start([seek = std::move(seek)]() -> Result<Completion> {
        auto view = seek();
        if (!view) return std::unexpected(std::move(view.error()));
        return Completion{std::move(*view)};
      });
      break;
    }
  }
  // 6.
  window.refresh_joined_gates();
}

}  // namespace sl_client_gpu::public_highlight
