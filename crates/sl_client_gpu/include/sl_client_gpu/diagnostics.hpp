#pragma once
// diagnostics: local, consented records of the presentation cadence. Nothing is uploaded.
//
//   FrameWindow window;                                   // 512 fixed samples, no allocation
//   window.presented(16'667us * k, Platform::Linux, Profile::Standard)   // a summary per >= 1 s
//
//   auto diag = NativeDiagnostics::start(inputs);         // lines file + pretty context file
//   diag->presented(tick);                                // once per successful present
//   std::move(*diag).finish(std::cout);                   // "fixture diagnostics: ..." and stop
//
//   destination("/tmp/run.jsonl", "/home/me/.local/share/tessary/reports")   // the checked path
//
// The fixture window's diagnostics emit one `client.performance` telemetry event per completed
// window through a queue of 8 records; the collector thread "tessary-diagnostics" writes them
// with a LocalSink: at most 64 records and 256 KiB per file, each batch whole or not at all.
// `presented` does no I/O and never blocks the frame.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_client_gpu/lib.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_intent/presentation.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "sl_telemetry/collect.hpp"
#include "sl_telemetry/event.hpp"
#include "sl_telemetry/queue.hpp"

namespace sl_client_gpu::diagnostics {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;
using sl_telemetry::ClientPerformance;
using sl_telemetry::Platform;
using sl_telemetry::Profile;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// error: Error of code Diagnostics with `detail`; every refusal of the diagnostics is made here.
Error error(std::string_view detail);

// platform: the telemetry platform of this build (Linux here).
Platform platform() noexcept;

// utc
//   YYYY-MM-DDTHH:MM:SS.mmmZ of `time` (milliseconds truncated), by arithmetic alone: no locale,
//   time zone or subprocess. None before the Unix epoch or after 9999-12-31T23:59:59.999Z.
std::optional<sl_telemetry::UtcTimestamp> utc(SystemTime time);
SystemTime system_now();

// leave_process
//   Ends the process at once with `code` after flushing the standard streams, skipping static
//   destruction. The way out when a diagnostics thread (collector or cadence writer) did not end
//   within its bound: a detached thread must never run into the process's exit.
[[noreturn]] void leave_process(int code);
// Notes that a diagnostics thread outlived its bound (read by the program's exit; never touched
// by the thread itself).
void note_thread_still_running() noexcept;
bool thread_still_running() noexcept;

// The telemetry profile of an admitted pack's asset profile, name for name.
Profile profile_of(sl_content::AssetProfile profile) noexcept;

// ---------------------------------------------------------------------------------------------
// FrameWindow

inline constexpr std::size_t WINDOW_SAMPLES = 512;
inline constexpr std::uint64_t STALL_US = 50'000;

// FrameWindow
//   Complete, contiguous windows of at least one second of intervals between successful
//   presents. A gap over 5 s, a clock that stands still or runs backwards, an interval under one
//   microsecond or a 513th interval discards the window (counted in unavailable_windows, never
//   published). Instants are durations since the owner's start instant. Single-threaded.
class FrameWindow {
 public:
  // presented
  //   Feeds one present at `now`; a summary when this present closes a window (which then also
  //   opens the next one), else none.
  std::optional<ClientPerformance> presented(Duration now, Platform platform, Profile profile) noexcept;

  std::uint64_t unavailable_windows() const noexcept { return unavailable_windows_; }
  std::optional<Duration> first() const noexcept { return first_; }
  std::size_t count() const noexcept { return count_; }

 private:
  void discard(Duration now) noexcept;

  std::optional<Duration> last_;
  std::optional<Duration> first_;
  std::array<std::uint64_t, WINDOW_SAMPLES> samples_{};
  std::size_t count_ = 0;
  std::uint64_t unavailable_windows_ = 0;
};

// ---------------------------------------------------------------------------------------------
// LocalSink

inline constexpr std::uint64_t RETAIN_EVENTS = 64;
inline constexpr std::uint64_t RETAIN_BYTES = 262'144;

// LocalSink
//   Appends JSON lines to a file it owns (unbuffered: each record is two writes, its text and its
//   line feed). Every record is charged its length plus one before it is written, and the charge
//   stays when the write fails; once a cap is reached, later batches and records are refused.
//   Used by one thread at a time: the telemetry collector, or the public cadence writer.
class LocalSink final : public sl_telemetry::Sink {
 public:
  explicit LocalSink(sl_platform::fs::File file) noexcept : file_(std::move(file)) {}

  // A batch is written whole or refused whole: Rejected when it does not fit the records or
  // bytes left (nothing written, nothing charged); Unavailable on a failed write.
  std::expected<void, sl_telemetry::SinkFailure> write_batch(
      std::span<const sl_telemetry::CollectedEvent> batch) override;

  // One record encoded as compact JSON with members in byte order; false when it does not fit
  // or the write fails (the charge then stays).
  bool public_record(const sl_platform::json::Value& record);

  // Flushes the file's data and metadata to storage.
  bool sync() const;

  std::uint64_t events() const noexcept { return events_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  bool write_line(std::string_view text) const;

  sl_platform::fs::File file_;
  std::uint64_t events_ = 0;
  std::uint64_t bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Build provenance as the diagnostics read it

// What the diagnostics need of the build: its source commit (40 hex digits, if any), the hash
// of the running executable and the build's source receipt.
struct Provenance {
  std::optional<std::string> source_commit;
  std::function<Result<std::array<std::uint8_t, 32>>()> executable_sha256;
  std::function<sl_platform::json::Value()> source_receipt;
};

// The fixture that the native diagnostics describe.
struct FixtureIdentity {
  sl_intent::CatalogIdentity catalog;
  std::string fixture_source_sha256;  // lower-case hex of the smoke fixture unit's source text
};

// This build's provenance (its recorded commit, its executable's digest and its receipt) and the
// smoke fixture's identity (its catalog and the digest of its embedded source unit).
Provenance build_provenance();
FixtureIdentity smoke_fixture();

// The observability catalog the program carries (data/v3/observability.json) and its path.
inline constexpr std::string_view TELEMETRY_CATALOG_PATH = "data/v3/observability.json";
std::span<const std::uint8_t> observability_catalog() noexcept;

// ---------------------------------------------------------------------------------------------
// NativeDiagnostics

// The context file beside a lines file: the file name's extension (after its last dot, unless
// that dot starts the name) replaced by "context.json", or ".context.json" appended.
std::string context_path(const std::string& lines_path);

struct NativeInputs {
  std::string path;             // the lines file
  std::string manifest_sha256;  // the admitted pack's manifest digest, as admission gives it
  sl_content::AssetProfile profile = sl_content::AssetProfile::Standard;
  std::string asset;            // the --asset value
  bool consent = false;         // --consent-diagnostics
  Provenance provenance;
  FixtureIdentity fixture;
};

struct NativeSummary {
  std::uint64_t measured_windows = 0;
  std::uint64_t accepted = 0;
  std::uint64_t sink_drops = 0;
  std::uint64_t unavailable_windows = 0;  // omitted plus discarded
  bool collector_ended = false;           // the collector thread ended within the bound
};

// NativeDiagnostics
//   The fixture window's diagnostics. start, presented and finish run on the window's thread.
class NativeDiagnostics {
 public:
  // start
  //   Refuses (code Diagnostics) without consent, without a source commit, with an executable
  //   that cannot be hashed, a manifest digest that is not 64 hex digits, an existing lines or
  //   context file, a failed context write, a failed channel or collector start.
  static Result<NativeDiagnostics> start(NativeInputs inputs);
  // start for the fixture window: `pack` is the admitted pack the window presents, `asset` the
  // --asset value, `consent` the --consent-diagnostics flag; provenance and fixture of this build.
  static Result<NativeDiagnostics> start(const std::string& path, const sl_content::AdmittedPack& pack,
                                         std::string_view asset, bool consent);

  // presented: one successful present of the frame of `tick`. Never fails, never blocks.
  void presented(std::uint64_t tick);
  // The same with the instants given (the elapsed time since start and the wall clock).
  void presented_at(Duration since_start, SystemTime wall, std::uint64_t tick);

  // finish
  //   Waits at most 200 ms (2 ms polls) for the queued windows to be accepted or dropped, writes
  //   the closing line to `out`, stops the collector and gives it a short bound to end.
  NativeSummary finish(std::ostream& out) &&;

  std::uint64_t measured_windows() const noexcept { return measured_windows_; }
  std::uint64_t omitted_windows() const noexcept { return omitted_windows_; }
  std::uint64_t queued_windows() const noexcept { return queued_windows_; }
  const std::array<std::uint8_t, 32>& session() const noexcept { return session_; }
  // The emitting end, for reading the collector's status.
  const sl_telemetry::Producer& producer() const noexcept { return producer_; }

 private:
  NativeDiagnostics(sl_telemetry::Producer producer, sl_telemetry::Worker worker,
                    std::chrono::steady_clock::time_point started, const std::array<std::uint8_t, 32>& session,
                    Profile profile);

  sl_telemetry::Producer producer_;
  sl_telemetry::Worker worker_;
  std::chrono::steady_clock::time_point started_;
  FrameWindow window_;
  std::array<std::uint8_t, 32> session_;
  std::uint64_t sequence_ = 0;
  Profile profile_;
  std::uint64_t measured_windows_ = 0;
  std::uint64_t omitted_windows_ = 0;
  std::uint64_t queued_windows_ = 0;
};

// The event id of window `sequence` of a session: SHA-256(session || sequence as 8 bytes
// little-endian), first 16 bytes, with the version 4 and variant 1 0 bits set.
std::optional<sl_telemetry::Uuid> event_id(const std::array<std::uint8_t, 32>& session, std::uint64_t sequence);

// ---------------------------------------------------------------------------------------------
// Output paths

// resolved
//   The canonical form of the path's deepest existing ancestor followed by its remaining names.
//   Refuses relative paths, "..", non-UTF-8 and non-portable names, unreachable ancestors.
Result<std::string> resolved(const std::string& path);

// destination
//   The resolved output path when it lies outside the report root (neither inside the other
//   nor equal) and its parent directory exists. Reads the file system, creates nothing.
Result<std::string> destination(const std::string& output, const std::string& report_root);

}  // namespace sl_client_gpu::diagnostics
