/*
 * Turns a held or tapped direction into absolute headings, one per tick. next proposes an aim and
 * sent commits it, so a proposal that never goes out does not advance the heading. If the
 * disclosed unit vanishes or changes, the turn is abandoned until the keys are neutral.
 */
#include "sl_client_gpu/joined/input/turn.hpp"

#include <algorithm>

namespace sl_client_gpu::joined {

namespace {

constexpr std::int64_t FULL_TURN = 360'000;

std::int32_t wrap_heading(std::int64_t millideg) noexcept {
  // The remainder keeps the dividend's sign, so -1,000 needs a full turn added to become 359,000.
  std::int64_t r = millideg % FULL_TURN;
  if (r < 0) r += FULL_TURN;
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::int32_t turn_step_millideg(std::uint64_t period_ns) noexcept {
  // Split at whole seconds so the product cannot leave 64 bits.
  constexpr std::uint64_t RATE = TURN_RATE_MILLIDEG_PER_SECOND;
  const std::uint64_t seconds = period_ns / 1'000'000'000u;
  const std::uint64_t rest = period_ns % 1'000'000'000u;
  // Adding half a second's worth rounds to nearest: at a rate of 90,000, 16,666,667 ns gives
  // 1,500.
  const std::uint64_t step = seconds * RATE + (rest * RATE + 500'000'000u) / 1'000'000'000u;
  return step > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(step);
}

void HeldTurn::abandon() noexcept {
  *this = HeldTurn{};
  awaiting_neutral_ = true;
}

bool HeldTurn::set(std::int8_t axis, bool genuine_release, bool neutral) noexcept {
  if (awaiting_neutral_) {
    if (neutral) *this = HeldTurn{};
    return false;
  }
  const auto direction = static_cast<std::int8_t>(std::clamp<int>(axis, -1, 1));
  if (direction == axis_) return false;
  if (direction != 0) {
    // Remembers a tap so that a press and genuine release between ticks still turns one step.
    tap_axis_ = direction;
    if (axis_ == 0) anchor_.reset();
  } else if (!genuine_release) {
    tap_axis_ = 0;
  }
  axis_ = direction;
  return true;
}

std::optional<std::pair<std::int32_t, std::int32_t>> HeldTurn::next(const std::optional<DisclosedHeading>& disclosed,
                                                                    std::uint64_t period_ns) noexcept {
  pending_aim_.reset();
  const std::int8_t direction = axis_ != 0 ? axis_ : tap_axis_;
  if (direction == 0) return std::nullopt;
  if (!disclosed) {
    abandon();
    return std::nullopt;
  }
  if (anchor_ && (anchor_->first != disclosed->unit || anchor_->second != disclosed->key)) {
    abandon();
    return std::nullopt;
  }
  if (!anchor_) {
    anchor_ = std::pair{disclosed->unit, disclosed->key};
    // Tenths of a degree become thousandths: 905 gives 90,500. Later steps build on the committed
    // heading, so a lagging disclosure does not pull the turn back.
    heading_millideg_ = wrap_heading(std::int64_t{disclosed->facing_ddeg} * 100);
  }
  // Outside 1 ms to 1 s no aim is produced, but the turn stays held.
  if (period_ns < 1'000'000 || period_ns > 1'000'000'000) return std::nullopt;
  const std::int32_t step = turn_step_millideg(period_ns);
  const std::int32_t aim = wrap_heading(std::int64_t{heading_millideg_} + std::int64_t{direction} * step);
  pending_aim_ = aim;
  return std::pair{aim, 0};
}

void HeldTurn::sent(std::int32_t facing_millideg) noexcept {
  // Only an exact match commits, which also uses up the tap.
  if (pending_aim_ && *pending_aim_ == facing_millideg) {
    heading_millideg_ = facing_millideg;
    tap_axis_ = 0;
    pending_aim_.reset();
  }
}

}  // namespace sl_client_gpu::joined
