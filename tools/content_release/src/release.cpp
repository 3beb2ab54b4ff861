#include "content_release/release.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "content_builders/glb_builder.hpp"
#include "content_builders/pack_manifest_json.hpp"
#include "content_builders/rabbit_rig.hpp"
#include "green_geometry.hpp"
#include "json_build.hpp"
#include "rules.hpp"
#include "sl_content/ground_source/component.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import/public_green.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"
#include "town.hpp"

namespace content_release {
namespace {

namespace fs = std::filesystem;
using sl_content::AssetProfile;
using sl_content::DesktopPackManifest;
using sl_content::PackAsset;
using sl_content::PackPayload;
using sl_content::PayloadFormat;
using sl_content::PayloadKind;

// The preview actor and its one material.
constexpr std::string_view PREVIEW_ASSET = "preview.trinity.bare-rabbit-ae2a";
constexpr std::string_view PREVIEW_MATERIAL = "preview.rabbit.chestnut";

std::string sha256_hex(std::string_view bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

json::Value point(const Point3& p) { return json::Value(json::Array{p[0], p[1], p[2]}); }
json::Value bounds(const Bounds& b) { return json::Value(json::Array{b[0], b[1], b[2], b[3]}); }
json::Value cell(const Cell& c) { return json::Value(json::Array{c[0], c[1]}); }
json::Value strings(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push(s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Packs

// A pack in the making: payload records with their bytes, and assets.
struct PackFiles {
  DesktopPackManifest manifest;
  std::vector<std::string> bytes;  // by payload index

  void add_payload(std::string id, std::string path, std::string content, PayloadKind kind, PayloadFormat format) {
    PackPayload p;
    p.id = std::move(id);
    p.path = std::move(path);
    p.bytes = content.size();
    p.sha256 = sha256_hex(content);
    p.kind = kind;
    p.format = format;
    manifest.payloads.push_back(std::move(p));
    bytes.push_back(std::move(content));
  }

  // Writes the payloads and the manifest; returns the manifest's SHA-256.
  std::string write(const fs::path& dir) const {
    for (std::size_t i = 0; i < manifest.payloads.size(); ++i) write_file(dir / manifest.payloads[i].path, bytes[i]);
    const std::string text = content_builders::manifest_json(manifest) + "\n";
    write_file(dir / PACK_MANIFEST, text);
    return sha256_hex(text);
  }
};

DesktopPackManifest empty_manifest(std::string pack_id) {
  DesktopPackManifest m;
  m.schema = std::string(sl_content::PACK_SCHEMA);
  m.pack_id = std::move(pack_id);
  m.content_id = std::string(CONTENT_ID);
  m.profile = AssetProfile::Standard;
  m.producer = sl_content::Producer{"tessary.cook", sha256_hex("thistlecombe cook").substr(0, 40), {"provenance.main"}};
  m.coordinates = sl_content::Coordinates{"metres", "+y", "+z", "right"};
  return m;
}

sl_content::PackMaterial plain_material(std::string id) {
  sl_content::PackMaterial m;
  m.id = std::move(id);
  m.alpha_cutoff_permille = 500;
  m.metallic_permille = 0;
  m.roughness_permille = 1000;
  return m;
}

// A box over the asset's collision extent, in metres, coloured by vertex colour.
std::string mesh_of(const AssetDef& asset) {
  std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  std::int32_t hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  for (const Point3& v : all_vertices(asset)) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[static_cast<std::size_t>(a)]);
      hi[a] = std::max(hi[a], v[static_cast<std::size_t>(a)]);
    }
  }
  if (asset.mesh_extent) {
    for (std::size_t a = 0; a < 3; ++a) {
      lo[a] = (*asset.mesh_extent)[0][a];
      hi[a] = (*asset.mesh_extent)[1][a];
    }
  }
  if (hi[1] - lo[1] < 20) lo[1] = hi[1] - 20;  // flat ground gets a thin slab below its surface
  // Four vertices per face, so that each face is lit flat.
  auto corner = [&](int i) {
    return glm::vec3(static_cast<float>((i & 1) ? hi[0] : lo[0]) * 0.001f,
                     static_cast<float>((i & 2) ? hi[1] : lo[1]) * 0.001f,
                     static_cast<float>((i & 4) ? hi[2] : lo[2]) * 0.001f);
  };
  // Corners of each face, counter-clockwise seen from outside, with the face's normal.
  const int faces[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
  const glm::vec3 face_normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<std::uint32_t> indices;
  for (int f = 0; f < 6; ++f) {
    const auto base = static_cast<std::uint32_t>(positions.size());
    for (int k = 0; k < 4; ++k) {
      positions.push_back(corner(faces[f][k]));
      normals.push_back(face_normals[f]);
    }
    for (std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + k);
  }
  const glm::vec4 colour(asset.colour[0], asset.colour[1], asset.colour[2], asset.colour[3]);
  const std::vector<glm::vec4> colours(positions.size(), colour);
  test_support::GlbBuilder b;
  const auto pos = b.add_vec3(positions);
  const auto nrm = b.add_vec3(normals);
  const auto col = b.add_vec4(colours);
  const auto idx = b.add_indices(indices);
  b.add_material();
  b.add_triangle_mesh(pos, idx, 0);
  json::Value attributes = json::Value::object();
  attributes.insert("POSITION", pos);
  attributes.insert("NORMAL", nrm);
  attributes.insert("COLOR_0", col);
  test_support::set(b.primitive(0), "attributes", std::move(attributes));
  const std::uint32_t root = b.add_node_with_mesh(0);
  b.add_scene(std::span(&root, 1));
  return text_of(b.build());
}

std::string collision_of(const AssetDef& asset) {
  json::Value shapes = json::Value::array();
  for (const Shape& s : asset.shapes) {
    json::Value vertices = json::Value::array();
    for (const Point3& v : s.vertices) vertices.push(point(v));
    json::Value triangles = json::Value::array();
    for (const auto& t : s.triangles) triangles.push(json::Value(json::Array{t[0], t[1], t[2]}));
    shapes.push(object({{"id", s.id}, {"kind", s.kind}, {"vertices_mm", vertices}, {"triangles", triangles}}));
  }
  return pretty(object({{"asset_id", asset.id},
                        {"schema", "tessary.studio_collision_surfaces/1"},
                        {"basis", "x_east_y_up_z_south_mm"},
                        {"shapes", shapes}}));
}

const std::string& interaction_text() {
  static const std::string text = pretty(object({{"schema", "tessary.interaction/1"}, {"verbs", json::Value::array()}}));
  return text;
}

// The payload id of an asset's own payloads: "<kind>.<n>" by the asset's pack position.
std::string numbered(std::string_view kind, std::size_t n) {
  std::string digits = std::to_string(n);
  return std::string(kind) + "." + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

PackFiles standard_pack(const Town& town) {
  PackFiles pack;
  pack.manifest = empty_manifest("thistlecombe.standard");
  pack.add_payload("provenance.main", "provenance.json",
                   pretty(object({{"cooked_by", "tessary content release"}, {"place", "thistlecombe"}})),
                   PayloadKind::Provenance, PayloadFormat::Json);
  pack.add_payload("interaction.none", "gameplay/interaction.none.json", interaction_text(), PayloadKind::Interaction,
                   PayloadFormat::Json);
  for (std::size_t i = 0; i < town.assets.size(); ++i) {
    const AssetDef& def = town.assets[i];
    const std::string mesh = numbered("mesh", i);
    const std::string collision = numbered("collision", i);
    pack.add_payload(mesh, "meshes/" + mesh + ".glb", mesh_of(def), PayloadKind::Mesh, PayloadFormat::Glb2);
    pack.add_payload(collision, "gameplay/" + collision + ".json", collision_of(def), PayloadKind::Collision,
                     PayloadFormat::Json);
    PackAsset a;
    a.id = def.id;
    const std::string material = "mat." + def.family;
    a.materials.push_back(plain_material(material));
    a.lods.push_back(sl_content::PackLod{0, 0, mesh, {material}});
    a.collision = sl_content::GameplayReference{"gameplay." + collision, collision};
    a.interaction = sl_content::GameplayReference{"gameplay.interaction.none", "interaction.none"};
    pack.manifest.assets.push_back(std::move(a));
  }
  return pack;
}

// The visual pack: the standard pack's payloads and assets unchanged, and the preview actor.
PackFiles visual_pack(const PackFiles& standard, const std::string& rig_glb) {
  PackFiles pack = standard;
  pack.manifest.pack_id = "thistlecombe.visual";
  pack.add_payload("mesh.preview", "meshes/preview.trinity.glb", rig_glb, PayloadKind::Mesh, PayloadFormat::Glb2);
  AssetDef actor{std::string(PREVIEW_ASSET), "actor", {}, {}};
  Shape capsule{"body", "source_triangle_mesh", {}, {}};
  capsule.vertices = {{-300, 0, -300}, {300, 0, -300}, {0, 1800, 0}, {300, 0, 300}};
  capsule.triangles = {{0, 2, 1}, {1, 2, 3}, {3, 2, 0}, {0, 1, 3}};
  actor.shapes.push_back(capsule);
  pack.add_payload("collision.preview", "gameplay/collision.preview.json", collision_of(actor),
                   PayloadKind::Collision, PayloadFormat::Json);
  PackAsset a;
  a.id = std::string(PREVIEW_ASSET);
  a.materials.push_back(plain_material(std::string(PREVIEW_MATERIAL)));
  a.lods.push_back(sl_content::PackLod{0, 0, "mesh.preview", {std::string(PREVIEW_MATERIAL)}});
  a.collision = sl_content::GameplayReference{"gameplay.collision.preview", "collision.preview"};
  a.interaction = sl_content::GameplayReference{"gameplay.interaction.none", "interaction.none"};
  pack.manifest.assets.push_back(std::move(a));
  return pack;
}

// ---------------------------------------------------------------------------------------------
// World layout, scene, scopes

sl_content::SourceIdentity source_identity() {
  return sl_content::SourceIdentity{sha256_hex("thistlecombe source revision").substr(0, 40),
                                    sha256_hex("thistlecombe plan"), sha256_hex("thistlecombe recipe"),
                                    sha256_hex("thistlecombe projector")};
}

std::vector<std::string> features_of(const Town& town) {
  std::set<std::string> features;
  for (const AssetDef& a : town.assets) features.insert(a.family);
  return {features.begin(), features.end()};
}

std::string layout_text(const Town& town) {
  json::Value entrance = object({{"side", "n"},
                                 {"kind", "std"},
                                 {"position_mm", point({0, 0, -2000})},
                                 {"normal_milli", point({0, 0, -1000})},
                                 {"clear_width_mm", 1200},
                                 {"probe_height_mm", 2000}});
  json::Value temple = object({{"id", "temple_main"},
                               {"feature", "temple"},
                               {"zone", "green"},
                               {"kind", "building"},
                               {"position_mm", point({-3000, 0, -3000})},
                               {"entrances", json::Value(json::Array{entrance})}});
  json::Value well = object({{"id", "well_1"},
                             {"feature", "well"},
                             {"zone", "green"},
                             {"kind", "prop"},
                             {"position_mm", point({5000, 0, 3000})},
                             {"entrances", json::Value::array()}});
  json::Value east_road = object({{"id", "east_road"},
                                  {"bible_route", "east_lane"},
                                  {"width_mm", 1000},
                                  {"points_mm", json::Value(json::Array{point({-16000, 0, 0}), point({15000, 0, 0})})},
                                  {"navigation_cost", true}});
  json::Value lane = object({{"id", "lane_2"},
                             {"bible_route", nullptr},
                             {"width_mm", 2000},
                             {"points_mm", json::Value(json::Array{point({0, 0, 0}), point({0, 0, 5000})})},
                             {"navigation_cost", false}});
  json::Value gap = object({{"id", "gap_1"}, {"owner_task", "task:paving"}, {"detail", "the lane is not paved yet"}});
  return pretty(object({{"schema", "tessary.world_layout/1"},
                        {"place_id", "thistlecombe"},
                        {"source", source_identity().to_json()},
                        {"basis", "x_east_y_up_z_south_mm"},
                        {"datum_mm", DATUM_MM},
                        {"cells", object({{"count", 2}, {"half_extent_mm", 16000}})},
                        {"references", object({{"features", strings(features_of(town))},
                                               {"zones", strings({"green"})},
                                               {"bible_routes", strings({"east_lane"})}})},
                        {"wake", object({{"anchor_id", "temple_main"}, {"position_mm", point({1000, 0, 500})}})},
                        {"anchors", json::Value(json::Array{temple, well})},
                        {"routes", json::Value(json::Array{east_road, lane})},
                        {"gaps", json::Value(json::Array{gap})}}));
}

std::string scene_text(const Town& town, const std::string& layout_sha256) {
  json::Value instances = json::Value::array();
  for (const PlacementDef& p : town.placements) {
    instances.push(object({{"id", p.id},
                           {"asset_id", town.assets[p.asset].id},
                           {"feature_id", p.feature},
                           {"anchor_id", p.anchor ? json::Value(*p.anchor) : json::Value(nullptr)},
                           {"position_mm", point(p.position)},
                           {"yaw_millideg", p.yaw},
                           {"scale_permille", json::Value(json::Array{p.scale[0], p.scale[1], p.scale[2]})},
                           {"route_tags", strings(p.route_tags)},
                           {"disclosure", "public_static"}}));
  }
  return pretty(object({{"schema", "tessary.public_scene/1"},
                        {"content_id", CONTENT_ID},
                        {"world_layout_sha256", layout_sha256},
                        {"basis", "x_east_y_up_z_south_mm"},
                        {"datum_mm", DATUM_MM},
                        {"position_origin", "absolute_world"},
                        {"instances", instances}}));
}

json::Value byte_ref(const std::string& text) {
  return object({{"sha256", sha256_hex(text)}, {"bytes", static_cast<std::uint64_t>(text.size())}});
}

std::string scope_text(const PackFiles& pack, const std::string& layout, const std::string& scene) {
  const DesktopPackManifest& m = pack.manifest;
  auto payload_ref = [&](const sl_content::GameplayReference& ref) {
    const auto found = std::find_if(m.payloads.begin(), m.payloads.end(),
                                    [&](const PackPayload& p) { return p.id == ref.payload; });
    if (found == m.payloads.end()) throw std::logic_error("no payload " + ref.payload);
    return object({{"id", ref.id}, {"sha256", found->sha256}, {"bytes", found->bytes}});
  };
  std::vector<const PackAsset*> assets;
  for (const PackAsset& a : m.assets) assets.push_back(&a);
  std::sort(assets.begin(), assets.end(), [](const PackAsset* x, const PackAsset* y) { return x->id < y->id; });
  json::Value entries = json::Value::array();
  for (const PackAsset* a : assets) {
    std::vector<std::string> deps = a->depends_on;
    std::sort(deps.begin(), deps.end());
    entries.push(object({{"asset_id", a->id},
                         {"dependencies", strings(deps)},
                         {"collision", payload_ref(a->collision)},
                         {"interaction", payload_ref(a->interaction)}}));
  }
  return pretty(object({{"schema", "tessary.semantic_scope/1"},
                        {"content_id", CONTENT_ID},
                        {"world_layout", byte_ref(layout)},
                        {"scene", byte_ref(scene)},
                        {"assets", entries}}));
}

// ---------------------------------------------------------------------------------------------
// Public green sources

std::string cook_text(const Town& town) {
  json::Value roles = json::Value::array();
  json::Value support_instances = json::Value::array();
  for (std::size_t s : town.support) {
    const PlacementDef& p = town.placements[s];
    const AssetDef& a = town.assets[p.asset];
    support_instances.push(p.id);
    const Shape& shape = a.shapes.front();
    for (std::size_t t = 0; t < shape.triangles.size(); ++t) {
      json::Value vertices = json::Value::array();
      for (std::uint64_t index : shape.triangles[t]) {
        const Point3& v = shape.vertices[index];
        vertices.push(point({v[0] + p.position[0], v[1] + p.position[1], v[2] + p.position[2]}));
      }
      roles.push(object({{"instance", p.id},
                         {"asset", a.id},
                         {"shape", shape.id},
                         {"triangle", static_cast<std::uint64_t>(t)},
                         {"vertices_eus_mm", vertices}}));
    }
  }

  const std::vector<Cell> cells = kernel_cells();
  json::Value safe = json::Value::array();
  for (const Cell& c : cells) safe.push(cell(c));

  json::Value closure = json::Value::array();
  json::Value blockers = json::Value::array();
  for (std::size_t i = 0; i < town.placements.size(); ++i) {
    const PlacementDef& p = town.placements[i];
    const AssetDef& a = town.assets[p.asset];
    const Bounds b = placed_bounds(all_vertices(a), p.position, p.scale, p.yaw);
    const bool in_crop = bounds_intersect(b, CROP_MM);
    closure.push(object({{"instance", p.id}, {"asset", a.id}, {"bounds", bounds(b)}, {"intersects_crop", in_crop}}));
    const bool support = std::find(town.support.begin(), town.support.end(), i) != town.support.end();
    if (in_crop && !support) blockers.push(object({{"instance", p.id}, {"bounds", bounds(b)}}));
    if (support) {
      for (const Shape& s : a.shapes) {
        for (const auto& t : s.triangles) {
          bool raised = false;
          Bounds tb{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
          for (std::uint64_t index : t) {
            const Point3& v = s.vertices[index];
            const Point3 w{v[0] + p.position[0], v[1] + p.position[1], v[2] + p.position[2]};
            raised = raised || w[1] > DATUM_MM;
            tb = {std::min(tb[0], w[0]), std::min(tb[1], w[2]), std::max(tb[2], w[0]), std::max(tb[3], w[2])};
          }
          if (raised) blockers.push(object({{"instance", p.id}, {"bounds", bounds(tb)}}));
        }
      }
    }
  }

  json::Value buildings = json::Value::array();
  for (const TownBuilding& b : town.buildings) {
    const std::int32_t yaw = ((b.rotation_millideg % 360000) + 360000) % 360000;
    const std::vector<Point3> corners = {{-b.size_x_mm / 2, 0, -b.size_z_mm / 2},
                                         {-b.size_x_mm / 2, 0, b.size_z_mm / 2},
                                         {b.size_x_mm / 2, 0, -b.size_z_mm / 2},
                                         {b.size_x_mm / 2, 0, b.size_z_mm / 2}};
    const Bounds footprint = placed_bounds(corners, {b.east_mm, DATUM_MM, -b.north_mm}, {1000, 1000, 1000},
                                           static_cast<std::uint32_t>(yaw));
    buildings.push(object({{"building", b.id}, {"bounds", bounds(footprint)}}));
  }

  std::set<Cell> set(cells.begin(), cells.end());
  json::Value transitions = json::Value::array();
  for (const Cell& c : cells) {
    if (set.contains(Cell{c[0] + 1, c[1]})) transitions.push(json::Value(json::Array{cell(c), cell({c[0] + 1, c[1]})}));
    if (set.contains(Cell{c[0], c[1] + 1})) transitions.push(json::Value(json::Array{cell(c), cell({c[0], c[1] + 1})}));
  }

  return pretty(object({{"support_roles", roles},
                        {"support_instances", support_instances},
                        {"safe_component_cells", safe},
                        {"complete_scene_closure", closure},
                        {"blockers", blockers},
                        {"buildings", buildings},
                        {"transitions", transitions}}));
}

// Metres (or degrees) from thousandths, as the shortest decimal text.
json::Value thousandths(std::int32_t value) { return json::Value(static_cast<double>(value) / 1000.0); }

std::string town_text(const Town& town) {
  json::Value buildings = json::Value::array();
  for (const TownBuilding& b : town.buildings) {
    buildings.push(object({{"id", b.id},
                           {"kind", b.id.substr(0, b.id.find('.'))},
                           {"center", json::Value(json::Array{thousandths(b.east_mm), thousandths(b.north_mm)})},
                           {"size_m", json::Value(json::Array{thousandths(b.size_x_mm), thousandths(b.size_z_mm)})},
                           {"rotation_deg", thousandths(b.rotation_millideg)}}));
  }
  json::Value green = json::Value::array();
  for (const auto& p : town.green_route) green.push(json::Value(json::Array{thousandths(p[0]), thousandths(p[1])}));
  json::Value lane = json::Value(json::Array{json::Value(json::Array{0.0, 0.0}), json::Value(json::Array{0.0, -5.0})});
  json::Value thistlecombe = object({{"id", "thistlecombe"},
                                     {"name", "Thistlecombe"},
                                     {"buildings", buildings},
                                     {"routes", object({{"green", green}, {"lane_2", lane}})}});
  return pretty(object({{"schema", "tessary.town/1"}, {"towns", json::Value(json::Array{thistlecombe})}}));
}

std::string region_text() {
  return pretty(object({{"schema", "tessary.region/1"},
                        {"region", "thistlecombe"},
                        {"towns", strings({"thistlecombe"})},
                        {"extent_m", json::Value(json::Array{-16, -16, 48, 16})}}));
}

std::string route_recipe_text(const Town& town) {
  json::Value points = json::Value::array();
  for (const auto& p : town.green_route) points.push(json::Value(json::Array{p[0], p[1]}));
  return pretty(object({{"schema", "tessary.route_recipe/1"},
                        {"route", "green"},
                        {"closed", true},
                        {"points_en_mm", points}}));
}

SourcePin pin_of(const std::string& text) { return SourcePin{text.size(), sha256_hex(text)}; }

std::string hex64(std::uint64_t v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[v & 15];
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The gameplay identities of the public green world, as lower-case hex: the plain world's and the
// world's with shared-household muster.
struct GameplayIdentities {
  std::string plain;
  std::string shared;
};

// Admits the written release as the program does (pack, world, scene, public green component, and
// the public green world both ways) and returns the gameplay identities of its public green world.
std::expected<GameplayIdentities, std::string> admitted_gameplay_identities(const fs::path& root, const Pins& pins,
                                                                          const sl_content::ContentPack& rules) {
  auto pack = sl_content::admit_pack((root / STANDARD_PACK_DIR).string(), PACK_MANIFEST,
                                     pins.standard_manifest_sha256, AssetProfile::Standard);
  if (!pack) return std::unexpected("standard pack refused: " + pack.error().to_string());
  const std::vector<std::uint8_t> layout = bytes_of(read_file(root / WORLD_LAYOUT));
  auto world = sl_content::admit_world(layout, pins.world);
  if (!world) return std::unexpected(sl_content::to_string(world.error()));
  auto scene = sl_content::admit_scene(*pack, bytes_of(read_file(root / STANDARD_SCOPE)),
                                       bytes_of(read_file(root / PUBLIC_SCENE)), layout, *world);
  if (!scene) return std::unexpected(sl_content::to_string(scene.error()));
  sl_content::PublicGreenInputs inputs{bytes_of(read_file(root / GREEN_COOK)), bytes_of(read_file(root / GREEN_TOWN)),
                                       bytes_of(read_file(root / GREEN_REGION)),
                                       bytes_of(read_file(root / GREEN_ROUTE_RECIPE))};
  const sl_content::PublicGreenPins green_pins{
      pins.standard_manifest_sha256,
      pins.world.layout_sha256,
      {pins.cook.bytes, pins.cook.sha256},
      {pins.town.bytes, pins.town.sha256},
      {pins.region.bytes, pins.region.sha256},
      {pins.route_recipe.bytes, pins.route_recipe.sha256}};
  auto component = sl_content::PublicGreenComponent::admit(std::move(*pack), std::move(*world), std::move(*scene),
                                                           std::move(inputs), green_pins);
  if (!component) {
    return std::unexpected("public green component refused: " +
                           std::string(sl_content::ground_source::ground_source_error_name(component.error())));
  }
  const auto identity = [&](bool shared) -> std::expected<std::string, std::string> {
    auto green = shared ? sl_content::PublicGreenWorld::prepare_shared_muster(*component, rules)
                        : sl_content::PublicGreenWorld::prepare(*component, rules);
    if (!green) return std::unexpected("public green world refused: " + sl_content::to_string(green.error()));
    return sl_platform::crypto::sha256_hex(green->frame_context()->gameplay_identity());
  };
  auto plain = identity(false);
  if (!plain) return std::unexpected(plain.error());
  auto shared = identity(true);
  if (!shared) return std::unexpected(shared.error());
  return GameplayIdentities{std::move(*plain), std::move(*shared)};
}

}  // namespace

std::expected<Pins, std::string> write_release(const std::string& root_text) {
  try {
    const fs::path root(root_text);
    const Town town = make_town();
    Pins pins;

    // Rules first: the world pin carries their digest.
    const fs::path rules = root / RULES_DIR;
    write_rules(rules);
    auto content = sl_content::ContentPack::load(rules);
    if (!content) return std::unexpected("rules content refused: " + content.error().to_string());
    auto rules_sha = sl_content::rules_sha256(*content);
    if (!rules_sha) return std::unexpected("rules digest: " + sl_content::to_string(rules_sha.error()));
    const sl_intent::CatalogIdentity catalog = content->presentation.identity();
    pins.catalog_version = catalog.version;
    pins.catalog_semantic_hash = catalog.semantic_hash;

    const std::string layout = layout_text(town);
    write_file(root / WORLD_LAYOUT, layout);
    pins.world = sl_content::WorldPin{sha256_hex(layout), source_identity(), *rules_sha};

    const std::string scene = scene_text(town, pins.world.layout_sha256);
    write_file(root / PUBLIC_SCENE, scene);

    PackFiles standard = standard_pack(town);
    const std::string standard_scope = scope_text(standard, layout, scene);
    standard.manifest.content_revision = sha256_hex(standard_scope);
    write_file(root / STANDARD_SCOPE, standard_scope);

    const std::string rig = text_of(test_support::build_rig(test_support::make_rabbit_rig()));
    pins.preview_actor_glb = pin_of(rig);
    PackFiles visual = visual_pack(standard, rig);
    const std::string visual_scope = scope_text(visual, layout, scene);
    visual.manifest.content_revision = sha256_hex(visual_scope);
    write_file(root / VISUAL_SCOPE, visual_scope);

    pins.standard_manifest_sha256 = standard.write(root / STANDARD_PACK_DIR);
    pins.visual_manifest_sha256 = visual.write(root / VISUAL_PACK_DIR);

    const std::string cook = cook_text(town);
    const std::string town_doc = town_text(town);
    const std::string region = region_text();
    const std::string recipe = route_recipe_text(town);
    write_file(root / GREEN_COOK, cook);
    write_file(root / GREEN_TOWN, town_doc);
    write_file(root / GREEN_REGION, region);
    write_file(root / GREEN_ROUTE_RECIPE, recipe);
    pins.cook = pin_of(cook);
    pins.town = pin_of(town_doc);
    pins.region = pin_of(region);
    pins.route_recipe = pin_of(recipe);

    // The release must admit whole; each kit names the gameplay identity of its public world:
    // one realm runs the plain world, the other shared-household muster (what `play` joins).
    auto gameplay = admitted_gameplay_identities(root, pins, *content);
    if (!gameplay) return std::unexpected(gameplay.error());
    write_file(root / SERVER_KIT_TEMPLATE,
               server_kit_template(pins.catalog_version, hex64(pins.catalog_semantic_hash), *content, gameplay->plain));
    write_file(root / SERVER_KIT_SHARED_TEMPLATE,
               server_kit_template(pins.catalog_version, hex64(pins.catalog_semantic_hash), *content, gameplay->shared));
    return pins;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {
// A C++ string literal of `s` (JSON's escapes are valid C++ escapes).
std::string string_literal(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}
}  // namespace

std::string pins_header(const Pins& pins) {
  auto source = [&](std::string_view name, const SourcePin& pin) {
    return "inline constexpr SourcePin " + std::string(name) + "{" + std::to_string(pin.bytes) + "u, " +
           string_literal(pin.sha256) + "};\n";
  };
  std::string out;
  out += "#pragma once\n";
  out += "// Generated by the content release generator: the pins of the content release this build\n";
  out += "// ships. Do not edit.\n";
  out += "#include <cstdint>\n#include <string_view>\n\n";
  out += "namespace tessary::release_pins {\n\n";
  out += "struct SourcePin {\n  std::uint64_t bytes;\n  std::string_view sha256;\n};\n\n";
  out += "// SHA-256 of the standard (authority) pack's and the visual pack's pack.json.\n";
  out += "inline constexpr std::string_view STANDARD_PACK_MANIFEST_SHA256 = " + string_literal(pins.standard_manifest_sha256) + ";\n";
  out += "inline constexpr std::string_view VISUAL_PACK_MANIFEST_SHA256 = " + string_literal(pins.visual_manifest_sha256) + ";\n\n";
  out += "// The world pin: layout digest, the layout's source identity and the rules digest.\n";
  out += "inline constexpr std::string_view WORLD_LAYOUT_SHA256 = " + string_literal(pins.world.layout_sha256) + ";\n";
  out += "inline constexpr std::string_view SOURCE_REVISION = " + string_literal(pins.world.source.revision) + ";\n";
  out += "inline constexpr std::string_view SOURCE_PLAN_SHA256 = " + string_literal(pins.world.source.plan_sha256) + ";\n";
  out += "inline constexpr std::string_view SOURCE_RECIPE_SHA256 = " + string_literal(pins.world.source.recipe_sha256) + ";\n";
  out += "inline constexpr std::string_view SOURCE_PROJECTOR_SHA256 = " + string_literal(pins.world.source.projector_sha256) + ";\n";
  out += "inline constexpr std::string_view RULES_SHA256 = " + string_literal(pins.world.rules_sha256) + ";\n\n";
  out += "// Exact byte length and SHA-256 of the four public green sources.\n";
  out += source("GREEN_COOK", pins.cook);
  out += source("GREEN_TOWN", pins.town);
  out += source("GREEN_REGION", pins.region);
  out += source("GREEN_ROUTE_RECIPE", pins.route_recipe);
  out += "\n// The preview actor's GLB payload.\n";
  out += "inline constexpr std::uint64_t PREVIEW_ACTOR_GLB_BYTES = " + std::to_string(pins.preview_actor_glb.bytes) + "u;\n";
  out += "inline constexpr std::string_view PREVIEW_ACTOR_GLB_SHA256 = " + string_literal(pins.preview_actor_glb.sha256) + ";\n\n";
  out += "// The rules' presentation catalog identity.\n";
  out += "inline constexpr std::uint32_t CATALOG_VERSION = " + std::to_string(pins.catalog_version) + "u;\n";
  out += "inline constexpr std::uint64_t CATALOG_SEMANTIC_HASH = 0x" + hex64(pins.catalog_semantic_hash) + "u;\n\n";
  out += "}  // namespace tessary::release_pins\n";
  return out;
}

std::string dir_header() {
  std::string out;
  out += "#pragma once\n";
  out += "// Generated by the content release generator: where the release was written (defined in\n";
  out += "// release_dir.cpp beside this header). Do not edit.\n";
  out += "#include <string_view>\n\n";
  out += "namespace tessary::release_pins {\n\n";
  out += "// The release's root directory in the build tree.\n";
  out += "extern const std::string_view RELEASE_DIR;\n\n";
  out += "}  // namespace tessary::release_pins\n";
  return out;
}

std::string dir_source(std::string_view release_dir) {
  std::string out;
  out += "// Generated by the content release generator: where the release was written. Do not edit.\n";
  out += "#include \"release_dir.hpp\"\n\n";
  out += "namespace tessary::release_pins {\n\n";
  out += "constinit const std::string_view RELEASE_DIR = " + string_literal(release_dir) + ";\n\n";
  out += "}  // namespace tessary::release_pins\n";
  return out;
}

}  // namespace content_release
