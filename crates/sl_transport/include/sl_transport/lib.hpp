#pragma once
// sl_transport/lib: helpers the transport shares with its neighbours.
//
//   ct_bytes_eq(bytes_of("abc"), bytes_of("abd"));   // false, after looking at every byte
#include <cstdint>
#include <span>

namespace sl_transport {

// ct_bytes_eq
// Equality of two byte strings without early exit: strings of different lengths are unequal;
// otherwise every pair of bytes is combined with exclusive-or and the results collected with
// bitwise or over the whole length, and the strings are equal when nothing was collected. Two
// empty strings are equal.
bool ct_bytes_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace sl_transport
