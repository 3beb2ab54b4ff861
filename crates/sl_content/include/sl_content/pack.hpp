#pragma once
// The content data directory of one cell, loaded whole (`ContentPack`).
//
// Only the members the row terrain reads are declared here so far (the world header, the terrain
// map, the occluder map and the archetypes in document order); the content pack's loader completes
// the record and builds it.
#include <vector>

#include "sl_content/archetype.hpp"
#include "sl_content/occluder.hpp"
#include "sl_content/terrain.hpp"
#include "sl_content/world.hpp"

namespace sl_content {

struct ContentPack {
  WorldHeader world;
  TerrainMap terrain;
  OccluderMap occluders;
  std::vector<Archetype> archetypes;
};

}  // namespace sl_content
