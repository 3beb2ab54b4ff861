/*
 * Builds a movement context for a public green, checking count, frame and cell layers before the
 * terrain is moved into the row builder, then attaching the shared green context to the built
 * result.
 */
#include <limits>
#include <memory>
#include <utility>

#include "sl_content/row_terrain.hpp"

namespace sl_content {

std::expected<RowMovementContext, GroundErrorKind> RowMovementContext::for_public_green(
    std::int32_t half_extent_mm, std::vector<TerrainMap> terrain, std::vector<RowCell> cells,
    PublicGreenContext context) {
  // Checked before the narrowing cast, where 65536 maps would wrap to 0.
  if (terrain.size() > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(GroundErrorKind::Bounds);
  const auto n = static_cast<std::uint16_t>(terrain.size());
  auto frame = ground_source::GroundFrame::create(half_extent_mm, n);
  if (!frame) return std::unexpected(GroundErrorKind::Bounds);
  if (n != 2 || context.ground_frame() != *frame) return std::unexpected(GroundErrorKind::Frame);
  // Two maps are required, yet every cell must name layer 0.
  for (const RowCell& cell : cells) {
    if (cell.layer != 0) return std::unexpected(GroundErrorKind::Frame);
  }
  auto base = RowTerrain::build(half_extent_mm, std::move(terrain), std::move(cells));
  if (!base) return std::unexpected(base.error());
  return RowMovementContext(base->half_extent_mm(), base->pitch_mm(), base->cells_per_side(), base->terrain(),
                            base->cells(), std::make_shared<const PublicGreenContext>(std::move(context)));
}

}  // namespace sl_content
