#pragma once
// sl_platform/signals: keeping a broken connection's SIGPIPE from ending the program while a
// library opens connections of its own.
//
//   {
//     signals::SigpipeGuard guard;               // SIGPIPE blocked on this thread
//     SDL_InitSubSystem(SDL_INIT_VIDEO);         // a write to a dropped X connection fails with EPIPE
//   }                                            // a SIGPIPE raised meanwhile is discarded
//
// SIGPIPE keeps its default action everywhere else: a closed pipe on standard output still ends
// the program.

namespace sl_platform::signals {

// SigpipeGuard
// Blocks SIGPIPE on the calling thread for the object's life, so that a write there to a socket
// or pipe whose reader is gone fails with EPIPE instead of ending the process. On destruction a
// SIGPIPE that became pending meanwhile is discarded, then SIGPIPE is unblocked again. When
// SIGPIPE was already blocked, or already pending, on entry the object changes nothing: the
// caller's own mask and signals stay as they were. Other bits of the thread's mask are left
// alone, also when the code inside changes them. Used on one thread: create and destroy it on the
// same one. A thread started inside the scope takes its creator's mask, SIGPIPE blocked, as a new
// thread does; that costs the libraries guarded here nothing: Mesa's worker threads and SDL's
// threads block SIGPIPE, with most other signals, themselves.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept;
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Whether this object blocked SIGPIPE (and so discards and unblocks it at its end).
  bool holds() const noexcept { return holds_; }

 private:
  bool holds_ = false;
};

}  // namespace sl_platform::signals
