/*
 * Checks how camera input becomes camera movement, comparing exact integers. Key counts go through
 * Delta::steps and pointer events through Pointer::event; both yield a Delta, and apply returns
 * the moved rig while the rig passed in stays as it was. Distance and pitch saturate at the ends
 * of their stored types, whereas yaw turns round within 0 to 359999. A Pointer keeps its gate,
 * cursor and drag between events, so order matters: set the gate, move to place the cursor, press,
 * and then move to get a step.
 */
#include "sl_client_gpu/native_window/camera_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace camera_input_test {
namespace {

using sl_client_core::CameraRig;
using sl_client_core::RigAttachment;
using sl_client_gpu::native_window::Delta;
using sl_client_gpu::native_window::Pointer;
using sl_client_gpu::native_window::PointerGate;
using sl_client_gpu::native_window::PointerInput;
using sl_client_gpu::native_window::round_saturating;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The attachment is the same for all rigs made here, so when two of them differ it is in distance,
// pitch or yaw.
CameraRig rig(std::uint32_t distance, std::int32_t pitch, std::int32_t yaw) {
  return CameraRig{RigAttachment::point(0, 1500), distance, pitch, yaw};
}

// Input passes with both sizes above zero, the first flag true and the other two false. The closed
// gates tested further down each differ from this one in a single field.
constexpr PointerGate OPEN{960, 640, true, false, false};

// A count beyond 12 either way gives the same step as 12, and the factors are 5000 for yaw, 3000
// for pitch and 1000 for distance. For {20, -20, 5} that is 12 * 5000 = 60000, -12 * 3000 = -36000
// and 5 * 1000 = 5000. The row with I32_MIN and I32_MAX shows that the scaling must not overflow.
TEST(CameraDelta, StepsClampCountsAndScale) {
  struct Case {
    std::int32_t yaw, pitch, zoom;
    Delta expected;
  };
  const Case cases[] = {
      {1, 0, 0, {5000, 0, 0}},
      {0, 1, 0, {0, 3000, 0}},
      {0, 0, 1, {0, 0, 1000}},
      {20, -20, 5, {60000, -36000, 5000}},
      {12, 12, 12, {60000, 36000, 12000}},
      {I32_MIN, I32_MAX, -13, {-60000, 36000, -12000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Delta::steps(c.yaw, c.pitch, c.zoom), c.expected) << c.yaw << " " << c.pitch << " " << c.zoom;
  }
}

// A Delta can be written directly with values that no key count gives, so apply has to bound it
// again. In the second row 200000 becomes 60000, -100000 becomes -36000 and 50000 becomes 12000,
// which takes the distance from 15000 to 27000. In the third row the yaw is bounded to -60000
// first and then turns round to 300000.
TEST(CameraDelta, ApplyClampsEachStepAndSaturates) {
  struct Case {
    CameraRig before;
    Delta delta;
    CameraRig after;
  };
  const Case cases[] = {
      {rig(15000, -30000, 20000), {5000, 3000, -1000}, rig(14000, -27000, 25000)},
      // One step is bounded to 12 key steps of each kind.
      {rig(15000, 0, 0), {200000, -100000, 50000}, rig(27000, -36000, 60000)},
      {rig(15000, 0, 0), {I32_MIN, I32_MIN, I32_MIN}, rig(3000, -36000, 300000)},
      // The distance saturates at 0 and at the u32 maximum, never wraps.
      {rig(500, 0, 0), {0, 0, -1000}, rig(0, 0, 0)},
      {rig(U32_MAX - 5, 0, 0), {0, 0, 12000}, rig(U32_MAX, 0, 0)},
      // Pitch saturates at the i32 bounds.
      {rig(1, I32_MAX - 10, 20000), {0, 36000, 0}, rig(1, I32_MAX, 20000)},
      {rig(1, I32_MIN + 10, 20000), {0, -36000, 0}, rig(1, I32_MIN, 20000)},
      // No renderer range: a pitch past what is drawn is stored as it is, while the yaw comes
      // round past north.
      {rig(1, 87000, 359000), {5000, 3000, 0}, rig(1, 90000, 4000)},
  };
  for (const Case& c : cases) {
    const CameraRig moved = c.delta.apply(c.before);
    EXPECT_EQ(moved, c.after) << moved.distance_mm << " " << moved.pitch_millideg << " " << moved.yaw_millideg;
    // The message above prints three numbers, so a changed attachment would not show there; this
    // check names it.
    EXPECT_EQ(moved.attachment, c.before.attachment);
  }
}

// The % operator of C++ keeps the sign of the dividend, so on its own it would leave -5000 as
// -5000 instead of 355000. The sum may also leave 32 bits: I32_MIN - 60000 does not fit, yet the
// result must be 276352 - 60000 = 216352.
TEST(CameraDelta, AYawStepTurnsRoundByTheEuclideanRemainder) {
  struct Case {
    std::int32_t before, step, after;
  };
  const Case cases[] = {
      // Left from north, and back.
      {0, -5000, 355000},
      {355000, 5000, 0},
      {0, -1, 359999},
      {359999, 1, 0},
      {20000, 5000, 25000},
      {300000, 60000, 0},
      {60000, -60000, 0},
      // A step is bounded to 12 key steps before it turns.
      {0, 200000, 60000},
      {0, -200000, 300000},
      {0, I32_MAX, 60000},
      {0, I32_MIN, 300000},
      // A yaw stored from elsewhere, beyond one turn or below north, comes into the turn with
      // its first step.
      {-5000, -5000, 350000},
      {-5000, 5000, 0},
      {725000, 5000, 10000},
      {-725000, -5000, 350000},
      // The extreme stored values, in either sense, without overflow: 2147483647 is 5965 turns
      // and 83647, -2147483648 is -5966 turns and 276352.
      {I32_MAX, 60000, 143647},
      {I32_MAX, -60000, 23647},
      {I32_MAX, I32_MAX, 143647},
      {I32_MIN, -60000, 216352},
      {I32_MIN, 60000, 336352},
      {I32_MIN, I32_MIN, 216352},
  };
  for (const Case& c : cases) {
    // Pitch and distance start at non-zero values, so a yaw step that leaked into either of them
    // would be seen.
    const CameraRig moved = Delta{c.step, 0, 0}.apply(rig(15000, -30000, c.before));
    EXPECT_EQ(moved.yaw_millideg, c.after) << c.before << " + " << c.step;
    EXPECT_EQ(moved.pitch_millideg, -30000);
    EXPECT_EQ(moved.distance_mm, 15000u);
  }
}

TEST(CameraDelta, WithoutAYawStepTheStoredYawIsKept) {
  // Only a turn moves the yaw: a pitch or zoom step, or no step at all, leaves even a yaw that
  // lies outside one turn exactly as stored.
  for (const std::int32_t yaw : {0, 359999, -5000, 725000, I32_MIN, I32_MAX}) {
    for (const Delta& step : {Delta{}, Delta{0, 3000, 0}, Delta{0, 0, -1000}}) {
      // A zero yaw step has to bypass the remainder: reducing a stored -5000 here would give
      // 355000 and turn a plain zoom into a change of yaw.
      EXPECT_EQ(step.apply(rig(15000, 0, yaw)).yaw_millideg, yaw) << yaw;
    }
  }
}

// Each step starts from the previous result, so a small error in the turn would add up. Of 7201
// left steps, 7200 make 100 turns of 72 steps and the last goes from 0 to 355000. Of 1000 steps of
// -60000, 996 make 166 turns and the other four give -240000, which is 120000.
TEST(CameraDelta, KeyAndDriveStepsTurnManyTimesRoundBothWays) {
  struct Case {
    const char* name;
    Delta step;
    int times;
    std::int32_t after;
  };
  const Case cases[] = {
      {"six Left presses from north", Delta::steps(-1, 0, 0), 6, 330000},
      {"72 Right presses: one full turn", Delta::steps(1, 0, 0), 72, 0},
      {"73 Right presses go on past the full turn", Delta::steps(1, 0, 0), 73, 5000},
      {"7201 Left presses: 100 turns and one more step", Delta::steps(-1, 0, 0), 7201, 355000},
      {"drive steps of 12 to the right, 61 times", Delta::steps(12, 0, 0), 61, 60000},
      {"drive steps of 12 to the left, 1000 times", Delta::steps(I32_MIN, 0, 0), 1000, 120000},
  };
  for (const Case& c : cases) {
    CameraRig r = rig(15000, 0, 0);
    for (int i = 0; i < c.times; ++i) {
      r = c.step.apply(r);
      // The range is asserted after each step, so the test stops at the first press that leaves
      // the turn and reports its number.
      ASSERT_GE(r.yaw_millideg, 0) << c.name << " after " << i + 1;
      ASSERT_LT(r.yaw_millideg, 360000) << c.name << " after " << i + 1;
    }
    EXPECT_EQ(r.yaw_millideg, c.after) << c.name;
  }
  // Six Left presses then six Right presses come back to north.
  CameraRig r = rig(15000, 0, 0);
  for (int i = 0; i < 6; ++i) r = Delta::steps(-1, 0, 0).apply(r);
  for (int i = 0; i < 6; ++i) r = Delta::steps(1, 0, 0).apply(r);
  EXPECT_EQ(r, rig(15000, 0, 0));
}

// Nothing stops the pitch at 90000, so 40 * 3000 is stored in full. Steps the other way then have
// to work back through the excess.
TEST(CameraDelta, FortyDownPressesStoreBeyondTheDrawnBound) {
  CameraRig r = rig(15000, 0, 0);
  for (int i = 0; i < 40; ++i) r = Delta::steps(0, 1, 0).apply(r);
  EXPECT_EQ(r.pitch_millideg, 120000);
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these values
// must be caught before the cast: NaN becomes 0 and the rest go to the nearer bound.
TEST(CameraDelta, RoundingHalvesAwayFromZeroWithSaturation) {
  struct Case {
    double value;
    std::int32_t expected;
  };
  const Case cases[] = {{0.5, 1},        {-0.5, -1},         {1.5, 2},         {-1.5, -2},
                        {2.4999, 2},     {-2.4999, -2},      {1e12, I32_MAX},  {-1e12, I32_MIN},
                        {2147483647.4, I32_MAX}, {-2147483648.6, I32_MIN},
                        {std::nan(""), 0}, {INFINITY, I32_MAX}, {-INFINITY, I32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(round_saturating(c.value), c.expected) << c.value;
}

// Needs a Pointer whose gate is already open. The first move places the cursor, the press anchors
// the drag there, and the step returned is measured from that point to the second move.
std::optional<Delta> drag(Pointer& p, double dx, double dy, double from_x = 0.0, double from_y = 0.0) {
  p.event(PointerInput::moved(from_x, from_y), false);
  p.event(PointerInput::button(true), false);
  return p.event(PointerInput::moved(from_x + dx, from_y + dy), false);
}

// One unit of movement is worth 200, limited as for keys: 1000 * 200 = 200000 is cut to 60000. A
// movement that rounds to zero gives no Delta at all instead of a Delta of zeros.
TEST(CameraPointer, DragScalesAndClamps) {
  struct Case {
    double dx, dy;
    std::optional<Delta> expected;
  };
  const Case cases[] = {
      {1.0, 0.0, Delta{200, 0, 0}},
      {0.0, 1.0, Delta{0, 200, 0}},
      {-2.5, 0.0, Delta{-500, 0, 0}},
      {0.0025, 0.0, Delta{1, 0, 0}},    // 0.5 rounds away from zero
      {-0.0025, 0.0, Delta{-1, 0, 0}},
      {0.002, 0.0, std::nullopt},       // rounds to zero: no step
      {1000.0, 0.0, Delta{60000, 0, 0}},
      {0.0, -500.0, Delta{0, -36000, 0}},
  };
  for (const Case& c : cases) {
    Pointer p;
    p.set_gate(OPEN);
    EXPECT_EQ(drag(p, c.dx, c.dy), c.expected) << c.dx << " " << c.dy;
  }
}

// Turning the wheel forward lowers the distance by 1000 a line, so 20 lines would be -20000 and
// are cut to -12000. For 0.0005 lines the half rounds away from zero to -1, while 0.0004 gives no
// step.
TEST(CameraPointer, WheelLinesZoomCloser) {
  struct Case {
    double lines;
    std::optional<Delta> expected;
  };
  const Case cases[] = {
      {3.0, Delta{0, 0, -3000}},   {-1.0, Delta{0, 0, 1000}}, {20.0, Delta{0, 0, -12000}},
      {120.0 / 40.0, Delta{0, 0, -3000}},  // a pixel wheel of 120 px at scale 1
      {0.0005, Delta{0, 0, -1}},   {0.0004, std::nullopt},     {0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    Pointer p;
    p.set_gate(OPEN);
    EXPECT_EQ(p.event(PointerInput::wheel(c.lines), false), c.expected) << c.lines;
  }
}

TEST(CameraPointer, NonFiniteInputCancels) {
  Pointer p;
  p.set_gate(OPEN);
  p.event(PointerInput::moved(10, 10), false);
  p.event(PointerInput::button(true), false);
  EXPECT_EQ(p.event(PointerInput::moved(NAN, 10), false), std::nullopt);
  EXPECT_FALSE(p.dragging());
  EXPECT_FALSE(p.cursor().has_value());
  // The cursor was forgotten above, so this press starts a drag without an anchor, which is enough
  // to show that an infinite wheel value ends a drag too.
  p.event(PointerInput::button(true), false);
  EXPECT_EQ(p.event(PointerInput::wheel(INFINITY), false), std::nullopt);
  EXPECT_FALSE(p.dragging());
}

TEST(CameraPointer, NoGateOrClosedGateMovesNothing) {
  // A Pointer that was given no gate refuses input just as one with a closed gate does.
  Pointer idle;
  EXPECT_EQ(idle.event(PointerInput::wheel(3.0), false), std::nullopt);

  const PointerGate closed[] = {{960, 640, false, false, false},
                                {0, 640, true, false, false},
                                {960, 0, true, false, false},
                                {960, 640, true, true, false},
                                {960, 640, true, false, true}};
  for (const PointerGate& gate : closed) {
    Pointer p;
    p.set_gate(gate);
    EXPECT_FALSE(gate.allows());
    EXPECT_EQ(p.event(PointerInput::wheel(3.0), false), std::nullopt);
  }
}

// With no cursor known, the press has nothing to anchor to. The move to 50 supplies the anchor,
// and the next one gives (60 - 50) * 200 = 2000.
TEST(CameraPointer, PressBeforeFirstMoveGivesNoStepOnFirstMove) {
  Pointer p;
  p.set_gate(OPEN);
  p.event(PointerInput::button(true), false);
  EXPECT_TRUE(p.dragging());
  EXPECT_FALSE(p.anchor().has_value());
  EXPECT_EQ(p.event(PointerInput::moved(50, 50), false), std::nullopt);
  EXPECT_EQ(p.event(PointerInput::moved(60, 50), false), (Delta{2000, 0, 0}));
}

TEST(CameraPointer, GateChangeConsumedEventAndLeaveCancelTheDrag) {
  auto dragging = [] {
    Pointer p;
    p.set_gate(OPEN);
    p.event(PointerInput::moved(10, 10), false);
    p.event(PointerInput::button(true), false);
    return p;
  };
  {
    Pointer p = dragging();
    p.set_gate(OPEN);  // the same gate keeps the drag
    EXPECT_TRUE(p.dragging());
    p.set_gate({960, 640, true, false, true});  // the report form opened
    EXPECT_FALSE(p.dragging());
    p.set_gate(OPEN);  // closed again: a move only records the cursor
    EXPECT_EQ(p.event(PointerInput::moved(40, 10), false), std::nullopt);
    // A single move could give nothing merely for want of an anchor; this second one would give a
    // step if the drag had survived.
    EXPECT_EQ(p.event(PointerInput::moved(80, 10), false), std::nullopt);
  }
  {
    Pointer p = dragging();
    // The second argument marks the event as consumed. The cursor is dropped together with the
    // drag, so a later drag cannot measure from an outdated position.
    EXPECT_EQ(p.event(PointerInput::moved(20, 10), true), std::nullopt);
    EXPECT_FALSE(p.dragging());
    EXPECT_FALSE(p.cursor().has_value());
  }
  {
    // Leaving ends the drag but keeps the gate, so it need not be set again when the pointer
    // returns.
    Pointer p = dragging();
    EXPECT_EQ(p.event(PointerInput::leave(), false), std::nullopt);
    EXPECT_FALSE(p.dragging());
    EXPECT_TRUE(p.gate().has_value());
  }
  {
    Pointer p = dragging();
    EXPECT_EQ(p.event(PointerInput::button(false), false), std::nullopt);
    EXPECT_FALSE(p.anchor().has_value());
    EXPECT_EQ(p.event(PointerInput::moved(90, 10), false), std::nullopt);
  }
}

}  // namespace
}  // namespace camera_input_test
