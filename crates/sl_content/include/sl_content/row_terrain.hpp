#pragma once
// The row movement context: the terrain maps and per-cell rows (zone, layer, sight range,
// occluders) of a row of cells along the east axis, checked against fixed bounds and a work
// budget and digested into a 32-byte identity.
//
//   std::vector<RowCell> cells{RowCell::from_pack(pack)};
//   auto context = RowTerrain::build(half_extent_mm, {pack.terrain}, std::move(cells));
//   context->identity();   // SHA-256 over "tessary.row_movement_context", version 3, ...
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/occluder.hpp"
#include "sl_content/public_green_context.hpp"
#include "sl_content/terrain.hpp"

namespace sl_content {

struct ContentPack;

inline constexpr std::int32_t ROW_MAX_HALF_EXTENT_MM = 1000000;
inline constexpr std::size_t ROW_MAX_CELLS = 8;
inline constexpr std::uint32_t ROW_MAX_TERRAIN_CELLS_PER_SIDE = 255;
inline constexpr std::size_t ROW_MAX_REGIONS = 256;
inline constexpr std::uint64_t ROW_MAX_OCCLUDER_CELLS = 0x400000;
inline constexpr std::size_t ROW_MAX_OCCLUDER_BOXES = 256;
inline constexpr std::size_t ROW_MAX_ZONE_BYTES = 1024;
inline constexpr std::uint64_t ROW_OCCLUDER_WORK_BUDGET = 0x8000000;
inline constexpr std::uint32_t ROW_CONTEXT_VERSION = 3;
inline constexpr std::uint32_t ROW_CONTEXT_PUBLIC_GREEN_VERSION = 5;

// The failure of the row terrain (shared by the ground frames that build on it).
enum class GroundErrorKind : std::uint8_t {
  Bounds = 0,    // the row, a cell or a count lies outside the supported bounds or work budget
  Document = 1,  // a terrain or occluder map is not acceptable for this row
  Frame = 4,     // the row does not fit the public green's ground frame (2 cells, layer 0)
};

std::string_view ground_error_kind_name(GroundErrorKind kind) noexcept;

struct RowCell {
  std::string zone;
  std::uint16_t layer = 0;
  std::int32_t sight_range_mm = 0;
  OccluderMap occluders;

  // The cell of a loaded content pack: its header's zone and layer, a copy of its occluder map and
  // `pack_sight_range_mm`. Cannot fail.
  static RowCell from_pack(const ContentPack& pack);

  friend bool operator==(const RowCell&, const RowCell&) = default;
};

// The largest archetype sight range of the pack (0 without archetypes), raised to at least 0 and
// lowered to at most twice the header's bounds_mm; 2147483647 when that does not fit.
std::int32_t pack_sight_range_mm(const ContentPack& pack);

class RowMovementContext {
 public:
  // Assembles a context whose parts were already checked (RowTerrain::build checks them); the
  // identity is computed from the parts.
  RowMovementContext(std::int32_t half_extent_mm, std::int32_t pitch_mm, std::uint32_t cells_per_side,
                     std::vector<TerrainMap> terrain, std::vector<RowCell> cells,
                     std::shared_ptr<const PublicGreenContext> public_green);

  // for_public_green
  // The row of the public green: a ground frame of `terrain.size()` cells (Bounds when refused),
  // exactly 2 cells equal to the context's ground frame and every row on layer 0 (Frame), then
  // RowTerrain::build, with the context attached and the identity recomputed over it.
  static std::expected<RowMovementContext, GroundErrorKind> for_public_green(std::int32_t half_extent_mm,
                                                                             std::vector<TerrainMap> terrain,
                                                                             std::vector<RowCell> cells,
                                                                             PublicGreenContext context);

  // 3 without a public green context, 5 with one.
  static std::uint32_t public_green_version(const PublicGreenContext* context) noexcept;

  const std::vector<TerrainMap>& terrain() const noexcept { return terrain_; }
  const std::vector<RowCell>& cells() const noexcept { return cells_; }
  const std::shared_ptr<const PublicGreenContext>& public_green() const noexcept { return public_green_; }
  std::array<std::uint8_t, 32> identity() const noexcept { return identity_; }
  std::uint32_t version() const noexcept { return public_green_version(public_green_.get()); }
  std::int32_t half_extent_mm() const noexcept { return half_extent_mm_; }
  std::int32_t pitch_mm() const noexcept { return pitch_mm_; }
  std::uint32_t cells_per_side() const noexcept { return cells_per_side_; }

 private:
  std::vector<TerrainMap> terrain_;
  std::vector<RowCell> cells_;
  std::shared_ptr<const PublicGreenContext> public_green_;
  std::array<std::uint8_t, 32> identity_{};
  std::int32_t half_extent_mm_ = 0;
  std::int32_t pitch_mm_ = 0;
  std::uint32_t cells_per_side_ = 0;
};

struct RowTerrain {
  // Checks the row in a fixed order and builds its context (without a public green context).
  // Both lists are taken over; on failure they are discarded.
  static std::expected<RowMovementContext, GroundErrorKind> build(std::int32_t half_extent_mm,
                                                                  std::vector<TerrainMap> terrain,
                                                                  std::vector<RowCell> cells);
};

// Twice the half-extent divided by the pitch; Bounds unless the pitch is positive, divides the span
// and the count is 1 to 4294967295.
std::expected<std::uint32_t, GroundErrorKind> count_cells_per_side(std::int32_t half_extent_mm, std::int32_t pitch_mm);

// The per-cell bounds, the occluder documents and the occluder work budget. `cells` is not empty.
std::expected<void, GroundErrorKind> check_row_cells(std::int32_t half_extent_mm, const std::vector<RowCell>& cells);

// SHA-256 over the row's little-endian byte layout, starting with the 28 bytes
// "tessary.row_movement_context" (no terminator).
std::array<std::uint8_t, 32> row_movement_identity(std::int32_t half_extent_mm, std::int32_t pitch_mm,
                                                   const std::vector<TerrainMap>& terrain,
                                                   const std::vector<RowCell>& cells,
                                                   const PublicGreenContext* public_green);

}  // namespace sl_content
