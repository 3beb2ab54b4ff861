#pragma once
// A complete content data directory in a temporary directory, with every document kind: world
// header, population, terrain, occluders (with its computed rows hash), three archetypes, the
// presentation catalog, house creation, two abilities, two scripts, one routine, the zone asset
// document of the header's zone ("green") and the spectate channels.
//
//   ContentDir content;                       // valid documents, written
//   at(content.archetypes["rabbit.json"], "leg_ticks") = 0;
//   content.write();
//   ContentPack::load(content.root());        // PackLoadError::Archetype
//
// Documents are JSON values keyed by their path under the root; `write()` writes them all (and
// removes nothing). A test that needs a broken file writes its text with `dir.write`.
#include <map>
#include <string>

#include "support/temp_dir.hpp"
#include "support/world_json.hpp"

namespace sl_content::testing {

// A valid zone asset document (schema 6) with assets ground, tree and lamp.
json::Value fixture_zone_assets();

class ContentDir {
 public:
  ContentDir();  // builds the documents and writes them

  const std::string& root() const { return dir.path(); }
  // Writes every document and script (and the occluder map's hash, recomputed from its values).
  void write();

  TempDir dir;
  json::Value world;
  json::Value population;
  json::Value terrain;
  json::Value occluders;
  std::map<std::string, json::Value> archetypes;  // by file name under "archetypes"
  json::Value catalog;
  json::Value house_creation;
  std::map<std::string, json::Value> abilities;  // by file name under "abilities"
  std::map<std::string, std::string> scripts;    // by file name under "scripts"
  std::map<std::string, json::Value> routines;   // by file name under "routines"
  json::Value zone;                              // written as zones/<world.zone>.json
  json::Value spectate;
};

// A valid house creation document naming villager, guard and rabbit.
json::Value fixture_house_creation();
// An archetype document with every rule met.
json::Value archetype_doc(std::string_view id, std::uint16_t presentation);
// An ability document with every rule met.
json::Value ability_doc(std::string_view id);

}  // namespace sl_content::testing
