/*
 * Turns a deadline given in raw counter ticks into a steady_clock instant. finish_instant samples
 * the counter, has remaining_duration scale the distance to nanoseconds, and adds that to the
 * present time. A step that fails returns a named reason and does not clamp.
 */
#include "sl_client_gpu/native_window/lifecycle/clock.hpp"

#include <time.h>

#include <limits>

namespace sl_client_gpu::native_window::lifecycle {
namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

std::expected<CounterReading, std::string_view> monotonic_counter() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::unexpected(CLOCK_UNAVAILABLE);
  // Formed in 128 bits so that a large tv_sec cannot overflow before the range check.
  const Wide ns = static_cast<Wide>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::unexpected(CLOCK_UNAVAILABLE);
  return CounterReading{static_cast<std::int64_t>(ns), 1'000'000'000};
}

}  // namespace

std::expected<Counter, std::string_view> read_performance_counter(CounterSource source) {
  auto reading = (source != nullptr ? source : monotonic_counter)();
  if (!reading) return std::unexpected(CLOCK_UNAVAILABLE);
  if (reading->counter < 0 || reading->frequency <= 0) return std::unexpected(CLOCK_UNAVAILABLE);
  return Counter{static_cast<std::uint64_t>(reading->counter), static_cast<std::uint64_t>(reading->frequency)};
}

std::expected<std::chrono::nanoseconds, std::string_view> remaining_duration(std::uint64_t deadline,
                                                                             std::uint64_t counter,
                                                                             std::uint64_t frequency) {
  if (deadline <= counter) return std::unexpected(DEADLINE_EXPIRED);
  if (frequency == 0) return std::unexpected(CLOCK_UNAVAILABLE);
  const UWide ticks = deadline - counter;
  // Ticks times a billion can exceed 64 bits, hence the wide product. 25 ticks at 10,000,000 Hz
  // give 2,500 ns; division truncates, so 5 ticks at 10 GHz give 0 and are refused.
  const UWide ns = ticks * 1'000'000'000u / frequency;
  if (ns == 0 || ns > MAX_REMAINING_NS) return std::unexpected(DEADLINE_BOUND);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::expected<Instant, std::string_view> finish_instant(std::uint64_t deadline, CounterSource source) {
  // Read before the counter, so a delay between the two reads makes the result earlier than the
  // deadline, not later.
  const Instant now = std::chrono::steady_clock::now();
  auto counter = read_performance_counter(source);
  if (!counter) return std::unexpected(counter.error());
  auto remaining = remaining_duration(deadline, counter->counter, counter->frequency);
  if (!remaining) return std::unexpected(remaining.error());
  const auto since_epoch = now.time_since_epoch().count();
  std::int64_t sum = 0;
  // Signed overflow in the addition below would be undefined, so this sum is only a trial.
  if (__builtin_add_overflow(static_cast<std::int64_t>(since_epoch), remaining->count(), &sum)) {
    return std::unexpected(CLOCK_OVERFLOW);
  }
  return now + std::chrono::duration_cast<Instant::duration>(*remaining);
}

}  // namespace sl_client_gpu::native_window::lifecycle
