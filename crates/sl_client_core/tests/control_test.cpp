/*
 * Follows cycle orders from sending to settling, and the effect of unit revocations. An accepted
 * Cycle leaves an Order under its sequence number; terminal, dropped and revoked frames later
 * remove orders, hand control back or add notices, and the display fields follow. Terminal and
 * dropped frames refer to an order by that number, so the tests fix the numbering before they feed
 * any frame.
 */
#include "sl_client_core/control.hpp"

#include <gtest/gtest.h>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace control_test {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::StateFamily;

std::vector<std::uint32_t> order_seqs(const ClientCore& core) {
  std::vector<std::uint32_t> out;
  for (const Order& o : core.orders()) out.push_back(o.seq);
  return out;
}

// Generation 0 matters here: a new stream starts there, and a delta of a later generation would be
// stale. Row id and unit share one number.
Bytes control_unit(std::uint32_t seq, std::uint64_t tick, std::uint8_t unit) {
  return state({.handle = 1, .seq = seq, .generation = 0, .world_tick = tick, .family = StateFamily::Delta},
               {{.id = unit, .controlled = true, .unit = unit}});
}

TEST(Orders, OnlyTheLastEightStay) {
  ClientCore core(joined_bindings());
  // Nine cycles take the sequences 1 to 9; the list holds eight, so 1 falls out.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(core.replay_tick(TickStep::one({Action::Cycle, 0, 0})));
  EXPECT_EQ(order_seqs(core), (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Orders, EffectedSettlesOlderOnes) {
  ClientCore core(joined_bindings());
  ASSERT_TRUE(core.initialize_next_intent_seq(3));
  // Aim spends a number without creating an order, so it fills the gaps: 4 and 6 are aims, while
  // 3, 5 and 7 are cycles.
  for (std::uint32_t seq : {3u, 5u, 7u}) {
    while (core.last_intent_seq() + 1 < seq) (void)core.replay_tick(TickStep::one({Action::Aim, 0, 0}));
    ASSERT_EQ(core.replay_tick(TickStep::one({Action::Cycle, 0, 0}))->seq, seq);
  }
  // Sequence 4 was an aim. Its outcome is counted but settles nothing, not even the older order 3,
  // whereas the outcome of 5 removes both 3 and 5.
  ASSERT_TRUE(core.on_downstream(terminal(4, 1, 0, 0)));
  EXPECT_EQ(order_seqs(core), (std::vector<std::uint32_t>{3, 5, 7}));
  ASSERT_TRUE(core.on_downstream(terminal(5, 1, 0, 0)));
  EXPECT_EQ(order_seqs(core), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(core.terminal_counts(), (std::array<std::uint64_t, 3>{2, 0, 0}));
  EXPECT_EQ(core.last_outcome(), (TerminalRecord{5, sl_intent::TerminalOutcome::Kind::Effected, 0}));
  EXPECT_FALSE(core.last_refusal());
}

TEST(Orders, DroppedCycleRestoresUnit) {
  ClientCore core(joined_bindings());
  ASSERT_TRUE(core.initialize_next_intent_seq(9));
  ASSERT_TRUE(core.on_downstream(control_unit(1, 10, 4)));
  ASSERT_EQ(core.replay_tick(TickStep::one({Action::Cycle, 1, 0}))->seq, 9u);
  ASSERT_TRUE(core.on_downstream(control_unit(2, 20, 6)));
  EXPECT_EQ(core.active_unit(), 6u);
  // Order 9 was sent while unit 4 was active, so dropping it brings 4 back in place of 6. The
  // control tick stays at 20 and does not return to 10.
  ASSERT_TRUE(core.on_downstream(dropped(9)));
  EXPECT_EQ(core.active_unit(), 4u);
  EXPECT_EQ(core.controlled_unit(), 4u);
  EXPECT_EQ(core.controlled_since_tick(), 20u);
}

TEST(Orders, RejectedAndCancelled) {
  ClientCore core(joined_bindings());
  ASSERT_TRUE(core.replay_tick(TickStep::one({Action::Cycle, 0, 0})));  // seq 1
  // A cancelled order stays listed, and the rejection that follows removes it. Counts go by
  // outcome, so this one order adds to two of them.
  ASSERT_TRUE(core.on_downstream(terminal(1, 5, 2, 4)));                 // Cancelled
  EXPECT_EQ(order_seqs(core), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(core.last_refusal(), (TerminalRecord{1, sl_intent::TerminalOutcome::Kind::Cancelled, 4}));
  EXPECT_EQ(core.fields()[18], FieldValue(FieldValue::Key{keys::NOTICE_WITHDRAWN}));
  EXPECT_EQ(core.fields()[19], FieldValue(FieldValue::Int{1}));
  ASSERT_TRUE(core.on_downstream(terminal(1, 6, 1, 9)));  // Rejected
  EXPECT_TRUE(core.orders().empty());
  EXPECT_EQ(core.fields()[17], FieldValue(FieldValue::Key{keys::OUTCOME_REJECTED}));
  EXPECT_EQ(core.fields()[18], FieldValue(FieldValue::Key{keys::NOTICE_REJECTED}));
  EXPECT_EQ(core.terminal_counts(), (std::array<std::uint64_t, 3>{0, 1, 1}));
}

TEST(Revocations, StaleAndNoted) {
  ClientCore core(joined_bindings());
  ASSERT_TRUE(core.on_downstream(control_unit(1, 100, 5)));
  ASSERT_TRUE(core.replay_tick(TickStep::one({Action::Cycle, 0, 0})));
  // Control began at tick 100, so a revocation from 99 is stale and changes nothing but a counter.
  // One from tick 100 itself is valid.
  ASSERT_TRUE(core.on_downstream(revoked(5, 99, 1)));
  EXPECT_EQ(core.outcome_counters().stale_revocations, 1u);
  EXPECT_TRUE(core.notices().empty());
  EXPECT_EQ(core.active_unit(), 5u);
  ASSERT_TRUE(core.on_downstream(revoked(5, 100, 2)));
  ASSERT_EQ(core.notices().size(), 1u);
  EXPECT_EQ(core.notices()[0], (Notice{100, sl_intent::UnitId::from_raw(5), sl_intent::RevokeReason::Expired}));
  EXPECT_EQ(core.active_unit(), 0u);
  EXPECT_TRUE(core.orders().empty());
  EXPECT_EQ(core.fields()[18], FieldValue(FieldValue::Key{keys::NOTICE_EXPIRED}));

  // With the earlier notice these nine make ten; eight are kept, for units 11 to 18.
  for (std::uint32_t u = 10; u < 19; ++u) ASSERT_TRUE(core.on_downstream(revoked(u, 1, 0)));
  ASSERT_EQ(core.notices().size(), 8u);
  EXPECT_EQ(core.notices().front().unit, sl_intent::UnitId::from_raw(11));
  EXPECT_EQ(core.notices().back().unit, sl_intent::UnitId::from_raw(18));
}

}  // namespace
}  // namespace control_test
}  // namespace sl_client_core
