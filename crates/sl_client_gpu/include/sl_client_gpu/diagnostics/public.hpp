#pragma once
// diagnostics/public: the public window's cadence file "tessary.public-window-diagnostics/1".
//
//   auto cold = ColdStart::begin();                        // before admission and connect
//   auto prepared = PublicDiagnostics::prepare(path, report_root, cold, provenance);
//   auto diag = std::move(*prepared).bind(context);        // once the session exists
//   diag->presented(instant, session_state(...), w, h, View::Live);   // after each present
//   diag->service(instant, state);                         // at every wake
//   std::move(*diag).finish(state, End::WindowReturned, std::cerr);
//
// Rows are complete one-second windows (FrameWindow) timed from the cold start, sent in batches
// of at most 32 rows about every 30 s to the writer thread "public-cadence" over a channel of two
// messages. The window's thread never writes, flushes or waits on the channel; finish waits for
// the writer at most 200 ms. A file is a completed capture only when it ends with the end record
// and the writer synced it.
//
// (The namespace is `public_`: `public` is a C++ keyword.)
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sl_client_gpu/diagnostics.hpp"
#include "sl_platform/gpu.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::joined {
class DiagnosticHost;
}

namespace sl_client_gpu::diagnostics::public_ {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view SCHEMA = "tessary.public-window-diagnostics/1";
inline constexpr std::string_view WRITER_THREAD = "public-cadence";
inline constexpr std::size_t ROWS = 32;
inline constexpr std::chrono::seconds BATCH_TIME{30};
inline constexpr std::size_t QUEUE = 2;
inline constexpr std::size_t CONTEXT_BOUND = 32'768;
inline constexpr std::size_t MAX_ADAPTERS = 2;

// ---------------------------------------------------------------------------------------------
// Cold start

// ColdStart: the instant the public-joined start began, the zero of every public cadence time.
class ColdStart {
 public:
  static ColdStart begin();
  // The same from given clock readings; the wall-clock value is absent before the Unix epoch.
  static ColdStart at(Instant monotonic, SystemTime wall);

  Instant monotonic() const noexcept { return monotonic_; }
  std::optional<std::uint64_t> unix_ms() const noexcept { return unix_ms_; }

 private:
  ColdStart(Instant m, std::optional<std::uint64_t> ms) : monotonic_(m), unix_ms_(ms) {}
  Instant monotonic_;
  std::optional<std::uint64_t> unix_ms_;
};

// ---------------------------------------------------------------------------------------------
// Values

// The public owner's diagnostic context: one JSON object. Grants nothing.
struct Context {
  sl_platform::json::Value value;
};

enum class End : std::uint8_t { WindowReturned, WindowError };
std::string_view end_text(End end) noexcept;  // "returned" / "error"

enum class View : std::uint8_t { Waiting, Live, Highlight };
constexpr std::uint64_t code(View view) noexcept { return static_cast<std::uint64_t>(view); }

// Session state codes: 0 unknown, 1 fresh, 2 awaiting state, 3 stopped.
enum class SessionPhase : std::uint8_t { AwaitingState, Live, Stopped };
std::uint64_t session_state(SessionPhase phase, bool transport_fresh) noexcept;
// The code of a host's development session: stopped 3, awaiting state 2, live 1 while its
// transport's liveness is fresh, else 0.
std::uint64_t session_state(const joined::DiagnosticHost& host) noexcept;

// start_us, end_us, intervals, p50_us, p95_us, p99_us, max_us, stalls_over_50ms, ending_width,
// ending_height, ending_session_state, ending_view, adapter_generation.
using Row = std::array<std::uint64_t, 13>;
extern const std::array<std::string_view, 13> ROW_NAMES;

// Whole microseconds of a non-negative duration.
std::optional<std::uint64_t> micros(Duration d) noexcept;

// One embedded public source unit: its path label and bytes.
struct SourceUnit {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};
std::span<const SourceUnit> public_source_units() noexcept;

// The writer's state byte.
enum class WriterState : std::uint8_t { Pending = 0, Writing = 1, Synced = 2, Failed = 3 };

// ---------------------------------------------------------------------------------------------
// Messages to the writer

struct Batch {
  std::uint64_t sequence = 0;
  std::optional<std::uint64_t> start_us;
  std::optional<std::uint64_t> end_us;
  std::vector<Row> rows;
  std::uint64_t unavailable_windows = 0;
  std::uint64_t dropped_batches = 0;
  sl_platform::json::Value adapters;
  std::uint64_t session_state = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> initial_window_size;
};
struct ContextRecord {
  sl_platform::json::Value record;
};
struct EndRecord {
  sl_platform::json::Value record;
};
using Message = std::variant<ContextRecord, Batch, EndRecord>;

// The windows record of a batch.
sl_platform::json::Value windows_record(const Batch& batch);

// What the writer shares with the collector.
struct WriterShared {
  std::atomic<std::uint8_t> state{0};
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;   // guarded by lock; the thread's last action
  bool normal = false;  // guarded by lock; the body returned instead of failing unexpectedly
};

// The writer thread's body: context first, batches, end record, sync.
void run_writer(LocalSink sink, sl_platform::thread::Receiver<Message> messages, WriterShared& shared);

// ---------------------------------------------------------------------------------------------
// Collector

struct FinishReport {
  bool complete = false;      // writer ended normally within 200 ms, End taken, state 2
  bool writer_ended = false;  // the writer thread is gone
  std::uint64_t dropped_batches = 0;
};

class PreparedDiagnostics;

// PublicDiagnostics
//   The recording collector. Every operation runs on the window's thread and never fails.
class PublicDiagnostics {
 public:
  PublicDiagnostics(PublicDiagnostics&&) noexcept = default;
  PublicDiagnostics& operator=(PublicDiagnostics&&) noexcept = default;

  // prepare
  //   Checks provenance and the output path, creates the file new and starts the writer.
  //   Refuses (code Diagnostics) with "public diagnostic provenance unavailable", a refusal of
  //   `destination`, "public diagnostic output unavailable" or "public diagnostic collector
  //   unavailable".
  static Result<PreparedDiagnostics> prepare(const std::string& output, const std::string& report_root,
                                             ColdStart cold, const Provenance& provenance);

  // A collector over a channel whose receiving end the caller keeps (an owner running its own
  // writer, or a test holding the writer still). `shared` is where that writer reports.
  static PublicDiagnostics over_channel(sl_platform::thread::Sender<Message> sender,
                                        std::shared_ptr<WriterShared> shared, Instant started) {
    return PublicDiagnostics(std::move(sender), std::move(shared), started);
  }

  void window_created(std::uint32_t width, std::uint32_t height);
  void adapter(const sl_platform::gpu::AdapterInfo& info);
  void presented(Instant instant, std::uint64_t state, std::uint32_t width, std::uint32_t height, View view);
  void service(Instant instant, std::uint64_t state);
  // finish: the final batch, the end record (`state` none without a session), close, wait at
  // most 200 ms, and one line "public diagnostics: ..." on `err`.
  FinishReport finish(std::optional<std::uint64_t> state, End end, std::ostream& err) &&;
  // The same with the finishing instant given.
  FinishReport finish_at(Instant now, std::optional<std::uint64_t> state, End end, std::ostream& err) &&;
  // The same over the public session's host (none when the window no longer has one).
  void presented(Instant instant, const joined::DiagnosticHost& host, std::uint32_t width, std::uint32_t height,
                 View view);
  void service(Instant instant, const joined::DiagnosticHost& host);
  FinishReport finish(const joined::DiagnosticHost* host, End end, std::ostream& err) &&;

  std::uint64_t sequence() const noexcept { return sequence_; }
  std::uint64_t dropped_batches() const noexcept { return dropped_batches_; }
  std::uint64_t presents() const noexcept { return presents_; }
  std::optional<std::uint64_t> first_present_us() const noexcept { return first_present_us_; }
  std::optional<std::uint64_t> first_disclosed_us() const noexcept { return first_disclosed_us_; }
  bool clock_unknown() const noexcept { return clock_unknown_; }
  bool adapter_unknown() const noexcept { return adapter_unknown_; }
  const std::vector<Row>& pending_rows() const noexcept { return rows_; }
  WriterState writer_state() const noexcept;
  // What the writer reports; it outlives this collector.
  std::shared_ptr<const WriterShared> writer() const noexcept { return shared_; }

 private:
  friend class PreparedDiagnostics;
  PublicDiagnostics(sl_platform::thread::Sender<Message> sender, std::shared_ptr<WriterShared> shared,
                    Instant started);

  // Feeds the samples; true when the batch is due.
  bool feed(Duration elapsed, std::uint32_t width, std::uint32_t height, View view);
  void flush(Duration elapsed);

  std::optional<sl_platform::thread::Sender<Message>> sender_;
  std::shared_ptr<WriterShared> shared_;
  Instant started_;
  // Samples
  FrameWindow window_;
  std::vector<Row> rows_;
  Duration batch_start_{0};
  std::optional<std::uint64_t> first_present_us_;
  std::optional<std::uint64_t> first_disclosed_us_;
  std::uint64_t presents_ = 0;
  bool clock_unknown_ = false;
  // Batches
  std::uint64_t sequence_ = 0;
  std::uint64_t dropped_batches_ = 0;
  sl_platform::json::Value adapters_ = sl_platform::json::Value::array();
  bool adapter_unknown_ = false;
  std::uint64_t session_state_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> initial_window_size_;
};

// PreparedDiagnostics
//   A collector whose file and writer exist but which has no session context and records
//   nothing. Dropping it closes the channel: the writer ends with nothing written (state 3).
class PreparedDiagnostics {
 public:
  // bind: publishes the context record. Refuses with "public diagnostic context bound" (over
  // 32,768 bytes) or "public diagnostic context unavailable" (the channel did not take it).
  Result<PublicDiagnostics> bind(Context context) &&;

  WriterState writer_state() const noexcept { return diagnostics_.writer_state(); }
  std::shared_ptr<const WriterShared> writer() const noexcept { return diagnostics_.writer(); }

 private:
  friend class PublicDiagnostics;
  PreparedDiagnostics(PublicDiagnostics diagnostics, sl_platform::json::Value record)
      : diagnostics_(std::move(diagnostics)), record_(std::move(record)) {}
  PublicDiagnostics diagnostics_;
  sl_platform::json::Value record_;
};

// The context record without its context (a null `context` member).
sl_platform::json::Value context_record(const ColdStart& cold, const sl_platform::json::Value& receipt);

}  // namespace sl_client_gpu::diagnostics::public_
