#pragma once
// joined/pacer: whole input ticks due at the server's tick rate, with a bounded catch-up.
//
//   Pacer pacer(now, std::chrono::milliseconds(50));   // first deadline now + 50 ms
//   pacer.due(now + 120ms);    // 2 (the deadline moves on to now + 150 ms)
//   pacer.debt(now + 120ms);   // 0
//
// The period comes from the admitted kit (1 ms to 1 s), never from drawing or the socket.
#include <chrono>
#include <cstdint>

namespace sl_client_gpu::joined {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The most ticks one call of `due` reports; later ticks stay overdue for the next calls.
inline constexpr std::uint32_t MAX_CATCH_UP_TICKS = 8;

class Pacer {
 public:
  // A pacer whose first deadline is `now` + `period`. REQUIRES: period > 0.
  Pacer(Instant now, std::chrono::nanoseconds period) noexcept : deadline_(now + period), period_(period) {}

  // The ticks due at `now` (at most 8); the deadline moves on by one period per tick.
  std::uint32_t due(Instant now) noexcept;
  // The whole periods still overdue at `now` after `due`, plus one; 0 before the deadline.
  std::uint64_t debt(Instant now) const noexcept;
  Instant deadline() const noexcept { return deadline_; }
  std::chrono::nanoseconds period() const noexcept { return period_; }

 private:
  Instant deadline_;
  std::chrono::nanoseconds period_;
};

}  // namespace sl_client_gpu::joined
