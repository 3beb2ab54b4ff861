#pragma once
// sl_platform/blake3: the standard unkeyed BLAKE3 hash with a 32-byte output, over the reference C
// implementation that the system's BLAKE3 sources provide.
//
//   Blake3 hasher;
//   hasher.update("tessary.");
//   hasher.update(bytes);
//   Blake3Digest digest = hasher.finish();   // the same as blake3(all bytes at once)
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace sl_platform::blake3 {

using Blake3Digest = std::array<std::uint8_t, 32>;

// BLAKE3 of `data` in one call.
Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept;
Blake3Digest blake3(std::string_view text) noexcept;

// Streaming BLAKE3. Not copyable; movable. Allocates its state once, when made.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&& other) noexcept;
  Blake3& operator=(Blake3&& other) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view text) noexcept;
  // The digest of everything given so far; the hasher starts over afterwards.
  Blake3Digest finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sl_platform::blake3
