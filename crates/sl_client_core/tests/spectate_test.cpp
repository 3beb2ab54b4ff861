#include "sl_client_core/spectate.hpp"

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace spectate_test {
namespace {

using core_fixtures::wire_text;

TEST(SpectateBoard, BlocksPublishWhenComplete) {
  SpectateBoard b;
  b.collect(1, 2, wire_text("b"));
  EXPECT_EQ(b.shown_count, 0u);
  b.collect(0, 2, wire_text("a"));
  EXPECT_EQ(b.shown_count, 2u);
  EXPECT_EQ(b.shown[0], wire_text("a"));
  EXPECT_EQ(b.shown[1], wire_text("b"));
  EXPECT_EQ(b.blocks, 1u);
  EXPECT_EQ(b.largest_count, 2u);

  b.collect(0, 3, wire_text("x"));  // a new pending block; the shown block stays
  EXPECT_EQ(b.shown_count, 2u);
  EXPECT_EQ(b.pending_count, 3u);
  EXPECT_EQ(b.pending_mask, 1u);

  b.collect(5, 0, wire_text("ignored"));  // count 0 publishes an empty block at once
  EXPECT_EQ(b.shown_count, 0u);
  EXPECT_EQ(b.previous_count, 2u);
  EXPECT_EQ(b.previous[0], wire_text("a"));
  EXPECT_EQ(b.shown[0], wire_text(""));
  EXPECT_EQ(b.pending_count, 0u);
  EXPECT_EQ(b.lines, 4u);
  EXPECT_EQ(b.blocks, 2u);
}

TEST(SpectateBoard, RepeatedLineOverwritesItsSlot) {
  SpectateBoard b;
  b.collect(0, 2, wire_text("a"));
  b.collect(0, 2, wire_text("c"));
  b.collect(1, 2, wire_text("b"));
  EXPECT_EQ(b.shown_count, 2u);
  EXPECT_EQ(b.shown[0], wire_text("c"));
  EXPECT_EQ(b.shown[1], wire_text("b"));
}

TEST(SpectateBoard, EndIsStickyAndLinesContinue) {
  SpectateBoard b;
  b.end();
  b.end();
  b.collect(0, 1, wire_text("z"));
  EXPECT_TRUE(b.ended);
  EXPECT_EQ(b.ends, 2u);
  EXPECT_EQ(b.shown_count, 1u);
  // An index past the count (which the decoder never lets through) lands in the last slot.
  b.collect(9, 2, wire_text("q"));
  EXPECT_EQ(b.pending_mask, 2u);
}

}  // namespace
}  // namespace spectate_test
}  // namespace sl_client_core
