/*
 * Checks BLAKE3 digests from the one-shot function and from a streaming hasher against one fixed
 * table. Both read input from the same generator, so a failure in the streaming test alone points
 * at how pieces are joined. The empty-input entry must stay first in the table, because two tests
 * use it as the digest of a hasher that has been fed nothing.
 */
#include "sl_platform/blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>


namespace sl_platform::blake3 {
namespace {

std::string hex(const Blake3Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // 251 is prime, so the bytes never fall in step with power-of-two blocks: byte 1024 is 20, not
  // 0, and swapped chunks would change the digest.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Vectors made with b3sum over bytes i % 251: empty, one chunk plus one byte, and many chunks of the
// public green identity's size (22850 bytes).
struct Vector {
  std::size_t length;
  const char* digest;
};
constexpr Vector VECTORS[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {22850, "793892c18103dece39af4551a193eece9870534ec2a6de56a5fb2193854414d9"},
};

TEST(Blake3, OneShotMatchesB3sumVectors) {
  for (const Vector& v : VECTORS) {
    EXPECT_EQ(hex(blake3(pattern(v.length))), v.digest) << v.length;
  }
  EXPECT_EQ(hex(blake3(std::string_view{})), VECTORS[0].digest);
}

TEST(Blake3, StreamingInUnevenPiecesMatchesOneShot) {
  for (const Vector& v : VECTORS) {
    const auto data = pattern(v.length);
    Blake3 hasher;
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40, 121, 364, so they straddle block edges; for 1025 bytes the
    // seventh is cut to the remaining 482. Length 0 skips the loop and finishes without an update.
    for (std::size_t step = 1; at < data.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, data.size() - at);
      hasher.update(std::span<const std::uint8_t>(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(hex(hasher.finish()), v.digest) << v.length;
    // finish starts over
    EXPECT_EQ(hex(hasher.finish()), VECTORS[0].digest);
  }
}

TEST(Blake3, MovedHasherKeepsItsState) {
  Blake3 a;
  a.update("abc");
  Blake3 b = std::move(a);
  // If the move lost the three bytes already fed, the digest would be that of "def" alone.
  b.update(std::string_view("def"));
  EXPECT_EQ(b.finish(), blake3("abcdef"));
}

}  // namespace
}  // namespace sl_platform::blake3
