#pragma once
// native_window/public_highlight: the local highlights panel of the public town window.
//
// A player saves the recent disclosed view of the live session to a file on this device, opens
// a matching highlight and plays it back while the live session keeps running, moves the
// playback to another recorded event, and returns to the live view. One local operation runs at
// a time on the worker thread "tessary-local-highlight"; the window only polls it and never
// waits for it, not even at close.
//
//   panel.request(Action::save());                // a button
//   service_highlights(panel, window);            // every servicing and redraw
//   panel.shutdown();                              // once, after the event loop
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sl_client_gpu/joined/public/highlight.hpp"

struct ImGuiContext;

namespace sl_client_gpu::public_highlight {

inline constexpr std::string_view PENDING_NOTICE =
    "Local operation pending. Closing stops waiting; completion is not confirmed.";
inline constexpr std::string_view CLOSED_PENDING_NOTICE =
    "Local highlight still pending at close; completion unconfirmed. A partial file may remain. No automatic retry.";
// The path field holds at most this many characters; a drive path at most this many bytes.
inline constexpr std::size_t PATH_LIMIT = 512;

// A requested panel operation.
struct Action {
  enum class Kind : std::uint8_t { Save, Load, DriveLoad, Seek, Live };
  Kind kind = Kind::Live;
  std::uint64_t cursor = 0;  // Seek

  static constexpr Action save() noexcept { return {Kind::Save}; }
  static constexpr Action load() noexcept { return {Kind::Load}; }
  static constexpr Action drive_load() noexcept { return {Kind::DriveLoad}; }
  static constexpr Action seek(std::uint64_t cursor) noexcept { return {Kind::Seek, cursor}; }
  static constexpr Action live() noexcept { return {Kind::Live}; }
  friend constexpr bool operator==(const Action&, const Action&) = default;
};

// What the panel needs of its window: the public presentation bound to the live host, the
// gameplay cancellation and the gates, and the GUI drive's custody of a drive-named file.
class HighlightWindow {
 public:
  virtual ~HighlightWindow() = default;
  // Whether the window's source is the public town session.
  virtual bool public_joined() const = 0;
  // The world's highlight reader and a copy of the live core's recording.
  virtual Result<std::pair<joined::HighlightReader, sl_client_core::Recording>> capture_highlight() = 0;
  virtual Result<joined::HighlightReader> highlight_reader() = 0;
  // Prepares a frame of `view` through the presentation (the frame is discarded).
  virtual Result<void> prepare_highlight(const joined::LocalHighlight& view) = 0;
  virtual void cancel_gameplay() = 0;
  virtual void refresh_joined_gates() = 0;
  // The GUI drive's custody of a drive-named file, taken on the worker for the length of a job
  // (nullptr when refused). The function must be safe to call from the worker thread.
  using Custody = std::function<std::shared_ptr<const void>(const std::string& path)>;
  virtual Custody hold_highlight() = 0;
};

// The panel's state. Everything runs on the window thread.
class Panel {
 public:
  Panel() = default;

  bool open() const noexcept { return open_; }
  void set_open(bool open) noexcept { open_ = open; }
  const std::string& path() const noexcept { return path_; }
  // The text field: cut at 512 characters.
  void set_path(std::string_view path);
  const std::string& notice() const noexcept { return notice_; }
  const std::optional<Action>& action() const noexcept { return action_; }
  bool has_job() const noexcept { return job_.has_value(); }
  // Whether the running job's thread has finished (its result not yet taken).
  bool job_finished() const noexcept { return job_ && job_->finished(); }
  const joined::LocalHighlight* view() const noexcept { return view_.get(); }
  joined::LocalHighlight* view_mut() noexcept { return view_.get(); }
  std::uint64_t seek_cursor() const noexcept { return seek_cursor_; }
  void set_seek_cursor(std::uint64_t cursor) noexcept { seek_cursor_ = cursor; }
  bool closed() const noexcept { return closed_; }
  const std::string& drive_result() const noexcept { return drive_result_; }

  // The panel's window is open, a playback is shown or a job runs.
  bool blocks_gameplay() const noexcept { return open_ || view_ != nullptr || job_.has_value(); }
  // A button or the slider: replaces any request not yet serviced.
  void request(Action action) noexcept { action_ = action; }
  // A GUI drive request; true when accepted.
  bool developer(Action action, const std::optional<std::string>& path);
  // The drive snapshot: {"pending":..,"playback":..,"cursor":..,"last_cursor":..,"closed":..,"operation":..}.
  std::string developer_snapshot() const;

  // Lays out the panel in the GUI toolkit's current frame of `gui`: the top bar with its
  // "Local highlights" button and state labels, and while open the "Local highlight" window.
  // Buttons and the slider only request actions; `service_highlights` performs them.
  void show(ImGuiContext* gui);

  // Starts a job on the worker thread (refused while one runs or once closed).
  void start(std::function<Result<joined::Completion>()> job);
  // Takes a finished job: a loaded view for binding, or nothing.
  std::unique_ptr<joined::LocalHighlight> poll();
  // Once, after the event loop: never waits for a running job.
  Result<void> shutdown();

 private:
  friend void service_highlights(Panel& panel, HighlightWindow& window);

  bool open_ = false;
  std::string path_;
  std::string notice_;
  std::optional<Action> action_;
  std::optional<joined::HighlightJob> job_;
  std::unique_ptr<joined::LocalHighlight> view_;
  std::uint64_t seek_cursor_ = 0;
  bool blocked_last_ = false;
  bool closed_ = false;
  std::string drive_result_;
};

// The panel's texts need two characters the toolkit's default font lacks (U+2014 em dash, U+2026
// ellipsis): merges them into the default font of `gui` from the embedded DejaVu Sans. Call once
// when the context's fonts are set up, before the atlas is built.
void add_panel_glyphs(ImGuiContext* gui);

// The window-side servicing: binds a loaded playback, cancels gameplay when the panel begins to
// block, and starts the pending action.
void service_highlights(Panel& panel, HighlightWindow& window);

}  // namespace sl_client_gpu::public_highlight
