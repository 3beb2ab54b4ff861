/*
 * Exercises the sender side of the control channel, a bounded window that holds messages until the
 * peer acknowledges them. A push gives each accepted message the next sequence and wraps it in an
 * envelope, due says which one to send, mark_sent starts its retry wait, and acknowledge releases
 * the front of the window. The clock is passed in as a number, so the tests step through retry and
 * expiry times without sleeping.
 */
#include "sl_transport/session/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>

#include "support/test_bytes.hpp"

namespace sl_transport {
namespace progress_test {
namespace {

using E = ProgressError;

std::vector<std::uint8_t> message(std::size_t n, std::uint8_t fill = 0xAB) { return std::vector<std::uint8_t>(n, fill); }

TEST(ControlProgress, PushAssignsSequencesAndBuildsEnvelopes) {
  ControlProgress p;
  EXPECT_EQ(p.push(message(3)).value(), 0u);
  EXPECT_EQ(p.push(message(3)).value(), 1u);
  EXPECT_EQ(p.push(message(3)).value(), 2u);
  const auto e0 = p.envelope(0).value();
  // An envelope is a four-byte big-endian sequence followed by the message, so 3 bytes become 7
  // and the three pushed here make 21 in flight.
  ASSERT_EQ(e0.size(), 7u);
  EXPECT_EQ(test::to_hex(e0), "00000000ababab");
  EXPECT_EQ(test::to_hex(p.envelope(2).value().first(4)), "00000002");
  EXPECT_EQ(p.bytes_in_flight(), 21u);
  EXPECT_EQ(p.push(message(1025)).error(), E::MessageTooLarge);
  EXPECT_TRUE(p.push(message(1024)).has_value());
  EXPECT_EQ(p.envelope(7).error(), E::UnknownSequence);
}

TEST(ControlProgress, WindowFullAndAcknowledgements) {
  ControlProgress p;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(p.push(message(4)).has_value());
  EXPECT_EQ(p.push(message(4)).error(), E::WindowFull);
  EXPECT_EQ(p.acknowledge(0).value().envelopes, 0u);
  // The argument is the next sequence the peer expects, not the last one it received: 1 releases
  // only sequence 0, and its 8 bytes are the 4-byte prefix plus 4 of message.
  const auto one = p.acknowledge(1).value();
  EXPECT_EQ(one.envelopes, 1u);
  EXPECT_EQ(one.bytes, 8u);
  EXPECT_EQ(p.push(message(4)).value(), 32u);
  // Sequences 0 to 32 have been assigned, so 33 is the highest valid acknowledgement and 34 would
  // cover something never pushed.
  EXPECT_EQ(p.acknowledge(34).error(), E::AckAhead);
  const auto all = p.acknowledge(33).value();
  EXPECT_EQ(all.envelopes, 32u);
  EXPECT_EQ(p.pending(), 0u);
  EXPECT_EQ(p.bytes_in_flight(), 0u);
  // An ACK below an earlier one releases nothing.
  ASSERT_TRUE(p.push(message(4)).has_value());
  EXPECT_EQ(p.acknowledge(20).value().envelopes, 0u);
  EXPECT_EQ(p.pending(), 1u);
  EXPECT_EQ(p.acknowledged_through(), 33u);
}

TEST(ControlProgress, ResendTimingAndDeadline) {
  ControlProgress p;
  ASSERT_TRUE(p.push(message(2)).has_value());
  EXPECT_EQ(p.due(0).value(), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(p.next_deadline().has_value());
  // The result tells a resend from a first send, hence false here and true at 1250. A sent
  // envelope becomes due again 250 after its latest send.
  EXPECT_EQ(p.mark_sent(0, 1000).value(), false);
  EXPECT_EQ(p.due(1249).value(), std::nullopt);
  EXPECT_EQ(p.next_deadline(), std::optional<std::uint64_t>(1250));
  EXPECT_EQ(p.due(1250).value(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(p.mark_sent(0, 1250).value(), true);
  EXPECT_EQ(p.mark_sent(9, 1250).error(), E::UnknownSequence);
}

TEST(ControlProgress, ExpiryByAgeAndByTransmissions) {
  {
    ControlProgress p;
    ASSERT_TRUE(p.push(message(2)).has_value());
    ASSERT_TRUE(p.mark_sent(0, 1000).has_value());
    for (std::uint64_t t = 1250; t < 4000; t += 250) {
      ASSERT_TRUE(p.due(t).has_value()) << t;
      ASSERT_TRUE(p.mark_sent(0, t).has_value());
    }
    EXPECT_EQ(p.expiry_kind(3999), ExpiryKind::None);
    EXPECT_EQ(p.next_deadline(), std::optional<std::uint64_t>(4000));
    // The age limit is 3000 from the first send, 1000 + 3000 = 4000. The loop also made the
    // twelfth send at 3750, whose wait ends at 4000 too, so this pins Age as the kind reported
    // when both limits meet.
    EXPECT_EQ(p.expiry_kind(4000), ExpiryKind::Age);
    EXPECT_EQ(p.due(4000).error(), E::Expired);
  }
  {
    ControlProgress p;
    ASSERT_TRUE(p.push(message(2)).has_value());
    // Twelve sends within the lifetime, the last at 2000.
    for (std::uint64_t t = 900; t <= 2000; t += 100) ASSERT_TRUE(p.mark_sent(0, t).has_value());
    EXPECT_EQ(p.due(2249).value(), std::nullopt);
    EXPECT_EQ(p.expiry_kind(2249), ExpiryKind::None);
    // After the twelfth send one last retry wait still runs, 2000 + 250 = 2250, long before the
    // age limit at 900 + 3000 = 3900.
    EXPECT_EQ(p.expiry_kind(2250), ExpiryKind::Transmissions);
    EXPECT_EQ(p.mark_sent(0, 2250).error(), E::Expired);
    EXPECT_EQ(p.due(2250).error(), E::Expired);
  }
}

TEST(ControlProgress, ClockRegressionChangesNothing) {
  ControlProgress p;
  ASSERT_TRUE(p.push(message(2)).has_value());
  ASSERT_TRUE(p.due(10).has_value());
  EXPECT_EQ(p.due(5).error(), E::ClockRegression);
  EXPECT_EQ(p.mark_sent(0, 9).error(), E::ClockRegression);
  // The refused times 5 and 9 left the latest accepted time at 10, and an equal time is not a
  // regression.
  EXPECT_TRUE(p.due(10).has_value());
  EXPECT_EQ(to_reduced(E::ClockRegression), ReducedError::of(ReducedErrorKind::ClockRegression));
  EXPECT_EQ(to_reduced(E::AckAhead), ReducedError::malformed(phrase::CONTROL_PROGRESS));
  EXPECT_EQ(to_reduced(E::WindowFull), ReducedError::of(ReducedErrorKind::Capacity));
  EXPECT_EQ(to_reduced(E::SequenceExhausted), ReducedError::of(ReducedErrorKind::CounterExhausted));
  EXPECT_EQ(to_reduced(E::Expired), ReducedError::of(ReducedErrorKind::ControlExpired));
}

// A message still pending when the window is dropped (an authentication that was never
// acknowledged carries the credential) leaves nothing of itself in the window's storage.
TEST(ControlProgress, DroppingTheWindowWipesPendingEnvelopes) {
  // The window is built inside a buffer the test owns, so its bytes can still be read after the
  // destructor has run.
  alignas(ControlProgress) std::array<std::uint8_t, sizeof(ControlProgress)> storage{};
  auto* p = new (storage.data()) ControlProgress;
  ASSERT_TRUE(p->push(message(40, 0xC7)).has_value());
  ASSERT_TRUE(p->push(message(40, 0xC7)).has_value());
  ASSERT_TRUE(p->acknowledge(1).has_value());  // the first is wiped on release, the second stays
  const std::array<std::uint8_t, 8> pattern = {0xC7, 0xC7, 0xC7, 0xC7, 0xC7, 0xC7, 0xC7, 0xC7};
  auto holds_pattern = [&] { return std::search(storage.begin(), storage.end(), pattern.begin(), pattern.end()) != storage.end(); };
  // Shows that pending messages really lie inside the object; without this the final check would
  // pass even if nothing were wiped.
  ASSERT_TRUE(holds_pattern());
  p->~ControlProgress();
  EXPECT_FALSE(holds_pattern());
}

}  // namespace
}  // namespace progress_test
}  // namespace sl_transport
