/*
 * Computes BLAKE3 digests, either piece by piece through an object that owns its hasher behind a
 * pointer, or in one call with a hasher on the stack and no allocation.
 */
#include "sl_platform/blake3.hpp"

#include <blake3.h>

namespace sl_platform::blake3 {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
// The source loses its state, so afterwards it may only be destroyed or assigned to.
Blake3::Blake3(Blake3&& other) noexcept = default;
Blake3& Blake3::operator=(Blake3&& other) noexcept = default;

void Blake3::update(std::span<const std::uint8_t> data) noexcept {
  if (!data.empty()) blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

void Blake3::update(std::string_view text) noexcept {
  if (!text.empty()) blake3_hasher_update(&state_->hasher, text.data(), text.size());
}

// Finalizing leaves the hasher as it was; without the reset, the next update would continue the
// old message.
Blake3Digest Blake3::finish() noexcept {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  blake3_hasher_reset(&state_->hasher);
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (!data.empty()) blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::string_view text) noexcept {
  return blake3(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace sl_platform::blake3
