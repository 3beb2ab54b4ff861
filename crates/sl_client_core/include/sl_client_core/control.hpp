#pragma once
// sl_client_core/control: orders, outcomes, revocation notices and texts.
//
// A built `Cycle` intent becomes a pending `Order` (at most 8) until a `Terminal` or `Dropped`
// settles it or a revocation of its unit removes it. The core keeps the last outcome and the
// last refusal, the last 8 revocation notices and the latest row and broadcast texts.
#include <cstddef>
#include <cstdint>

#include "sl_intent/downstream.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

inline constexpr std::size_t MAX_ORDERS = 8;
inline constexpr std::size_t MAX_NOTICES = 8;

// One Cycle intent whose outcome is pending.
struct Order {
  std::uint32_t seq = 0;   // the intent's sequence
  std::uint32_t unit = 0;  // the core's active unit when the intent was built
  friend constexpr bool operator==(const Order&, const Order&) = default;
};

// One Terminal outcome.
struct TerminalRecord {
  std::uint32_t seq = 0;
  sl_intent::TerminalOutcome::Kind outcome = sl_intent::TerminalOutcome::Kind::Effected;
  std::uint8_t detail = 0;  // 0 to 9; not meaningful for Effected
  friend constexpr bool operator==(const TerminalRecord&, const TerminalRecord&) = default;
};

// One revocation.
struct Notice {
  std::uint64_t tick = 0;
  sl_intent::UnitId unit;
  sl_intent::RevokeReason reason = sl_intent::RevokeReason::Displaced;
  friend constexpr bool operator==(const Notice&, const Notice&) = default;
};

// The latest texts.
struct TextState {
  std::uint16_t row_local_id = 0;
  sl_intent::WireText row_text;
  sl_intent::WireText broadcast;
  std::uint64_t row_texts = 0;   // saturating
  std::uint64_t broadcasts = 0;  // saturating
  friend constexpr bool operator==(const TextState&, const TextState&) = default;
};

// Outcome counters (wrapping).
struct OutcomeCounters {
  std::uint64_t effected = 0;
  std::uint64_t rejected = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t stale_revocations = 0;
  friend constexpr bool operator==(const OutcomeCounters&, const OutcomeCounters&) = default;
};

}  // namespace sl_client_core
