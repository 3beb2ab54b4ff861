#include "sl_transport/lib.hpp"

namespace sl_transport {

bool ct_bytes_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the compiler from turning the loop into an early exit.
  volatile std::uint8_t collected = 0;
  for (std::size_t i = 0; i < a.size(); ++i) collected = static_cast<std::uint8_t>(collected | (a[i] ^ b[i]));
  return collected == 0;
}

}  // namespace sl_transport
