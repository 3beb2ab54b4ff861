/*
 * Checks the id type that excludes zero and the catalog identity with its fixed byte form, through
 * construction, conversion both ways and debug text.
 */
#include "sl_intent/presentation.hpp"

#include <gtest/gtest.h>

#include "support/wire_fixtures.hpp"

namespace presentation_test {
namespace {

using namespace sl_intent;
using sl_intent::testing::hex_string;

// from_raw returns an optional, so callers must handle 0 before they have an id. The rest of the
// 16-bit range is tested at both ends.
TEST(PresentationDefId, ZeroIsNeverAnId) {
  EXPECT_EQ(PresentationDefId::from_raw(0), std::nullopt);
  for (const std::uint16_t raw : {std::uint16_t{1}, std::uint16_t{65535}}) {
    const auto id = PresentationDefId::from_raw(raw);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->raw(), raw);
  }
  EXPECT_LT(*PresentationDefId::from_raw(1), *PresentationDefId::from_raw(2));
  EXPECT_EQ(debug_form(*PresentationDefId::from_raw(1)), "PresentationDefId(1)");
}

// The version comes first in 4 big-endian bytes, then the hash in 8. The case with bytes 01 to 0c
// would expose any swapped byte.
TEST(CatalogIdentity, TwelveByteForm) {
  struct Case {
    CatalogIdentity identity;
    const char* hex;
  };
  const Case cases[] = {
      {{1, 0xF1006001}, "00 00 00 01 00 00 00 00 f1 00 60 01"},
      {{0, 0}, "00 00 00 00 00 00 00 00 00 00 00 00"},
      {{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}, "ff ff ff ff ff ff ff ff ff ff ff ff"},
      {{0x01020304u, 0x05060708090A0B0Cull}, "01 02 03 04 05 06 07 08 09 0a 0b 0c"},
  };
  for (const Case& c : cases) {
    const auto form = c.identity.to_be_bytes();
    EXPECT_EQ(hex_string(form), c.hex);
    EXPECT_EQ(CatalogIdentity::from_bytes(form), c.identity);
  }
  // Compiles only while both conversions remain usable in constant expressions.
  static_assert(CatalogIdentity::from_bytes(CatalogIdentity{7, 9}.to_be_bytes()) == CatalogIdentity{7, 9});
}

TEST(CatalogIdentity, DebugForm) {
  EXPECT_EQ(debug_form(CatalogIdentity{1, 0xF1006001}),
            "CatalogIdentity { version: 1, semantic_hash: 4043333633 }");
  EXPECT_EQ(debug_form(CatalogIdentity{2, 18446744073709551615ull}),
            "CatalogIdentity { version: 2, semantic_hash: 18446744073709551615 }");
}

}  // namespace
}  // namespace presentation_test
