#pragma once
// The exact ground-plane geometry the release is authored with: the green's kernel of safe cells,
// the sweep of a cell, and the whole-millimetre bounds of a placed point set.
#include <array>
#include <cstdint>
#include <vector>

namespace content_release {

// [min x, min z, max x, max z] in millimetres, closed.
using Bounds = std::array<std::int32_t, 4>;
// [x, z] in whole metres.
using Cell = std::array<std::int32_t, 2>;
// [x, y, z] (east, up, south) in millimetres.
using Point3 = std::array<std::int32_t, 3>;

inline constexpr std::int32_t DATUM_MM = 42000;
inline constexpr std::int32_t BODY_HALF_WIDTH_MM = 398;
inline constexpr Bounds CROP_MM = {-16000, -16000, 16000, 0};

// The columns (0..31) of each of the 16 kernel rows; cell (column - 16, row - 16).
std::array<std::uint32_t, 16> kernel_rows();
// The kernel cells in row order, columns ascending within a row.
std::vector<Cell> kernel_cells();
// The cell grown by the body's half width on every side.
Bounds sweep_of(const Cell& cell);
bool bounds_intersect(const Bounds& a, const Bounds& b);

// Bounds of `points` scaled (thousandths, x and z), turned by `yaw` (millidegrees) and moved by
// `translation`: tight for quarter turns, otherwise a symmetric box that covers any rotation of
// up to 45 degrees (pi taken as 22/7) around the translation.
Bounds placed_bounds(const std::vector<Point3>& points, const Point3& translation,
                     const std::array<std::uint32_t, 3>& scale, std::uint32_t yaw);

}  // namespace content_release
