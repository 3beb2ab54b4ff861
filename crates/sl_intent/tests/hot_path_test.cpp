// The codecs and the row iterator work on caller memory: no call allocates.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sl_intent/codec.hpp"
#include "sl_intent/downstream.hpp"
#include "sl_intent/replication.hpp"
#include "sl_sim/census.hpp"

namespace hot_path_test {
namespace {

using namespace sl_intent;

// Everything that needs the heap is built before the first snapshot and the checks wait until
// after the second, so the difference between the two belongs to the codec calls alone.
TEST(HotPaths, AllocateNothing) {
  // With the fields set below each row takes 19 bytes, so 48 rows and the 30-byte head come to 942
  // bytes and fill the state buffer exactly.
  std::vector<StateRecord> rows(MAX_FRAME_RECORDS);
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    rows[i].local_id = i;
    rows[i].position_mm = {{i, -i}};
    rows[i].facing_ddeg = 1;
    rows[i].unit = 2;
    rows[i].presentation = PresentationDefId::from_raw(3);
    rows[i].health = 4;
  }
  const std::vector<std::uint16_t> ids(MAX_FRAME_RECORDS, 9);
  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> state{};
  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> drop{};
  std::array<std::uint8_t, MAX_FRAME_BYTES> intent{};
  const IntentFrame frame{IntentKind::TaggedText{0, WireText::clipped(std::string_view("abc"), 64)}, 1, 2};

  const auto before = sl_sim::census_snapshot();
  const std::size_t intent_len = encode_intent_frame(frame, intent).value();
  const auto decoded = decode_intent_frame(std::span(intent).first(intent_len));
  const std::size_t state_len = encode_state_frame({}, rows, state).value();
  const std::size_t drop_len = encode_drop_frame({}, ids, drop).value();
  const auto down = decode_downstream(std::span(state).first(state_len));
  const auto view_drop = decode_downstream(std::span(drop).first(drop_len));
  const auto dropped = decode_drop_ids(std::span(drop).first(drop_len));
  auto records = StateRecords::create(std::span(state).first(state_len));
  // Goes up only when a row's id equals the count so far. Ids were set to 0, 1, 2 and so on, so a
  // missing or misplaced row leaves the count stuck below 48.
  std::size_t count = 0;
  while (auto row = records->next()) count += row->local_id == count ? 1 : 0;
  // One byte short, so the refusal path is measured as well as the successful one.
  const auto refused = decode_downstream(std::span(state).first(state_len - 1));
  const auto after = sl_sim::census_snapshot();

  EXPECT_EQ(after.allocations, before.allocations);
  EXPECT_EQ(decoded, frame);
  EXPECT_TRUE(down.has_value() && view_drop.has_value() && dropped.has_value());
  EXPECT_EQ(dropped->size(), 48u);
  EXPECT_EQ(count, 48u);
  EXPECT_FALSE(refused.has_value());

  // The census does see allocations of this thread.
  auto* probe = new std::vector<int>(16);
  // Without this check, a counter that stood still would satisfy the equality above.
  EXPECT_GT(sl_sim::census_snapshot().allocations, after.allocations);
  delete probe;
}

}  // namespace
}  // namespace hot_path_test
