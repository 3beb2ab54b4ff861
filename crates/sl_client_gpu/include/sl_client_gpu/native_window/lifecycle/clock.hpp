#pragma once
// lifecycle/clock: the launcher's deadline, given in performance-counter ticks, as an instant of
// the monotonic clock.
//
// On Linux the performance counter is CLOCK_MONOTONIC in nanoseconds (frequency 1e9), the clock
// std::chrono::steady_clock reads: a launcher computes its deadline as
// clock_gettime(CLOCK_MONOTONIC) in nanoseconds plus the time it grants.
//
//   auto finish = finish_instant(now_ticks + 300'000'000'000);   // about 5 minutes from now
//   // finish.error() is a short phrase ("local deadline expired") that never leaves the channel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace sl_client_gpu::native_window::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view CLOCK_UNAVAILABLE = "local clock unavailable";
inline constexpr std::string_view DEADLINE_EXPIRED = "local deadline expired";
inline constexpr std::string_view DEADLINE_BOUND = "local deadline bound";
inline constexpr std::string_view CLOCK_OVERFLOW = "local clock overflow";

// The largest time a deadline may lie ahead: 20 minutes.
inline constexpr std::uint64_t MAX_REMAINING_NS = 1'200'000'000'000;

struct CounterReading {
  std::int64_t counter = 0;    // ticks, as the platform reports them (signed)
  std::int64_t frequency = 0;  // ticks per second
};

// Where the counter comes from: the real clock, or a test's.
using CounterSource = std::expected<CounterReading, std::string_view> (*)();

// read_performance_counter
//   The counter and its frequency as unsigned values: CLOCK_MONOTONIC nanoseconds and 1e9. A
//   negative counter or a frequency of 0 is CLOCK_UNAVAILABLE.
struct Counter {
  std::uint64_t counter = 0;
  std::uint64_t frequency = 0;
};
std::expected<Counter, std::string_view> read_performance_counter(CounterSource source = nullptr);

// remaining_duration
//   deadline - counter ticks (must be > 0, else DEADLINE_EXPIRED) as nanoseconds, rounded down,
//   computed in 128 bits; 0 or more than MAX_REMAINING_NS is DEADLINE_BOUND.
std::expected<std::chrono::nanoseconds, std::string_view> remaining_duration(std::uint64_t deadline,
                                                                             std::uint64_t counter,
                                                                             std::uint64_t frequency);

// finish_instant
//   The current monotonic instant (taken first) plus the remaining duration to `deadline`.
std::expected<Instant, std::string_view> finish_instant(std::uint64_t deadline, CounterSource source = nullptr);

}  // namespace sl_client_gpu::native_window::lifecycle
