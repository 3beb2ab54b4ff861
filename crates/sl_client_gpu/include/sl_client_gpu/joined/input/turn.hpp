#pragma once
// joined/input/turn: a held keyboard turn as absolute aim headings.
//
// A turn anchors on the disclosed facing of the active unit at its first tick and then moves
// 180 degrees per second of input time, one step per tick. The base heading advances only by
// aims that were actually sent.
#include <cstdint>
#include <optional>
#include <utility>

#include "sl_client_core/view.hpp"

namespace sl_client_gpu::joined {

inline constexpr std::int64_t TURN_RATE_MILLIDEG_PER_SECOND = 180'000;

// The active unit's raw id, its row and its disclosed facing in tenths of a degree.
struct DisclosedHeading {
  std::uint32_t unit = 0;
  sl_client_core::RowKey key;
  std::int16_t facing_ddeg = 0;
};

class HeldTurn {
 public:
  // Sets the held direction (-1, 0, +1; clamped). `genuine_release`: a real key release;
  // `neutral`: no turn key is physically down. Returns whether the held direction changed.
  bool set(std::int8_t axis, bool genuine_release, bool neutral) noexcept;
  // The aim (facing, elevation 0) in millidegrees for the next tick, or none.
  std::optional<std::pair<std::int32_t, std::int32_t>> next(const std::optional<DisclosedHeading>& disclosed,
                                                            std::uint64_t period_ns) noexcept;
  // The facing of a sent aim; moves the base heading when it is the pending aim.
  void sent(std::int32_t facing_millideg) noexcept;
  bool active() const noexcept { return axis_ != 0 || tap_axis_ != 0; }

  std::int32_t heading_millideg() const noexcept { return heading_millideg_; }
  bool awaiting_neutral() const noexcept { return awaiting_neutral_; }

  friend bool operator==(const HeldTurn&, const HeldTurn&) = default;

 private:
  void abandon() noexcept;

  std::optional<std::pair<std::uint32_t, sl_client_core::RowKey>> anchor_;
  std::optional<std::int32_t> pending_aim_;
  std::int32_t heading_millideg_ = 0;
  bool awaiting_neutral_ = false;
  std::int8_t axis_ = 0;
  std::int8_t tap_axis_ = 0;
};

// (period_ns x 180,000 + 500,000,000) / 1,000,000,000: millidegrees per tick, halves up.
std::int32_t turn_step_millideg(std::uint64_t period_ns) noexcept;

}  // namespace sl_client_gpu::joined
