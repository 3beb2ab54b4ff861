#include "sl_platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sl_platform::crypto;

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(sha256(c.input)), c.hex);
    Sha256 streaming;
    for (std::size_t at = 0; at < c.input.size(); at += 4097)
      streaming.update(std::string_view(c.input).substr(at, 4097));
    EXPECT_EQ(sha256_hex(streaming.finish()), c.hex);
  }
}

TEST(Sha256, StartsOverAfterFinishAndMoves) {
  Sha256 h;
  h.update("abc");
  (void)h.finish();
  Sha256 moved = std::move(h);
  EXPECT_EQ(sha256_hex(moved.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
