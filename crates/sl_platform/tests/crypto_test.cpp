/*
 * Checks hashing, secret containers, key agreement, signatures, key derivation and authenticated
 * encryption against published vectors and against input that must be refused. Small helpers turn
 * hex text into vectors, fixed arrays or secrets, and results go back to hex so that a failed
 * comparison prints readable values. The refusal tests either damage a good result or use
 * specially chosen curve points. One signature test also calls OpenSSL directly, to show that its
 * forgeries pass a plain check and that the strict one is what stops them.
 */
#include "sl_platform/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using namespace sl_platform::crypto;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Adding 1 to i, rather than subtracting 1 from the size, keeps empty text from wrapping round
  // to a huge bound. A lone last digit is dropped, so "abc" gives only 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  const auto v = hex(text);
  std::array<std::uint8_t, N> out{};
  // A wrong length fails the test but does not stop it, as fatal assertions cannot be used in a
  // function that returns a value. The copy below is therefore bounded by the shorter length, and
  // bytes not covered stay zero.
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// The length check comes from hex_array: text that is too short fails the test and leaves zeros at
// the end of the secret.
template <std::size_t N>
SecretBytes<N> secret(std::string_view text) {
  const auto a = hex_array<N>(text);
  return SecretBytes<N>(std::span<const std::uint8_t, N>(a));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

// The span borrows the characters, so the string behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
    // Empty input skips the loop, so finish is also tried without an update. 4097 is 64 * 64 + 1,
    // so each piece starts one byte further into a SHA-256 block than the one before. A million
    // bytes take 245 pieces, the last of 332 bytes.
    for (std::size_t at = 0; at < c.input.size(); at += 4097)
      streaming.update(std::string_view(c.input).substr(at, 4097));
    EXPECT_EQ(sha256_hex(streaming.finish()), c.hex);
  }
}

TEST(Sha256, StartsOverAfterFinishAndMoves) {
  // The expected digest is that of empty input: finish has to drop "abc", and the move has to
  // carry over the fresh state.
  Sha256 h;
  h.update("abc");
  (void)h.finish();
  Sha256 moved = std::move(h);
  EXPECT_EQ(sha256_hex(moved.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Secrets, ConstantTimeEqualityAndZeroing) {
  EXPECT_TRUE(ct_equal(bytes_of(""), bytes_of("")));
  EXPECT_TRUE(ct_equal(bytes_of("abc"), bytes_of("abc")));
  EXPECT_FALSE(ct_equal(bytes_of("abc"), bytes_of("abd")));
  // A shorter input that is a prefix of the longer one still compares unequal.
  EXPECT_FALSE(ct_equal(bytes_of("abc"), bytes_of("abcd")));

  // Random content matters here: with a zero secret, the check for zeros after the move would
  // prove nothing.
  auto a = SecretBytes<32>::random();
  const auto copy = a;
  EXPECT_TRUE(a == copy);
  SecretBytes<32> b = std::move(a);
  EXPECT_TRUE(b == copy);
  static constexpr std::array<std::uint8_t, 32> ZERO{};
  // A moved-from secret keeps nothing.
  EXPECT_TRUE(ct_equal(a.view(), ZERO));  // NOLINT(bugprone-use-after-move)

  SecretBuffer buf(std::string_view("token"));
  SecretBuffer moved = std::move(buf);
  EXPECT_EQ(moved.size(), 5u);
  // Unlike the fixed-size secret above, which keeps its 32 bytes as zeros, a moved-from buffer
  // shrinks to size 0.
  EXPECT_EQ(buf.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved == SecretBuffer(std::string_view("token")));

  // Two random draws differ (2^-256 chance of a false failure).
  EXPECT_FALSE(SecretBytes<32>::random() == SecretBytes<32>::random());
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
  const auto alice = secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob = secret<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const auto alice_pub = x25519_public_key(alice);
  const auto bob_pub = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side joins its own private key with the other's public key, and both must arrive at the
  // same 32 bytes.
  const auto ab = x25519_shared(alice, bob_pub);
  const auto ba = x25519_shared(bob, alice_pub);
  ASSERT_TRUE(ab.ok);
  ASSERT_TRUE(ba.ok);
  EXPECT_EQ(to_hex(ab.shared.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(ab.shared == ba.shared);

  // This scalar is not in clamped form, so the result is right only if clamping is applied: its
  // first byte a5 becomes a0 and its last byte c4 becomes 44.
  const auto scalar = secret<32>("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  const auto u = hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const auto r = x25519_shared(scalar, u);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(to_hex(r.shared.view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, SmallOrderPeerKeysGiveNoSharedSecret) {
  // A random key is enough, since the outcome does not depend on it. Clamping makes the scalar a
  // multiple of 8, and the orders of these points divide 8, so multiplication always ends at zero.
  const auto own = SecretBytes<32>::random();
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
  };
  for (const char* h : low_order) {
    SCOPED_TRACE(h);
    const auto r = x25519_shared(own, hex_array<32>(h));
    EXPECT_FALSE(r.ok);
    static constexpr std::array<std::uint8_t, 32> ZERO{};
    // The output is checked as well as the flag: a refused exchange must hand back zeros.
    EXPECT_TRUE(ct_equal(r.shared.view(), ZERO));
  }
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    const auto seed = secret<32>(c.seed);
    const auto pub = ed25519_public_key(seed);
    EXPECT_EQ(to_hex(pub), c.pub);
    // The first case gives an empty vector, so signing and verifying are also tried with length 0.
    const auto message = hex(c.message);
    const auto sig = ed25519_sign(seed, message);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(ed25519_verify_strict(pub, message, sig));

    auto flipped = sig;
    // Bytes 0 to 31 hold R and bytes 32 to 63 hold S. Byte 40 is byte 8 of S, so this changes S by
    // 2^64 and leaves R intact.
    flipped[40] ^= 1;
    EXPECT_FALSE(ed25519_verify_strict(pub, message, flipped));
    auto other_message = message;
    // A single zero byte is enough to make another message; in the first case it turns the empty
    // message into one of length 1.
    other_message.push_back(0);
    EXPECT_FALSE(ed25519_verify_strict(pub, other_message, sig));
  }
}

// The eight points of small order (each y value with both sign bits), and non-canonical y.
TEST(Ed25519, StrictPointTestRefusesSmallOrderAndNonCanonicalEncodings) {
  // An encoding is y in little-endian order with the sign of x in the top bit, so a last byte of
  // 80 instead of 00 changes only the sign. As p is 2^255 - 19, its lowest byte is ed. The rows
  // for p and p + 1 reduce to 0 and 1, which are small-order values, while the last two reduce to
  // 3 and 18, which are not, so a comparison of reduced values with the small-order list would
  // miss them.
  const char* refused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0, order 4
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p + 3
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
  };
  for (const char* h : refused) {
    SCOPED_TRACE(h);
    const auto enc = hex_array<32>(h);
    EXPECT_FALSE(ed25519_strict_point(enc));
  }
  // An ordinary key has to pass, otherwise a check that refuses everything would satisfy the loop
  // above.
  const auto rfc_pub = hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(ed25519_strict_point(rfc_pub));
}

// Plain OpenSSL verification, used as a contrast to the strict form. A key that OpenSSL will not
// load counts as a refusal. Ed25519 does its own hashing, so no digest name is given and the whole
// message goes in with one call.
bool openssl_verify(const Ed25519Public& pub, std::span<const std::uint8_t> msg, const Ed25519Signature& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// With the identity as public key and as R and S = 0, [S]B = R + [k]A holds for every message:
// OpenSSL's own verification accepts such a "signature"; the strict form must not.
TEST(Ed25519, SmallOrderKeyForgeryIsRefused) {
  const auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Ed25519Signature forged{};
  forged[0] = 1;  // R = identity, S = 0
  const auto message = bytes_of("any message at all");
  // This guards the test itself: if the plain check refused the forgery too, the refusal below
  // would say nothing about the strict rules.
  EXPECT_TRUE(openssl_verify(identity, message, forged)) << "OpenSSL now refuses small-order keys itself";
  EXPECT_FALSE(ed25519_verify_strict(identity, message, forged));

  // The order-2 point T as key and R: R + [k]T is the identity for odd k, T for even k; some
  // message among a few makes the raw check pass, and the strict form refuses all of them.
  const auto order2 = hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Ed25519Signature sig{};
  // R is the identity and S stays zero, so both sides of the equation agree when [k]T is the
  // identity, which for a point of order 2 means an even k.
  std::copy(identity.begin(), identity.end(), sig.begin());
  int raw_accepted = 0;
  // k is hashed from R, the key and the message, so changing the message changes its parity about
  // half the time. The messages are fixed, which keeps the outcome the same from run to run.
  for (int i = 0; i < 16; ++i) {
    const std::string m = "message " + std::to_string(i);
    raw_accepted += openssl_verify(order2, bytes_of(m), sig) ? 1 : 0;
    EXPECT_FALSE(ed25519_verify_strict(order2, bytes_of(m), sig));
  }
  EXPECT_GT(raw_accepted, 0);
}

TEST(Ed25519, NonCanonicalScalarIsRefused) {
  const auto seed = SecretBytes<32>::random();
  const auto pub = ed25519_public_key(seed);
  const auto message = bytes_of("transcript");
  auto sig = ed25519_sign(seed, message);
  // The untouched signature must pass first, so that the later refusal can only come from the
  // change to S.
  ASSERT_TRUE(ed25519_verify_strict(pub, message, sig));
  // S + L: the same residue, not canonical.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  // Adds L to S in place, lowest byte first. v is at most 255 + 255 + 1 = 511, so the carry is 0
  // or 1: 0xf0 + 0xed gives 0x1dd, which stores 0xdd and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L leaves room below 2^256
  // The base point has order L, so [S + L]B equals [S]B and the curve equation still holds. Only a
  // range check on S can refuse this signature.
  EXPECT_FALSE(ed25519_verify_strict(pub, message, sig));
}

// RFC 5869, test case 1.
TEST(Hkdf, Rfc5869Case1) {
  const auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = hex("000102030405060708090a0b0c");
  const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  const auto prk = hkdf_sha256_extract(salt, ikm);
  // The intermediate key is compared before it is expanded, so a fault in the extract step shows
  // up here and not only in the final output.
  EXPECT_EQ(to_hex(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is more than one 32-byte HMAC output, so expansion needs a second round and keeps
  // only 10 bytes of it.
  std::array<std::uint8_t, 42> okm{};
  hkdf_sha256_expand(prk, info, okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 8439, section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
  const auto key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex_array<12>("070000004041424344454647");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
      "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
      "e576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // The direction is chosen at construction, so sealing and opening use separate objects with the
  // same key.
  ChaCha20Poly1305 sealer(key, ChaCha20Poly1305::Direction::Seal);
  ChaCha20Poly1305 opener(key, ChaCha20Poly1305::Direction::Open);
  // Sealing yields as many bytes as the text plus a 16-byte tag, here 114 + 16 = 130; the last 32
  // hex digits of the expected value are the tag.
  std::vector<std::uint8_t> sealed(text.size() + 16);
  // The cached context gives the same answer every time.
  for (int round = 0; round < 3; ++round) {
    sealer.seal(nonce, aad, bytes_of(text), sealed);
    EXPECT_EQ(to_hex(sealed), expected);
  }
  std::vector<std::uint8_t> plain(text.size());
  ASSERT_TRUE(opener.open(nonce, aad, sealed, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  // In place, both ways.
  std::vector<std::uint8_t> buffer(text.begin(), text.end());
  // The resize must come before the spans are taken, because it may move the storage. The extra 16
  // bytes are room for the tag.
  buffer.resize(text.size() + 16);
  sealer.seal(nonce, aad, std::span(buffer).first(text.size()), buffer);
  EXPECT_EQ(to_hex(buffer), expected);
  // The output span is 16 bytes longer than the plaintext, so only the front of the buffer is
  // compared afterwards.
  ASSERT_TRUE(opener.open(nonce, aad, buffer, buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
}

TEST(ChaCha20Poly1305, TamperingIsRefusedAndLeavesNoPlaintext) {
  const auto key = SecretBytes<32>::random();
  ChaCha20Poly1305 sealer(key.view(), ChaCha20Poly1305::Direction::Seal);
  ChaCha20Poly1305 opener(key.view(), ChaCha20Poly1305::Direction::Open);
  std::array<std::uint8_t, 12> nonce{};
  const auto aad = bytes_of("header");
  const auto text = bytes_of("secret payload");
  std::vector<std::uint8_t> sealed(text.size() + 16);
  sealer.seal(nonce, aad, text, sealed);

  struct Case {
    const char* name;
    std::size_t flip;  // byte of `sealed` to flip, or SIZE_MAX for none
    bool other_aad;
    bool other_nonce;
  };
  // The payload has 14 bytes, so the sealed form has 30 and the tag fills bytes 14 to 29. Index 0
  // hits the ciphertext and index 17 the fourth byte of the tag.
  const Case cases[] = {{"ciphertext", 0, false, false},
                        {"tag", text.size() + 3, false, false},
                        {"aad", SIZE_MAX, true, false},
                        {"nonce", SIZE_MAX, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the good values, so exactly one input is wrong at a time.
    auto copy = sealed;
    if (c.flip != SIZE_MAX) copy[c.flip] ^= 0x80;
    auto n = nonce;
    if (c.other_nonce) n[11] = 1;
    // The 0xAA fill makes the zero check below meaningful: the bytes can be zero only if the
    // refused call cleared them.
    std::vector<std::uint8_t> out(text.size(), 0xAA);
    EXPECT_FALSE(opener.open(n, c.other_aad ? bytes_of("headeR") : aad, copy, out));
    EXPECT_EQ(out, std::vector<std::uint8_t>(text.size(), 0));
  }
  // Shorter than a tag.
  std::array<std::uint8_t, 8> out{};
  // 15 bytes cannot hold a tag, and an unsigned 15 - 16 would wrap round, so this length has to be
  // caught before a ciphertext size is worked out.
  EXPECT_FALSE(opener.open(nonce, aad, std::span(sealed).first(15), out));
  // The context still works after refusals; an empty plaintext seals to a bare tag.
  std::vector<std::uint8_t> plain(text.size());
  EXPECT_TRUE(opener.open(nonce, aad, sealed, plain));
  std::array<std::uint8_t, 16> bare{};
  sealer.seal(nonce, aad, {}, bare);
  // With no ciphertext, the tag still authenticates the header and nonce, and the output span may
  // be empty.
  EXPECT_TRUE(opener.open(nonce, aad, bare, {}));
}

}  // namespace
