#pragma once
// The kernel of the public green: the 193 one-metre cells of a 32 x 16 grid that a body may
// stand on, as 16 row masks, and exact segment tests against it.
//
// A cell (cx, cz) is the closed square from (1000 cx, 1000 cz) to (1000 cx + 1000, 1000 cz + 1000)
// mm, x east and z south. Bit c of row r marks the cell (c - 16, r - 16).
//
//   kernel_covers_segment({-15000, -2500}, {-15000, -2500});   // true: row 13, column 1
#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace sl_content::ground_source {

using KernelCell = std::array<std::int32_t, 2>;  // [x, z] in whole metres

inline constexpr std::array<std::uint32_t, 16> KERNEL_ROWS = {
    0x00000000u,  // 0
    0x0001ff80u,  // 1: 7-16
    0x0001ff80u,  // 2: 7-16
    0x0001ff84u,  // 3: 2, 7-16
    0x001fff84u,  // 4: 2, 7-20
    0x001ffffcu,  // 5: 2-20
    0x001ffffcu,  // 6: 2-20
    0x001ffffcu,  // 7: 2-20
    0x001ffffcu,  // 8: 2-20
    0x0078007cu,  // 9: 2-6, 19-22
    0x0078007cu,  // 10: 2-6, 19-22
    0x0078007cu,  // 11: 2-6, 19-22
    0x7ff8007eu,  // 12: 1-6, 19-30
    0x7e08007eu,  // 13: 1-6, 19, 25-30
    0x7e08007eu,  // 14: 1-6, 19, 25-30
    0x00000000u,  // 15
};
inline constexpr std::size_t KERNEL_CELL_COUNT = 193;

// True when `cells` holds exactly the kernel's cells.
bool kernel_matches_cells(const std::set<KernelCell>& cells);

// A fraction of two signed 64-bit integers with a positive denominator.
struct Fraction64 {
  std::int64_t num = 0;
  std::int64_t den = 1;
  friend constexpr bool operator==(const Fraction64&, const Fraction64&) = default;
};

// a <= b, exactly.
bool fraction_le(Fraction64 a, Fraction64 b) noexcept;

// A point of the ground plane: x east, z south, millimetres.
struct GroundXz {
  std::int32_t x = 0;
  std::int32_t z = 0;
  friend constexpr bool operator==(const GroundXz&, const GroundXz&) = default;
};

struct ClipInterval {
  Fraction64 enter;
  Fraction64 exit;
  friend constexpr bool operator==(const ClipInterval&, const ClipInterval&) = default;
};

// The parameter interval of the part of the segment p0 -> p1 inside the closed rectangle
// [x0, x1] x [z0, z1] (exact Liang-Barsky); nothing when it misses. Touching counts.
std::optional<ClipInterval> clip_segment(GroundXz p0, GroundXz p1, std::int32_t x0, std::int32_t z0, std::int32_t x1,
                                         std::int32_t z1) noexcept;

// True when every point of the segment lies in the closed union of the kernel cells.
bool kernel_covers_segment(GroundXz p0, GroundXz p1) noexcept;

}  // namespace sl_content::ground_source
