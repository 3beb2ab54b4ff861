#include "sl_platform/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

namespace signals_test {
namespace {

using sl_platform::signals::SigpipeGuard;

// A connected socket whose other end is closed: a write to it raises SIGPIPE on the writing
// thread (unless blocked there) and fails with EPIPE.
class BrokenSocket {
 public:
  BrokenSocket() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      fd_ = ends[0];
      ::close(ends[1]);
    }
  }
  ~BrokenSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BrokenSocket(const BrokenSocket&) = delete;
  BrokenSocket& operator=(const BrokenSocket&) = delete;

  int fd() const { return fd_; }
  // The errno of one write (plain write: no MSG_NOSIGNAL), or 0 when it was taken.
  int write_error() const {
    return ::write(fd_, "x", 1) < 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

bool is_member(int signal, const sigset_t& set) { return sigismember(&set, signal) == 1; }

bool blocked(int signal) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return is_member(signal, mask);
}

bool pending(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  return is_member(signal, set);
}

// Blocks (or unblocks) `signal` on this thread for the object's life.
class Masked {
 public:
  Masked(int how, int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(how, &set, &previous_);
  }
  ~Masked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  Masked(const Masked&) = delete;
  Masked& operator=(const Masked&) = delete;

 private:
  sigset_t previous_;
};

TEST(SigpipeGuard, AWriteToABrokenConnectionFailsAndTheSignalIsGoneAfterwards) {
  BrokenSocket broken;
  ASSERT_GE(broken.fd(), 0);
  ASSERT_FALSE(blocked(SIGPIPE));
  {
    const SigpipeGuard guard;
    EXPECT_TRUE(guard.holds());
    EXPECT_TRUE(blocked(SIGPIPE));
    EXPECT_EQ(broken.write_error(), EPIPE);
    EXPECT_TRUE(pending(SIGPIPE));
    EXPECT_EQ(broken.write_error(), EPIPE);  // a second one while the first waits
  }
  // Unblocked again, with nothing pending: this process is still here.
  EXPECT_FALSE(blocked(SIGPIPE));
  EXPECT_FALSE(pending(SIGPIPE));
  // Without a write meanwhile the guard changes nothing either.
  { const SigpipeGuard quiet; }
  EXPECT_FALSE(blocked(SIGPIPE));
}

// SIGPIPE keeps its default action outside the guard: after it, and on every other thread while
// it holds this one.
TEST(SigpipeGuardDeathTest, OutsideTheGuardABrokenConnectionStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BrokenSocket broken;
        { const SigpipeGuard guard; (void)broken.write_error(); }
        (void)broken.write_error();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        BrokenSocket broken;
        std::promise<void> held;
        std::thread other([&broken, guarded = held.get_future()] {
          guarded.wait();
          (void)broken.write_error();
        });
        const SigpipeGuard guard;
        held.set_value();
        other.join();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

// A caller that blocks SIGPIPE itself keeps its mask and its pending signal: the guard neither
// unblocks nor discards what is not its own. A guard inside another holds nothing, so the outer
// one is still in force after it.
TEST(SigpipeGuard, ACallersOwnMaskAndSignalsAreLeftAsTheyWere) {
  BrokenSocket broken;
  ASSERT_GE(broken.fd(), 0);
  {
    const Masked caller(SIG_BLOCK, SIGPIPE);
    {
      const SigpipeGuard guard;
      EXPECT_FALSE(guard.holds());
      EXPECT_EQ(broken.write_error(), EPIPE);
    }
    EXPECT_TRUE(blocked(SIGPIPE));
    EXPECT_TRUE(pending(SIGPIPE));
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
  }
  {
    const SigpipeGuard outer;
    {
      const SigpipeGuard inner;
      EXPECT_FALSE(inner.holds());
    }
    EXPECT_TRUE(blocked(SIGPIPE));
    EXPECT_EQ(broken.write_error(), EPIPE);
  }
  EXPECT_FALSE(pending(SIGPIPE));
  EXPECT_FALSE(blocked(SIGPIPE));
  // A signal the code inside blocks stays blocked after the guard: only SIGPIPE is its own.
  {
    const Masked caller(SIG_UNBLOCK, SIGUSR1);  // puts this thread's mask back at the end
    {
      const SigpipeGuard guard;
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    }
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_FALSE(blocked(SIGPIPE));
  }
}

}  // namespace
}  // namespace signals_test
