#pragma once
// sl_platform/crypto: cryptographic primitives over OpenSSL 3 libcrypto.
//
// Offers SHA-256 (one-shot and streaming), the operating-system random source, secure zeroing,
// constant-time comparison, X25519, strict Ed25519 verification (plus signing, for peers and
// tests), HKDF-SHA256 and ChaCha20-Poly1305 with a context cached per key and direction.
//
//   auto digest = sha256("abc");                       // ba7816bf...
//   SecretBytes<32> key = SecretBytes<32>::random();    // zeroed when dropped
//   ChaCha20Poly1305 sealer(key.view(), ChaCha20Poly1305::Direction::Seal);
//   sealer.seal(nonce, aad, plaintext, out);            // no allocation per call
//
// Every secret type here overwrites its bytes with zeros when it is destroyed or moved from.
// OpenSSL failures that cannot come from the inputs (out of memory, a missing algorithm) abort:
// they leave the process without any cryptography it could trust.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sl_platform::crypto {

// ---------------------------------------------------------------------------------------------
// SHA-256
// ---------------------------------------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data` in one call.
Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
Sha256Digest sha256(std::string_view text) noexcept;

// Streaming SHA-256. Not copyable; movable.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view text) noexcept;
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest finish() noexcept;

 private:
  void* ctx_;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

// ---------------------------------------------------------------------------------------------
// Random source, zeroing, comparison
// ---------------------------------------------------------------------------------------------

// random_bytes
// Fills `out` from the operating-system random source. The source is required to work: a
// failure aborts the process rather than hand out predictable bytes.
void random_bytes(std::span<std::uint8_t> out) noexcept;

// try_random_bytes
// The same for callers that report an unavailable source themselves: false when the source
// failed (`out` is then zeroed).
bool try_random_bytes(std::span<std::uint8_t> out) noexcept;

// secure_zero
// Overwrites `size` bytes at `data` with zeros in a way the compiler may not remove.
void secure_zero(void* data, std::size_t size) noexcept;

// ct_equal
// Equality of two byte strings whose running time depends only on their lengths. Strings of
// different lengths are unequal; two empty strings are equal.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// SecretBytes<N>
// N bytes of key material. Copies are independent; every copy, and a moved-from value, is
// zeroed when it is destroyed or overwritten. Starts as N zero bytes.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t SIZE = N;

  SecretBytes() noexcept : bytes_{} {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes& other) noexcept : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other) noexcept {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // N bytes from the operating-system random source.
  static SecretBytes random() noexcept {
    SecretBytes s;
    random_bytes(s.bytes_);
    return s;
  }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  void wipe() noexcept { secure_zero(bytes_.data(), N); }

  // Constant-time equality.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return ct_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// SecretBuffer
// A byte string of secret content whose length is fixed when it is made. The heap block is
// zeroed before it is released; copies are deep.
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }

  // Constant-time equality of the contents.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return ct_equal(a.view(), b.view());
  }

 private:
  void release() noexcept;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// X25519
// ---------------------------------------------------------------------------------------------

using X25519Public = std::array<std::uint8_t, 32>;
using X25519Secret = SecretBytes<32>;

// x25519_public_key
// The public key of a 32-byte secret (RFC 7748 scalar multiplication of the base point).
X25519Public x25519_public_key(const X25519Secret& secret) noexcept;

// x25519_shared
// The shared secret of `secret` and `peer`. Errors: false in `ok` when the peer key gives the
// all-zero result (a small-order or otherwise degenerate peer key); the secret is then zero.
struct X25519Result {
  bool ok = false;
  SecretBytes<32> shared;
};
X25519Result x25519_shared(const X25519Secret& secret, const X25519Public& peer) noexcept;

// ---------------------------------------------------------------------------------------------
// Ed25519
// ---------------------------------------------------------------------------------------------

using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519Seed = SecretBytes<32>;

// ed25519_verify_strict
// True only when `signature` is a valid Ed25519 signature of `message` under `public_key` in
// the strict form: the public key and R must be canonical encodings (y below the field prime)
// of points that are not of small order, S must be below the group order, and the signature
// must verify. Never fails otherwise.
bool ed25519_verify_strict(const Ed25519Public& public_key, std::span<const std::uint8_t> message,
                           const Ed25519Signature& signature) noexcept;

// ed25519_strict_point
// Whether a 32-byte point encoding passes the strict form's encoding test: canonical (y below
// the field prime) and not one of the eight points of small order (sign bit ignored).
bool ed25519_strict_point(std::span<const std::uint8_t, 32> encoding) noexcept;

// ed25519_public_key, ed25519_sign
// Key pair from a 32-byte seed, and a signature (RFC 8032). Used by peers and tests; the client
// itself only verifies.
Ed25519Public ed25519_public_key(const Ed25519Seed& seed) noexcept;
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) noexcept;

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869)
// ---------------------------------------------------------------------------------------------

// hkdf_sha256_extract
// The pseudo-random key of `salt` and `ikm`.
SecretBytes<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> ikm) noexcept;

// hkdf_sha256_expand
// Fills `out` (REQUIRES: at most 255 * 32 bytes) from `prk` and `info`.
void hkdf_sha256_expand(const SecretBytes<32>& prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) noexcept;

// ---------------------------------------------------------------------------------------------
// ChaCha20-Poly1305 (RFC 8439), IETF form: 32-byte key, 12-byte nonce, 16-byte tag
// ---------------------------------------------------------------------------------------------

// ChaCha20Poly1305
// One key in one direction, with its cipher context made once. seal and open allocate nothing.
// Movable, not copyable; the key schedule is wiped when the value is destroyed.
class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t KEY_BYTES = 32;
  static constexpr std::size_t NONCE_BYTES = 12;
  static constexpr std::size_t TAG_BYTES = 16;
  enum class Direction : std::uint8_t { Seal, Open };

  ChaCha20Poly1305(std::span<const std::uint8_t, KEY_BYTES> key, Direction direction) noexcept;
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  Direction direction() const noexcept { return direction_; }

  // seal
  // Writes the ciphertext of `plaintext` followed by the tag to `out`.
  // REQUIRES: a Seal context; out.size() >= plaintext.size() + TAG_BYTES; `out` either does not
  // overlap `plaintext` or starts at the same byte (in-place sealing).
  void seal(std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) noexcept;

  // open
  // `sealed` is ciphertext followed by the tag. Writes the plaintext (sealed.size() - TAG_BYTES
  // bytes) to `out` and returns true when the tag verifies; returns false for a short input or a
  // tag that does not verify, and then leaves zeros where plaintext would have been.
  // REQUIRES: an Open context; out.size() >= sealed.size() - TAG_BYTES when sealed is long
  // enough; `out` either does not overlap `sealed` or starts at the same byte.
  bool open(std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) noexcept;

 private:
  void* ctx_;
  Direction direction_;
};

}  // namespace sl_platform::crypto
