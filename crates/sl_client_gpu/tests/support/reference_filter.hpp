#pragma once
// The mip filter written plainly from its formulas: the reference that the fast filter must equal
// byte for byte, and the baseline its benchmark is measured against.
#include <cstdint>
#include <span>
#include <vector>

namespace test_support {

// The sRGB decoding of a byte, from the formula.
double decode_ref(int v);

// One area-filtered level: per target texel, per source texel, the formula's weights, the
// formula's transfer functions and std::round.
std::vector<std::uint8_t> area_filter_ref(std::span<const std::uint8_t> src, std::uint32_t sw,
                                          std::uint32_t sh, std::uint32_t dw, std::uint32_t dh);

}  // namespace test_support
