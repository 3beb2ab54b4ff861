#pragma once
// The bound of every authored document of the content data directory that has no tighter bound
// of its own (world header, presentation catalog, population, terrain, occluders, spectate
// channels, archetypes, house creation, abilities, routines). A longer file is refused before
// anything is allocated for it, with the document's read error:
//   "cannot read terrain /data/terrain.json: file exceeds the bound of 67108864 bytes"
#include <cstdint>

namespace sl_content {

inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 64ull << 20;  // 67,108,864

}  // namespace sl_content
