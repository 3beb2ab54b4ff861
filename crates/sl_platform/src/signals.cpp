#include "sl_platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace sl_platform::signals {

namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard() noexcept {
  const sigset_t pipe = sigpipe_only();
  sigset_t previous;
  sigemptyset(&previous);
  if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) return;
  if (sigismember(&previous, SIGPIPE) == 1) return;  // the caller blocks it already: theirs to handle
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) != 1) {
    holds_ = true;
    return;
  }
  // A SIGPIPE that was pending before is not ours to discard: unblocking delivers it.
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

SigpipeGuard::~SigpipeGuard() {
  if (!holds_) return;
  // sigtimedwait changes errno only when it fails (a handled signal meanwhile): kept all the same,
  // since the code inside the scope may leave the caller an errno to read.
  const int saved_errno = errno;
  const sigset_t pipe = sigpipe_only();
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  errno = saved_errno;
}

}  // namespace sl_platform::signals
