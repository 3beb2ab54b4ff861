#pragma once
// drive: the window's handle of the GUI drive: the checked drive directory, the session id, the
// worker thread and the window's ends of its two channels and flags.
//
//   auto drive = prepare_gui_drive("/tmp/run-7/drive", {kit_file, report_dir}, content_roots);
//   while (auto command = drive->take_command()) {         // at most 4 per servicing
//     bool dispatched = ...;                              // the window carries it out
//     drive->send_ack(command->id, dispatched, std::nullopt);
//   }
//
// Neither side ever waits on a channel: a reply the worker cannot take (channel full, worker
// gone) ends the drive for the rest of the run, exactly as if the worker had stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/native_window/drive/protocol.hpp"
#include "sl_client_gpu/native_window/drive/worker.hpp"
#include "sl_client_gpu/reporting/ui/form.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::native_window::drive {

inline constexpr std::string_view DRIVE_UNAVAILABLE = "local GUI drive unavailable";
// The title of a window that a drive operates; physical input is dropped.
inline constexpr std::string_view DRIVE_TITLE = "Tessary | Automated validation | physical controls disabled";
inline constexpr std::string_view SNAPSHOT_SCHEMA = "tessary.gui-drive.snapshot/1";
inline constexpr std::string_view SNAPSHOT_SCOPE = "disclosed-client-presentation-not-world-proof";
// The per-servicing bound of commands taken from the worker.
inline constexpr std::size_t COMMANDS_PER_SERVICE = 4;
// A screenshot that has not finished this long after its dispatch is given up.
inline constexpr std::chrono::seconds SCREENSHOT_GIVE_UP{10};
inline constexpr std::string_view ACK_SCHEMA = "tessary.gui-drive.ack/1";
inline constexpr std::string_view ACK_MEANING = "dispatch-only-not-server-outcome-or-persistence";
inline constexpr std::uint8_t MAX_SCREENSHOTS = 8;
inline constexpr std::uint8_t MAX_EXPORTS = 4;
// Every microsecond value of a snapshot is capped at 60 s.
inline constexpr std::uint64_t MICROSECOND_CAP = 60'000'000;
// A host service observed at most this long ago is "observed", else "stale".
inline constexpr std::chrono::milliseconds SERVICE_FRESHNESS{250};

using Instant = std::chrono::steady_clock::time_point;

// Whole microseconds from `from` to `to` (truncated), 0 when `to` is not later, at most
// MICROSECOND_CAP.
std::uint64_t capped_us(Instant from, Instant to) noexcept;

// ServiceObservation
//   The last host service callback the drive saw.
struct ServiceObservation {
  std::optional<std::uint64_t> entry_spacing_us;  // from the previous callback's entry; none for the first
  Instant entered;
  std::uint64_t duration_us = 0;
  std::uint64_t deadline_lateness_us = 0;  // 0 when the entry came before the host's deadline
  std::uint64_t pumps = 0;
  std::uint64_t poll_budget_hits = 0;
};

// The service sub-document of a snapshot, aged against `now`.
sl_platform::json::Value service_snapshot(const ServiceObservation& observation, Instant now);

// transport_snapshot
//   The joined session as the drive reports it: phase, liveness, applied frames, pumps, intents,
//   the core's terminal outcome counts, whether developer input is allowed, and the age of the
//   last applied state frame at `now`.
sl_platform::json::Value transport_snapshot(const joined::DiagnosticHost& host, Instant now);

// The joined host's key of a "hold" key.
joined::Key host_key(Key key) noexcept;
// The report form's field of a "report_edit" field.
reporting::ui::TextField report_field(TextField field) noexcept;

// A new drive session id: 32 lower-case hexadecimal digits from the system's random source.
std::string new_session_id();

// The acknowledgement document of one command: "dispatched" or "refused", with the snapshot
// document for the "snapshot" verb and null otherwise.
sl_platform::json::Value ack_document(std::string_view session, std::uint64_t id, bool dispatched,
                                      std::optional<sl_platform::json::Value> snapshot);

// PendingScreenshot
//   A still capture in flight on the GPU: the servicing instant of its dispatch, the command id,
//   the window's drawable size when it started, and the readback.
struct PendingScreenshot {
  Instant started;
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PendingCapture capture;
};

class Drive {
 public:
  Drive(Drive&&) noexcept = default;
  Drive& operator=(Drive&&) noexcept = default;
  // Clears the running flag first, then lets the channel ends go.
  ~Drive();

  const std::string& directory() const noexcept { return directory_; }
  const std::string& session() const noexcept { return session_; }
  bool running() const noexcept { return flags_ && flags_->running.load(std::memory_order_acquire); }
  DriveFlags& flags() noexcept { return *flags_; }

  // One command from the worker, without waiting; nothing when none waits or the worker is gone.
  std::optional<DriveCommand> take_command();
  // Offers one reply without waiting; a full channel or a gone worker clears the running flag.
  void send_reply(DriveReply reply);
  void send_ack(std::uint64_t id, bool dispatched, std::optional<sl_platform::json::Value> snapshot);

  // "<directory>/highlight-3.json" for slot 3.
  std::string highlight_path(std::uint8_t slot) const;
  // "<directory>/report-export-0012" for command 12.
  std::string export_path(std::uint64_t id) const;

  // Replaces the last host service observation (entry and exit of the host's service, the
  // host's deadline read before it, the session's pump and poll-budget counts after it).
  void observe_service(Instant entry, Instant exit, Instant deadline, std::uint64_t pumps,
                       std::uint64_t poll_budget_hits);
  const std::optional<ServiceObservation>& service() const noexcept { return service_; }

  // host_command
  //   "neutral", "hold" and "cycle" on the joined host; true when dispatched. "neutral" selects
  //   the developer input source, cancels input, releases all nine keys, forgets the held key
  //   and arms the drive when the host can take developer input now. "hold" (armed, host ready,
  //   no key held) presses the key until `now` + ms; "cycle" (armed, host ready) presses and
  //   releases Tab, inside ShiftLeft when backwards. Any other verb: false.
  bool host_command(joined::DiagnosticHost& host, const DriveVerb& verb, Instant now);

  // Window-side state of the drive session.
  std::optional<PendingScreenshot> pending_screenshot;
  // The key a "hold" pressed and the instant at which it is released.
  std::optional<std::pair<joined::Key, Instant>> held;
  bool armed = false;
  bool stop_handled = false;
  std::uint8_t screenshots = 0;
  std::uint8_t exports = 0;

 private:
  friend Result<Drive> prepare_gui_drive(const std::string&, std::span<const std::string>, std::span<const std::string>,
                                         std::chrono::milliseconds);
  Drive(sl_platform::thread::Receiver<DriveCommand> commands, sl_platform::thread::Sender<DriveReply> replies,
        std::string directory, std::string session, std::shared_ptr<DriveFlags> flags);

  std::optional<sl_platform::thread::Receiver<DriveCommand>> commands_;
  std::optional<sl_platform::thread::Sender<DriveReply>> replies_;
  std::string directory_;
  std::string session_;
  std::shared_ptr<DriveFlags> flags_;
  std::optional<ServiceObservation> service_;
};

// prepare_gui_drive
//   Checks and creates the drive directory (prepare_drive_directory), makes the session id, the
//   two channels of capacity 4 and the flags, and starts the worker thread, which is never
//   joined. Any failure is Admission "local GUI drive unavailable"; the cause is dropped.
Result<Drive> prepare_gui_drive(const std::string& directory, std::span<const std::string> protected_files,
                                std::span<const std::string> content_roots,
                                std::chrono::milliseconds pause = POLL_INTERVAL);

}  // namespace sl_client_gpu::native_window::drive
