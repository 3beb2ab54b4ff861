#pragma once
// Cryptographic primitives over OpenSSL 3 libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sl_platform::crypto {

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

}  // namespace sl_platform::crypto
