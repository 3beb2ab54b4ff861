/*
 * Puts OpenSSL's EVP calls behind fixed-size digests, keys and owning classes. Failures that
 * correct use should not meet, such as a failed allocation or a wrong direction, end the process
 * through crypto_failure, while outcomes that depend on a peer's bytes come back as false or a
 * result that is not ok. The fetched algorithm objects are the state shared between calls. The
 * hash and cipher classes each own one context and leave null behind when moved from, and secret
 * bytes are wiped before their memory is given up.
 */
#include "sl_platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

// [SECTION] index
//   fetched algorithms
//   SHA-256
//   random, zeroing, comparison, SecretBuffer
//   X25519
//   Ed25519 (strict encoding test, verify, sign)
//   HKDF-SHA256
//   ChaCha20-Poly1305

namespace sl_platform::crypto {
namespace {

// ---------------------------------------------------------------------------------------------
// [SECTION] fetched algorithms
// Fetched once: an implicit fetch on every call costs more than the short operations it serves.
// ---------------------------------------------------------------------------------------------

[[noreturn]] void crypto_failure() noexcept { std::abort(); }

// The static is initialized on the first call, once even when several threads arrive together, and
// the fetched object is deliberately kept for the life of the process. A provider without SHA-256
// therefore shows up as an abort at first use, not at startup.
const EVP_MD* sha256_md() noexcept {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) crypto_failure();
    return m;
  }();
  return md;
}

EVP_KDF* hkdf_kdf() noexcept {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) crypto_failure();
    return k;
  }();
  return kdf;
}

const EVP_CIPHER* chacha_cipher() noexcept {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) crypto_failure();
    return c;
  }();
  return cipher;
}

// These casts check nothing: a digest context must not go through the cipher cast, nor the
// reverse.
EVP_MD_CTX* as_md_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
EVP_CIPHER_CTX* as_cipher_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Owners that release OpenSSL objects on every path.
struct PkeyFree {
  // unique_ptr skips the deleter when it holds null, so a failed constructor call can be wrapped
  // first and tested afterwards.
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] SHA-256
// ---------------------------------------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) crypto_failure();
  return out;
}

Sha256Digest sha256(std::string_view text) noexcept {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The context is initialized here, so update may follow at once. A noexcept constructor has no way
// to report failure, hence the abort.
Sha256::Sha256() noexcept : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_md_ctx(ctx_), sha256_md(), nullptr) != 1) crypto_failure();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_md_ctx(ctx_)); }

// The source is left with a null context, which its destructor may free harmlessly. It must not be
// updated or finished until another object is assigned to it.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then leave the object holding null.
  if (this != &other) {
    EVP_MD_CTX_free(as_md_ctx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) noexcept {
  if (EVP_DigestUpdate(as_md_ctx(ctx_), data.data(), data.size()) != 1) crypto_failure();
}

void Sha256::update(std::string_view text) noexcept {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Once finalized, a context takes no more data until it is initialized again. The second call does
// that, so the same object can go straight on to a new message.
Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_md_ctx(ctx_), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(as_md_ctx(ctx_), sha256_md(), nullptr) != 1)
    crypto_failure();
  return out;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high four bits come first: a byte 0xa5 at index 3 becomes 'a' at position 6 and '5' at
    // position 7.
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0x0f];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] random, zeroing, comparison, SecretBuffer
// ---------------------------------------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) noexcept {
  // RAND_priv_bytes draws from the private DRBG, seeded from the operating system's source.
  while (!out.empty()) {
    // OpenSSL takes the length as an int, so large requests are cut into pieces of at most 1 MiB:
    // 2.5 MiB takes three calls, the last for 0.5 MiB.
    const std::size_t chunk = out.size() > (1u << 20) ? (1u << 20) : out.size();
    if (RAND_priv_bytes(out.data(), static_cast<int>(chunk)) != 1) crypto_failure();
    out = out.subspan(chunk);
  }
}

// The counterpart of random_bytes for callers that can handle a failing random source. An empty
// span succeeds without asking for anything.
bool try_random_bytes(std::span<std::uint8_t> out) noexcept {
  for (std::span<std::uint8_t> rest = out; !rest.empty();) {
    const std::size_t chunk = rest.size() > (1u << 20) ? (1u << 20) : rest.size();
    if (RAND_priv_bytes(rest.data(), static_cast<int>(chunk)) != 1) {
      // Clears the whole of out, not just rest, so pieces filled before the failure do not survive
      // and the caller cannot mistake a half-filled buffer for a random one.
      secure_zero(out.data(), out.size());
      return false;
    }
    rest = rest.subspan(chunk);
  }
  return true;
}

void secure_zero(void* data, std::size_t size) noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// The running time depends on the lengths but not on where the contents differ, so only the length
// of a secret can show. Two empty spans are equal, and their possibly null pointers do not reach
// the comparison.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Empty input allocates nothing and leaves a null pointer with size 0. The guard on the copy
// matters because memcpy must not be given null pointers, even for zero bytes.
SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes)
    : data_(bytes.empty() ? nullptr : new std::uint8_t[bytes.size()]), size_(bytes.size()) {
  if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBuffer::SecretBuffer(std::string_view text)
    : SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(other.view()) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer nulls it, but the size is a plain number and has to be cleared by hand;
  // otherwise the source would claim bytes it no longer holds.
  other.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    // The copy is made before anything is released, so if the allocation throws, this buffer keeps
    // its old contents. The move assignment then wipes them.
    SecretBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old bytes must be wiped before the pointer is replaced, since the pointer's own move
    // would free the array without clearing it.
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

// Wipes first and frees second, as the bytes are out of reach after the reset. Calling it on an
// empty or moved-from buffer does nothing, so the destructor can run after any move.
void SecretBuffer::release() noexcept {
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] X25519
// ---------------------------------------------------------------------------------------------

X25519Public x25519_public_key(const X25519Secret& secret) noexcept {
  // X25519 accepts any 32 bytes as a secret, so a null key here means trouble inside OpenSSL and
  // not bad input.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  if (!key) crypto_failure();
  X25519Public out{};
  // On entry len is the room available and on return the bytes written, so both the status and the
  // length are checked.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure();
  return out;
}

// Callers must test ok before using the shared bytes. Failing to build either key object aborts,
// while a failure in setting the peer or deriving is handed back in the result.
X25519Result x25519_shared(const X25519Secret& secret, const X25519Public& peer) noexcept {
  X25519Result result;
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) crypto_failure();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) crypto_failure();
  // The last argument, 0, turns off OpenSSL's separate validation of the peer key. Peers of small
  // order are caught by their all-zero shared value further down.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1) return result;
  std::size_t len = 32;
  // OpenSSL refuses an all-zero result itself; the explicit test below keeps that rule ours.
  if (EVP_PKEY_derive(ctx.get(), result.shared.mutable_view().data(), &len) != 1 || len != 32) {
    // Clears whatever the failed derivation may have left in the buffer.
    result.shared.wipe();
    return result;
  }
  static constexpr std::array<std::uint8_t, 32> ZERO{};
  // The comparison runs in constant time because the shared value is secret. An all-zero value
  // would mean that the peer's key, and not our secret, fixed the outcome.
  result.ok = !ct_equal(result.shared.view(), ZERO);
  if (!result.ok) result.shared.wipe();
  return result;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Ed25519
// ---------------------------------------------------------------------------------------------

namespace {

// The y coordinates (little-endian, sign bit clear) of the eight points of small order: y = 0
// (two points of order 4), y = 1 (the identity), y = p - 1 (order 2) and two y values that each
// carry two points of order 8. With the sign bit ignored these five cover all eight points.
constexpr std::uint8_t SMALL_ORDER_Y[5][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The field prime p = 2^255 - 19 and the group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::uint8_t FIELD_PRIME[32] = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::uint8_t GROUP_ORDER[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for two little-endian 256-bit numbers; `a_top_mask` masks the top byte of a.
bool less_le(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t a_top_mask) noexcept {
  // Starts at the most significant byte, index 31, and lets the first difference decide: with a[1]
  // = 1 and b[1] = 0 above equal bytes, a is larger whatever byte 0 holds. Equal numbers give
  // false, so the bound itself is refused. The early return makes the time depend on the values,
  // so use it for public data only, as the callers here do.
  for (int i = 31; i >= 0; --i) {
    const std::uint8_t x = i == 31 ? static_cast<std::uint8_t>(a[i] & a_top_mask) : a[i];
    if (x != b[i]) return x < b[i];
  }
  return false;
}

}  // namespace

// True means that the encoding is canonical and not of small order; it does not show that a curve
// point with this y exists.
bool ed25519_strict_point(std::span<const std::uint8_t, 32> encoding) noexcept {
  // Canonical: y (the low 255 bits) is below p.
  if (!less_le(encoding.data(), FIELD_PRIME, 0x7f)) return false;
  for (const auto& y : SMALL_ORDER_Y) {
    bool same = true;
    for (std::size_t i = 0; i < 32 && same; ++i) {
      // The sign bit is masked off so that one table row covers both points sharing a y. An
      // encoding of 0x01, thirty zeros and 0x80 has its last byte reduced to 0x00, matches the
      // second row and is refused.
      const std::uint8_t b = i == 31 ? static_cast<std::uint8_t>(encoding[i] & 0x7f) : encoding[i];
      same = b == y[i];
    }
    if (same) return false;
  }
  return true;
}

// The signature is R in bytes 0 to 31 and S in bytes 32 to 63. The byte comparisons run first, so
// a malformed input is turned away before any curve arithmetic. Bad keys and signatures return
// false; a failed context allocation aborts.
bool ed25519_verify_strict(const Ed25519Public& public_key, std::span<const std::uint8_t> message,
                           const Ed25519Signature& signature) noexcept {
  if (!ed25519_strict_point(std::span<const std::uint8_t, 32>(public_key))) return false;
  if (!ed25519_strict_point(std::span<const std::uint8_t, 32>(signature.data(), 32))) return false;
  // Without this bound, S + L would satisfy the same equation as S, giving one message a second
  // valid signature. The mask 0xff keeps the whole top byte, since S has no sign bit to ignore.
  if (!less_le(signature.data() + 32, GROUP_ORDER, 0xff)) return false;  // S < L
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_failure();
  // No digest is named because Ed25519 does its own hashing, which is also why the message is
  // passed whole in one call and not through updates.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return false;
  // Comparing with 1 matters: OpenSSL can return negative values for errors, which would count as
  // true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Ed25519Public ed25519_public_key(const Ed25519Seed& seed) noexcept {
  // OpenSSL's raw Ed25519 private key is the 32-byte seed, not the 64-byte form of seed and public
  // key that some libraries use.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!key) crypto_failure();
  Ed25519Public out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure();
  return out;
}

// Signing is deterministic: the same seed and message give the same signature, and no random
// source is needed. The key object is rebuilt from the seed on each call.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) noexcept {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) crypto_failure();
  Ed25519Signature out{};
  std::size_t len = out.size();
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 || len != out.size())
    crypto_failure();
  return out;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] HKDF-SHA256
// ---------------------------------------------------------------------------------------------

namespace {

// Runs one HKDF step, with mode deciding which inputs are passed on: salt is left out when
// expanding and info when extracting. For extraction, key is the input keying material; for
// expansion, it is the pseudorandom key.
void hkdf(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  if (!ctx) crypto_failure();
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the KDF only reads them.
  static constexpr std::uint8_t EMPTY = 0;
  auto ptr = [](std::span<const std::uint8_t> s) {
    // An empty span may carry a null pointer, so the address of a static byte stands in for it.
    // The length passed along is still 0, so that byte is not used as data.
    return const_cast<std::uint8_t*>(s.empty() ? &EMPTY : s.data());
  };
  // Digest, mode and key are always present. Either single-step mode adds one more entry and the
  // terminator, using five slots; a mode that is neither would take both salt and info and fill
  // all six.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // A size of 0 tells OpenSSL to measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The entries hold addresses and not copies, so mode, digest and the spans' memory must stay
  // alive until EVP_KDF_derive returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_failure();
}

}  // namespace

SecretBytes<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> ikm) noexcept {
  // Extraction yields exactly one SHA-256 output, so the 32-byte buffer must not change size
  // independently of the digest.
  SecretBytes<32> prk;
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.mutable_view());
  return prk;
}

void hkdf_sha256_expand(const SecretBytes<32>& prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) noexcept {
  // HKDF numbers its output blocks with a single byte, which allows 255 blocks of 32 bytes: 8160
  // bytes pass and 8161 abort.
  if (out.size() > 255 * 32) crypto_failure();
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk.view(), info, out);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] ChaCha20-Poly1305
// ---------------------------------------------------------------------------------------------

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, KEY_BYTES> key,
                                   Direction direction) noexcept
    : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {
  // The key is installed once and the nonce left null, so each later call has to supply only a
  // nonce. The direction is fixed here too, and seal and open refuse an object made for the other
  // one.
  const int enc = direction == Direction::Seal ? 1 : 0;
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex2(as_cipher_ctx(ctx_), chacha_cipher(), key.data(), nullptr, enc, nullptr) != 1)
    crypto_failure();
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  // Freeing resets the context, which clears the key schedule the provider holds.
  EVP_CIPHER_CTX_free(as_cipher_ctx(ctx_));
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : ctx_(other.ctx_), direction_(other.direction_) {
  // Without this both objects would free the same context. The source keeps its direction but can
  // no longer seal or open.
  other.ctx_ = nullptr;
}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(as_cipher_ctx(ctx_));
    ctx_ = other.ctx_;
    direction_ = other.direction_;
    other.ctx_ = nullptr;
  }
  return *this;
}

// Writes the ciphertext followed directly by the tag, so out needs plaintext.size() + TAG_BYTES;
// any further bytes stay untouched. The caller must never repeat a nonce under one key, as nothing
// here keeps track of them. Breaking the direction or size rules aborts.
void ChaCha20Poly1305::seal(std::span<const std::uint8_t, NONCE_BYTES> nonce,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out) noexcept {
  if (direction_ != Direction::Seal || out.size() < plaintext.size() + TAG_BYTES ||
      plaintext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
    crypto_failure();
  EVP_CIPHER_CTX* ctx = as_cipher_ctx(ctx_);
  int len = 0;
  // Null for the cipher and key keeps those from the constructor. Setting the nonce starts a fresh
  // message, so nothing carries over from the previous call.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) crypto_failure();
  // A null output pointer marks the bytes as additional data, which is authenticated but not
  // encrypted. It must go in before the plaintext.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    crypto_failure();
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_CipherUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      crypto_failure();
  }
  int final_len = 0;
  // For this stream cipher the final call adds no ciphertext but completes the tag, so the tag can
  // be fetched only after it. With empty plaintext, written is still 0 and the tag lands at the
  // start of out.
  if (EVP_CipherFinal_ex(ctx, out.data() + written, &final_len) != 1) crypto_failure();
  if (static_cast<std::size_t>(written + final_len) != plaintext.size()) crypto_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_BYTES),
                          out.data() + plaintext.size()) != 1)
    crypto_failure();
}

// Returns false when the input is shorter than a tag or fails authentication, and aborts on misuse
// by the caller: a sealing object, too small an output or oversized input. The nonce and
// additional data must equal those used for sealing.
bool ChaCha20Poly1305::open(std::span<const std::uint8_t, NONCE_BYTES> nonce,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                            std::span<std::uint8_t> out) noexcept {
  if (direction_ != Direction::Open) crypto_failure();
  if (sealed.size() < TAG_BYTES) return false;
  // The subtraction cannot wrap after the length test above. With a 16-byte tag, 40 sealed bytes
  // give n = 24, and exactly 16 give an empty plaintext that is still authenticated.
  const std::size_t n = sealed.size() - TAG_BYTES;
  if (out.size() < n || n > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
    crypto_failure();
  EVP_CIPHER_CTX* ctx = as_cipher_ctx(ctx_);
  // The tag is copied first: in-place opening overwrites the ciphertext, never the tag, but
  // OpenSSL wants a writable pointer.
  std::array<std::uint8_t, TAG_BYTES> tag{};
  std::memcpy(tag.data(), sealed.data() + n, TAG_BYTES);
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) crypto_failure();
  // The expected tag has to be in place before the final call, which is where the comparison
  // happens.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) != 1)
    crypto_failure();
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    crypto_failure();
  int written = 0;
  bool ok = true;
  // Decrypted bytes reach out before the tag has been checked, so the caller must not read them
  // until this method has returned true.
  if (n != 0 && EVP_CipherUpdate(ctx, out.data(), &written, sealed.data(), static_cast<int>(n)) != 1) ok = false;
  int final_len = 0;
  if (ok && EVP_CipherFinal_ex(ctx, out.data() + written, &final_len) != 1) ok = false;
  if (ok && static_cast<std::size_t>(written + final_len) != n) ok = false;
  // Removes the unauthenticated plaintext. When opening in place this also destroys the
  // ciphertext, so a failed message cannot be tried again from the same buffer.
  if (!ok) secure_zero(out.data(), n);
  return ok;
}

}  // namespace sl_platform::crypto
