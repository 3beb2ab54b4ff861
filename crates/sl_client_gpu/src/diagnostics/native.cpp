// NativeDiagnostics: the fixture window's consented, local presentation cadence file.
#include <ostream>
#include <thread>

#include "sl_client_gpu/diagnostics.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_client_gpu::diagnostics {

namespace json = sl_platform::json;
using namespace std::chrono_literals;

namespace {

// Capacity of the channel between producer and collector; start() derives its byte limit from this
// count too.
constexpr std::uint64_t CHANNEL_RECORDS = 8;
// Upper bound on how long finish() waits for queued events to be accounted for, checked every
// FINISH_POLL.
constexpr auto FINISH_WAIT = 200ms;
constexpr auto FINISH_POLL = 2ms;
constexpr auto COLLECTOR_END_WAIT = 100ms;
constexpr std::uint64_t STATUS_STALE_MS = 2000;

constexpr char HEX[] = "0123456789abcdef";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

// Accepts exactly 2 * N hex digits of either case and nothing else: no prefix, no blanks. "fF"
// gives 15 * 16 + 15 = 255.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The digest of an object: SHA-256 of its compact text with members in byte order.
std::array<std::uint8_t, 32> digest(const json::Value& object) {
  return sl_platform::crypto::sha256(json::write(object, {.order = json::MemberOrder::Sorted}));
}

// The elements of an initializer_list are const, so each value is copied into the object, not
// moved.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [name, value] : members) v.insert(std::string(name), value);
  return v;
}

std::string os_text(const sl_platform::fs::IoError& e) { return e.message(); }

// Gives "" for a bare name, which callers read as the current directory; "/run.jsonl" gives "/"
// and "/a/run.jsonl" gives "/a".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `path`'s directory and every missing ancestor.
Result<void> make_parents(const std::string& dir) {
  // Holds the part of the path already passed, starting at the root or, when empty, the current
  // directory. For "/a/b" it goes "/", "/a", "/a/b", each name being made inside the directory
  // before it.
  std::string walked = dir.starts_with('/') ? "/" : "";
  for (std::size_t at = 0; at <= dir.size();) {
    std::size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(at, end - at);
    at = end + 1;
    // Leading, doubled and trailing slashes yield empty names, which are skipped.
    if (name.empty()) continue;
    auto base = sl_platform::fs::Dir::open(walked.empty() ? "." : walked);
    if (!base) return std::unexpected(error(os_text(base.error())));
    // An entry that already exists is no failure, so existing ancestors are passed over and a
    // repeated run gets through.
    if (auto made = base->make_dir(name, 0755); !made && made.error().kind != sl_platform::fs::IoKind::AlreadyExists)
      return std::unexpected(error(os_text(made.error())));
    walked += (walked.empty() || walked.ends_with('/') ? "" : "/") + name;
  }
  return {};
}

// Creates a new file; an existing entry (a link included) is refused.
Result<sl_platform::fs::File> create_new(const std::string& path) {
  const std::string dir = parent_of(path);
  auto base = sl_platform::fs::Dir::open(dir.empty() ? "." : dir);
  if (!base) return std::unexpected(error(os_text(base.error())));
  auto file = base->create_new(name_of(path));
  if (!file) return std::unexpected(error(os_text(file.error())));
  return std::move(*file);
}

}  // namespace

NativeDiagnostics::NativeDiagnostics(sl_telemetry::Producer producer, sl_telemetry::Worker worker,
                                     std::chrono::steady_clock::time_point started,
                                     const std::array<std::uint8_t, 32>& session, Profile profile)
    : producer_(std::move(producer)),
      worker_(std::move(worker)),
      started_(started),
      session_(session),
      profile_(profile) {}

// Checks consent first, then the build and content hashes, and only then creates directories and
// files, so a refusal in the early steps leaves nothing on disk. The context file is written
// before the collector starts, so events are not recorded without the description they refer to.
Result<NativeDiagnostics> NativeDiagnostics::start(NativeInputs in) {
  // 1.
  if (!in.consent) return std::unexpected(error("native diagnostic collection requires explicit consent"));
  // 2.
  const auto commit = in.provenance.source_commit ? unhex<20>(*in.provenance.source_commit) : std::nullopt;
  // Covers both an absent commit and one that is not exactly 40 hex digits.
  if (!commit) return std::unexpected(error("source commit unavailable; diagnostics remain unknown"));
  // 3.
  auto build_id = in.provenance.executable_sha256();
  if (!build_id) return std::unexpected(std::move(build_id.error()));
  // 4.
  const auto content_ref = unhex<32>(in.manifest_sha256);
  // The hash must be 64 hex digits. The decoded bytes go into the identity, while the original
  // text goes into the context file.
  if (!content_ref) return std::unexpected(error("admitted manifest hash"));
  // 5.
  const json::Value catalog = object({{"asset", in.asset},
                                      {"presentation", 1},
                                      {"schema", "tessary.gpu_fixture_catalog/1"},
                                      {"semantic_hash", in.fixture.catalog.semantic_hash},
                                      {"version", in.fixture.catalog.version}});
  // This object and the world below are both hashed into the identity and written out in full.
  // Changing a member name or value changes the matching reference; reordering members does not,
  // as digest() sorts them.
  const json::Value realm = object({{"environment", "test"},
                                    {"id", "offline-glider-fixture"},
                                    {"schema", "tessary.gpu_fixture_realm/1"},
                                    {"server_connected", false}});
  const json::Value world = object({{"asset", in.asset},
                                    {"fixture_source_sha256", in.fixture.fixture_source_sha256},
                                    {"flat_ground_metres", 0},
                                    {"schema", "tessary.gpu_fixture_world/1"}});
  // 6. The OS random source; a failing source ends the process inside the platform layer rather
  // than handing out predictable bytes, so this step has no refusal of its own here.
  std::array<std::uint8_t, 32> random;
  sl_platform::crypto::random_bytes(random);
  const std::array<std::uint8_t, 32> session = sl_platform::crypto::sha256(random);
  // The session value, a hash of these bytes, is published in the context file; the raw bytes have
  // no further use and are wiped.
  sl_platform::crypto::secure_zero(random.data(), random.size());
  // 7.
  sl_telemetry::ClientIdentity identity;
  identity.environment = sl_telemetry::Environment::Test;
  identity.build_id = *build_id;
  identity.source_ref = *commit;
  identity.catalog_ref = sl_platform::crypto::sha256(observability_catalog());
  identity.session_ref = session;
  identity.realm_ref = digest(realm);
  identity.world_ref = digest(world);
  identity.content_ref = *content_ref;
  // Each hashed object stands beside its reference, so a reader can recompute the hash from the
  // compact, sorted text; the pretty layout of the file itself would give another digest. The
  // stalls text is a fixed string while FrameWindow counts with STALL_US, so the two must be
  // changed together.
  const json::Value context = object({
      {"catalog_ref", hex(identity.catalog_ref)},
      {"collector", "local off-thread JSONL, no network"},
      {"content_ref", in.manifest_sha256},
      {"environment", "test"},
      {"partial_window", "unknown and omitted"},
      {"presentation_catalog", catalog},
      {"presentation_catalog_ref", hex(digest(catalog))},
      {"realm", realm},
      {"realm_ref", hex(identity.realm_ref)},
      {"retention", object({{"bytes", RETAIN_BYTES}, {"events", RETAIN_EVENTS}})},
      {"schema", "tessary.gpu_diagnostic_context/1"},
      {"scope", "local consented fixture presentation cadence; not a game session or performance qualification"},
      {"session_ref", hex(session)},
      {"source", in.provenance.source_receipt()},
      {"stalls", "Intervals over 50000 microseconds"},
      {"telemetry_catalog_path", TELEMETRY_CATALOG_PATH},
      {"timing",
       "Intervals between successful queue.present calls; FIFO plus a 16ms host wake pace; no GPU timestamp or "
       "display scanout measurement"},
      {"world", world},
      {"world_ref", hex(identity.world_ref)},
  });
  // 8.
  if (const std::string dir = parent_of(in.path); !dir.empty()) {
    if (auto made = make_parents(dir); !made) return std::unexpected(std::move(made.error()));
  }
  // 9-10. The lines file first; it stays, empty, when the context file cannot be made.
  auto lines = create_new(in.path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto context_file = create_new(context_path(in.path));
  if (!context_file) return std::unexpected(std::move(context_file.error()));
  // 11.
  const std::string pretty = json::write(context, {.style = json::Style::Pretty, .order = json::MemberOrder::Sorted});
  // A failure from here on returns an error but leaves both new files in place, and create_new
  // will then refuse the same path on a second try.
  if (auto written = context_file->write_all(pretty); !written) return std::unexpected(error(os_text(written.error())));
  // 12.
  auto channel = sl_telemetry::client_channel(
      identity, {CHANNEL_RECORDS, CHANNEL_RECORDS * sl_telemetry::Producer::record_bytes()},
      sl_telemetry::EmissionMode::Live, true);
  if (!channel) return std::unexpected(error("channel: " + std::string(sl_telemetry::debug_name(channel.error()))));
  // 13.
  auto worker = sl_telemetry::Collector::spawn(std::move(channel->second), std::make_unique<LocalSink>(std::move(*lines)));
  // By now the sink owns the lines file, so writing goes through the collector and not through
  // this object.
  if (!worker) return std::unexpected(error(worker.error().message()));
  // 14.
  return NativeDiagnostics(std::move(channel->first), std::move(*worker), std::chrono::steady_clock::now(), session,
                           profile_of(in.profile));
}

// Intervals come from the steady clock, counted from the end of start(), so adjusting the wall
// clock cannot distort them. The wall clock only dates the event.
void NativeDiagnostics::presented(std::uint64_t tick) {
  presented_at(std::chrono::steady_clock::now() - started_, system_now(), tick);
}

// Runs for each present, but goes past the first check only when that present closes a window. It
// then stamps the summary and offers it to the collector once, without a retry.
void NativeDiagnostics::presented_at(Duration since_start, SystemTime wall, std::uint64_t tick) {
  // 1-2.
  const auto summary = window_.presented(since_start, platform(), profile_);
  // No summary means the window is still filling or was discarded; FrameWindow counts discards
  // itself, so they are not added here.
  if (!summary) return;
  // 3.
  const auto occurred_at = utc(wall);
  // The measured window is dropped if its time cannot be written as UTC, before a sequence number
  // is spent on it.
  if (!occurred_at) {
    ++omitted_windows_;
    return;
  }
  // 4-6.
  ++sequence_;
  // The sequence was advanced first, so the first id uses 1, and a number whose id is refused is
  // not used again.
  const auto id = event_id(session_, sequence_);
  if (!id) {
    ++omitted_windows_;
    return;
  }
  // 7-9.
  const sl_telemetry::EventStamp stamp{
      *id, *occurred_at,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count()), tick};
  // Counts windows that reached the emit step, whatever its result. A window lost to a bad time or
  // id appears only in omitted_windows_.
  ++measured_windows_;
  if (producer_.emit(stamp, sl_telemetry::Payload(*summary)) == sl_telemetry::EmitResult::Queued)
    ++queued_windows_;
  else
    ++omitted_windows_;
}

// Waits briefly for the collector to catch up, prints the counts, then asks it to stop. The two
// waits are bounded at about 200 ms and 100 ms, so a stuck collector cannot hold up the exit for
// long. It is called on an rvalue, as the object is finished with afterwards.
NativeSummary NativeDiagnostics::finish(std::ostream& out) && {
  const auto deadline = std::chrono::steady_clock::now() + FINISH_WAIT;
  // Uses the same origin as the event stamps, so the collector's status is judged on the same time
  // scale.
  const auto now_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  };
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = producer_.collector_status(now_ms(), STATUS_STALE_MS);
    // Each queued event should end as accepted or dropped: with 3 queued, 2 accepted and 1 drop
    // end the wait. With nothing queued the loop ends on its first pass, without sleeping.
    if (status.accepted + status.sink_drops >= queued_windows_) break;
    std::this_thread::sleep_for(FINISH_POLL);
  }
  // Read again because the loop may have ended at the deadline with events still outstanding;
  // accepted plus drops can then be below the queued count.
  const auto status = producer_.collector_status(now_ms(), STATUS_STALE_MS);
  // Unavailable windows join two separate counts: 2 omitted here and 3 discarded by FrameWindow
  // are reported as 5. A window still open at this point is in neither.
  NativeSummary summary{measured_windows_, status.accepted, status.sink_drops,
                        omitted_windows_ + window_.unavailable_windows(), false};
  out << "fixture diagnostics: " << summary.measured_windows << " measured windows, " << summary.accepted
      << " locally accepted, " << summary.sink_drops << " sink drops; " << summary.unavailable_windows
      << " unavailable windows; no upload or performance qualification\n";
  out.flush();
  // Stopping comes after the wait above, which gives queued events their chance to be written.
  worker_.stop();
  // The collector is never joined; a short bound tells the caller whether it has ended, so the
  // process can leave without a thread still running through its exit.
  summary.collector_ended = worker_.wait_ended(COLLECTOR_END_WAIT);
  // The counts date from before stop(), so anything the collector finished later is not in them;
  // only collector_ended is newer.
  return summary;
}

}  // namespace sl_client_gpu::diagnostics
