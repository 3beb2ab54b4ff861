#pragma once
// The town checks of the public green: the cook's building footprints against the town document,
// and the cook's safe cells against the crop rectangle and the town's green route. Also the exact
// reading of the town document's decimal numbers and the exact placement bounds of point sets.
//
//   check_town_buildings(inputs.town, cook.buildings);       // success or a GroundSourceError
//   check_green_cells(inputs.town, cook.safe_component_cells);
//   placed_bounds(points, {0, 42000, 0}, {1000, 1000, 1000}, 10000);   // [-1175, -1175, 1175, 1175]
#include <array>
#include <cstdint>
#include <span>

#include "sl_content/ground_source/connections/ratio.hpp"
#include "sl_content/ground_source/error.hpp"
#include "sl_content/ground_source/kernel.hpp"
#include "sl_content/ground_source/public_green.hpp"
#include "sl_platform/json.hpp"

namespace sl_content::ground_source {

using Bounds = public_green::Rectangle;  // [min x, min z, max x, max z], closed

inline constexpr Bounds CROP_MM = {-16000, -16000, 16000, 0};
inline constexpr std::int32_t GROUND_DATUM_MM = 42000;
inline constexpr std::size_t GREEN_ROUTE_POINTS = 15;
inline constexpr std::string_view GREEN_TOWN_ID = "thistlecombe";

// json_thousandths
// A JSON number read exactly as a count of thousandths: at most three fraction digits of its
// shortest decimal text, no exponent. Document for anything else; Arithmetic when the scaled
// magnitude does not fit 32 bits (checked before the sign is applied).
GroundResult<std::int32_t> json_thousandths(const sl_platform::json::Value& value) noexcept;

// ceil_i32
// The smallest 32-bit integer not below `value`; Arithmetic when it does not fit.
GroundResult<std::int32_t> ceil_i32(const connections::Ratio& value) noexcept;

// placed_bounds
// The whole-millimetre ground bounds of `points` [x, y, z] scaled by `scale` (thousandths),
// turned by the nearest quarter turn of `yaw_millideg` and moved by `translation`; a yaw off the
// quarter turns gets a symmetric margin covering the rest of the turn. Geometry for no points.
GroundResult<Bounds> placed_bounds(std::span<const public_green::Point> points, const public_green::Point& translation,
                                   const std::array<std::uint32_t, 3>& scale, std::uint32_t yaw_millideg) noexcept;

// route_edge_touches
// True when the segment a -> b meets the closed rectangle (touching counts).
bool route_edge_touches(GroundXz a, GroundXz b, const Bounds& bounds) noexcept;

// The sweep of a cell: the cell grown by BODY_HALF_WIDTH_MM on every side (64-bit; callers check).
std::array<std::int64_t, 4> cell_sweep(const public_green::Cell& cell) noexcept;

// check_town_buildings
// The town's buildings, pairwise with the cook's entries in order: same count, same id, and the
// footprint bounds re-derived from centre, size and rotation equal the entry's.
GroundResult<void> check_town_buildings(std::span<const std::uint8_t> town,
                                        std::span<const public_green::Building> buildings);

// check_green_cells
// Every safe cell lies in the crop, its sweep inside the 15-point green route and touching none of
// its edges.
GroundResult<void> check_green_cells(std::span<const std::uint8_t> town, std::span<const public_green::Cell> cells);

}  // namespace sl_content::ground_source
