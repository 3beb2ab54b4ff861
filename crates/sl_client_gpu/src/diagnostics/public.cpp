// Public cadence diagnostics: rows of complete windows, batches to the writer thread
// "public-cadence", and the writer that turns them into the cadence file.
//
// [SECTION] Values        cold start, codes, source units
// [SECTION] Records       context, windows and end records
// [SECTION] Writer        the "public-cadence" thread
// [SECTION] Collector     prepare, bind, presented, service, flush, finish
#include "sl_client_gpu/diagnostics/public.hpp"

#include <ostream>
#include <thread>

#include "sl_client_gpu/joined/host.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"
#include "tessary_public_units.hpp"

namespace sl_client_gpu::diagnostics::public_ {

namespace json = sl_platform::json;
using namespace std::chrono_literals;

namespace {

// finish_at waits at most about this long for the writer thread, reading its flags every
// FINISH_POLL. With 200 ms and 2 ms that is about a hundred reads, after which the capture is
// reported as unknown rather than holding up the exit.
constexpr auto FINISH_WAIT = 200ms;
constexpr auto FINISH_POLL = 2ms;
constexpr std::size_t ADAPTER_NAME_CHARACTERS = 128;

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [name, value] : members) v.insert(std::string(name), value);
  return v;
}

// An absent number becomes a default json::Value, so the key still appears in the record and a
// reader can tell "not known" from zero.
json::Value optional_number(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); }

json::Value size_value(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size) {
  if (!size) return json::Value();
  json::Value pair = json::Value::array();
  pair.push(size->first);
  pair.push(size->second);
  return pair;
}

// The adapter's name without control characters, cut to its first 128 characters.
std::string adapter_name(std::string_view name) {
  // Invalid bytes are replaced first, so the decoding loop below works on whole characters and the
  // cut cannot split a UTF-8 sequence.
  const std::string valid = sl_platform::text::utf8_lossy(name);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < valid.size() && characters < ADAPTER_NAME_CHARACTERS;) {
    const auto cp = sl_platform::text::decode_utf8(valid, at);
    if (!cp) break;
    const char32_t c = cp->value;
    // C0 controls, DEL and C1 controls are skipped and do not count towards the limit: "A", a bell
    // and "B" give "AB" with two characters used.
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out.append(valid, at, cp->length);
      ++characters;
    }
    // The step sits outside the test so that a skipped control character also moves the position
    // on; inside it, the loop would stay on that character.
    at += cp->length;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] Values

ColdStart ColdStart::begin() { return at(std::chrono::steady_clock::now(), system_now()); }

// A wall time before the epoch leaves the milliseconds empty, since a negative count cast to
// unsigned would wrap to a huge value. Otherwise the count is divided by 1000 and truncated, so
// 1999 gives 1.
ColdStart ColdStart::at(Instant monotonic, SystemTime wall) {
  const std::int64_t us = wall.time_since_epoch().count();
  std::optional<std::uint64_t> ms;
  if (us >= 0) ms = static_cast<std::uint64_t>(us) / 1000;
  return ColdStart(monotonic, ms);
}

std::string_view end_text(End end) noexcept { return end == End::WindowReturned ? "returned" : "error"; }

// These numbers are written to the file and explained there by "state_codes" in context_record, so
// both must change together. Freshness matters only while live: a live session without fresh
// transport gives 0, the same code as unknown.
std::uint64_t session_state(SessionPhase phase, bool transport_fresh) noexcept {
  switch (phase) {
    case SessionPhase::Stopped:
      return 3;
    case SessionPhase::AwaitingState:
      return 2;
    case SessionPhase::Live:
      return transport_fresh ? 1 : 0;
  }
  return 0;
}

std::uint64_t session_state(const joined::DiagnosticHost& host) noexcept {
  const joined::DevelopmentSession& session = host.session();
  switch (session.status().state) {
    case joined::Status::State::Stopped:
      return session_state(SessionPhase::Stopped, false);
    case joined::Status::State::AwaitingState:
      return session_state(SessionPhase::AwaitingState, false);
    case joined::Status::State::Live: {
      // Liveness may be absent even in a live session. That counts as not fresh and gives 0
      // instead of 1.
      const auto liveness = session.liveness();
      return session_state(SessionPhase::Live,
                           liveness && liveness->state == sl_transport::Liveness::State::Fresh);
    }
  }
  return 0;
}

// Rows are stored as bare arrays, so these names give each position its meaning. The order must
// match the Row that feed builds, from the window start at index 0 to the adapter generation at
// index 12.
const std::array<std::string_view, 13> ROW_NAMES = {
    "start_us",         "end_us",        "intervals",     "p50_us",        "p95_us",
    "p99_us",           "max_us",        "stalls_over_50ms", "ending_width", "ending_height",
    "ending_session_state", "ending_view", "adapter_generation"};

// A negative duration gives no value, because the unsigned cast would wrap. Part of a microsecond
// is dropped, so 1.9 us gives 1.
std::optional<std::uint64_t> micros(Duration d) noexcept {
  if (d.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::span<const SourceUnit> public_source_units() noexcept {
  // The table is static because the function returns a span over it, which would dangle if the
  // array were local to the call.
  static const SourceUnit UNITS[] = {
      {"src/diagnostics/public", {tessary_public_unit_0, tessary_public_unit_0_size}},
      {"src/joined/public", {tessary_public_unit_1, tessary_public_unit_1_size}},
      {"src/public_joined", {tessary_public_unit_2, tessary_public_unit_2_size}},
      {"src/public_joined/sources", {tessary_public_unit_3, tessary_public_unit_3_size}},
      {"src/native_window/public_joined", {tessary_public_unit_4, tessary_public_unit_4_size}},
      {"src/native_window/public_highlight", {tessary_public_unit_5, tessary_public_unit_5_size}},
  };
  return UNITS;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Records

json::Value context_record(const ColdStart& cold, const json::Value& receipt) {
  json::Value sources = json::Value::array();
  // Each unit is hashed from its embedded bytes on every call, so the digests describe the data
  // built into this binary and not files on disk.
  for (const SourceUnit& unit : public_source_units())
    sources.push(object({{"bytes", unit.bytes.size()},
                         {"path", unit.path},
                         {"sha256", sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(unit.bytes))}}));
  json::Value rows = json::Value::array();
  for (std::string_view name : ROW_NAMES) rows.push(name);
  // The "context" member has to exist here even though it is still empty: bind looks it up by key
  // and writes through the pointer it finds. QUEUE and ROWS are the same constants that size the
  // channel and trigger a flush, so the stated limits follow the real ones.
  return object({
      {"batch",
       "approximately 30-second dispatch intervals; original subwindows may straddle dispatch boundaries; no "
       "aggregate percentile or decimation"},
      {"cold",
       "clock begins before public asset admission/connect; first successful present includes startup "
       "instrumentation"},
      {"cold_start_unix_ms", optional_number(cold.unix_ms())},
      {"context", json::Value()},
      {"gpu_timing", json::Value()},
      {"kind", "context"},
      {"limits", object({{"bytes", RETAIN_BYTES}, {"queued_batches", QUEUE}, {"records", RETAIN_EVENTS},
                         {"rows_per_batch", ROWS}})},
      {"memory", json::Value()},
      {"platform", sl_telemetry::debug_name(platform())},
      {"public_source_files", sources},
      {"qualification", false},
      {"rows", rows},
      {"schema", SCHEMA},
      {"source", receipt},
      {"state_codes", object({{"0", "unknown"}, {"1", "fresh"}, {"2", "awaiting_state"}, {"3", "stopped"}})},
      {"subwindows",
       "original 1-second FrameWindow; complete contiguous intervals only; >5s gap/reverse clock/512-sample "
       "overflow discard a window"},
      {"timing", "successful queue.present call intervals; FIFO/16ms wake; not GPU completion or scanout"},
      {"view_codes", object({{"0", "waiting"}, {"1", "live"}, {"2", "highlight"}})},
      {"window", object({{"maximum_frame_latency", 2}, {"present_mode", "fifo"},
                         {"role", "sole public joined window"}, {"wake_ms", 16}})},
  });
}

// Each row becomes an array in ROW_NAMES order, which spares repeating the names. The dropped
// count was taken when the batch was built, so it covers earlier batches and not this one.
json::Value windows_record(const Batch& batch) {
  json::Value rows = json::Value::array();
  for (const Row& row : batch.rows) {
    json::Value r = json::Value::array();
    for (std::uint64_t v : row) r.push(v);
    rows.push(std::move(r));
  }
  return object({
      {"adapters", batch.adapters},
      {"dropped_batches", batch.dropped_batches},
      {"end_us", optional_number(batch.end_us)},
      {"initial_window_size", size_value(batch.initial_window_size)},
      {"kind", "windows"},
      {"rows", std::move(rows)},
      {"schema", SCHEMA},
      {"sequence", batch.sequence},
      {"session_state", batch.session_state},
      {"start_us", optional_number(batch.start_us)},
      {"unavailable_windows", batch.unavailable_windows},
  });
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Writer

namespace {

// Blocks until a message arrives or the channel closes (none).
std::optional<Message> next_message(sl_platform::thread::Receiver<Message>& messages) {
  for (;;) {
    auto m = messages.receive_for(1s);
    if (m) return std::move(*m);
    // A timeout only starts the wait again. Disconnected is the one error that ends it, so a quiet
    // collector does not stop the writer.
    if (m.error() == sl_platform::thread::ReceiveError::Disconnected) return std::nullopt;
  }
}

// The accepted order is one context record, then any number of batches, then one end record. The
// result is true only when the end record was written and the sync succeeded; a refused write, a
// message out of order or a closed channel gives false.
bool write_messages(LocalSink& sink, sl_platform::thread::Receiver<Message>& messages, WriterShared& shared) {
  auto first = next_message(messages);
  if (!first || !std::holds_alternative<ContextRecord>(*first)) return false;
  if (!sink.public_record(std::get<ContextRecord>(*first).record)) return false;
  // Writing is published only after the sink has accepted the context record, so the state tells a
  // reader that the file has its header.
  shared.state.store(static_cast<std::uint8_t>(WriterState::Writing), std::memory_order_release);
  for (;;) {
    auto message = next_message(messages);
    if (!message) return false;  // closed without an end record: never a completed capture
    if (auto* batch = std::get_if<Batch>(&*message)) {
      if (!sink.public_record(windows_record(*batch))) return false;
    } else if (auto* end = std::get_if<EndRecord>(&*message)) {
      // The sync comes after the end record so that it covers the whole capture, and it is not
      // tried when writing that record fails.
      return sink.public_record(end->record) && sink.sync();
    } else {
      return false;  // a second context record
    }
  }
}

}  // namespace

// Turns the outcome of write_messages into the shared state. The sink and the receiver are taken
// by value, so the writer side holds them for the whole run and they are gone before the thread
// body marks itself ended.
void run_writer(LocalSink sink, sl_platform::thread::Receiver<Message> messages, WriterShared& shared) {
  bool ok = false;
  bool normal = true;
  try {
    ok = write_messages(sink, messages, shared);
  } catch (...) {  // an allocation failure while building a record
    // With the exception caught here, ok stays false and the state becomes Failed. If it escaped,
    // the thread body would not reach the step that sets ended.
    normal = false;
  }
  // This store comes before the thread body sets ended under the lock, so a finish_at that sees
  // ended also reads the final state.
  shared.state.store(static_cast<std::uint8_t>(ok ? WriterState::Synced : WriterState::Failed),
                     std::memory_order_release);
  // normal shares the lock with ended because finish_at reads the two together as one snapshot.
  std::lock_guard lock(shared.lock);
  shared.normal = normal;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Collector

PublicDiagnostics::PublicDiagnostics(sl_platform::thread::Sender<Message> sender, std::shared_ptr<WriterShared> shared,
                                     Instant started)
    : sender_(std::move(sender)), shared_(std::move(shared)), started_(started) {
  rows_.reserve(ROWS);
}

WriterState PublicDiagnostics::writer_state() const noexcept {
  return static_cast<WriterState>(shared_->state.load(std::memory_order_acquire));
}

// Checks provenance, builds the context record, creates the file and starts the writer thread.
// Nothing is sent yet: the thread waits for its first message until bind sends the context or the
// sending end is dropped.
Result<PreparedDiagnostics> PublicDiagnostics::prepare(const std::string& output, const std::string& report_root,
                                                       ColdStart cold, const Provenance& provenance) {
  // header
  const json::Value receipt = provenance.source_receipt ? provenance.source_receipt() : json::Value();
  // The pointer refers into receipt, so it is valid only while receipt lives. A missing provider
  // or a receipt that is not an object leaves it null, which is refused below.
  const json::Value* executable = receipt.is_object() ? receipt.find("executable_sha256") : nullptr;
  // A commit must be exactly 40 hexadecimal digits in either case; a shortened hash of 12 digits
  // is refused.
  const bool commit = provenance.source_commit && provenance.source_commit->size() == 40 &&
                      provenance.source_commit->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  // The refusal comes before any file or thread is created, so bad provenance leaves nothing to
  // undo.
  if (!commit || !executable || !executable->is_string())
    return std::unexpected(error("public diagnostic provenance unavailable"));
  json::Value record = context_record(cold, receipt);

  // open_prepared
  auto path = destination(output, report_root);
  if (!path) return std::unexpected(std::move(path.error()));
  // "/a/b" splits into the directory "/a" and the name "b". For "/b" the slash is at 0 and the
  // directory part would be empty, so "/" is passed instead.
  const std::size_t slash = path->rfind('/');
  auto dir = sl_platform::fs::Dir::open(slash == 0 ? "/" : path->substr(0, slash));
  if (!dir) return std::unexpected(error("public diagnostic output unavailable"));
  auto file = dir->create_new(path->substr(slash + 1));
  if (!file) return std::unexpected(error("public diagnostic output unavailable"));

  // The channel holds at most QUEUE messages. Senders use try_send, so a slow disk costs batches
  // and does not stall the thread that presents frames.
  auto [sender, receiver] = sl_platform::thread::bounded_channel<Message>(QUEUE);
  auto shared = std::make_shared<WriterShared>();
  // The thread owns the file and the receiving end; the shared state outlives both sides.
  struct Owned {
    LocalSink sink;
    sl_platform::thread::Receiver<Message> receiver;
  };
  // The holder is shared between the lambda and this function so that a failed spawn can still
  // release the file and the receiver through it.
  auto owned = std::make_shared<std::optional<Owned>>(Owned{LocalSink(std::move(*file)), std::move(receiver)});
  auto started = sl_platform::thread::spawn_detached(std::string(WRITER_THREAD), [owned, shared]() {
    {
      // The contents move into this inner block, so the file and the receiver are destroyed before
      // the next block sets ended. A reader that sees ended knows that the writer has let go of
      // both.
      Owned mine = std::move(**owned);
      owned->reset();
      run_writer(std::move(mine.sink), std::move(mine.receiver), *shared);
    }
    {
      std::lock_guard lock(shared->lock);
      shared->ended = true;
    }
    shared->changed.notify_all();
  });
  if (!started) {
    owned->reset();
    return std::unexpected(error("public diagnostic collector unavailable"));
  }
  // The monotonic cold start becomes started_, so every time in the rows and records counts from
  // there and not from the first frame.
  return PreparedDiagnostics(PublicDiagnostics(std::move(sender), std::move(shared), cold.monotonic()),
                             std::move(record));
}

// Uses up the prepared value: it fills in the context, checks the size and sends the record, and
// only then hands out the collector. The context is therefore first in the queue, as
// write_messages requires.
Result<PublicDiagnostics> PreparedDiagnostics::bind(Context context) && {
  // The value writer cannot fail, so there is no encoding refusal to report here.
  json::Value* member = nullptr;
  for (auto& m : record_.as_object())
    if (m.key == "context") member = &m.value;
  *member = std::move(context.value);
  // The text serves only to measure the record against CONTEXT_BOUND; the record itself goes to
  // the writer.
  const std::string encoded = json::write(record_, {.order = json::MemberOrder::Sorted});
  // A refusal drops the sending end, so the writer ends at once with nothing written.
  if (encoded.size() > CONTEXT_BOUND) {
    diagnostics_.sender_.reset();
    return std::unexpected(error("public diagnostic context bound"));
  }
  if (!diagnostics_.sender_->try_send(ContextRecord{std::move(record_)})) {
    diagnostics_.sender_.reset();
    return std::unexpected(error("public diagnostic context unavailable"));
  }
  return std::move(diagnostics_);
}

// A later call replaces the size. Each following batch and the end record carry the latest one.
void PublicDiagnostics::window_created(std::uint32_t width, std::uint32_t height) {
  initial_window_size_ = std::pair(width, height);
}

// Generations count from 1, so the adapter count stored in a row is the generation of the newest
// adapter, and 0 means none was reported. Past MAX_ADAPTERS the list stays as it is and only
// adapter_unknown_ tells that more were seen.
void PublicDiagnostics::adapter(const sl_platform::gpu::AdapterInfo& info) {
  if (adapters_.as_array().size() >= MAX_ADAPTERS) {
    adapter_unknown_ = true;
    return;
  }
  adapters_.push(object({{"backend", sl_platform::gpu::backend_name(info.backend)},
                         {"device", info.device},
                         {"generation", adapters_.as_array().size() + 1},
                         {"name", adapter_name(info.name)},
                         {"vendor", info.vendor}}));
}

// An instant before started_ only sets the clock flag; the frame is not counted and the session
// state is not updated. The state has to be stored before feed, which copies it into the row, and
// flush comes last so that a row finished by this frame joins the batch being sent.
void PublicDiagnostics::presented(Instant instant, std::uint64_t state, std::uint32_t width, std::uint32_t height,
                                  View view) {
  if (instant < started_) {
    clock_unknown_ = true;
    return;
  }
  const Duration elapsed = instant - started_;
  session_state_ = state;
  if (feed(elapsed, width, height, view)) flush(elapsed);
}

// Takes in one frame and returns true when a batch is due, by row count or by age. It does not
// send anything; that is left to the caller.
bool PublicDiagnostics::feed(Duration elapsed, std::uint32_t width, std::uint32_t height, View view) {
  const auto elapsed_us = micros(elapsed);
  if (!elapsed_us) {
    clock_unknown_ = true;
    return false;
  }
  if (!first_present_us_) first_present_us_ = *elapsed_us;
  if (view == View::Live && !first_disclosed_us_) first_disclosed_us_ = *elapsed_us;
  ++presents_;
  // The start is read before window_.presented changes the window, so the row gets the start of
  // the window that this frame completes.
  const std::optional<Duration> window_first = window_.first();
  const auto summary = window_.presented(elapsed, platform(), Profile::Standard);
  // batch_start begins at zero, so the first batch starts at the cold start.
  const std::optional<std::uint64_t> first_us = window_first ? micros(*window_first) : std::nullopt;
  if (summary && first_us) {
    // The values are positional and must stay in ROW_NAMES order. Width, height, state and view
    // are those of the frame that closed the window, hence the "ending" names.
    rows_.push_back(Row{*first_us, *elapsed_us, summary->frames, summary->frame_p50_us, summary->frame_p95_us,
                        summary->frame_p99_us, summary->frame_max_us, summary->stalls, width, height,
                        session_state_, code(view), adapters_.as_array().size()});
  }
  return rows_.size() >= ROWS || elapsed - batch_start_ >= BATCH_TIME;
}

// Lets a batch go out by age even when no frames are being presented. The row count needs no test
// here, since only feed adds rows. Unlike presented, it keeps the new state even when the clock
// reads too early.
void PublicDiagnostics::service(Instant instant, std::uint64_t state) {
  session_state_ = state;
  if (instant < started_) {
    clock_unknown_ = true;
    return;
  }
  const Duration elapsed = instant - started_;
  if (elapsed - batch_start_ >= BATCH_TIME) flush(elapsed);
}

// Sends a batch even when it has no rows. The sequence rises before the send, so a lost batch
// leaves a gap: if batch 4 is the first one dropped, the file goes from 3 to 5, and batch 5
// reports one dropped.
void PublicDiagnostics::flush(Duration elapsed) {
  ++sequence_;
  Batch batch;
  batch.sequence = sequence_;
  batch.start_us = micros(batch_start_);
  batch.rows = std::exchange(rows_, {});
  // The old buffer went away with the batch, so room for a full batch is reserved again.
  rows_.reserve(ROWS);
  // This must follow the reading of start_us. Each batch then starts exactly where the previous
  // one ended, with no gap or overlap.
  batch_start_ = elapsed;
  batch.end_us = micros(elapsed);
  batch.unavailable_windows = window_.unavailable_windows();
  batch.dropped_batches = dropped_batches_;
  batch.adapters = adapters_;
  batch.session_state = session_state_;
  batch.initial_window_size = initial_window_size_;
  // A full queue, a closed channel or an absent sender each count as one dropped batch, and the
  // rows in it are not tried again.
  if (!sender_ || !sender_->try_send(std::move(batch))) ++dropped_batches_;
}

void PublicDiagnostics::presented(Instant instant, const joined::DiagnosticHost& host, std::uint32_t width,
                                  std::uint32_t height, View view) {
  presented(instant, session_state(host), width, height, view);
}

void PublicDiagnostics::service(Instant instant, const joined::DiagnosticHost& host) {
  service(instant, session_state(host));
}

// Without a host the end record gets an empty session state; the last state seen is not put in its
// place.
FinishReport PublicDiagnostics::finish(const joined::DiagnosticHost* host, End end, std::ostream& err) && {
  return std::move(*this).finish(host ? std::optional(session_state(*host)) : std::nullopt, end, err);
}

FinishReport PublicDiagnostics::finish(std::optional<std::uint64_t> state, End end, std::ostream& err) && {
  return std::move(*this).finish_at(std::chrono::steady_clock::now(), state, end, err);
}

// The order of steps matters: flush the remaining rows, send the end record, close the channel,
// then wait for the writer. The object is used up, so nothing can be recorded afterwards.
FinishReport PublicDiagnostics::finish_at(Instant now, std::optional<std::uint64_t> state, End end,
                                          std::ostream& err) && {
  // 1.
  if (now < started_) {
    clock_unknown_ = true;
    now = started_;
  }
  const Duration elapsed = now - started_;
  // The last batch has to precede the end record, because the writer stops there. It also lets the
  // dropped count in that record include this batch.
  flush(elapsed);
  // 2.
  json::Value record = object({
      {"adapter_unknown", adapter_unknown_},
      {"adapters", adapters_},
      {"clock_unknown", clock_unknown_},
      {"dropped_batches", dropped_batches_},
      {"elapsed_us", optional_number(micros(elapsed))},
      {"first_live_disclosed_present_us", optional_number(first_disclosed_us_)},
      {"first_present_us", optional_number(first_present_us_)},
      {"gpu_timing", json::Value()},
      {"initial_window_size", size_value(initial_window_size_)},
      {"kind", "end"},
      {"memory", json::Value()},
      {"partial_window_intervals", window_.count()},
      {"presents", presents_},
      {"qualification", false},
      {"schema", SCHEMA},
      {"session_state", optional_number(state)},
      {"unavailable_windows", window_.unavailable_windows()},
      {"window_result", end_text(end)},
  });
  // 3.
  const bool end_taken = sender_ && sender_->try_send(EndRecord{std::move(record)}).has_value();
  // Closing the channel matters most when the end record did not fit in the queue: the writer then
  // drains what is left, sees the disconnect and stops.
  sender_.reset();
  // 4.
  const auto deadline = std::chrono::steady_clock::now() + FINISH_WAIT;
  bool ended = false;
  bool normal = false;
  for (;;) {
    {
      // Both flags are copied under the lock, which is released before the sleep so that the
      // writer thread can take it to set them.
      std::lock_guard lock(shared_->lock);
      ended = shared_->ended;
      normal = shared_->normal;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(FINISH_POLL);
  }
  // 5-6.
  const bool complete = ended && normal && end_taken && writer_state() == WriterState::Synced;
  err << "public diagnostics: " << (complete ? "local end synced; inspect coverage" : "collector/output unknown")
      << "; dropped batches=" << dropped_batches_ << "; no upload or performance qualification\n";
  err.flush();
  return FinishReport{complete, ended, dropped_batches_};
}

}  // namespace sl_client_gpu::diagnostics::public_
