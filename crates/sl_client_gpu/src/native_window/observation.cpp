/*
 * Collects what happened during one window run and writes it as a single compact JSON document.
 * Callers feed in adapter details, presented frames, session samples and the reason for ending;
 * document turns the collected state into JSON and write puts it in the file. A measurement that
 * overflows, leaves its range or runs backwards becomes empty and is reported as null, not as a
 * wrong number. Times are measured from the start instant given to the constructor.
 */
#include "sl_client_gpu/native_window/observation.hpp"

#include <utility>

namespace sl_client_gpu::native_window {
namespace {

namespace json = sl_platform::json;

// The first `count` characters of UTF-8 text (a character begins at any byte that is not a
// continuation byte).
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls where the character after the limit begins, so the last kept one retains its
      // continuation bytes: with a count of 2, "aéb" is cut at byte 3 and gives "aé".
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

json::Value optional_number(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

// An empty counter means unknown and stays empty. Overflow empties it too, so a count that was
// lost once is not restarted from zero by later frames.
void add_one(std::optional<std::uint64_t>& counter) {
  if (!counter) return;
  std::uint64_t next = 0;
  if (__builtin_add_overflow(*counter, std::uint64_t{1}, &next)) {
    counter.reset();
  } else {
    counter = next;
  }
}

// These reasons override one already recorded; Deadline, Close and Escape count only when nothing
// was recorded before them.
bool replaces(Terminal reason) noexcept {
  return reason == Terminal::RenderFailure || reason == Terminal::DeviceFailure ||
         reason == Terminal::EventLoopFailure || reason == Terminal::Unknown;
}

}  // namespace

std::string_view terminal_name(Terminal terminal) noexcept {
  switch (terminal) {
    case Terminal::Deadline: return "deadline";
    case Terminal::Close: return "close";
    case Terminal::Escape: return "escape";
    case Terminal::RenderFailure: return "render_failure";
    case Terminal::DeviceFailure: return "device_failure";
    case Terminal::EventLoopFailure: return "event_loop_failure";
    case Terminal::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::Noop: return "noop";
    case Backend::Vulkan: return "vulkan";
    case Backend::Metal: return "metal";
    case Backend::Dx12: return "dx12";
    case Backend::Gl: return "gl";
    case Backend::BrowserWebGpu: return "browser_webgpu";
  }
  return "noop";
}

Observation::Observation(sl_platform::fs::File file, Instant started) : file_(std::move(file)), started_(started) {}

std::optional<std::uint64_t> Observation::ms_since_start(Instant now) const noexcept {
  if (now < started_) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  // Times beyond the bound are reported as unknown, as are instants before the start. The cast
  // above drops fractions, so 1.9 ms counts as 1.
  if (ms < 0 || static_cast<std::uint64_t>(ms) > MAX_OBSERVED_MS) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

void Observation::adapter(const AdapterInfo& info) {
  json::Value object = json::Value::object();
  object.insert("backend", backend_name(info.backend));
  object.insert("device", info.device);
  object.insert("name", first_characters(info.name, MAX_ADAPTER_NAME_CHARS));
  object.insert("vendor", info.vendor);
  adapter_ = std::move(object);
}

void Observation::presented(Instant now, bool three) {
  add_one(presented_frames_);
  if (!three) return;
  add_one(disclosed_three_presented_frames_);
  // Keeps the first time only. If that time was out of range the field is still empty, and a later
  // such frame tries again.
  if (!first_disclosed_three_ms_) first_disclosed_three_ms_ = ms_since_start(now);
}

void Observation::sample(const SessionReading& reading, Instant now) {
  const bool fresh_now = reading.state != SessionReading::State::Stopped && reading.liveness_fresh;
  // An interval counts only when both of its ends were fresh. Fresh samples at 0 and 100 ms, a
  // stale one at 150, then fresh ones at 200 and 260 add 100 + 60 = 160 ms. Once fresh_ has been
  // emptied this test fails, so the total stays unknown.
  if (fresh_now && was_fresh_ && fresh_ && last_sample_) {
    if (now < *last_sample_) {
      fresh_.reset();
    } else {
      const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_sample_);
      std::int64_t sum = 0;
      // The overflow test comes first because sum is meaningful for the comparison only if the
      // addition fitted.
      if (__builtin_add_overflow(fresh_->count(), step.count(), &sum) ||
          std::chrono::nanoseconds(sum) > std::chrono::milliseconds(MAX_OBSERVED_MS)) {
        fresh_.reset();
      } else {
        fresh_ = std::chrono::nanoseconds(sum);
      }
    }
  }
  // Updated after the interval is added, since the code above needs the previous sample's values.
  was_fresh_ = fresh_now;
  last_sample_ = now;
  switch (reading.state) {
    case SessionReading::State::AwaitingState:
      final_state_ = "awaiting_state";
      break;
    case SessionReading::State::Live:
      final_state_ = fresh_now ? "fresh" : "liveness_unknown";
      break;
    case SessionReading::State::Stopped:
      final_state_ = "stopped";
      // A flag marks the first stop because its time may itself be unknown; later stops leave the
      // reason and time alone.
      if (!first_transport_stop_set_) {
        first_transport_stop_set_ = true;
        first_stop_reason_ = std::string(reading.stop_reason);
        first_stop_ms_ = ms_since_start(now);
      }
      break;
  }
}

void Observation::terminal(Terminal reason) {
  // Close followed by DeviceFailure ends as DeviceFailure, while DeviceFailure followed by Close
  // stays DeviceFailure. Between two overriding reasons the later one wins.
  if (!terminal_ || replaces(reason)) terminal_ = reason;
}

void Observation::unknown_if_unset() {
  if (!terminal_) terminal_ = Terminal::Unknown;
}

json::Value Observation::document(Instant now, std::uint32_t recoveries) const {
  json::Value doc = json::Value::object();
  doc.insert("adapter", adapter_ ? *adapter_ : json::Value(nullptr));
  doc.insert("disclosed_three_presented_frames", optional_number(disclosed_three_presented_frames_));
  doc.insert("elapsed_ms", optional_number(ms_since_start(now)));
  doc.insert("final_state", final_state_ ? json::Value(*final_state_) : json::Value(nullptr));
  doc.insert("first_disclosed_three_ms", optional_number(first_disclosed_three_ms_));
  if (first_transport_stop_set_) {
    json::Value stop = json::Value::object();
    stop.insert("elapsed_ms", optional_number(first_stop_ms_));
    stop.insert("reason", first_stop_reason_);
    doc.insert("first_transport_stop", std::move(stop));
  } else {
    doc.insert("first_transport_stop", nullptr);
  }
  // The total is kept in nanoseconds and cut to milliseconds only here, so short steps do not each
  // lose their fraction.
  doc.insert("fresh_ms",
             fresh_ ? json::Value(static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(*fresh_).count()))
                    : json::Value(nullptr));
  doc.insert("presented_frames", optional_number(presented_frames_));
  doc.insert("recoveries", recoveries);
  doc.insert("schema", OBSERVATION_SCHEMA);
  doc.insert("terminal", terminal_ ? json::Value(terminal_name(*terminal_)) : json::Value(nullptr));
  doc.insert("window_created", window_created);
  return doc;
}

void Observation::write(Instant now, std::uint32_t recoveries) {
  const std::string text =
      json::write(document(now, recoveries), {.style = json::Style::Compact, .order = json::MemberOrder::Sorted});
  // An oversized document is dropped whole, since a cut one would not be valid JSON. Writing is
  // best effort: no failure reaches the caller.
  if (text.size() > MAX_OBSERVATION_BYTES) return;
  if (!file_.is_open()) return;
  if (file_.write_all(std::string_view(text))) (void)file_.sync();
}

}  // namespace sl_client_gpu::native_window
