#pragma once
// observation: what a joined diagnostic window did during its trial, written once as
// "tessary.joined-window-observation/1" when the window ends.
//
// The window feeds the observation on its main thread: the adapter each time it creates the GPU
// device, every presented frame, a sample of the joined session after every servicing, and the
// reason it ended. Nothing is written during the run; `write` writes one compact JSON object
// (members in byte order, no trailing line feed) into the file reserved before the run.
//
//   Observation obs(std::move(reserved_file), app_started);
//   obs.window_created = true;
//   obs.presented(now, /*three disclosed actors*/ true);
//   obs.terminal(Terminal::Escape);
//   obs.write(std::chrono::steady_clock::now(), recoveries);
//
// Every value counted in milliseconds is measured from the start instant, rounded down, and is
// null before the start or past 110,000 ms; a counter that would overflow becomes null for good.
// No failure of the observation changes the run's outcome.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_gpu::native_window {

inline constexpr std::string_view OBSERVATION_SCHEMA = "tessary.joined-window-observation/1";
inline constexpr std::size_t MAX_OBSERVATION_BYTES = 16'384;
inline constexpr std::uint64_t MAX_OBSERVED_MS = 110'000;
inline constexpr std::size_t MAX_ADAPTER_NAME_CHARS = 128;

// Why the window ended. The four failure reasons replace an earlier reason; the others only fill
// an empty slot.
enum class Terminal : std::uint8_t {
  Deadline = 0,
  Close = 1,
  Escape = 2,
  RenderFailure = 3,
  DeviceFailure = 4,
  EventLoopFailure = 5,
  Unknown = 6,
};
// "deadline", "close", "escape", "render_failure", "device_failure", "event_loop_failure", "unknown".
std::string_view terminal_name(Terminal terminal) noexcept;

// The GPU abstraction's backends and their names: "noop", "vulkan", "metal", "dx12", "gl",
// "browser_webgpu".
enum class Backend : std::uint8_t { Noop, Vulkan, Metal, Dx12, Gl, BrowserWebGpu };
std::string_view backend_name(Backend backend) noexcept;

struct AdapterInfo {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  Backend backend = Backend::Vulkan;
};

// What one sample reads of the joined session: its status, and whether the session's transport
// reports itself fresh (false when the session holds no transport any more).
struct SessionReading {
  enum class State : std::uint8_t { AwaitingState, Live, Stopped };
  State state = State::AwaitingState;
  // The stop reason's name when Stopped: "disconnected", "transport", "downstream", "capacity",
  // "sequence_exhausted".
  std::string_view stop_reason;
  bool liveness_fresh = false;
};

class Observation {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Observation(sl_platform::fs::File file, Instant started);

  // Set by the window once its window exists.
  bool window_created = false;

  // Replaces the adapter object (name cut to its first 128 characters).
  void adapter(const AdapterInfo& info);
  // One presented frame; `three` when it drew exactly three disclosed actors.
  void presented(Instant now, bool three);
  // One sample of the session, at the instant its servicing began.
  void sample(const SessionReading& reading, Instant now);
  // Records a reason by the replacement rule.
  void terminal(Terminal reason);
  // Records Unknown only when no reason is recorded.
  void unknown_if_unset();

  // The document as it would be written at `now`.
  sl_platform::json::Value document(Instant now, std::uint32_t recoveries) const;
  // Writes the document to the file and flushes it; every failure is silent.
  void write(Instant now, std::uint32_t recoveries);

  std::optional<Terminal> recorded_terminal() const noexcept { return terminal_; }

 private:
  std::optional<std::uint64_t> ms_since_start(Instant now) const noexcept;

  sl_platform::fs::File file_;
  Instant started_;
  std::optional<std::uint64_t> presented_frames_ = 0;
  std::optional<std::uint64_t> disclosed_three_presented_frames_ = 0;
  std::optional<std::uint64_t> first_disclosed_three_ms_;
  bool first_transport_stop_set_ = false;
  std::string first_stop_reason_;
  std::optional<std::uint64_t> first_stop_ms_;
  std::optional<Instant> last_sample_;
  bool was_fresh_ = false;
  std::optional<std::chrono::nanoseconds> fresh_ = std::chrono::nanoseconds(0);
  std::optional<std::string_view> final_state_;
  std::optional<sl_platform::json::Value> adapter_;
  std::optional<Terminal> terminal_;
};

}  // namespace sl_client_gpu::native_window
