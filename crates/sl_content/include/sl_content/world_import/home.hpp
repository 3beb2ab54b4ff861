#pragma once
// sl_content/world_import/home: the home of a world, its wake point stated as a cell of the layout's
// row of cells and an offset from that cell's centre.
//
//   auto home = resolve_home(world.layout());   // wake at east 40000, south -500, h = 16000
//   home->cell;                                  // 1
//   home->east_mm;                               // 8000
#include <cstdint>
#include <expected>
#include <string>

namespace sl_content {

struct Layout;
enum class WorldImportError : std::uint8_t;

struct Home {
  std::string anchor_id;     // the wake's anchor
  std::uint16_t cell = 0;    // the cell that holds the wake point
  std::int32_t east_mm = 0;  // east offset from that cell's centre
  std::int32_t south_mm = 0;

  friend bool operator==(const Home&, const Home&) = default;
};

// resolve_home
// The cell of the wake point (cell_of) and its offset from the cell's centre; UnsupportedSurface
// when the wake point lies in no cell (never for an admitted layout).
std::expected<Home, WorldImportError> resolve_home(const Layout& layout);

}  // namespace sl_content
