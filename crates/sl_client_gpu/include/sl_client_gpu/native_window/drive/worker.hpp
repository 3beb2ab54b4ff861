#pragma once
// drive/worker: the GUI drive directory and the worker thread "tessary-local-gui-drive" that owns
// every file of it.
//
// The worker writes "session.json", then polls every 50 ms: it writes at most 4 replies of the
// window (acknowledgements, screenshots, capture documents), and takes at most one
// "command.json" by renaming it to "consuming.json", reading it through a bounded window, parsing
// it and handing the command to the window over a bounded channel. Any refusal ends the run with
// "refused.json"; a cleared running flag or a vanished window ends it quietly.
//
//   auto dir = prepare_drive_directory("/tmp/run-7/drive", {kit_file, report_dir}, content_roots);
//   auto [commands_tx, commands_rx] = sl_platform::thread::bounded_channel<DriveCommand>(4);
//   auto [replies_tx, replies_rx] = sl_platform::thread::bounded_channel<DriveReply>(4);
//   auto flags = std::make_shared<DriveFlags>();
//   spawn_drive_worker(*dir, session, std::move(commands_tx), std::move(replies_rx), flags);
//
// On Linux the directory is held by a descriptor and every operation is relative to it, without
// following links; a link count of 1 and size and modification-time re-checks stand in for the
// share modes Linux does not have (README, "Files and links on Linux").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sl_client_gpu/native_window/drive/protocol.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::native_window::drive {

inline constexpr std::string_view WORKER_THREAD_NAME = "tessary-local-gui-drive";
inline constexpr std::string_view STORAGE_REFUSED_TEXT = "local drive storage refused";

inline constexpr std::string_view SESSION_FILE = "session.json";
inline constexpr std::string_view COMMAND_FILE = "command.json";
inline constexpr std::string_view CONSUMING_FILE = "consuming.json";
inline constexpr std::string_view REFUSAL_FILE = "refused.json";

inline constexpr std::string_view SESSION_SCHEMA = "tessary.gui-drive.session/1";
inline constexpr std::string_view SESSION_STATUS = "channel-only-not-authenticated";
inline constexpr std::string_view CAPTURE_SCHEMA = "tessary.gui-drive.capture/1";
inline constexpr std::string_view CAPTURE_SCOPE = "disclosed-scene-only-no-report-overlay";
inline constexpr std::string_view REFUSAL_SCHEMA = "tessary.gui-drive.refusal/1";

inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};
inline constexpr std::size_t CHANNEL_CAPACITY = 4;
inline constexpr std::size_t MAX_REPLIES_PER_PASS = 4;
inline constexpr std::size_t MAX_JSON_BYTES = 131'072;
inline constexpr std::uint32_t MAX_SCREENSHOT_WIDTH = 1920;
inline constexpr std::uint32_t MAX_SCREENSHOT_HEIGHT = 1080;
inline constexpr std::size_t MAX_PNG_BYTES = 16'777'216;

// StorageError
//   The storage refusal ("local drive storage refused") or an operating-system error passed on.
struct StorageError {
  bool refused = true;
  sl_platform::fs::IoError io{};  // when not refused

  std::string display() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
template <class T>
using StorageResult = std::expected<T, StorageError>;

// The one refusal of the drive storage.
StorageError storage_refused() noexcept;

// DriveReply
//   What the window sends the worker to write.
struct DriveReply {
  struct Ack {
    std::uint64_t id = 0;
    sl_platform::json::Value document;  // the acknowledgement document
  };
  struct Screenshot {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, 4 bytes a pixel, top row first
  };
  struct ScreenshotUnavailable {
    std::uint64_t id = 0;
  };
  std::variant<Ack, Screenshot, ScreenshotUnavailable> kind;
};

// DriveFlags
//   The two flags the worker shares with the window. `running` (created true) is cleared by
//   whichever side ends the channel; `capture` is set by the window while a screenshot is in flight
//   and cleared by the worker once it has tried to write the PNG.
struct DriveFlags {
  std::atomic<bool> running{true};
  std::atomic<bool> capture{false};
};

// "ack-0007.json", "screenshot-0512.png": the id in decimal, at least four digits.
std::string numbered_name(std::string_view prefix, std::uint64_t id, std::string_view extension);

// require_plain
//   The entry described by `info` (metadata read without following links) is not a link and is a
//   directory when `want_dir`, otherwise a regular file with exactly one name.
StorageResult<void> require_plain(const sl_platform::fs::FileInfo& info, bool want_dir);

// check_custody
//   The open file is a regular file with exactly one name.
StorageResult<void> check_custody(const sl_platform::fs::File& file);

// The directory two levels above this client package, as recorded by the build.
std::string build_workspace_root();

// prepare_drive_directory
//   Checks the absolute `path` (nothing there yet, its parent and every ancestor plain
//   directories, not nested either way with the workspace root, with the directory of each of
//   `source_files` or with any of `content_roots`) and creates it, one level, mode 0700. Returns
//   the created path (canonical parent joined with the name).
StorageResult<std::string> prepare_drive_directory(const std::string& path, std::span<const std::string> source_files,
                                                   std::span<const std::string> content_roots,
                                                   const std::string& workspace_root = build_workspace_root());

// open_drive_directory
//   The directory at `path`, held by a descriptor; the final component must not be a link.
StorageResult<sl_platform::fs::Dir> open_drive_directory(const std::string& path);

// write_drive_json
//   Writes `value` compactly, members in ascending byte order, as the new file `name`; at most
//   MAX_JSON_BYTES. The file is created under its final name and then written.
StorageResult<void> write_drive_json(const sl_platform::fs::Dir& dir, std::string_view name,
                                     const sl_platform::json::Value& value);

// write_drive_screenshot
//   Writes an 8-bit RGBA PNG of 1..1920 x 1..1080 pixels (`pixels` exactly width x height x 4
//   bytes, checked before anything is created) as the new file `name`, at most MAX_PNG_BYTES.
StorageResult<void> write_drive_screenshot(const sl_platform::fs::Dir& dir, std::string_view name, std::uint32_t width,
                                           std::uint32_t height, std::span<const std::uint8_t> pixels);

// hold_highlight
//   Opens the plain regular file at `path` for reading without following a link, for the
//   highlight loader to keep while it reads.
StorageResult<sl_platform::fs::File> hold_highlight(const std::string& path);

// The documents the worker writes.
sl_platform::json::Value session_document(std::string_view session);
sl_platform::json::Value refusal_document(std::string_view session);

// drive_worker_loop
//   The worker's loop; success when it stopped quietly. `pause` is the wait after each pass
//   (POLL_INTERVAL; tests shorten it).
StorageResult<void> drive_worker_loop(const std::string& directory, const std::string& session,
                                      sl_platform::thread::Sender<DriveCommand>& commands,
                                      sl_platform::thread::Receiver<DriveReply>& replies, DriveFlags& flags,
                                      std::chrono::milliseconds pause = POLL_INTERVAL);

// run_drive_worker
//   The body of "tessary-local-gui-drive": the loop, "refused.json" after a failure (its own
//   failure ignored), then the running flag cleared.
void run_drive_worker(const std::string& directory, const std::string& session,
                      sl_platform::thread::Sender<DriveCommand> commands,
                      sl_platform::thread::Receiver<DriveReply> replies, const std::shared_ptr<DriveFlags>& flags,
                      std::chrono::milliseconds pause = POLL_INTERVAL);

// spawn_drive_worker
//   Starts run_drive_worker on a detached thread named WORKER_THREAD_NAME.
std::expected<void, std::error_code> spawn_drive_worker(std::string directory, std::string session,
                                                        sl_platform::thread::Sender<DriveCommand> commands,
                                                        sl_platform::thread::Receiver<DriveReply> replies,
                                                        std::shared_ptr<DriveFlags> flags,
                                                        std::chrono::milliseconds pause = POLL_INTERVAL);

}  // namespace sl_client_gpu::native_window::drive
