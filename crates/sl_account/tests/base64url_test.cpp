/*
 * Checks the unpadded URL-safe base64 encoder and the percent encoder against fixed strings and,
 * for inputs of 0 to 39 bytes, against a length formula.
 */
#include "sl_account/base64url.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace base64url_test {
namespace {

using namespace sl_account;

std::string b64(std::initializer_list<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> v(bytes);
  return base64url_encode(v);
}

TEST(Base64Url, RfcVectorsWithoutPadding) {
  EXPECT_EQ(b64({}), "");
  EXPECT_EQ(b64({'f'}), "Zg");
  EXPECT_EQ(b64({'f', 'o'}), "Zm8");
  EXPECT_EQ(b64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(b64({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy");
  // The URL-safe alphabet's last two letters.
  EXPECT_EQ(b64({0xfb, 0xff}), "-_8");
  EXPECT_EQ(b64({0xff, 0xff, 0xff}), "____");
  // Without padding the length is 4n/3 rounded up: 1 byte gives 6/3 = 2 characters, 2 bytes give
  // 10/3 = 3, and 32 bytes give 130/3 = 43.
  for (std::size_t n = 0; n < 40; ++n)
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(n, 0x5a)).size(), (4 * n + 2) / 3) << n;
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

TEST(PercentEncode, UnreservedKeptEverythingElseEscaped) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:49152/callback"), "http%3A%2F%2F127.0.0.1%3A49152%2Fcallback");
  EXPECT_EQ(percent_encode("a b+c"), "a%20b%2Bc");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Escaping works byte by byte with upper-case hex.
  EXPECT_EQ(percent_encode("\xc3\xa9/\x7f"), "%C3%A9%2F%7F");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace base64url_test
