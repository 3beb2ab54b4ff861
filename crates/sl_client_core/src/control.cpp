// Orders, terminal outcomes and revocations.
#include "sl_client_core/control.hpp"

#include <algorithm>

#include "sl_client_core/lib.hpp"

namespace sl_client_core {

using Outcome = sl_intent::TerminalOutcome::Kind;

// Holds at most MAX_ORDERS entries by dropping the oldest. A later outcome for a dropped order
// finds no match in settle_order and changes nothing there.
void ClientCore::issue_order(std::uint32_t seq, std::uint32_t unit) {
  if (orders_.size() >= MAX_ORDERS) orders_.erase(orders_.begin());
  orders_.push_back(Order{seq, unit});
}

// An effected order also clears those with lower numbers: with 3, 5 and 7 pending, effecting 5
// leaves 7. A refused order removes only itself, and the unit is rolled back only if no other
// order is pending.
void ClientCore::settle_order(std::uint32_t seq, bool effected) noexcept {
  const auto it =
      std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) { return o.seq == seq; });
  if (it == orders_.end()) return;
  // Copied first, because the erase invalidates the iterator.
  const Order removed = *it;
  orders_.erase(it);
  if (effected) {
    std::erase_if(orders_, [&](const Order& o) { return o.seq <= seq; });
  } else if (orders_.empty()) {
    // Restores the active unit that was current when the cycle was issued.
    active_unit_ = removed.unit;
    controlled_unit_ = removed.unit;
  }
}

void ClientCore::apply_terminal(const sl_intent::Downstream::Terminal& terminal) {
  const TerminalRecord record{terminal.seq, terminal.outcome.kind, terminal.outcome.detail};
  last_outcome_ = record;
  switch (terminal.outcome.kind) {
    case Outcome::Effected:
      outcomes_.effected += 1;  // wraps
      settle_order(terminal.seq, true);
      effect_prediction(terminal.seq, terminal.tick);
      break;
    case Outcome::Rejected:
      outcomes_.rejected += 1;
      last_refusal_ = record;
      forget_prediction(terminal.seq);
      settle_order(terminal.seq, false);
      break;
    case Outcome::Cancelled:
      outcomes_.cancelled += 1;
      last_refusal_ = record;
      forget_prediction(terminal.seq);
      break;
  }
}

void ClientCore::apply_revoked(const sl_intent::Downstream::Revoked& revoked) {
  const std::uint32_t unit = revoked.unit.raw();
  // A revocation dated before the current control began is only counted. With control since tick
  // 100, tick 99 is ignored and tick 100 applies.
  if (unit == controlled_unit_ && revoked.tick < controlled_since_tick_) {
    outcomes_.stale_revocations += 1;  // wraps
    return;
  }
  if (notices_.size() >= MAX_NOTICES) notices_.erase(notices_.begin());
  notices_.push_back(Notice{revoked.tick, revoked.unit, revoked.reason});
  // Pending orders that hold this unit go too, so a later refusal of one cannot restore it through
  // settle_order.
  std::erase_if(orders_, [&](const Order& o) { return o.unit == unit; });
  if (unit == controlled_unit_) {
    active_unit_ = 0;
    controlled_unit_ = 0;
  }
}

}  // namespace sl_client_core
