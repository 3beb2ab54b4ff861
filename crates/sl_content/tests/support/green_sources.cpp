/*
 * Builds a matching set of green inputs, from typed collisions, placements, buildings and a route
 * down to texts, digests and pins. The constructor fills the typed values and calls seal(), which
 * writes payloads and scene, seals the chain, derives the cook and pins the four source texts.
 * derive_cook() works the cook out from the same placements and collisions that were written, so
 * the two agree. After a typed edit, seal() must run again before admit(); after a text edit,
 * pin_sources() is enough to refresh that text's pin.
 */
#include "support/green_sources.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "sl_content/ground_source/body.hpp"
#include "sl_content/ground_source/kernel.hpp"
#include "sl_content/ground_source/town.hpp"
#include "sl_content/ground_source/visual.hpp"

namespace sl_content::testing {
namespace {

using ground_source::Bounds;

// Zero padding makes text order equal number order: 7 at width 3 becomes "007", which sorts before
// "010". The placement ids rely on this to stay ascending.
std::string padded(std::size_t n, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*zu", width, n);
  return buffer;
}

void write_point(json::Writer& w, const gs::Point& p) { w.begin_array().value(p[0]).value(p[1]).value(p[2]).end_array(); }
void write_bounds(json::Writer& w, const Bounds& b) {
  w.begin_array().value(b[0]).value(b[1]).value(b[2]).value(b[3]).end_array();
}
void write_cell(json::Writer& w, const gs::Cell& c) { w.begin_array().value(c[0]).value(c[1]).end_array(); }

// The support floor: a 16 m square of 8 x 5 quads (two upward triangles each) and one more
// triangle over the first quad, 81 triangles, flat at the asset's origin height.
gs::Collision support_collision() {
  gs::Shape floor{"floor", "source_triangle_mesh", {}, {}};
  const std::int32_t xs[] = {-8000, -6000, -4000, -2000, 0, 2000, 4000, 6000, 8000};
  const std::int32_t zs[] = {-8000, -4800, -1600, 1600, 4800, 8000};
  for (std::int32_t z : zs) {
    for (std::int32_t x : xs) floor.vertices_mm.push_back({x, 0, z});
  }
  // Vertices were pushed row by row with nine x values per z, so column i of row j sits at j * 9 +
  // i; at(1, 1) is 10.
  const auto at = [](std::uint64_t i, std::uint64_t j) { return j * 9 + i; };
  for (std::uint64_t j = 0; j < 5; ++j) {
    for (std::uint64_t i = 0; i < 8; ++i) {
      // Both triples step along z before x in the same turning sense, so their normals point to
      // +y. Swapping two indices would turn a triangle face down.
      floor.triangles.push_back({at(i, j), at(i, j + 1), at(i + 1, j)});
      floor.triangles.push_back({at(i + 1, j + 1), at(i + 1, j), at(i, j + 1)});
    }
  }
  // Repeats the corners of triangle 0 as triangle 80. It keeps its own index, so derive_cook()
  // lists it as a separate role.
  floor.triangles.push_back({at(0, 0), at(0, 1), at(1, 0)});
  return gs::Collision{std::string(SUPPORT_ASSET), std::string(COLLISION_SCHEMA),
                       std::string(COLLISION_BASIS), {floor}};
}

// A pyramid 800 mm square and 2000 mm high with its base at the origin height. Only the four sides
// have triangles, and the bounds come from the vertices alone.
gs::Collision hull_collision(const std::string& asset_id) {
  gs::Shape hull{"hull", "convex_hull", {{-400, 0, -400}, {400, 0, -400}, {400, 0, 400}, {-400, 0, 400}, {0, 2000, 0}},
                 {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}};
  return gs::Collision{asset_id, std::string(COLLISION_SCHEMA),
                       std::string(COLLISION_BASIS), {hull}};
}

Placement placement(std::string id, std::string asset, gs::Point position) {
  Placement p;
  p.id = std::move(id);
  p.asset_id = std::move(asset);
  p.feature_id = "well";
  p.position_mm = position;
  p.yaw_millideg = 0;
  p.scale_permille = {1000, 1000, 1000};
  p.disclosure = "public_static";
  return p;
}

// An absent anchor is written as null instead of dropping the member, so the object has the same
// keys for every placement.
json::Value placement_json(const Placement& p) {
  const auto triple = [](const auto& v) { return array({json::Value(v[0]), json::Value(v[1]), json::Value(v[2])}); };
  json::Value tags = json::Value::array();
  for (const std::string& t : p.route_tags) tags.push(t);
  return object({{"id", p.id},
                 {"asset_id", p.asset_id},
                 {"feature_id", p.feature_id},
                 {"anchor_id", p.anchor_id ? json::Value(*p.anchor_id) : json::Value()},
                 {"position_mm", triple(p.position_mm)},
                 {"yaw_millideg", p.yaw_millideg},
                 {"scale_permille", triple(p.scale_permille)},
                 {"route_tags", tags},
                 {"disclosure", p.disclosure}});
}

// Turns a refused bounds computation into an exception, since a fixture with a bad placement has
// no meaningful cook to go on with.
Bounds must(ground_source::GroundResult<Bounds> b) {
  if (!b) throw std::logic_error("fixture bounds refused");
  return *b;
}

}  // namespace

std::string collision_json(const gs::Collision& c) {
  json::Writer w;
  w.begin_object().member("asset_id", c.asset_id).member("schema", c.schema).member("basis", c.basis);
  w.key("shapes").begin_array();
  for (const gs::Shape& s : c.shapes) {
    w.begin_object().member("id", s.id).member("kind", s.kind).key("vertices_mm").begin_array();
    for (const gs::Point& p : s.vertices_mm) write_point(w, p);
    w.end_array().key("triangles").begin_array();
    for (const gs::Triangle& t : s.triangles) w.begin_array().value(t[0]).value(t[1]).value(t[2]).end_array();
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::string cook_json(const gs::Cook& cook) {
  json::Writer w;
  w.begin_object().key("support_roles").begin_array();
  for (const gs::Role& r : cook.support_roles) {
    w.begin_object().member("instance", r.instance).member("asset", r.asset).member("shape", r.shape);
    w.member("triangle", r.triangle).key("vertices_eus_mm").begin_array();
    for (const gs::Point& p : r.vertices_eus_mm) write_point(w, p);
    w.end_array().end_object();
  }
  w.end_array().key("support_instances").begin_array();
  for (const std::string& s : cook.support_instances) w.value(s);
  w.end_array().key("safe_component_cells").begin_array();
  for (const gs::Cell& c : cook.safe_component_cells) write_cell(w, c);
  w.end_array().key("complete_scene_closure").begin_array();
  for (const gs::Closure& c : cook.complete_scene_closure) {
    w.begin_object().member("instance", c.instance).member("asset", c.asset).key("bounds");
    write_bounds(w, c.bounds);
    w.member("intersects_crop", c.intersects_crop).end_object();
  }
  w.end_array().key("blockers").begin_array();
  for (const gs::Blocker& b : cook.blockers) {
    w.begin_object().member("instance", b.instance).key("bounds");
    write_bounds(w, b.bounds);
    w.end_object();
  }
  w.end_array().key("buildings").begin_array();
  for (const gs::Building& b : cook.buildings) {
    w.begin_object().member("building", b.building).key("bounds");
    write_bounds(w, b.bounds);
    w.end_object();
  }
  w.end_array().key("transitions").begin_array();
  for (const gs::CellPair& t : cook.transitions) {
    w.begin_array();
    write_cell(w, t[0]);
    write_cell(w, t[1]);
    w.end_array();
  }
  w.end_array().end_object();
  return w.take();
}

// The first loop turns placements into closure entries and whole-object blockers; the second walks
// the triangles of the two supports for roles and raised blockers. Each placement's asset must be
// in `collisions`, or at() throws.
gs::Cook derive_cook(const std::vector<Placement>& placements, const std::map<std::string, gs::Collision>& collisions,
                     const std::vector<gs::Building>& buildings) {
  gs::Cook cook;
  cook.support_instances = {std::string(SUPPORT_WEST), std::string(SUPPORT_EAST)};
  const auto is_support = [&](const std::string& id) {
    return std::find(cook.support_instances.begin(), cook.support_instances.end(), id) != cook.support_instances.end();
  };
  // Ordered by instance and then bounds, whatever order the finds come in. Two raised triangles of
  // one support with equal bounds collapse into one blocker.
  std::set<std::pair<std::string, Bounds>> blockers;
  for (const Placement& p : placements) {
    const gs::Collision& doc = collisions.at(p.asset_id);
    std::vector<gs::Point> points;
    for (const gs::Shape& s : doc.shapes) points.insert(points.end(), s.vertices_mm.begin(), s.vertices_mm.end());
    const Bounds b = must(ground_source::placed_bounds(points, p.position_mm, p.scale_permille, p.yaw_millideg));
    const bool crop = ground_source::bounds_intersect(b, ground_source::CROP_MM);
    // Placements outside the crop are listed too, with the flag false. The closure therefore
    // follows placement order and has one entry for each placement.
    cook.complete_scene_closure.push_back({p.id, p.asset_id, b, crop});
    // A support would otherwise block the ground it provides, so its whole outline is left out
    // here and only its raised triangles are added below.
    if (crop && !is_support(p.id)) blockers.emplace(p.id, b);
  }
  // Follows the support list, west before east, although the placements hold east first. The roles
  // come out in that order.
  for (const std::string& id : cook.support_instances) {
    const auto p = std::find_if(placements.begin(), placements.end(), [&](const Placement& x) { return x.id == id; });
    if (p == placements.end()) continue;
    const gs::Collision& doc = collisions.at(p->asset_id);
    for (const gs::Shape& s : doc.shapes) {
      for (std::uint64_t t = 0; t < s.triangles.size(); ++t) {
        std::array<gs::Point, 3> v{};
        // Only the position is added, with no yaw or scale, so supports must keep the zero yaw and
        // unit scale that placement() gives them. For the west support, local x -8000 becomes
        // -16000.
        for (std::size_t k = 0; k < 3; ++k) {
          for (std::size_t c = 0; c < 3; ++c) v[k][c] = s.vertices_mm[s.triangles[t][k]][c] + p->position_mm[c];
        }
        const bool flat = v[0][1] == 42000 && v[1][1] == 42000 && v[2][1] == 42000;
        // One corner above 42000 mm is enough to make the triangle a blocker. A triangle that only
        // dips below that height is neither a blocker nor a role.
        if (v[0][1] > 42000 || v[1][1] > 42000 || v[2][1] > 42000) {
          // Bounds run min x, min z, max x, max z. They start as a single point at the first
          // corner, and the loop widens them.
          Bounds b{v[0][0], v[0][2], v[0][0], v[0][2]};
          for (const auto& q : v) {
            b = {std::min(b[0], q[0]), std::min(b[1], q[2]), std::max(b[2], q[0]), std::max(b[3], q[2])};
          }
          blockers.emplace(id, b);
        }
        // `t` is the index within this shape, not a running count. The unedited floor has 81 flat
        // triangles, so two supports give 162 roles.
        if (flat && s.kind == "source_triangle_mesh") cook.support_roles.push_back({id, p->asset_id, s.id, t, v});
      }
    }
  }
  for (const auto& [id, b] : blockers) cook.blockers.push_back({id, b});
  std::set<gs::Cell> cells;
  for (std::int32_t r = 0; r < 16; ++r) {
    for (std::int32_t c = 0; c < 32; ++c) {
      // The shift binds tighter than the mask, so this tests bit c of row r. Bit 0 of row 0 is
      // cell (-16, -16), and bit 31 of row 15 is (15, -1).
      if (ground_source::KERNEL_ROWS[static_cast<std::size_t>(r)] >> c & 1u) cells.insert({c - 16, r - 16});
    }
  }
  cook.safe_component_cells.assign(cells.begin(), cells.end());
  // Looking only towards the higher neighbour on each axis records an adjacent pair once, lower
  // cell first: (0, -5) with (1, -5), but not the reverse.
  for (const gs::Cell& c : cells) {
    if (cells.contains({c[0] + 1, c[1]})) cook.transitions.push_back({c, gs::Cell{c[0] + 1, c[1]}});
    if (cells.contains({c[0], c[1] + 1})) cook.transitions.push_back({c, gs::Cell{c[0], c[1] + 1}});
  }
  cook.buildings = buildings;
  return cook;
}

GreenSources::GreenSources() {
  PackBuilder& pack = chain.pack;
  // The name yields the id "asset.ground", which must equal SUPPORT_ASSET for the split below to
  // give it the floor instead of a hull.
  pack.add_asset("ground");
  // The manifest's size ends the loop, so assets already in the pack count towards the total.
  // Renaming changes only the id; payload ids keep the padded name, which is why seal() looks
  // payloads up through the asset's own reference.
  for (std::size_t i = 0; pack.manifest.assets.size() < PUBLIC_GREEN_ASSET_COUNT; ++i) {
    PackAsset& asset = pack.add_asset("p" + padded(i, 3));
    // The first ten carry the ids of the green's scenery meshes.
    if (i >= 10 && i < 20) asset.id = std::string(ground_source::VISUAL_MESH_IDS[i - 10]);
  }
  std::vector<std::string> others;
  for (const PackAsset& asset : pack.manifest.assets) {
    if (asset.id == SUPPORT_ASSET) {
      collisions[asset.id] = support_collision();
    } else {
      collisions[asset.id] = hull_collision(asset.id);
      others.push_back(asset.id);
    }
  }
  // East goes first because "green.support.e" sorts before "green.support.w", and both sort before
  // "inst.". Side by side the two floors cover x from -16000 to 16000 and z from -16000 to 0.
  placements.push_back(placement(std::string(SUPPORT_EAST), std::string(SUPPORT_ASSET), {8000, 42000, -8000}));
  placements.push_back(placement(std::string(SUPPORT_WEST), std::string(SUPPORT_ASSET), {-8000, 42000, -8000}));
  for (std::size_t i = 0; i < 573; ++i) {
    // A grid of 30 per row, 800 mm apart in x and 1000 mm in z: i = 33 lands at x 22400, z 3000.
    gs::Point position{20000 + static_cast<std::int32_t>(i % 30) * 800, 42000,
                       2000 + static_cast<std::int32_t>(i / 30) * 1000};
    // The first three stand at x -10000, 0 and 10000. Their hulls reach from z -16300 to -15500,
    // across the floor's edge at -16000, and they become the blockers.
    if (i < 3) position = {-10000 + static_cast<std::int32_t>(i) * 10000, 42000, -15900};
    // With 348 assets besides the floor, 573 placements use each at least once, and i = 348 starts
    // again from the first.
    Placement p = placement("inst." + padded(i, 4), others[i % others.size()], position);
    // Some distant placements are turned by 10 degrees or widened by half in x and z, and i = 77
    // gets both, so the bounds code sees more than plain boxes. The three blockers stay unturned
    // and unscaled.
    if (i >= 3 && i % 7 == 0) p.yaw_millideg = 10000;
    if (i >= 3 && i % 11 == 0) p.scale_permille = {1500, 1000, 1500};
    placements.push_back(std::move(p));
  }
  town_buildings = {{"hall", "24", "-6", "8", "6", "0"},
                    {"mill", "30.5", "-10.25", "4", "2", "90"},
                    {"shrine", "-25", "4", "2", "2", "10"}};
  route = {{"-15.5", "0.5"}, {"-8", "0.5"},   {"0", "0.5"},   {"8", "0.5"},      {"15.5", "0.5"},
           {"15.5", "4"},    {"15.5", "8"},   {"15.5", "12"}, {"15.5", "15.5"},  {"8", "15.5"},
           {"0", "15.5"},    {"-8", "15.5"},  {"-15.5", "15.5"}, {"-15.5", "10"}, {"-15.5", "5"}};
  region_text = R"({"region":"thistlecombe green","cells":193})";
  route_recipe_text = R"({"recipe":"green loop","points":15})";
  seal();
}

// The number texts are spliced in unquoted, keeping their exact digits, so each must be a valid
// JSON number. The town `elsewhere` comes first on purpose: seal() reads the buildings from index
// 1.
std::string GreenSources::town_json() const {
  std::string out = R"({"towns":[{"id":"elsewhere","buildings":[]},{"id":"thistlecombe","buildings":[)";
  for (std::size_t i = 0; i < town_buildings.size(); ++i) {
    const TownBuilding& b = town_buildings[i];
    if (i > 0) out += ",";
    out += R"({"id":")" + b.id + R"(","center":[)" + b.center_east + "," + b.center_north + R"(],"size_m":[)" +
           b.size_x + "," + b.size_z + R"(],"rotation_deg":)" + b.rotation + ",\"roof\":\"thatch\"}";
  }
  out += R"(],"routes":{"green":[)";
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (i > 0) out += ",";
    out += "[" + route[i].first + "," + route[i].second + "]";
  }
  out += "]}}]}";
  return out;
}

// The order matters: payload sizes and digests go into the manifest and placements into the scene
// before chain.seal(), and the chain's pins are read only afterwards.
void GreenSources::seal(bool keep_cook) {
  PackBuilder& pack = chain.pack;
  for (const PackAsset& asset : pack.manifest.assets) {
    auto entry = std::find_if(pack.manifest.payloads.begin(), pack.manifest.payloads.end(),
                              [&](const PackPayload& p) { return p.id == asset.collision.payload; });
    auto doc = collisions.find(asset.id);
    // An asset without a payload entry or a collision document is passed over, leaving its file
    // and manifest entry as they were.
    if (entry == pack.manifest.payloads.end() || doc == collisions.end()) continue;
    // An override replaces only the bytes written. The cook is still derived from the typed
    // document, so the two can be made to disagree deliberately.
    const auto custom = collision_text.find(asset.id);
    const std::string text = custom != collision_text.end() ? custom->second : collision_json(doc->second);
    pack.dir.write(entry->path, text);
    entry->bytes = text.size();
    entry->sha256 = sha256_hex(text);
  }
  json::Value instances = json::Value::array();
  for (const Placement& p : placements) instances.push(placement_json(p));
  at(chain.scene, "instances") = std::move(instances);
  chain.seal();
  town_text = town_json();
  // With `keep_cook` a hand-edited `cook` survives and is still written out below. Without it,
  // such edits are replaced by a fresh derivation.
  if (!keep_cook) {
    // The buildings' bounds as the town check derives them.
    std::vector<gs::Building> buildings;
    for (const TownBuilding& b : town_buildings) buildings.push_back({b.id, {}});
    gs::Cook probe;
    for (std::size_t i = 0; i < town_buildings.size(); ++i) {
      auto doc = json::parse(town_text);
      const json::Value& item = doc->find("towns")->as_array()[1].find("buildings")->as_array()[i];
      const auto read = [&](std::string_view name, std::size_t k) {
        const json::Value* v = item.find(name);
        // Reads thousandths from the finished text, so metres become millimetres and degrees
        // millidegrees: 30.5 gives 30500.
        return *ground_source::json_thousandths(v->is_array() ? v->as_array()[k] : *v);
      };
      const std::int32_t cx = read("center", 0), cn = read("center", 1), sx = read("size_m", 0),
                         sz = read("size_m", 1);
      // The remainder keeps the sign of its left side, so a negative turn needs one more full
      // circle: -90000 becomes 270000.
      std::int32_t yaw = read("rotation_deg", 0) % 360000;
      if (yaw < 0) yaw += 360000;
      const gs::Point corners[4] = {{-sx / 2, 0, -sz / 2}, {-sx / 2, 0, sz / 2}, {sx / 2, 0, -sz / 2}, {sx / 2, 0, sz / 2}};
      // North is negative z, hence the sign change. The hall at east 24, north -6, sized 8 by 6
      // and unturned, spans x 20000 to 28000 and z 3000 to 9000.
      buildings[i].bounds = must(ground_source::placed_bounds(corners, {cx, 42000, -cn}, {1000, 1000, 1000},
                                                              static_cast<std::uint32_t>(yaw)));
    }
    cook = derive_cook(placements, collisions, buildings);
  }
  cook_text = cook_json(cook);
  pins.manifest_sha256 = chain.pack_pin;
  pins.layout_sha256 = chain.pin.layout_sha256;
  pin_sources();
}

// Touches the four text pins only. The manifest and layout pins come from the chain and change
// only in seal().
void GreenSources::pin_sources() {
  pins.cook = {cook_text.size(), sha256_hex(cook_text)};
  pins.town = {town_text.size(), sha256_hex(town_text)};
  pins.region = {region_text.size(), sha256_hex(region_text)};
  pins.route_recipe = {route_recipe_text.size(), sha256_hex(route_recipe_text)};
}

PublicGreenInputs GreenSources::inputs() const {
  const auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return PublicGreenInputs{bytes(cook_text), bytes(town_text), bytes(region_text), bytes(route_recipe_text)};
}

AdmittedPack GreenSources::admitted_pack() const { return chain.admitted_pack(); }

// Works on a copy of the tree, so the fixture's own pack keeps its manifest and pin. `edit` runs
// after the profile is set and may change it, and admission then uses the edited value.
AdmittedPack GreenSources::visual_pack(TempDir& dir, const std::function<void(DesktopPackManifest&)>& edit) const {
  std::filesystem::copy(chain.pack.root(), dir.path(), std::filesystem::copy_options::recursive |
                                                           std::filesystem::copy_options::overwrite_existing);
  DesktopPackManifest manifest = chain.pack.manifest;
  manifest.profile = AssetProfile::Standard;
  if (edit) edit(manifest);
  const std::string text = manifest_json(manifest);
  dir.write("pack.json", text);
  auto admitted = admit_pack(dir.path(), "pack.json", sha256_hex(text), manifest.profile);
  if (!admitted) throw std::logic_error("visual pack refused: " + admitted.error().to_string());
  return std::move(*admitted);
}

AdmittedWorld GreenSources::admitted_world() const {
  auto world = chain.admit_world();
  if (!world) throw std::logic_error("green world refused: " + to_string(world.error()));
  return std::move(*world);
}

AdmittedScene GreenSources::admitted_scene() const {
  auto scene = chain.admit_scene();
  if (!scene) throw std::logic_error("green scene refused: " + to_string(scene.error()));
  return std::move(*scene);
}

std::expected<PublicGreenComponent, GroundSourceError> GreenSources::admit() const { return admit(pins); }

// A world or scene refused by the chain throws from its helper; only a refusal by the component
// itself comes back as an error. Passing other pins leaves the stored ones alone.
std::expected<PublicGreenComponent, GroundSourceError> GreenSources::admit(const PublicGreenPins& with) const {
  return PublicGreenComponent::admit(admitted_pack(), admitted_world(), admitted_scene(), inputs(), with);
}

GreenRules::GreenRules() {
  content.archetypes["warrior.json"] = archetype_doc("warrior", 51);
  content.archetypes["priest.json"] = archetype_doc("priest", 52);
  content.archetypes["ranger.json"] = archetype_doc("ranger", 53);
  auto& definitions = at(content.catalog, "definitions").as_array();
  // The ids must match those given to archetype_doc() above, and the names are the ones the
  // trinity rows refer to.
  for (auto [id, name] : {std::pair{51, "warrior"}, std::pair{52, "priest"}, std::pair{53, "ranger"}}) {
    definitions.push_back(object({{"id", id},
                                  {"semantic", name},
                                  {"height_mm", 1800},
                                  {"ground_anchor", "feet"},
                                  {"default_clip", "idle"},
                                  {"wears", json::Value::array()}}));
  }
  at(content.house_creation, "trinity") = array({object({{"role", "front"}, {"archetype", "warrior"}}),
                                                 object({{"role", "healer"}, {"archetype", "priest"}}),
                                                 object({{"role", "bow"}, {"archetype", "ranger"}})});
  // The edits above are made to in-memory documents, so they must be complete before this writes
  // them out for load().
  content.write();
}

ContentPack GreenRules::load() const {
  auto pack = ContentPack::load(content.root());
  if (!pack) throw std::logic_error("green rules refused");
  return std::move(*pack);
}

}  // namespace sl_content::testing
