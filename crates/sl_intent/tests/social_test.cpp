/*
 * Checks the error, id and text types of the social wire layer against literal expected values.
 * Error texts and clipping rules run from tables, so a new case is one more row and the loop under
 * the table applies its checks to it. The tests share no state.
 */
#include "sl_intent/social.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace social_test {
namespace {

using namespace sl_intent;

TEST(WireError, TextFormOfEveryVariant) {
  struct Case {
    WireError error;
    const char* text;
  };
  // Numbers print in decimal, in argument order, even where a row gives them in hex: 0x4000 and
  // 0x20 come out as 16384 and 32.
  const Case cases[] = {
      {WireError::truncated(1, 0), "Truncated { need: 1, got: 0 }"},
      {WireError::truncated(13, 5), "Truncated { need: 13, got: 5 }"},
      {WireError::trailing_bytes(22, 23), "TrailingBytes { declared: 22, got: 23 }"},
      {WireError::unknown_discriminant(14, 13), "UnknownDiscriminant { found: 14, allocated: 13 }"},
      {WireError::unknown_mask_bits(49152, 49215),
       "UnknownMaskBits { found: 49152, allocated: 49215 }"},
      {WireError::band_does_not_carry(0x4000, 0x20), "BandDoesNotCarry { declared: 16384, field: 32 }"},
      {WireError::too_many_records(49, 48), "TooManyRecords { found: 49, supported: 48 }"},
      {WireError::unknown_schema_version(7, 8), "UnknownSchemaVersion { found: 7, supported: 8 }"},
      {WireError::declared_length(65, 64), "DeclaredLength { found: 65, supported: 64 }"},
      {WireError::buffer_too_small(79, 78), "BufferTooSmall { need: 79, got: 78 }"},
      // Sizes are printed in full decimal, never truncated to a narrower type.
      {WireError::truncated(std::numeric_limits<std::size_t>::max(), 0),
       "Truncated { need: 18446744073709551615, got: 0 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // The stream operator must give the same text as to_string, so both are held to one literal.
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(WireError, EqualityComparesKindAndFields) {
  EXPECT_EQ(WireError::truncated(13, 5), WireError::truncated(13, 5));
  // Both sides hold 13 and 5, so only the kind can make them unequal.
  EXPECT_NE(WireError::truncated(13, 5), WireError::buffer_too_small(13, 5));
  EXPECT_NE(WireError::truncated(13, 5), WireError::truncated(13, 6));
}

TEST(ScalarIds, EveryNumberRoundTrips) {
  for (const std::uint32_t raw : {0u, 1u, 4'294'967'295u})
    EXPECT_EQ(UnitId::from_raw(raw).raw(), raw);
  for (const std::uint64_t raw : {std::uint64_t{0}, std::uint64_t{1},
                                  std::numeric_limits<std::uint64_t>::max()})
    EXPECT_EQ(SubscriptionHandle::from_raw(raw).raw(), raw);
  EXPECT_LT(SubscriptionHandle::from_raw(1), SubscriptionHandle::from_raw(2));
}

TEST(WireText, ClippedKeepsAtMostLimitAndCapacity) {
  // The fill is letters, never zero, so input bytes left behind the kept part would show up in the
  // zero check below.
  std::vector<std::uint8_t> seventy(70);
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<std::uint8_t>('A' + i % 26);
  struct Case {
    std::size_t input_len;
    std::size_t limit;
    std::size_t kept;
  };
  // Kept is the smallest of input length, limit and capacity: 70 bytes with limit 1000 keep 64, 3
  // bytes with limit 64 keep 3.
  const Case cases[] = {{70, 64, 64}, {70, 10, 10}, {3, 64, 3}, {70, 1000, 64}, {0, 64, 0}, {70, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.input_len) + " bytes, limit " + std::to_string(c.limit));
    const WireText t = WireText::clipped(std::span(seventy).first(c.input_len), c.limit);
    ASSERT_EQ(t.len(), c.kept);
    EXPECT_TRUE(std::equal(t.bytes().begin(), t.bytes().end(), seventy.begin()));
    // The rest of the array stays zero, so equal contents compare equal.
    for (std::size_t i = c.kept; i < WireText::CAPACITY; ++i) EXPECT_EQ(t.raw_array()[i], 0);
  }
  EXPECT_EQ(WireText::clipped(std::span<const std::uint8_t>{}, 64), WireText::empty());
  EXPECT_EQ(WireText::empty(), WireText{});
  EXPECT_EQ(WireText::empty().len(), 0);
}

TEST(WireText, BytesAreKeptAsGiven) {
  // The length is explicit because the second byte is zero and would otherwise end the string
  // after one byte.
  const std::string raw("\xff\x00z", 3);
  const WireText t = WireText::clipped(raw, 64);
  EXPECT_EQ(t.view(), raw);
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "\"\\x{ff}\\0z\"");
}

}  // namespace
}  // namespace social_test
