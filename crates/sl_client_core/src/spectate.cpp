/*
 * Gathers numbered text lines into a pending block and publishes it as the shown block once each
 * of its slots is filled, keeping the replaced block as the previous one.
 */
#include "sl_client_core/spectate.hpp"

#include <algorithm>
#include <limits>

namespace sl_client_core {
namespace {

void saturating_inc(std::uint64_t& v) noexcept {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

}  // namespace

void SpectateBoard::collect(std::uint8_t index, std::uint8_t count,
                            const sl_intent::WireText& text) noexcept {
  saturating_inc(lines);
  const std::uint8_t n = std::min<std::uint8_t>(count, sl_intent::MAX_SPECTATE_LINES);
  const std::uint8_t slot = std::min<std::uint8_t>(index, static_cast<std::uint8_t>(std::max<std::uint8_t>(n, 1) - 1));
  // A changed count starts a new block and drops the lines gathered so far.
  if (n != pending_count) {
    pending.fill(sl_intent::WireText{});
    pending_count = n;
    pending_mask = 0;
  }
  if (n != 0) {
    pending[slot] = text;
    pending_mask = static_cast<std::uint16_t>(pending_mask | (1u << slot));
  }
  // For n = 3 the mask must reach 0b111. For n = 0 both sides are 0, so a count of zero publishes
  // an empty block at once.
  const std::uint16_t full = static_cast<std::uint16_t>((1u << n) - 1u);
  if (pending_mask == full) {
    previous = shown;
    previous_count = shown_count;
    shown = pending;
    shown_count = n;
    largest_count = std::max(largest_count, n);
    saturating_inc(blocks);
    pending.fill(sl_intent::WireText{});
    pending_count = 0;
    pending_mask = 0;
  }
}

void SpectateBoard::end() noexcept {
  ended = true;
  saturating_inc(ends);
}

}  // namespace sl_client_core
