/*
 * Runs the diagnostics code against real files, from its small helpers up to whole collected runs.
 * The sink tests hand batches straight to a file and pin down what is written, refused and charged
 * against the caps. The run tests start a collector, feed it presents on a simulated clock, then
 * finish it and read back the summary line, the event lines and the context file beside them.
 * Finishing consumes the diagnostics object, so whatever a test needs from it, such as the session
 * or the queued count, is read beforehand. The last test repeats the start with this build's own
 * provenance and smoke pack in place of fixed inputs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "sl_client_gpu/diagnostics.hpp"
#include "sl_platform/crypto.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace sl_client_gpu::diagnostics {
namespace diagnostics_native_test {
namespace {

namespace json = sl_platform::json;
using namespace std::chrono_literals;
using test_support::ScratchDir;

// Forty hex digits, the length the start accepts; StartRefusals drops two of them to get a
// refusal.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string MANIFEST = std::string(64, 'c');

// Both callbacks return fixed values, so results can be predicted: a digest of 32 bytes of 0xEE
// turns up in the events as a build_id of 64 letters e. Passing nullopt gives a provenance with no
// commit.
Provenance test_provenance(std::optional<std::string> commit = COMMIT) {
  Provenance p;
  p.source_commit = std::move(commit);
  p.executable_sha256 = []() -> Result<std::array<std::uint8_t, 32>> {
    std::array<std::uint8_t, 32> d;
    d.fill(0xEE);
    return d;
  };
  p.source_receipt = [] {
    json::Value v = json::Value::object();
    v.insert("note", "test receipt");
    return v;
  };
  return p;
}

// Inputs that the start accepts as they stand, so a test that wants a refusal changes one field.
// The fixture's 0xF1006001 and its 64 letters f are looked up again in the context file.
NativeInputs inputs(const std::string& path, bool consent = true) {
  NativeInputs in;
  in.path = path;
  in.manifest_sha256 = MANIFEST;
  in.profile = sl_content::AssetProfile::Compact;
  in.asset = "fixture.glider";
  in.consent = consent;
  in.provenance = test_provenance();
  in.fixture = {{1, 0xF1006001}, std::string(64, 'f')};
  return in;
}

// Splits at line feeds and marks a last piece that has none, so a cut-off record compares unequal
// instead of passing as a whole line. "a\nb" gives "a" and "b<no line feed>"; empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Bytes 6 and 8 carry the version 4 and variant bits of a UUID, and the result of from_bytes is
// dereferenced unchecked. Every event made here has the same id, which suits tests that look only
// at the text and its size.
sl_telemetry::CollectedEvent event_of(std::string json_text) {
  std::array<std::uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  return sl_telemetry::CollectedEvent{std::move(json_text), *sl_telemetry::Uuid::from_bytes(b), 1, 0, std::nullopt};
}

// O_EXCL makes the open fail if the path exists, so each test needs a name not yet used in its
// scratch directory. The descriptor goes straight to File without a check here.
sl_platform::fs::File open_new(const std::string& path) {
  return sl_platform::fs::File(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(Diagnostics, Utc) {
  using std::chrono::microseconds;
  const auto at = [](std::int64_t us) { return utc(SystemTime(microseconds(us))); };
  EXPECT_EQ(at(0)->as_str(), "1970-01-01T00:00:00.000Z");
  // The leap day of a century year: 2000 divides by 400, so it has a 29 February.
  EXPECT_EQ(at(951'782'400'000'000)->as_str(), "2000-02-29T00:00:00.000Z");
  // The last microsecond of year 9999. One more would need a five-digit year and gives no value,
  // as does any time before 1970, tried here with -1.
  EXPECT_EQ(at(253'402'300'799'999'999)->as_str(), "9999-12-31T23:59:59.999Z");
  EXPECT_FALSE(at(253'402'300'800'000'000));
  EXPECT_FALSE(at(-1));
  // Microseconds are cut off, not rounded: 123,999 us past the second prints as .123, not .124.
  EXPECT_EQ(at(1'700'000'000'123'999)->as_str(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(platform(), Platform::Linux);
  EXPECT_EQ(error("x").debug(), "Error { code: Diagnostics, detail: \"x\" }");
}

TEST(Diagnostics, LeaveProcessFlushesAndExits) {
  // The statement runs in a child process, so the exit does not end the test program. Both the
  // code 3 and the text on the child's stderr have to match.
  EXPECT_EXIT(
      {
        std::cerr << "closing line";
        leave_process(3);
      },
      ::testing::ExitedWithCode(3), "closing line");
}

TEST(Diagnostics, ContextPath) {
  // A trailing ".jsonl" is replaced, but a leading dot does not begin an extension: ".jsonl" and
  // ".hidden" keep their full names. Dots in a directory name such as "/d.x" play no part.
  const std::pair<std::string, std::string> cases[] = {
      {"run.jsonl", "run.context.json"},       {"run", "run.context.json"},
      {"a.b.jsonl", "a.b.context.json"},       {".jsonl", ".jsonl.context.json"},
      {"/d.x/run", "/d.x/run.context.json"},   {"/d/run.jsonl", "/d/run.context.json"},
      {"dir/.hidden", "dir/.hidden.context.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(context_path(in), out) << in;
}

TEST(Diagnostics, EventIdFromSessionAndSequence) {
  std::array<std::uint8_t, 32> session;
  // The largest value is 31 * 7 = 217, so the bytes are distinct and none wraps.
  for (std::size_t i = 0; i < 32; ++i) session[i] = static_cast<std::uint8_t>(i * 7);
  // The hashed input is the 32 session bytes followed by the sequence as eight bytes. The array
  // starts zeroed, so setting byte 32 is enough to write sequence 1.
  std::array<std::uint8_t, 40> input{};
  std::copy(session.begin(), session.end(), input.begin());
  input[32] = 0x01;  // sequence 1, little-endian
  const auto digest = sl_platform::crypto::sha256(input);
  const auto id = event_id(session, 1);
  ASSERT_TRUE(id);
  for (std::size_t i = 0; i < 16; ++i) {
    // These two bytes are not plain digest bytes, since the UUID version and variant bits
    // overwrite part of them; they are checked after the loop.
    if (i == 6 || i == 8) continue;
    EXPECT_EQ(id->bytes()[i], digest[i]) << i;
  }
  // The low four bits of the digest survive under version 4: 0xAB becomes 0x4B. In byte 8 the low
  // six survive, so 0xFF becomes 0xBF.
  EXPECT_EQ(id->bytes()[6], (digest[6] & 0x0F) | 0x40);
  EXPECT_EQ(id->bytes()[8], (digest[8] & 0x3F) | 0x80);
  const std::string text = id->to_string();
  EXPECT_EQ(text[14], '4');  // 13th hex digit
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // 17th hex digit
  EXPECT_NE(event_id(session, 2)->to_string(), text);
}

// ---------------------------------------------------------------------------------------------
// LocalSink

TEST(LocalSink, BatchesAreWholeOrRefused) {
  ScratchDir dir;
  LocalSink sink(open_new(dir / "lines.jsonl"));
  std::vector<sl_telemetry::CollectedEvent> one{event_of("{\"n\":1}")};
  // 62 events leave room for exactly two more under the cap of 64.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE(sink.write_batch(one));
  std::vector<sl_telemetry::CollectedEvent> three(3, event_of("{\"n\":3}"));
  // Three events would make 65, so the whole batch is refused. The two that would have fitted are
  // not written either, and the count stays at 62.
  EXPECT_EQ(sink.write_batch(three).error(), sl_telemetry::SinkFailure::Rejected);
  EXPECT_EQ(lines_of(ScratchDir::read(dir / "lines.jsonl")).size(), 62u);
  EXPECT_EQ(sink.events(), 62u);
  // A refusal does not close the sink: a smaller batch still fills it to exactly 64, after which
  // even a single event is refused.
  std::vector<sl_telemetry::CollectedEvent> two(2, event_of("{\"n\":2}"));
  EXPECT_TRUE(sink.write_batch(two));
  EXPECT_EQ(sink.write_batch(one).error(), sl_telemetry::SinkFailure::Rejected);
  const auto lines = lines_of(ScratchDir::read(dir / "lines.jsonl"));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.back(), "{\"n\":2}");
  // Each line is seven characters and a line feed, eight bytes, so the total is 512 and the
  // refused batches added nothing.
  EXPECT_EQ(sink.bytes(), 64u * 8);
}

TEST(LocalSink, ByteCapExact) {
  ScratchDir dir;
  LocalSink sink(open_new(dir / "big.jsonl"));
  // One byte is left for the line feed, so the record takes exactly RETAIN_BYTES. The cap is
  // inclusive and the write succeeds.
  std::vector<sl_telemetry::CollectedEvent> big{event_of(std::string(RETAIN_BYTES - 1, 'x'))};
  EXPECT_TRUE(sink.write_batch(big));
  EXPECT_EQ(sink.bytes(), RETAIN_BYTES);
  // An empty event still costs one byte for its line feed, which no longer fits. Public records
  // fall under the same cap and are refused too.
  std::vector<sl_telemetry::CollectedEvent> tiny{event_of("")};
  EXPECT_EQ(sink.write_batch(tiny).error(), sl_telemetry::SinkFailure::Rejected);
  EXPECT_FALSE(sink.public_record(json::Value::object()));
  EXPECT_EQ(std::filesystem::file_size(dir / "big.jsonl"), RETAIN_BYTES);
}

TEST(LocalSink, FailedWritesKeepTheirCharge) {
  // Every write to /dev/full fails with "No space left on device".
  LocalSink sink(sl_platform::fs::File(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  std::vector<sl_telemetry::CollectedEvent> two(2, event_of("{}"));
  // A failed write reports Unavailable, which tells it apart from the Rejected of a full sink.
  EXPECT_EQ(sink.write_batch(two).error(), sl_telemetry::SinkFailure::Unavailable);
  // The charge is kept though nothing reached the file: two events of "{}" with their line feeds
  // are 2 * 3 = 6 bytes. The counters therefore bound what was attempted, not what was stored.
  EXPECT_EQ(sink.events(), 2u);
  EXPECT_EQ(sink.bytes(), 6u);
  // Public records are charged in the same way, so this failed one raises the event count to 3.
  EXPECT_FALSE(sink.public_record(json::Value::object()));
  EXPECT_EQ(sink.events(), 3u);
}

TEST(LocalSink, PublicRecordsAreSortedLinesUnderTheCaps) {
  ScratchDir dir;
  LocalSink sink(open_new(dir / "public.jsonl"));
  json::Value record = json::Value::object();
  record.insert("z", 1);
  record.insert("a", json::Value::object());
  // back() is the member inserted last, "a", so "y" and "b" go into the nested object. Keys are
  // inserted out of order at both levels to show that the written line sorts both.
  record.as_object().back().value.insert("y", true);
  record.as_object().back().value.insert("b", "x");
  ASSERT_TRUE(sink.public_record(record));
  EXPECT_EQ(ScratchDir::read(dir / "public.jsonl"), "{\"a\":{\"b\":\"x\",\"y\":true},\"z\":1}\n");
  // Counting starts at 1 because the record above already took one of the 64 places.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(sink.public_record(json::Value::object()));
  EXPECT_FALSE(sink.public_record(json::Value::object()));
  EXPECT_EQ(sink.events(), 64u);
}

// ---------------------------------------------------------------------------------------------
// NativeDiagnostics: start refusals

TEST(NativeDiagnostics, StartRefusals) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void(NativeInputs&)> change;
    std::string detail;
  };
  // Each case spoils one field of otherwise good inputs, so the expected detail can come only from
  // that field. A missing, an empty and a 38-digit commit share one message.
  const Case cases[] = {
      {"no consent", [](NativeInputs& in) { in.consent = false; },
       "native diagnostic collection requires explicit consent"},
      {"no commit", [](NativeInputs& in) { in.provenance.source_commit.reset(); },
       "source commit unavailable; diagnostics remain unknown"},
      {"empty commit", [](NativeInputs& in) { in.provenance.source_commit = ""; },
       "source commit unavailable; diagnostics remain unknown"},
      {"short commit", [](NativeInputs& in) { in.provenance.source_commit = COMMIT.substr(2); },
       "source commit unavailable; diagnostics remain unknown"},
      {"executable", [](NativeInputs& in) {
         // A failure of the digest callback comes out of the start with its own text, unchanged.
         in.provenance.executable_sha256 = []() -> Result<std::array<std::uint8_t, 32>> {
           return std::unexpected(error("No such file or directory (os error 2)"));
         };
       }, "No such file or directory (os error 2)"},
      {"manifest", [](NativeInputs& in) { in.manifest_sha256 = std::string(63, 'a'); }, "admitted manifest hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory "sub" does not exist yet. Its absence after the refusal shows that the inputs
    // are checked before anything is created on disk.
    NativeInputs in = inputs(dir / "sub/run.jsonl");
    c.change(in);
    auto started = NativeDiagnostics::start(std::move(in));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), error(c.detail));
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));  // nothing created
  }
}

TEST(NativeDiagnostics, ExistingFilesAreNeverReplaced) {
  ScratchDir dir;
  dir.write("run.jsonl", "keep");
  // The lines file is created before the context file, so a lines file already in place stops the
  // start with no context written.
  auto refused = NativeDiagnostics::start(inputs(dir / "run.jsonl"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "File exists (os error 17)");
  EXPECT_EQ(ScratchDir::read(dir / "run.jsonl"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "run.context.json"));

  dir.write("other.context.json", "keep");
  // Here the lines file is new and gets created, and the start then fails on the existing context
  // file. The empty lines file is not removed, so another start on that path would be refused as
  // well.
  refused = NativeDiagnostics::start(inputs(dir / "other.jsonl"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "File exists (os error 17)");
  EXPECT_EQ(std::filesystem::file_size(dir / "other.jsonl"), 0u);  // created, and stays empty
  EXPECT_EQ(ScratchDir::read(dir / "other.context.json"), "keep");

  // A link at the lines file's place is not followed.
  std::filesystem::create_symlink(dir / "target.jsonl", dir / "link.jsonl");
  // The link dangles, so following it would have created target.jsonl.
  EXPECT_FALSE(NativeDiagnostics::start(inputs(dir / "link.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(dir / "target.jsonl"));
}

// ---------------------------------------------------------------------------------------------
// NativeDiagnostics: a run

// Presents at 60 Hz for `windows` one-second windows, letting the collector catch up after each.
void run_windows(NativeDiagnostics& diag, int windows, Duration& now, std::uint64_t& tick) {
  // Wall time is this base plus the simulated time, so the event times do not depend on when the
  // test runs.
  const SystemTime wall = SystemTime(std::chrono::seconds(1'700'000'000));
  for (int w = 0; w < windows; ++w) {
    for (int k = 0; k < 60; ++k) {
      // Sixty steps make 1,000,020 us, just past one second, while 59 make 983,353 us. Each window
      // therefore closes on its 60th present. The time and tick belong to the caller and carry
      // over, which lets a test go on from where this stops.
      now += 16'667us;
      diag.presented_at(now, wall + std::chrono::duration_cast<std::chrono::microseconds>(now), ++tick);
    }
    // Waits until each queued window is either accepted or dropped by the sink, so the next one is
    // less likely to meet a busy queue. The wait is bounded at 5000 polls of 1 ms; running out is
    // not reported here and shows up in the caller's checks.
    for (int i = 0; i < 5000; ++i) {
      const auto status = diag.producer().collector_status(0, 2000);
      if (status.accepted + status.sink_drops >= diag.queued_windows()) break;
      std::this_thread::sleep_for(1ms);
    }
  }
}

// A run of whole windows whose emissions were all queued. The render thread never waits for the
// queue: an emission that meets the collector holding it is lost, which a busy machine may cause
// at any window (the collector is busiest right after it caught up). So the run starts over on a
// new file, under `dir/attempt-N/`, until every window was queued.
struct QueuedRun {
  NativeDiagnostics diag;
  std::filesystem::path lines_path;
};
std::optional<QueuedRun> run_all_queued(const ScratchDir& dir, const std::string& relative, int windows) {
  for (int attempt = 1;; ++attempt) {
    // Each attempt needs its own directory because the start refuses files that already exist.
    const std::filesystem::path path = std::filesystem::path(dir / ("attempt-" + std::to_string(attempt))) / relative;
    auto diag = NativeDiagnostics::start(inputs(path.string()));
    if (!diag) {
      ADD_FAILURE() << diag.error().debug();
      return std::nullopt;
    }
    Duration now = 0us;
    std::uint64_t tick = 0;
    // The opening present only sets the start of the first window. Without it the first of the 60
    // presents would do so, and each window would close one present late.
    diag->presented_at(now, SystemTime(std::chrono::seconds(1'700'000'000)), tick);
    run_windows(*diag, windows, now, tick);
    // The 50th attempt is handed back even if windows were lost, so the loop ends and the caller's
    // own counts fail instead.
    if (diag->queued_windows() == static_cast<std::uint64_t>(windows) || attempt == 50)
      return QueuedRun{std::move(*diag), path};
    std::ostringstream discarded;
    // Ends the failed attempt before the next one starts. Its summary line goes to a stream that
    // nobody reads.
    std::move(*diag).finish(discarded);
  }
}

TEST(NativeDiagnostics, WritesLinesAndContext) {
  ScratchDir dir;
  auto run = run_all_queued(dir, "new/deeper/run.jsonl", 3);
  ASSERT_TRUE(run);
  // The names refer into the run, so finishing diag consumes the object inside it while lines_path
  // stays usable.
  auto& [diag, lines_path] = *run;
  std::ostringstream out;
  const NativeSummary summary = std::move(diag).finish(out);
  EXPECT_EQ(summary.accepted, 3u);
  EXPECT_EQ(out.str(),
            "fixture diagnostics: 3 measured windows, 3 locally accepted, 0 sink drops; 0 unavailable windows; no "
            "upload or performance qualification\n");

  const auto lines = lines_of(ScratchDir::read(lines_path));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = json::parse(lines[i]);
    ASSERT_TRUE(event) << lines[i];
    EXPECT_EQ(event->find("type")->as_string(), "client.performance");
    EXPECT_EQ(event->find("source_ref")->as_string(), COMMIT);
    EXPECT_EQ(event->find("build_id")->as_string(), std::string(64, 'e'));
    EXPECT_EQ(event->find("context")->find("content_ref")->as_string(), MANIFEST);
    const json::Value* payload = event->find("payload");
    EXPECT_EQ(payload->find("profile")->as_string(), "compact");
    EXPECT_EQ(payload->find("platform")->as_string(), "linux");
    EXPECT_EQ(payload->find("frames")->as_u64(), 60u);
  }
  // The window's time is that of its closing present: 22:13:20 plus 1,000,020 us, with the 20 us
  // cut off.
  EXPECT_EQ(json::parse(lines[0])->find("occurred_at")->as_string(), "2023-11-14T22:13:21.000Z");

  const std::string context_text = ScratchDir::read(lines_path.parent_path() / "run.context.json");
  EXPECT_FALSE(context_text.ends_with('\n'));
  // The context is indented by two spaces with sorted keys, which puts catalog_ref first; unlike
  // the event lines, it has no final line feed.
  EXPECT_TRUE(context_text.starts_with("{\n  \"catalog_ref\": \""));
  auto context = json::parse(context_text);
  ASSERT_TRUE(context);
  const auto text = [&](const char* name) { return context->find(name)->as_string(); };
  EXPECT_EQ(text("schema"), "tessary.gpu_diagnostic_context/1");
  EXPECT_EQ(text("catalog_ref"), sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(observability_catalog())));
  EXPECT_EQ(text("telemetry_catalog_path"), "data/v3/observability.json");
  // The reference is the hash of this exact text, with sorted keys and no spaces. A change to any
  // byte of it gives a different realm_ref.
  EXPECT_EQ(text("realm_ref"),
            sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(
                R"({"environment":"test","id":"offline-glider-fixture","schema":"tessary.gpu_fixture_realm/1","server_connected":false})")));
  EXPECT_EQ(context->find("presentation_catalog")->find("semantic_hash")->as_u64(), 0xF1006001u);
  EXPECT_EQ(context->find("retention")->find("events")->as_u64(), 64u);
  EXPECT_EQ(context->find("source")->find("note")->as_string(), "test receipt");
  EXPECT_EQ(context->find("world")->find("fixture_source_sha256")->as_string(), std::string(64, 'f'));
}

TEST(NativeDiagnostics, EventIdsFollowTheSession) {
  ScratchDir dir;
  auto run = run_all_queued(dir, "run.jsonl", 2);
  ASSERT_TRUE(run);
  auto& [diag, lines_path] = *run;
  // Copied out while diag is still live, since finishing consumes it.
  const auto session = diag.session();
  std::ostringstream out;
  std::move(diag).finish(out);
  const auto lines = lines_of(ScratchDir::read(lines_path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])->find("event_id")->as_string(), event_id(session, 1)->to_string());
  EXPECT_EQ(json::parse(lines[1])->find("event_id")->as_string(), event_id(session, 2)->to_string());
  const auto context = json::parse(ScratchDir::read(lines_path.parent_path() / "run.context.json"));
  // The context holds the hash of the session bytes, not the bytes themselves.
  EXPECT_EQ(context->find("session_ref")->as_string(), sl_platform::crypto::sha256_hex(session));
}

// A text buffer that notes when its first character arrives.
class FirstWriteClock final : public std::stringbuf {
 public:
  std::optional<std::chrono::steady_clock::time_point> first;

 protected:
  // A stream can pass text on as a block or as single characters, so both ways in are overridden.
  // Each notes the time before handing over to the base class, which still stores the text.
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    note();
    return std::stringbuf::xsputn(text, n);
  }
  int_type overflow(int_type c) override {
    note();
    return std::stringbuf::overflow(c);
  }

 private:
  void note() {
    // Later writes leave the time alone, so the end of a long finish cannot hide an early first
    // character.
    if (!first) first = std::chrono::steady_clock::now();
  }
};

TEST(NativeDiagnostics, FinishWithoutWindowsPrintsAtOnce) {
  ScratchDir dir;
  auto diag = NativeDiagnostics::start(inputs(dir / "run.jsonl"));
  ASSERT_TRUE(diag);
  FirstWriteClock buffer;
  std::ostream out(&buffer);
  const auto began = std::chrono::steady_clock::now();
  std::move(*diag).finish(out);
  // The line comes before the 200 ms that a wait for queued windows may take (the collector's
  // own end after it is bounded apart).
  ASSERT_TRUE(buffer.first.has_value());
  // Measured to the first character and not to the return of finish, which also includes the
  // collector's shutdown.
  EXPECT_LT(*buffer.first - began, 200ms);
  EXPECT_EQ(buffer.str(),
            "fixture diagnostics: 0 measured windows, 0 locally accepted, 0 sink drops; 0 unavailable windows; no "
            "upload or performance qualification\n");
  // The lines file is created by the start, so it exists and is empty even when no window was
  // measured.
  EXPECT_EQ(std::filesystem::file_size(dir / "run.jsonl"), 0u);
}

// A file holds 64 records; from the 65th window on, the sink refuses and the collector counts
// sink drops. Discarded windows add to the unavailable count, and so does a window whose emission
// met the collector holding the queue (the render thread never waits for it), which a busy machine
// may cause at any window.
TEST(NativeDiagnostics, FullFileDropsLaterWindows) {
  ScratchDir dir;
  auto diag = NativeDiagnostics::start(inputs(dir / "run.jsonl"));
  ASSERT_TRUE(diag);
  Duration now = 0us;
  std::uint64_t tick = 0;
  diag->presented_at(now, SystemTime(std::chrono::seconds(1'700'000'000)), tick);
  run_windows(*diag, 67, now, tick);
  now += 6s;  // a gap over five seconds discards the open window
  diag->presented_at(now, SystemTime(std::chrono::seconds(1'700'000'100)), ++tick);
  std::ostringstream out;
  // Read before finishing, and needed because the exact number of queued windows varies with the
  // machine. More than 64 must have been queued, or the sink would never refuse one.
  const std::uint64_t queued = diag->queued_windows();
  ASSERT_GT(queued, 64u);
  const NativeSummary summary = std::move(*diag).finish(out);
  EXPECT_EQ(summary.measured_windows, 67u);
  EXPECT_EQ(summary.accepted, 64u);
  // With 66 of 67 windows queued, 64 are accepted and 2 dropped, while the unavailable count is 2:
  // one for the gap and one for the window that was not queued.
  EXPECT_EQ(summary.sink_drops, queued - 64);
  EXPECT_EQ(summary.unavailable_windows, 1 + (67 - queued));
  EXPECT_EQ(lines_of(ScratchDir::read(dir / "run.jsonl")).size(), 64u);
  EXPECT_LE(std::filesystem::file_size(dir / "run.jsonl"), RETAIN_BYTES);
}

}  // namespace
}  // namespace diagnostics_native_test
}  // namespace sl_client_gpu::diagnostics

#include "sl_client_gpu/smoke.hpp"

namespace sl_client_gpu::diagnostics {
namespace diagnostics_native_test {
namespace {

// The fixture window's start over this build: the smoke pack, the recorded commit (a refusal
// when the build had none) and the embedded smoke unit.
TEST(NativeDiagnostics, StartsOverThisBuild) {
  const FixtureIdentity fixture = smoke_fixture();
  EXPECT_EQ(fixture.catalog, smoke::CATALOG);
  // The expected hash is taken from smoke.cpp as it is on disk now, so editing that file without
  // rebuilding makes this fail.
  EXPECT_EQ(fixture.fixture_source_sha256,
            sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(
                ScratchDir::read(std::string(test_paths::CLIENT_GPU_DIR) + "/src/smoke.cpp"))));
  auto pack = smoke::admit_fixture();
  ASSERT_TRUE(pack) << pack.error().debug();
  ScratchDir dir;
  // Consent is checked before the commit, so this message is expected even from a build that has
  // no commit.
  auto refused = NativeDiagnostics::start(dir / "none.jsonl", *pack, smoke::ASSET, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "native diagnostic collection requires explicit consent");
  auto diag = NativeDiagnostics::start(dir / "run.jsonl", *pack, smoke::ASSET, true);
  // A build without a recorded commit must be refused, and that refusal is then the whole result;
  // there is no context file to examine.
  if (!build_provenance().source_commit) {
    ASSERT_FALSE(diag);
    EXPECT_EQ(diag.error().detail, "source commit unavailable; diagnostics remain unknown");
    return;
  }
  ASSERT_TRUE(diag) << diag.error().debug();
  std::ostringstream out;
  std::move(*diag).finish(out);
  const auto context = json::parse(ScratchDir::read(dir / "run.context.json"));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->find("content_ref")->as_string(), pack->manifest_sha256());
  EXPECT_EQ(context->find("world")->find("fixture_source_sha256")->as_string(), fixture.fixture_source_sha256);
  // Checked only for being a string, because the digest changes with each different executable.
  EXPECT_TRUE(context->find("source")->find("executable_sha256")->is_string());
}

}  // namespace
}  // namespace diagnostics_native_test
}  // namespace sl_client_gpu::diagnostics
