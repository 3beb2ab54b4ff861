/*
 * Exercises channels, named threads and the worker pool with real threads. Results come back
 * through a channel or an atomic, and the atomics are read after a join, so the checks do not
 * depend on scheduling luck.
 */
#include "sl_platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace {

using namespace sl_platform::thread;
using namespace std::chrono_literals;

TEST(Channel, BoundedSendAndReceive) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
  EXPECT_EQ(rx.try_receive().value(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_for(30ms).error(), ReceiveError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, DroppingEitherSideDisconnects) {
  {
    // Moving an end into an inner scope destroys it there, while the other end lives on.
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(7).has_value());
    { auto gone = std::move(tx); }
    // A value already queued is still delivered, then the disconnect shows.
    EXPECT_EQ(rx.receive_for(1s).value(), 7);
    EXPECT_EQ(rx.receive_for(1s).error(), ReceiveError::Disconnected);
  }
  {
    auto [tx, rx] = bounded_channel<int>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(1).error(), SendError::Disconnected);
  }
}

TEST(Threads, NamedDetachedAndJoined) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  // Shared ownership keeps the sender alive for the detached thread, which nothing joins.
  auto sender = std::make_shared<Sender<std::string>>(std::move(tx));
  ASSERT_TRUE(spawn_detached("active-edge-discovery", [sender] {
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                (void)sender->try_send(name);
              }).has_value());
  // The system name is cut to 15 bytes.
  EXPECT_EQ(rx.receive_for(2s).value(), "active-edge-dis");

  std::atomic<int> ran{0};
  {
    auto t = NamedThread::spawn("tessary-worker", [&] { ran = 1; });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->name(), "tessary-worker");
  }
  // Leaving the block destroyed the thread object, which must have joined for this to hold.
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, RunsEveryIndexOnceAndStopsStartingMore) {
  std::vector<std::atomic<int>> runs(1000);
  {
    WorkerPool pool("test-pool", 4, runs.size(), [&](std::size_t i) { ++runs[i]; });
    ASSERT_TRUE(pool.started());
    pool.join();
  }
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  std::atomic<std::size_t> started = 0;
  std::atomic<bool> release = false;
  WorkerPool stopped("test-pool", 2, 100, [&](std::size_t) {
    ++started;
    while (!release) std::this_thread::yield();
  });
  while (started < 2) std::this_thread::yield();
  // Both workers are now spinning inside their first index. Stopping before the release matters:
  // released first, they could take a third index and the count would exceed 2.
  stopped.stop();
  release = true;
  stopped.join();
  EXPECT_EQ(started.load(), 2u);
  // The result may depend on the machine, so only its range is checked.
  EXPECT_GE(default_workers(8), 1u);
  EXPECT_LE(default_workers(8), 8u);
  EXPECT_EQ(default_workers(1), 1u);
}

}  // namespace
