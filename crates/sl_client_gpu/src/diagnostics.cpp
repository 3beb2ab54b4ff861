// diagnostics: shared helpers (error, platform, utc), LocalSink and the context file's path.
#include "sl_client_gpu/diagnostics.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tessary_observability_catalog.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_client_gpu::diagnostics {

namespace json = sl_platform::json;

Error error(std::string_view detail) { return Error(ErrorCode::Diagnostics, detail); }

Platform platform() noexcept {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::Macos;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::Other;
#endif
}

namespace {
// Process-wide flag that starts false and is only ever set to true here, so one note holds until
// the process ends. Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> g_thread_still_running{false};
}  // namespace

void note_thread_still_running() noexcept { g_thread_still_running.store(true, std::memory_order_relaxed); }
bool thread_still_running() noexcept { return g_thread_still_running.load(std::memory_order_relaxed); }

// Ends the process without running static destructors or atexit handlers, so a thread that is
// still running cannot meet objects torn down under it. _Exit need not flush buffered output,
// which is why the C and C++ streams are flushed by hand first.
void leave_process(int code) {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

// The switch has no default; a value outside the three enumerators falls through to the last
// return and becomes Standard.
Profile profile_of(sl_content::AssetProfile profile) noexcept {
  switch (profile) {
    case sl_content::AssetProfile::Standard:
      return Profile::Standard;
    case sl_content::AssetProfile::Hd:
      return Profile::Hd;
    case sl_content::AssetProfile::Compact:
      return Profile::Compact;
  }
  return Profile::Standard;
}

SystemTime system_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Converts by hand to UTC text with milliseconds, then lets UtcTimestamp parse it. For
// 951'782'400'123'456 microseconds, days is 11016; the years 1970 to 1999 take 10957, leaving 59;
// January takes 31, leaving 28, which is below February's 29 in a leap year. The text is
// 2000-02-29T00:00:00.123Z.
std::optional<sl_telemetry::UtcTimestamp> utc(SystemTime time) {
  const std::int64_t micros = time.time_since_epoch().count();
  // Times before 1970 are refused here, as the unsigned casts below would turn them into huge
  // values.
  if (micros < 0) return std::nullopt;
  const std::uint64_t seconds = static_cast<std::uint64_t>(micros) / 1'000'000;
  // The bound is 9999-12-31T23:59:59, the last second whose year fits the four-digit field.
  if (seconds > 253'402'300'799ull) return std::nullopt;
  // Cuts rather than rounds, so 999'999 microseconds give 999 and never carry into the next
  // second.
  const std::uint64_t millis = (static_cast<std::uint64_t>(micros) % 1'000'000) / 1000;
  std::uint64_t days = seconds / 86'400;
  const std::uint64_t day_seconds = seconds % 86'400;
  const auto leap = [](std::uint64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  std::uint64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366u : 365u;
    ++year;
  }
  const std::uint64_t lengths[] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint64_t month = 1;
  // The year loop left days below the length of this year, so the walk stops by December and the
  // index stays inside lengths.
  while (days >= lengths[month - 1]) {
    days -= lengths[month - 1];
    ++month;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                                   static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                                   static_cast<unsigned long long>(days + 1),
                                   static_cast<unsigned long long>(day_seconds / 3600),
                                   static_cast<unsigned long long>(day_seconds / 60 % 60),
                                   static_cast<unsigned long long>(day_seconds % 60),
                                   static_cast<unsigned long long>(millis));
  if (length <= 0) return std::nullopt;
  return sl_telemetry::UtcTimestamp::parse(std::string_view(text, static_cast<std::size_t>(length)));
}

std::span<const std::uint8_t> observability_catalog() noexcept {
  return {tessary_observability_catalog, tessary_observability_catalog_size};
}

// Only a dot after the first character of the file name starts an extension. "/tmp/run.jsonl"
// gives "/tmp/run.context.json", while "/a.b/run" and "/tmp/.run" keep their whole text and get
// the suffix appended.
std::string context_path(const std::string& lines_path) {
  const std::size_t slash = lines_path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = lines_path.rfind('.');
  if (dot != std::string::npos && dot > name_at) return lines_path.substr(0, dot) + ".context.json";
  return lines_path + ".context.json";
}

// Derives the id from the session and sequence alone, so the same pair gives the same id again.
std::optional<sl_telemetry::Uuid> event_id(const std::array<std::uint8_t, 32>& session, std::uint64_t sequence) {
  std::array<std::uint8_t, 40> input;
  std::copy(session.begin(), session.end(), input.begin());
  // Lowest byte first, whatever the host's byte order: sequence 258 is stored as 2, 1 and six
  // zeros.
  for (std::size_t i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  const auto digest = sl_platform::crypto::sha256(input);
  std::array<std::uint8_t, 16> bytes;
  std::copy_n(digest.begin(), 16, bytes.begin());
  // Sets the UUID version nibble to 4 and, two bytes on, the variant bits to binary 10; 0xAB
  // becomes 0x4B here.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return sl_telemetry::Uuid::from_bytes(bytes);
}

// ---------------------------------------------------------------------------------------------
// LocalSink

bool LocalSink::write_line(std::string_view text) const {
  // Two writes on the unbuffered file: the text, then its line feed.
  return file_.write_all(text).has_value() && file_.write_all(std::string_view("\n")).has_value();
}

// The batch is admitted whole or not at all against the limits shared with public_record. The
// charge is made before writing, so a failed write still uses up budget and may leave earlier
// lines of the batch in the file.
std::expected<void, sl_telemetry::SinkFailure> LocalSink::write_batch(
    std::span<const sl_telemetry::CollectedEvent> batch) {
  std::uint64_t sum = 0;
  for (const auto& event : batch) sum += event.json.size() + 1;
  // The comparison before the subtraction keeps the unsigned result from wrapping once the limit
  // is reached.
  const std::uint64_t events_left = events_ >= RETAIN_EVENTS ? 0 : RETAIN_EVENTS - events_;
  const std::uint64_t bytes_left = bytes_ >= RETAIN_BYTES ? 0 : RETAIN_BYTES - bytes_;
  if (batch.size() > events_left || sum > bytes_left) return std::unexpected(sl_telemetry::SinkFailure::Rejected);
  events_ += batch.size();
  bytes_ += sum;
  for (const auto& event : batch)
    if (!write_line(event.json)) return std::unexpected(sl_telemetry::SinkFailure::Unavailable);
  // The file is unbuffered: nothing is held back in this process, so there is nothing to flush.
  return {};
}

// Draws on the same event and byte budget as write_batch, with one byte added for the line feed.
// False means either that the budget is spent or that the write failed; only in the second case
// has the record been charged.
bool LocalSink::public_record(const json::Value& record) {
  const std::string text = json::write(record, {.style = json::Style::Compact, .order = json::MemberOrder::Sorted});
  const std::uint64_t charge = text.size() + 1;
  const std::uint64_t bytes_left = bytes_ >= RETAIN_BYTES ? 0 : RETAIN_BYTES - bytes_;
  if (events_ >= RETAIN_EVENTS || charge > bytes_left) return false;
  events_ += 1;
  bytes_ += charge;
  return write_line(text);
}

bool LocalSink::sync() const { return file_.sync().has_value(); }

}  // namespace sl_client_gpu::diagnostics
