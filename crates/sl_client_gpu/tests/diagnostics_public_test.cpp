/*
 * Runs the public cadence collector on injected instants and reads back the line-delimited JSON it
 * writes. In the full path, prepare checks provenance and destination and creates the file, bind
 * queues the context record, presented and service gather rows and send batches, and finish_at
 * sends the last batch and the end record and then waits for the writer. WriterShared outlives the
 * collector, so a test can watch the writer's state after its owner is gone. Other tests hold the
 * channel's receiver themselves or call run_writer directly, which makes full queues and bad
 * message orders repeatable.
 */
#include "sl_client_gpu/diagnostics/public.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "sl_platform/crypto.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace sl_client_gpu::diagnostics::public_ {
namespace diagnostics_public_test {
namespace {

namespace json = sl_platform::json;
using namespace std::chrono_literals;
using test_support::ScratchDir;

// Far enough from the clock's zero that a test can step back before the cold start, as T0 - 1s
// does, and still hold an ordinary instant.
const Instant T0 = Instant(std::chrono::hours(1000));
const SystemTime WALL0 = SystemTime(std::chrono::seconds(1'700'000'000));

// Each flag takes away one thing prepare insists on. Without the executable the receipt still has
// its executable_sha256 key, but with a null value, so the refusal covers a null digest and not
// just an absent key.
Provenance provenance(bool with_commit = true, bool with_executable = true) {
  Provenance p;
  if (with_commit) p.source_commit = "0123456789abcdef0123456789abcdef01234567";
  p.source_receipt = [with_executable] {
    json::Value v = json::Value::object();
    v.insert("executable_sha256", with_executable ? json::Value(std::string(64, 'e')) : json::Value());
    v.insert("note", "test receipt");
    return v;
  };
  return p;
}

// The letter x needs no JSON escape, so each unit of pad lengthens the context record by exactly
// one byte. ContextBound relies on this.
Context context(std::size_t pad = 0) {
  json::Value v = json::Value::object();
  v.insert("world_instance", "test-world");
  v.insert("pad", std::string(pad, 'x'));
  return Context{std::move(v)};
}

// The writer syncs the file before its state reads 2, and finish waits only 200 ms for it: the
// files live in memory so that a busy disk cannot turn a completed capture into an unknown one.
struct Dirs {
  ScratchDir dir{ScratchDir::memory_base()};
  std::string out = dir / "diag/cadence.jsonl";
  std::string reports = dir / "reports";
  Dirs() { dir.make_dir("diag"); }
};

// Splits the file at newlines and parses each piece. A tail without a newline fails the test and
// ends the loop, since there is no complete record left to parse. A line that does not parse also
// fails the test and is left out of the result.
std::vector<json::Value> records(const std::string& path) {
  std::vector<json::Value> out;
  const std::string text = ScratchDir::read(path);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated record";
    if (end == std::string::npos) break;
    auto v = json::parse(std::string_view(text).substr(at, end - at));
    EXPECT_TRUE(v) << text.substr(at, end - at);
    if (v) out.push_back(std::move(*v));
    at = end + 1;
  }
  return out;
}

// The writer's final state once its thread has ended (Pending if it has not within 5 s).
void wait_lines(const std::string& path, std::size_t lines) {
  // Polls for at most 2500 times 2 ms, about 5 s, and then returns without failing. A writer that
  // falls behind is noticed by the caller's later assertions on the sequence and the record count.
  for (int i = 0; i < 2500; ++i) {
    const std::string text = ScratchDir::read(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return;
    std::this_thread::sleep_for(2ms);
  }
}

WriterState final_state(const std::shared_ptr<const WriterShared>& shared) {
  for (int i = 0; i < 2500; ++i) {
    {
      // The state counts as final only once ended is set, so ended is read under the lock before
      // the state. The cast is there because the handle points to a const WriterShared and locking
      // changes the mutex.
      std::lock_guard lock(const_cast<WriterShared&>(*shared).lock);
      if (shared->ended) return static_cast<WriterState>(shared->state.load());
    }
    std::this_thread::sleep_for(2ms);
  }
  return WriterState::Pending;
}

// The vendor number needs more than 16 bits, so the Adapters test would notice if it were narrowed
// on its way into the record.
sl_platform::gpu::AdapterInfo adapter_named(std::string name) {
  sl_platform::gpu::AdapterInfo info;
  info.name = std::move(name);
  info.vendor = 0x10005;
  info.device = 7;
  return info;
}

// ---------------------------------------------------------------------------------------------

TEST(ColdStart, InjectedClocks) {
  // 1500 us past WALL0 is 1.5 ms, and the fraction is cut off: the result ends in 001.
  const ColdStart c = ColdStart::at(T0, WALL0 + 1500us);
  EXPECT_EQ(c.monotonic(), T0);
  EXPECT_EQ(c.unix_ms(), 1'700'000'000'001u);
  // A wall clock even 1 us before the epoch gives no unix_ms at all, while the monotonic start
  // stays usable because the two are kept apart.
  const ColdStart before_epoch = ColdStart::at(T0, SystemTime(-1us));
  EXPECT_FALSE(before_epoch.unix_ms());
  EXPECT_EQ(before_epoch.monotonic(), T0);
  const ColdStart a = ColdStart::begin();
  const ColdStart b = ColdStart::begin();
  EXPECT_LE(a.monotonic(), b.monotonic());
  EXPECT_TRUE(a.unix_ms());
}

TEST(PublicCadence, SessionStateCodes) {
  // The flag decides between 0 and 1 in the Live phase. The other two phases have codes of their
  // own, which a true flag does not turn into 1.
  EXPECT_EQ(session_state(SessionPhase::Live, false), 0u);
  EXPECT_EQ(session_state(SessionPhase::Live, true), 1u);
  EXPECT_EQ(session_state(SessionPhase::AwaitingState, true), 2u);
  EXPECT_EQ(session_state(SessionPhase::Stopped, true), 3u);
  EXPECT_EQ(code(View::Waiting), 0u);
  EXPECT_EQ(code(View::Highlight), 2u);
  EXPECT_EQ(micros(7250ms), 7'250'000u);
  // A negative duration shorter than a microsecond is still refused. Dividing first would have
  // truncated it to 0 and hidden the sign.
  EXPECT_FALSE(micros(-1ns));
}

// The six units are this project's files: each unit's public header followed by its source.
TEST(PublicCadence, EmbeddedSourceUnits) {
  const auto units = public_source_units();
  ASSERT_EQ(units.size(), 6u);
  const char* labels[] = {"src/diagnostics/public", "src/joined/public", "src/public_joined",
                          "src/public_joined/sources", "src/native_window/public_joined",
                          "src/native_window/public_highlight"};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(units[i].path, labels[i]);
    // Drops the four characters of "src/", since the same label is looked up under both the
    // include and the src directories.
    const std::string label = std::string(labels[i]).substr(4);
    const std::string root = test_paths::CLIENT_GPU_DIR;
    std::string expected;
    // The order is part of the expected bytes: header first, then source. A unit may lack one of
    // the two, so a file that does not exist adds nothing.
    for (const std::string& file :
         {root + "/include/sl_client_gpu/" + label + ".hpp", root + "/src/" + label + ".cpp"})
      if (std::filesystem::exists(file)) expected += ScratchDir::read(file);
    EXPECT_EQ(std::string(units[i].bytes.begin(), units[i].bytes.end()), expected);
  }
  // If neither file of a unit were found, expected would be empty and an empty unit would pass the
  // comparison above. This size check rules that out for the first unit.
  EXPECT_GT(units[0].bytes.size(), 1000u);  // this collector's own unit
}

TEST(PublicCadence, PrepareRefusals) {
  Dirs d;
  struct Case {
    const char* name;
    std::string out;
    Provenance prov;
    std::string detail;
  };
  // The content lets the end of the test show that a refused prepare neither truncated nor rewrote
  // the file.
  d.dir.write("diag/existing.jsonl", "keep");
  const Case cases[] = {
      {"no commit", d.out, provenance(false), "public diagnostic provenance unavailable"},
      {"no executable digest", d.out, provenance(true, false), "public diagnostic provenance unavailable"},
      {"relative", "cadence.jsonl", provenance(), "diagnostic/report path must be absolute"},
      {"inside reports", d.reports + "/cadence.jsonl", provenance(),
       "diagnostics must be outside the report/draft directory"},
      {"missing parent", d.dir / "nowhere/cadence.jsonl", provenance(), "diagnostics parent must already exist"},
      {"existing file", d.dir / "diag/existing.jsonl", provenance(), "public diagnostic output unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PublicDiagnostics::prepare(c.out, d.reports, ColdStart::at(T0, WALL0), c.prov);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), error(c.detail));
  }
  // Both provenance cases name d.out, so its absence shows that a refusal for provenance leaves no
  // output file behind.
  EXPECT_FALSE(std::filesystem::exists(d.out));
  EXPECT_EQ(ScratchDir::read(d.dir / "diag/existing.jsonl"), "keep");
}

TEST(PublicCadence, PreparedAndDroppedLeavesAnEmptyFile) {
  Dirs d;
  std::shared_ptr<const WriterShared> writer;
  {
    auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->writer_state(), WriterState::Pending);
    // Taken while p is alive, because the writer's outcome is only settled after p has gone out of
    // scope.
    writer = p->writer();
    // The first prepare has already created the file, so a second one for the same path is refused
    // just as for any existing file, even though nothing has been written.
    auto again = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail, "public diagnostic output unavailable");
  }
  // Dropping the prepared value closes the channel before a context record was sent, and the
  // writer counts that as a failure and not as an empty success.
  EXPECT_EQ(final_state(writer), WriterState::Failed);
  EXPECT_EQ(std::filesystem::file_size(d.out), 0u);
}

TEST(PublicCadence, ContextBound) {
  // Measure the record with an empty pad, then fill it to exactly 32,768 bytes.
  std::size_t base = 0;
  {
    Dirs d;
    auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
    auto diag = std::move(*p).bind(context());
    ASSERT_TRUE(diag);
    std::ostringstream err;
    std::move(*diag).finish_at(T0 + 1s, 0, End::WindowReturned, err);
    const std::string text = ScratchDir::read(d.out);
    // The index of the first newline is the length of the context record without its terminator.
    base = text.find('\n');
  }
  {
    Dirs d;
    auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
    // If base were 1,000, the pad would be 31,768 letters and the record exactly 32,768 bytes, the
    // largest that bind takes.
    auto diag = std::move(*p).bind(context(CONTEXT_BOUND - base));
    ASSERT_TRUE(diag);
    std::ostringstream err;
    std::move(*diag).finish_at(T0 + 1s, 0, End::WindowReturned, err);
    // Finding the newline at index CONTEXT_BOUND means the bound covers the record alone; the
    // terminator comes on top of it.
    EXPECT_EQ(ScratchDir::read(d.out).find('\n'), CONTEXT_BOUND);
  }
  {
    Dirs d;
    auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
    ASSERT_TRUE(p);
    // bind consumes the prepared value, so the writer handle has to be taken first to see how the
    // writer ends after the refusal.
    const auto writer = p->writer();
    // One byte too many. bind refuses before anything reaches the file, which therefore stays at
    // zero bytes.
    auto diag = std::move(*p).bind(context(CONTEXT_BOUND - base + 1));
    ASSERT_FALSE(diag);
    EXPECT_EQ(diag.error().detail, "public diagnostic context bound");
    EXPECT_EQ(final_state(writer), WriterState::Failed);
    EXPECT_EQ(std::filesystem::file_size(d.out), 0u);
  }
}

// A session of about 65 s at 60 presents a second, the first present 7.25 s after the cold
// start, on an injected clock.
TEST(PublicCadence, RecordsRowsBatchesAndEnd) {
  Dirs d;
  auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
  ASSERT_TRUE(p) << p.error().debug();
  auto diag = std::move(*p).bind(context());
  ASSERT_TRUE(diag);
  diag->window_created(1280, 720);
  diag->adapter(adapter_named("llvmpipe (LLVM 15.0.6, 256 bits)"));
  Instant now = T0 + 7250ms;
  diag->presented(now, 2, 1280, 720, View::Waiting);
  EXPECT_EQ(diag->first_present_us(), 7'250'000u);
  // With the first present above, this makes 3,480 presents and 3,479 intervals of 16,667 us. The
  // last present falls at 65,234,493 us, past the batches due at 30 s and 60 s but short of a
  // third.
  for (int i = 1; i < 60 * 58; ++i) {
    now += 16'667us;
    // The first 120 presents, counting the one before the loop, show Waiting in state 2. The one
    // at i = 120 is the first Live view, 2,000,040 us after the first present, and it sets
    // first_disclosed_us.
    const View view = i < 120 ? View::Waiting : View::Live;
    const std::uint64_t sent = diag->sequence();
    diag->presented(now, i < 120 ? 2 : 1, 1280, 720, view);
    diag->service(now + 1ms, i < 120 ? 2 : 1);
    // The injected clock runs far ahead of the writer: let it take each batch.
    if (diag->sequence() != sent) wait_lines(d.out, 1 + diag->sequence());
  }
  EXPECT_EQ(diag->first_disclosed_us(), 7'250'000u + 120u * 16'667u);
  EXPECT_EQ(diag->sequence(), 2u);  // at 30 s and at 60 s
  std::ostringstream err;
  const FinishReport report = std::move(*diag).finish_at(now + 5ms, 1, End::WindowReturned, err);
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(report.writer_ended);
  EXPECT_EQ(err.str(), "public diagnostics: local end synced; inspect coverage; dropped batches=0; no upload or "
                       "performance qualification\n");

  const auto r = records(d.out);
  ASSERT_EQ(r.size(), 5u);  // context, three windows records, end
  for (const auto& rec : r) EXPECT_EQ(rec.find("schema")->as_string(), SCHEMA);
  // Context record.
  EXPECT_EQ(r[0].find("kind")->as_string(), "context");
  EXPECT_EQ(r[0].find("cold_start_unix_ms")->as_u64(), 1'700'000'000'000u);
  EXPECT_EQ(r[0].find("context")->find("world_instance")->as_string(), "test-world");
  EXPECT_EQ(r[0].find("platform")->as_string(), "Linux");
  EXPECT_EQ(r[0].find("rows")->as_array().size(), 13u);
  const auto& files = r[0].find("public_source_files")->as_array();
  ASSERT_EQ(files.size(), 6u);
  const auto units = public_source_units();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(files[i].find("path")->as_string(), units[i].path);
    EXPECT_EQ(files[i].find("bytes")->as_u64(), units[i].bytes.size());
    EXPECT_EQ(files[i].find("sha256")->as_string(),
              sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(units[i].bytes)));
  }
  EXPECT_EQ(r[0].find("source")->find("note")->as_string(), "test receipt");
  // Windows records: batch 1 from the cold start to about 30 s.
  EXPECT_EQ(r[1].find("kind")->as_string(), "windows");
  EXPECT_EQ(r[1].find("sequence")->as_u64(), 1u);
  EXPECT_EQ(r[1].find("start_us")->as_u64(), 0u);
  const std::uint64_t end1 = r[1].find("end_us")->as_u64();
  EXPECT_GE(end1, 30'000'000u);
  // A batch goes out at the first service call at or after 30 s. Calls are 16.667 ms apart, so its
  // end cannot be 20 ms late.
  EXPECT_LT(end1, 30'020'000u);
  const auto& rows1 = r[1].find("rows")->as_array();
  ASSERT_FALSE(rows1.empty());
  const auto& row0 = rows1[0].as_array();
  ASSERT_EQ(row0.size(), 13u);
  EXPECT_EQ(row0[0].as_u64(), 7'250'000u);       // start_us: the first present
  // 60 intervals of 16,667 us make 1,000,020 us, while 59 make only 983,353 us, so 60 is the first
  // count to fill a whole second.
  EXPECT_EQ(row0[2].as_u64(), 60u);              // intervals
  EXPECT_EQ(row0[3].as_u64(), 16'667u);          // p50
  EXPECT_EQ(row0[8].as_u64(), 1280u);            // ending width
  EXPECT_EQ(row0[10].as_u64(), 2u);              // awaiting state
  EXPECT_EQ(row0[12].as_u64(), 1u);              // one adapter
  EXPECT_EQ(r[1].find("initial_window_size")->as_array()[1].as_u64(), 720u);
  EXPECT_EQ(r[1].find("adapters")->as_array()[0].find("backend")->as_string(), "Vulkan");
  // Consecutive rows are contiguous.
  for (std::size_t i = 1; i < rows1.size(); ++i)
    EXPECT_EQ(rows1[i].as_array()[0].as_u64(), rows1[i - 1].as_array()[1].as_u64());
  EXPECT_EQ(r[2].find("sequence")->as_u64(), 2u);
  // The second batch starts exactly where the first ended, so no time is lost or counted twice
  // between them.
  EXPECT_EQ(r[2].find("start_us")->as_u64(), end1);
  // Rows close every 1.00002 s from 7.25 s on. The 22nd closes at about 29.25 s, before the first
  // batch, and the 52nd at about 59.25 s, before the second, which leaves 30 for this one.
  EXPECT_EQ(r[2].find("rows")->as_array().size(), 30u);
  EXPECT_EQ(r[2].find("session_state")->as_u64(), 1u);
  EXPECT_EQ(r[3].find("sequence")->as_u64(), 3u);  // the final batch
  // End record.
  const json::Value& end = r[4];
  EXPECT_EQ(end.find("kind")->as_string(), "end");
  EXPECT_EQ(end.find("window_result")->as_string(), "returned");
  // The present before the loop counts too: 1 + 3,479.
  EXPECT_EQ(end.find("presents")->as_u64(), 60u * 58);
  EXPECT_EQ(end.find("first_present_us")->as_u64(), 7'250'000u);
  EXPECT_EQ(end.find("session_state")->as_u64(), 1u);
  EXPECT_EQ(end.find("dropped_batches")->as_u64(), 0u);
  EXPECT_FALSE(end.find("clock_unknown")->as_bool());
  EXPECT_TRUE(end.find("gpu_timing")->is_null());
  // 3,479 intervals fill 57 rows of 60 and leave 59 over. The end record reports such a remainder
  // separately because it never became a row.
  EXPECT_LT(end.find("partial_window_intervals")->as_u64(), 60u);
}

TEST(PublicCadence, FinishRightAfterBindAndWithoutHost) {
  Dirs d;
  auto p = PublicDiagnostics::prepare(d.out, d.reports, ColdStart::at(T0, WALL0), provenance());
  auto diag = std::move(*p).bind(context());
  ASSERT_TRUE(diag);
  std::this_thread::sleep_for(20ms);  // let the writer take the context record (state 1)
  std::ostringstream err;
  // There is no host here, so no session state is passed and the end record carries null for it. A
  // final batch is still sent: it has number 1, spans 0 to 2 s and holds no rows.
  const FinishReport report = std::move(*diag).finish_at(T0 + 2s, std::nullopt, End::WindowError, err);
  const auto r = records(d.out);
  // The sleep makes the complete outcome likely but cannot force it, so the test accepts both and
  // checks whichever one occurred.
  if (report.complete) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].find("sequence")->as_u64(), 1u);
    EXPECT_TRUE(r[1].find("rows")->as_array().empty());
    EXPECT_EQ(r[1].find("end_us")->as_u64(), 2'000'000u);
    EXPECT_TRUE(r[2].find("session_state")->is_null());
    EXPECT_TRUE(r[2].find("first_present_us")->is_null());
    EXPECT_EQ(r[2].find("window_result")->as_string(), "error");
    EXPECT_EQ(r[2].find("elapsed_us")->as_u64(), 2'000'000u);
  } else {
    // The writer had not taken the context yet: context and batch filled the channel.
    EXPECT_EQ(err.str().find("public diagnostics: collector/output unknown"), 0u);
  }
}

// A writer that never drains: batches beyond the channel's two places are dropped, their
// numbers stay used, and finish gives up after 200 ms.
TEST(PublicCadence, DroppedBatchesAndAStalledWriter) {
  // The test keeps the receiver and starts no writer thread, so a message leaves the queue only
  // when the test takes it, and nothing ever sets ended or the state in shared.
  auto [sender, receiver] = sl_platform::thread::bounded_channel<Message>(QUEUE);
  auto shared = std::make_shared<WriterShared>();
  PublicDiagnostics diag = PublicDiagnostics::over_channel(std::move(sender), shared, T0);
  diag.service(T0 + 30s, 0);
  diag.service(T0 + 60s, 0);
  // Only 29 s have passed since the batch at 60 s, so this call uses no number. The sequence would
  // otherwise read 4 below.
  diag.service(T0 + 89s, 0);  // not due yet
  diag.service(T0 + 90s, 0);  // channel full: dropped
  EXPECT_EQ(diag.sequence(), 3u);
  EXPECT_EQ(diag.dropped_batches(), 1u);
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Batch>(*first).sequence, 1u);
  EXPECT_EQ(std::get<Batch>(*first).start_us, 0u);
  // Taking batch 1 freed one place, so this batch fits behind batch 2, which is taken and
  // discarded next. It is number 4 and starts at 90 s: the dropped batch 3 used up both its number
  // and its time span.
  diag.service(T0 + 120s, 3);
  (void)receiver.try_receive();
  auto fourth = receiver.try_receive();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(std::get<Batch>(*fourth).sequence, 4u);
  // A batch carries the running drop count, so a reader of the file can tell a gap in the numbers
  // from a lost line.
  EXPECT_EQ(std::get<Batch>(*fourth).dropped_batches, 1u);
  EXPECT_EQ(std::get<Batch>(*fourth).start_us, 90'000'000u);
  EXPECT_EQ(std::get<Batch>(*fourth).session_state, 3u);

  // An instant before the cold start is a clock that cannot be expressed.
  diag.presented(T0 - 1s, 0, 1, 1, View::Waiting);
  EXPECT_TRUE(diag.clock_unknown());
  // Such a present is not counted; it only sets clock_unknown.
  EXPECT_EQ(diag.presents(), 0u);

  std::ostringstream err;
  const auto began = std::chrono::steady_clock::now();
  // The queue is empty again by now, so the closing messages fit and the drop count stays at 1.
  // The instant passed in is injected, but the wait for the writer runs on the real clock, which
  // is why waited is measured with steady_clock.
  const FinishReport report = std::move(diag).finish_at(T0 + 121s, 0, End::WindowReturned, err);
  const auto waited = std::chrono::steady_clock::now() - began;
  // It waited its 200 ms and then gave up: a wait on the stalled writer would never end. How late
  // the last wake-up comes is the machine's business, not the collector's.
  EXPECT_GE(waited, 200ms);
  EXPECT_FALSE(report.complete);
  EXPECT_FALSE(report.writer_ended);
  EXPECT_EQ(err.str(), "public diagnostics: collector/output unknown; dropped batches=1; no upload or performance "
                       "qualification\n");
}

TEST(PublicCadence, Adapters) {
  auto [sender, receiver] = sl_platform::thread::bounded_channel<Message>(QUEUE);
  PublicDiagnostics diag = PublicDiagnostics::over_channel(std::move(sender), std::make_shared<WriterShared>(), T0);
  // The leading control characters are removed before the name is cut to 128 characters, so the
  // expected text is GPU plus 125 letters. Counting them first would leave two letters fewer.
  std::string long_name = "\x01\tGPU";
  for (int i = 0; i < 200; ++i) long_name += static_cast<char>('a' + i % 26);
  std::string expected = "GPU";
  for (int i = 0; i < 125; ++i) expected += static_cast<char>('a' + i % 26);
  diag.adapter(adapter_named(long_name));
  diag.adapter(adapter_named("\xc3\xa9" + std::string(130, 'z')));  // é counts as one character
  // A batch lists two adapters. A third is left out of the list, and adapter_unknown records that
  // the list is incomplete.
  diag.adapter(adapter_named("third"));
  EXPECT_TRUE(diag.adapter_unknown());
  diag.service(T0 + 30s, 0);
  auto batch = receiver.try_receive();
  ASSERT_TRUE(batch);
  const auto& adapters = std::get<Batch>(*batch).adapters.as_array();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].find("name")->as_string(), expected);
  EXPECT_EQ(adapters[0].find("generation")->as_u64(), 1u);
  EXPECT_EQ(adapters[0].find("vendor")->as_u64(), 0x10005u);
  // The limit counts characters and not bytes: the two-byte first character plus 127 letters makes
  // 128 characters in 129 bytes.
  EXPECT_EQ(adapters[1].find("name")->as_string(), "\xc3\xa9" + std::string(127, 'z'));
  EXPECT_EQ(adapters[1].find("generation")->as_u64(), 2u);
}

// The writer on its own: message order and the 64-record cap.
TEST(PublicCadence, WriterStates) {
  const auto run = [](std::vector<Message> messages, const std::string& path) {
    // Room for every message means try_send cannot refuse one. The sender is destroyed before
    // run_writer starts on this same thread, so the writer drains the queue and then finds it
    // closed. With a live sender, a list that lacks an end record would leave it waiting forever.
    auto [tx, rx] = sl_platform::thread::bounded_channel<Message>(messages.size() + 1);
    for (auto& m : messages) EXPECT_TRUE(tx.try_send(std::move(m)));
    { auto drop = std::move(tx); }
    WriterShared shared;
    // create_new takes a bare file name inside an opened directory, hence the split of the path.
    // It refuses an existing file, so every run below uses a name of its own.
    auto dir = sl_platform::fs::Dir::open(std::filesystem::path(path).parent_path());
    run_writer(LocalSink(std::move(*dir->create_new(std::filesystem::path(path).filename().string()))),
               std::move(rx), shared);
    return static_cast<WriterState>(shared.state.load());
  };
  const auto ctx = [] { return ContextRecord{context_record(ColdStart::at(T0, WALL0), json::Value())}; };
  const auto batch = [](std::uint64_t n) {
    Batch b;
    b.sequence = n;
    b.adapters = json::Value::array();
    return b;
  };
  const auto end = [] {
    json::Value v = json::Value::object();
    v.insert("kind", "end");
    return EndRecord{std::move(v)};
  };
  ScratchDir dir{ScratchDir::memory_base()};
  {
    std::vector<Message> m;
    // A batch ahead of the context record is refused before anything is written.
    m.push_back(batch(1));
    EXPECT_EQ(run(std::move(m), dir / "a"), WriterState::Failed);
    EXPECT_EQ(std::filesystem::file_size(dir / "a"), 0u);
  }
  {
    std::vector<Message> m;
    // The second context breaks the order and stops the writer at once, so the end record queued
    // behind it is not written and one line remains.
    m.push_back(ctx());
    m.push_back(ctx());
    m.push_back(end());
    EXPECT_EQ(run(std::move(m), dir / "b"), WriterState::Failed);
    EXPECT_EQ(records(dir / "b").size(), 1u);
  }
  {
    std::vector<Message> m;
    m.push_back(ctx());
    m.push_back(batch(1));
    EXPECT_EQ(run(std::move(m), dir / "c"), WriterState::Failed);  // closed without an end
    EXPECT_EQ(records(dir / "c").size(), 2u);
  }
  // With 62 batches, the context and the end record bring the file to exactly 64 records. With 63,
  // the context and batches already use up all 64, so the end record finds no room and the run
  // fails with a windows record last.
  for (const std::uint64_t windows : {62u, 63u}) {
    SCOPED_TRACE(windows);
    std::vector<Message> m;
    m.push_back(ctx());
    for (std::uint64_t i = 1; i <= windows; ++i) m.push_back(batch(i));
    m.push_back(end());
    const std::string path = dir / ("w" + std::to_string(windows));
    EXPECT_EQ(run(std::move(m), path), windows == 62 ? WriterState::Synced : WriterState::Failed);
    const auto r = records(path);
    EXPECT_EQ(r.size(), 1 + windows + (windows == 62 ? 1 : 0));
    EXPECT_EQ(r.back().find("kind")->as_string(), windows == 62 ? "end" : "windows");
  }
}

}  // namespace
}  // namespace diagnostics_public_test
}  // namespace sl_client_gpu::diagnostics::public_

#include "sl_client_gpu/joined/host.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace sl_client_gpu::diagnostics::public_ {
namespace diagnostics_public_test {
namespace {

// The state codes of a real diagnostic host over a scripted transport.
TEST(PublicCadence, SessionStateOfAHost) {
  using namespace joined_fixtures;
  Env env;
  // The script is shared with the transport, so polls and liveness set here later on reach the
  // host that is already connected.
  auto script = std::make_shared<Script>();
  auto host = joined::DiagnosticHost::connect_with(kit(), scripted(script), std::chrono::seconds(60),
                                                   env.environment());
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(session_state(*host), 2u);  // awaiting state
  script->polls.push_back(poll_of({heartbeat(1, 5), three_actors(1, 5)}));
  env.advance(2ms);
  ASSERT_TRUE(host->service(*env.now));
  EXPECT_EQ(session_state(*host), 1u);  // live, fresh
  // No service call follows this change, yet the code falls from 1 to 0: freshness is looked up
  // when session_state is asked, not remembered from the last poll.
  script->liveness = sl_transport::Liveness{};
  EXPECT_EQ(session_state(*host), 0u);  // live, freshness unknown
  script->polls.push_back(poll_of({terminal(2, 6)}));
  env.advance(20ms);
  (void)host->service(*env.now);
  // The result of the service call is ignored because only the resulting status matters here.
  // Checking that the host really stopped keeps a failure in the script apart from a wrong code.
  ASSERT_TRUE(host->session().status().is_stopped()) << host->session().status().debug();
  EXPECT_EQ(session_state(*host), 3u);  // stopped
}

}  // namespace
}  // namespace diagnostics_public_test
}  // namespace sl_client_gpu::diagnostics::public_
