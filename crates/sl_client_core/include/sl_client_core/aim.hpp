#pragma once
// sl_client_core/aim: angles brought into one turn.
//
// Angles are signed 32-bit millidegrees; one turn is 360000.
//
//   wrap_millideg(-1);        // 359999
//   facing_millideg(-1);      // 359900 (a state row's facing is in tenths of a degree)
#include <cstdint>

namespace sl_client_core {

inline constexpr std::int32_t MILLIDEG_PER_TURN = 360000;

// The Euclidean remainder of `millideg` by 360000: always 0 to 359999.
constexpr std::int32_t wrap_millideg(std::int32_t millideg) noexcept {
  std::int32_t r = millideg % MILLIDEG_PER_TURN;
  return r < 0 ? r + MILLIDEG_PER_TURN : r;
}

// A facing in tenths of a degree as millidegrees within one turn. The product cannot
// overflow (at most 3,276,800 in magnitude).
constexpr std::int32_t facing_millideg(std::int16_t facing_ddeg) noexcept {
  return wrap_millideg(static_cast<std::int32_t>(facing_ddeg) * 100);
}

}  // namespace sl_client_core
