/*
 * Turns the layout's wake position into a cell number and an offset from that cell's centre,
 * refusing a position that lies on no cell.
 */
#include "sl_content/world_import/home.hpp"

#include "sl_content/world_import.hpp"

namespace sl_content {

std::expected<Home, WorldImportError> resolve_home(const Layout& layout) {
  const auto cell = cell_of(layout, layout.wake.position_mm);
  if (!cell) return std::unexpected(WorldImportError::UnsupportedSurface);
  // The layout's bounds keep both offsets well inside 32 bits.
  const std::int64_t centre = 2 * std::int64_t{layout.cells.half_extent_mm} * *cell;
  Home home;
  home.anchor_id = layout.wake.anchor_id;
  home.cell = *cell;
  // With a half extent of 16000, a wake at east 40000 is in cell 1, centred at 32000, and gets the
  // offset 8000.
  home.east_mm = static_cast<std::int32_t>(layout.wake.position_mm[0] - centre);
  home.south_mm = layout.wake.position_mm[2];
  return home;
}

}  // namespace sl_content
