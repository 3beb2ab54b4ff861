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
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
