/*
 * Counts fixed-period ticks that have come due, releasing at most MAX_CATCH_UP_TICKS per call and
 * leaving the rest as debt.
 */
#include "sl_client_gpu/joined/pacer.hpp"

#include <limits>

namespace sl_client_gpu::joined {

std::uint32_t Pacer::due(Instant now) noexcept {
  std::uint32_t count = 0;
  while (now >= deadline_ && count < MAX_CATCH_UP_TICKS) {
    deadline_ += period_;
    ++count;
  }
  return count;
}

std::uint64_t Pacer::debt(Instant now) const noexcept {
  if (now < deadline_) return 0;
  const auto late = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - deadline_).count());
  const auto period = static_cast<std::uint64_t>(period_.count());
  const std::uint64_t whole = late / period;
  if (whole == std::numeric_limits<std::uint64_t>::max()) return whole;
  // Reaching the deadline already owes one tick: at a 50 ms period, 120 ms late gives 2 + 1 = 3.
  return whole + 1;
}

}  // namespace sl_client_gpu::joined
