#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "sl_client_gpu/diagnostics.hpp"

namespace sl_client_gpu::diagnostics {
namespace diagnostics_frame_window_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Feeds presents after an opening present at `start`; returns the summaries in order.
struct Feeder {
  FrameWindow window;
  Duration now{0};
  std::vector<ClientPerformance> summaries;

  explicit Feeder(Duration start = 0us) : now(start) { EXPECT_FALSE(window.presented(now, Platform::Linux, Profile::Hd)); }
  std::optional<ClientPerformance> step(Duration interval) {
    now += interval;
    auto s = window.presented(now, Platform::Linux, Profile::Hd);
    if (s) summaries.push_back(*s);
    return s;
  }
};

TEST(FrameWindow, FirstPresentOpensOnly) {
  FrameWindow w;
  EXPECT_FALSE(w.presented(3s, Platform::Linux, Profile::Standard));
  EXPECT_EQ(w.unavailable_windows(), 0u);
  EXPECT_EQ(w.first(), Duration(3s));
  EXPECT_EQ(w.count(), 0u);
}

TEST(FrameWindow, SteadySixtyHertz) {
  Feeder f;
  for (int k = 1; k < 60; ++k) ASSERT_FALSE(f.step(16'667us)) << k;
  auto s = f.step(16'667us);  // 1,000,020 us after the first present
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 60u);
  EXPECT_EQ(s->window_ms, 1000u);
  EXPECT_EQ(s->frame_p50_us, 16'667u);
  EXPECT_EQ(s->frame_max_us, 16'667u);
  EXPECT_EQ(s->stalls, 0u);
  EXPECT_EQ(s->platform, Platform::Linux);
  EXPECT_EQ(s->profile, Profile::Hd);
  // The closing present starts the next window.
  EXPECT_EQ(f.window.count(), 0u);
  EXPECT_EQ(f.window.first(), f.now);
}

// Ten intervals worked by hand: sorted 10000 20000 30000 40000 50000 50001 60000 200000 240000
// 300000; p50 index ceil(5)-1 = 4, p95 index ceil(9.5)-1 = 9, p99 index ceil(9.9)-1 = 9; five
// intervals exceed 50,000 (50,000 itself does not); 1,000,001 us is 1000 ms.
TEST(FrameWindow, PercentilesAndStallsByHand) {
  Feeder f;
  const std::uint64_t intervals[] = {200000, 10000, 20000, 30000, 40000, 50000, 50001, 60000, 300000, 240000};
  for (std::size_t i = 0; i + 1 < std::size(intervals); ++i) ASSERT_FALSE(f.step(microseconds(intervals[i])));
  auto s = f.step(microseconds(intervals[9]));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ClientPerformance{Platform::Linux, Profile::Hd, 1000, 10, 50000, 300000, 300000, 300000, 5}));
}

// Sixty distinct intervals 16,410 .. 17,000 us fed out of order: p50 index 29 (16,700), p95
// index 56 (16,970), p99 index 59 (17,000, the maximum).
TEST(FrameWindow, SixtyIntervalIndices) {
  std::vector<std::uint64_t> values(60);
  for (std::size_t i = 0; i < 60; ++i) values[i] = 16'400 + 10 * (i + 1);
  std::vector<std::uint64_t> order = values;
  std::reverse(order.begin(), order.end());
  std::swap(order[0], order[59]);  // the largest interval last keeps the sum under 1 s until then
  Feeder f;
  for (std::size_t i = 0; i < 59; ++i) ASSERT_FALSE(f.step(microseconds(order[i])));
  auto s = f.step(microseconds(order[59]));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 60u);
  EXPECT_EQ(s->frame_p50_us, 16'700u);
  EXPECT_EQ(s->frame_p95_us, 16'970u);
  EXPECT_EQ(s->frame_p99_us, 17'000u);
  EXPECT_EQ(s->frame_max_us, 17'000u);
  EXPECT_EQ(s->window_ms, std::accumulate(values.begin(), values.end(), std::uint64_t{0}) / 1000);
}

TEST(FrameWindow, LongIntervalsAndGaps) {
  {
    Feeder f;
    auto s = f.step(2s);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (ClientPerformance{Platform::Linux, Profile::Hd, 2000, 1, 2'000'000, 2'000'000, 2'000'000,
                                     2'000'000, 1}));
  }
  {
    Feeder f;
    ASSERT_TRUE(f.step(5s));  // exactly five seconds is kept
    EXPECT_FALSE(f.step(5s + 1ns));
    EXPECT_EQ(f.window.unavailable_windows(), 1u);
    // The next interval is measured from the discarding present.
    auto s = f.step(1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frame_max_us, 1'000'000u);
  }
}

TEST(FrameWindow, StandingBackwardsAndTinyClocksDiscard) {
  struct Case {
    const char* name;
    Duration interval;
  };
  for (const Case c : {Case{"same instant", 0ns}, Case{"backwards", -1ms}, Case{"under a microsecond", 999ns}}) {
    SCOPED_TRACE(c.name);
    Feeder f;
    ASSERT_FALSE(f.step(300ms));
    EXPECT_FALSE(f.step(c.interval));
    EXPECT_EQ(f.window.unavailable_windows(), 1u);
    EXPECT_EQ(f.window.count(), 0u);
    EXPECT_EQ(f.window.first(), f.now);
    // A new window from that present: a 1 s interval closes it with one frame.
    auto s = f.step(1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frames, 1u);
  }
}

// 512 samples fill the storage; the 513th interval discards and is lost, and the storage then
// serves the next window from its start.
TEST(FrameWindow, FiveHundredTwelveSamplesWrap) {
  Feeder f;
  for (int i = 0; i < 512; ++i) ASSERT_FALSE(f.step(1ms));
  EXPECT_EQ(f.window.count(), 512u);
  EXPECT_FALSE(f.step(1ms));
  EXPECT_EQ(f.window.unavailable_windows(), 1u);
  EXPECT_EQ(f.window.count(), 0u);
  for (int i = 0; i < 499; ++i) ASSERT_FALSE(f.step(2ms));
  auto s = f.step(2ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ClientPerformance{Platform::Linux, Profile::Hd, 1000, 500, 2000, 2000, 2000, 2000, 0}));
  EXPECT_EQ(f.window.unavailable_windows(), 1u);
}

}  // namespace
}  // namespace diagnostics_frame_window_test
}  // namespace sl_client_gpu::diagnostics
