// FrameWindow: complete windows of presentation intervals.
#include <algorithm>

#include "sl_client_gpu/diagnostics.hpp"

namespace sl_client_gpu::diagnostics {

namespace {

constexpr Duration MAX_INTERVAL = std::chrono::seconds(5);
constexpr Duration MIN_WINDOW = std::chrono::seconds(1);

// The value at index ceil(n * p / 100) - 1 of the sorted samples (0 at the bottom).
std::uint64_t percentile(std::span<const std::uint64_t> sorted, std::size_t p) noexcept {
  const std::size_t n = sorted.size();
  const std::size_t rank = (n * p + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

}  // namespace

std::optional<ClientPerformance> FrameWindow::presented(Duration now, Platform platform, Profile profile) noexcept {
  // 1-2. Every call moves `last`; the first present only opens the first window.
  const std::optional<Duration> previous = last_;
  last_ = now;
  if (!previous) {
    first_ = now;
    return std::nullopt;
  }
  // 3. Standing or backwards clocks and gaps over 5 s discard.
  if (now <= *previous || now - *previous > MAX_INTERVAL) {
    discard(now);
    return std::nullopt;
  }
  // 4. A full window loses the interval that found it full.
  if (count_ == WINDOW_SAMPLES) {
    discard(now);
    return std::nullopt;
  }
  // 5. Whole microseconds; under one discards.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - *previous).count();
  if (micros <= 0) {
    discard(now);
    return std::nullopt;
  }
  // 6.
  samples_[count_++] = static_cast<std::uint64_t>(micros);
  // 7-8.
  if (!first_ || *first_ > now) return std::nullopt;
  const Duration elapsed = now - *first_;
  if (elapsed < MIN_WINDOW) return std::nullopt;
  // 9-11.
  const std::span<std::uint64_t> held(samples_.data(), count_);
  std::sort(held.begin(), held.end());
  ClientPerformance summary;
  summary.platform = platform;
  summary.profile = profile;
  summary.window_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  summary.frames = count_;
  summary.frame_p50_us = percentile(held, 50);
  summary.frame_p95_us = percentile(held, 95);
  summary.frame_p99_us = percentile(held, 99);
  summary.frame_max_us = held.back();
  summary.stalls = static_cast<std::uint64_t>(
      std::count_if(held.begin(), held.end(), [](std::uint64_t us) { return us > STALL_US; }));
  // 12. The closing present opens the next window.
  first_ = now;
  count_ = 0;
  return summary;
}

void FrameWindow::discard(Duration now) noexcept {
  ++unavailable_windows_;
  first_ = now;
  count_ = 0;
}

}  // namespace sl_client_gpu::diagnostics
