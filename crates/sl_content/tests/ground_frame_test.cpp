/*
 * Pins the limits of a ground frame built from a half extent and a cell count: which pairs it
 * accepts, which points lie on its strip, and how a north coordinate becomes a south one. A frame
 * has to be created successfully before points can be checked or located. The three refusals, for
 * bad construction, for a point off the strip and for a negation that does not fit, are told apart
 * by error value.
 */
#include "sl_content/ground_source/frame.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>

namespace ground_frame_test {
namespace {

using sl_content::ground_source::GroundFrame;
using sl_content::ground_source::GroundFrameError;
using sl_content::ground_source::StripPoint;

TEST(GroundFrame, ConstructionRanges) {
  struct Case {
    std::int32_t half_extent;
    std::uint16_t cells;
    bool ok;
  };
  // The accepted ranges are 1 to 1000000 for the half extent and 1 to 8 for the cells, with rows
  // on both sides of each limit.
  const Case cases[] = {
      {1, 1, true},        {1000000, 8, true}, {0, 1, false},      {-5, 1, false},
      {1000001, 1, false}, {1000, 0, false},   {1000, 9, false},   {INT32_MIN, 2, false},
  };
  for (const auto& c : cases) {
    auto frame = GroundFrame::create(c.half_extent, c.cells);
    EXPECT_EQ(frame.has_value(), c.ok) << c.half_extent << " x " << c.cells;
    if (frame) {
      EXPECT_EQ(frame->half_extent_mm(), c.half_extent);
      EXPECT_EQ(frame->cells(), c.cells);
    } else {
      EXPECT_EQ(frame.error(), GroundFrameError::Refused);
    }
  }
}

TEST(GroundFrame, StripBoundsAreInclusiveBelowAndExclusiveAbove) {
  struct Case {
    std::int32_t half_extent;
    std::uint16_t cells;
    std::int32_t east, south;
    bool inside;
  };
  // East runs from -h up to but not including h * (2 * cells - 1), and south from -h up to h. With
  // h = 1000 and 2 cells, east ends before 3 * 1000 = 3000; with 1000000 and 8 it ends before
  // 15000000.
  const Case cases[] = {
      {1000, 2, -1000, 0, true},    {1000, 2, 2999, 0, true},      {1000, 2, -1001, 0, false},
      {1000, 2, 3000, 0, false},    {1000, 2, 0, -1000, true},     {1000, 2, 0, 999, true},
      {1000, 2, 0, -1001, false},   {1000, 2, 0, 1000, false},     {1000, 1, 999, 999, true},
      {1000, 1, 1000, 0, false},    {1000, 1, -1000, -1000, true}, {1000000, 8, 14999999, 0, true},
      {1000000, 8, 15000000, 0, false}, {1000, 2, INT32_MAX, 0, false}, {1000, 2, INT32_MIN, 0, false},
  };
  for (const auto& c : cases) {
    auto frame = GroundFrame::create(c.half_extent, c.cells);
    ASSERT_TRUE(frame);
    auto point = frame->check_point(c.east, c.south);
    if (c.inside) {
      ASSERT_TRUE(point) << c.east << "," << c.south;
      EXPECT_EQ(*point, (StripPoint{c.east, c.south}));
    } else {
      ASSERT_FALSE(point) << c.east << "," << c.south;
      EXPECT_EQ(point.error(), GroundFrameError::Outside);
    }
  }
}

TEST(GroundFrame, LocateNegatesNorth) {
  auto frame = GroundFrame::create(1000, 2);
  ASSERT_TRUE(frame);
  // North 1000 becomes south -1000, the included edge; north -1000 becomes south 1000, the
  // excluded one.
  auto north_edge = frame->locate(5, 1000);
  ASSERT_TRUE(north_edge);
  EXPECT_EQ(*north_edge, (StripPoint{5, -1000}));
  auto south_edge = frame->locate(5, -1000);
  ASSERT_FALSE(south_edge);
  EXPECT_EQ(south_edge.error(), GroundFrameError::Outside);
  // INT32_MIN has no int32 negation. East values that are themselves off the strip still give
  // Overflow, so the negation is checked before the bounds.
  for (std::int32_t east : {0, INT32_MIN, INT32_MAX}) {
    auto overflow = frame->locate(east, INT32_MIN);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), GroundFrameError::Overflow);
  }
}

}  // namespace
}  // namespace ground_frame_test
