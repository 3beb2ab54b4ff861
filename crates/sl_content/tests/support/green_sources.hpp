#pragma once
// A self-consistent public green source set in a temporary directory: the world chain's layout,
// scene and scope, a pack of 349 assets whose collision payloads are collision documents, a scene
// of 575 placements (two flat support instances under the green, three blockers inside the crop,
// the rest beyond it), the town document (three buildings, the 15-point green route), the cook
// document re-derived from all of that, two opaque documents and the pins of everything.
//
//   GreenSources green;                                    // valid, sealed
//   green.cook.transitions.pop_back();                      // any typed edit ...
//   green.seal();                                          // ... rewrites what depends on it
//   auto component = green.admit();                        // GroundSourceError::Bounds
//
// Typed values are the source of truth; `seal()` writes the collision payloads, the scene, the
// pack manifest and the four documents, and recomputes the pins. A test that wants bytes of its
// own sets the `*_text` overrides after sealing (and re-pins with `pin_sources()` if it wants).
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sl_content/ground_source/component.hpp"
#include "sl_content/ground_source/public_green.hpp"
#include "sl_content/pack.hpp"
#include "support/world_chain.hpp"
#include "support/world_content.hpp"

namespace sl_content::testing {

namespace gs = ground_source::public_green;

inline constexpr std::string_view SUPPORT_ASSET = "asset.ground";
inline constexpr std::string_view SUPPORT_WEST = "green.support.w";
inline constexpr std::string_view SUPPORT_EAST = "green.support.e";

// The collision document as compact JSON objects, members in declared order.
std::string collision_json(const gs::Collision& collision);
// The cook document as compact JSON objects, members in declared order.
std::string cook_json(const gs::Cook& cook);
// The cook derived from the scene, the collision documents and the town's buildings.
gs::Cook derive_cook(const std::vector<Placement>& placements, const std::map<std::string, gs::Collision>& collisions,
                     const std::vector<gs::Building>& buildings);

// A building of the town document: centre and size in metres, rotation in degrees, as JSON text.
struct TownBuilding {
  std::string id;
  std::string center_east, center_north, size_x, size_z, rotation;
};

class GreenSources {
 public:
  GreenSources();

  // Writes every payload and document and recomputes the cook (unless `keep_cook`) and the pins.
  void seal(bool keep_cook = false);
  // The four sources' pins from the current texts.
  void pin_sources();

  PublicGreenInputs inputs() const;
  AdmittedPack admitted_pack() const;
  // A standard-profile copy of the pack in `dir` (its manifest edited by `edit`), admitted.
  AdmittedPack visual_pack(TempDir& dir, const std::function<void(DesktopPackManifest&)>& edit = {}) const;
  AdmittedWorld admitted_world() const;
  AdmittedScene admitted_scene() const;
  std::expected<PublicGreenComponent, GroundSourceError> admit() const;
  std::expected<PublicGreenComponent, GroundSourceError> admit(const PublicGreenPins& with) const;

  // The town document's text from `town_buildings` and `route` (members in this order).
  std::string town_json() const;

  WorldChain chain;
  std::map<std::string, gs::Collision> collisions;  // by asset id; every pack asset has one
  std::map<std::string, std::string> collision_text;  // by asset id: written instead of the document
  std::vector<Placement> placements;                // ascending id order
  std::vector<TownBuilding> town_buildings;
  std::vector<std::pair<std::string, std::string>> route;  // [east, north] as JSON number texts
  gs::Cook cook;
  std::string cook_text, town_text, region_text, route_recipe_text;
  PublicGreenPins pins;
};

// A content data directory whose trinity is warrior, priest and ranger (definitions 51, 52 and 53,
// feet anchors) beside the fixture's own archetypes.
class GreenRules {
 public:
  GreenRules();
  ContentPack load() const;
  ContentDir content;
};

}  // namespace sl_content::testing
