#pragma once
// lifecycle: the launcher's lifecycle channel of a public window.
//
// A launcher that starts the public window hands it a root directory, a generation (0, 1 or 2)
// and a deadline. The window may publish one request there ("reattach", "resume" or "finish") as
// "request-<generation>.json" (written whole as "request-<generation>.json.pending", flushed, then
// linked under the final name; both names stay). The launcher answers on standard input with the
// close text "tessary.local-lifecycle-close/1 <generation>\n" and closes the stream. The window
// may end once the request is published and the close text accepted. Every failure is the one
// refusal "Admission: local lifecycle refused; retained state, no retry".
//
//   auto channel = LocalLifecycle::prepare("/run/launch/7", 2, deadline_ticks, guarded_roots);
//   channel->request(Action::Finish);                  // starts "public-local-request"
//   while (!*channel->poll(std::chrono::steady_clock::now())) { ... }   // then end the loop
//
// Threads: "public-local-stdin" reads at most 65 bytes of standard input and is never joined;
// "public-local-request" writes the request file and is joined by poll once it has finished.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/native_window/lifecycle/clock.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::native_window::lifecycle {

inline constexpr std::string_view LIFECYCLE_REFUSED = "local lifecycle refused; retained state, no retry";
inline constexpr std::string_view REQUEST_SCHEMA = "tessary.local-lifecycle-request/1";
inline constexpr std::string_view CLOSE_SCHEMA = "tessary.local-lifecycle-close/1";
inline constexpr std::string_view STDIN_THREAD_NAME = "public-local-stdin";
inline constexpr std::string_view REQUEST_THREAD_NAME = "public-local-request";

inline constexpr std::size_t MAX_CLOSE_BYTES = 65;
inline constexpr std::size_t MAX_REQUEST_BYTES = 256;
// With this little time left and nothing pending, poll asks for Finish by itself.
inline constexpr std::chrono::seconds AUTOMATIC_FINISH{65};

inline constexpr std::string_view DRAIN_NOTICE = " | LOCAL drain pending; inputs quarantined; receipts still pumping";

enum class Action : std::uint8_t { Reattach = 0, Resume = 1, Finish = 2 };

// "reattach", "resume", "finish".
std::string_view action_name(Action action) noexcept;
// Finish always; Reattach only in generation 0, Resume only in generation 1.
bool action_allowed(Action action, std::uint8_t generation) noexcept;
// The title hint of a generation while nothing is pending.
std::string_view generation_hint(std::uint8_t generation) noexcept;

// The channel's one error.
Error lifecycle_refused();

// The request document, e.g. {"action":"finish","generation":2,"schema":"tessary.local-lifecycle-request/1"}.
std::string request_document(Action action, std::uint8_t generation);
// "request-2.json".
std::string request_file_name(std::uint8_t generation);
// "tessary.local-lifecycle-close/1 2\n".
std::string close_text(std::uint8_t generation);

// read_close_line
//   Reads `fd` to its end, at most MAX_CLOSE_BYTES, and tells whether the bytes are exactly the
//   close text of `generation`. The descriptor is left open.
bool read_close_line(int fd, std::uint8_t generation);

// write_lifecycle_request
//   Writes the request file into the directory `root` (see above). Any failure refuses; what was
//   already created stays.
Result<void> write_lifecycle_request(const std::string& root, std::uint8_t generation, Action action);

// Where the channel reads: standard input and the real counter, unless a test says otherwise.
struct LifecycleSources {
  int input_fd = 0;
  CounterSource counter = nullptr;
};

class LocalLifecycle {
 public:
  // prepare
  //   Checks the generation (at most 2), the root (absolute; it and every ancestor a directory
  //   that is not a link; not nested either way with the current directory or a guarded root,
  //   all compared canonically), turns the deadline into the finish instant, and starts the
  //   standard-input reader.
  static Result<LocalLifecycle> prepare(std::string root, std::uint8_t generation, std::uint64_t deadline_ticks,
                                        std::span<const std::string> guarded_roots,
                                        const LifecycleSources& sources = {});

  LocalLifecycle(LocalLifecycle&&) noexcept;
  LocalLifecycle& operator=(LocalLifecycle&&) noexcept;
  // A writer still running is waited for (it writes one small file); the reader is not.
  ~LocalLifecycle();

  // request
  //   Asks for one lifecycle step: ignored (success) while one is pending; refused when the
  //   generation does not allow it; otherwise pending from now on, and the writer starts.
  Result<void> request(Action action);

  // poll
  //   Never blocks. Refuses once `now` reaches the finish instant, a writer failed, or the close
  //   text is wrong, missing or early; asks for Finish when at most 65 s are left and nothing is
  //   pending. True when the request is published and the close text accepted.
  Result<bool> poll(Instant now);

  bool blocked() const noexcept { return pending_.has_value(); }
  std::string_view notice() const noexcept { return blocked() ? DRAIN_NOTICE : generation_hint(generation_); }
  Instant finish() const noexcept { return finish_; }
  const std::string& root() const noexcept { return root_; }
  std::uint8_t generation() const noexcept { return generation_; }
  std::optional<Action> pending() const noexcept { return pending_; }

 private:
  struct Writer;
  LocalLifecycle(sl_platform::thread::Receiver<bool> close_signal, std::string root, Instant finish,
                 std::uint8_t generation);

  sl_platform::thread::Receiver<bool> close_signal_;
  std::string root_;
  Instant finish_;
  std::unique_ptr<Writer> writer_;
  bool published_ = false;
  bool closed_ = false;
  std::optional<Action> pending_;
  std::uint8_t generation_ = 0;
};

}  // namespace sl_client_gpu::native_window::lifecycle
