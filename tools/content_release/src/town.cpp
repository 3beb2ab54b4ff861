#include "town.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "sl_platform/crypto.hpp"

namespace content_release {
namespace {

// The first 12 hexadecimal digits of a name's digest: the stable suffix of authored ids.
std::string suffix_of(const std::string& name) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256("thistlecombe:" + name)).substr(0, 12);
}

std::string asset_id(const std::string& name, const std::string& suffix) {
  return "thistlecombe.mesh.thistlecombe." + name + ".0." + suffix;
}

std::string placement_id(const std::string& name, std::size_t instance, const std::string& suffix) {
  return "thistlecombe.object.thistlecombe." + name + "." + std::to_string(instance) + "." + suffix;
}

// A closed box from (x0, y0, z0) to (x1, y1, z1): 8 vertices, 12 outward triangles.
Shape box(std::string id, std::int32_t x0, std::int32_t y0, std::int32_t z0, std::int32_t x1, std::int32_t y1,
          std::int32_t z1) {
  Shape s{std::move(id), "source_triangle_mesh", {}, {}};
  for (int i = 0; i < 8; ++i) {
    s.vertices.push_back({(i & 1) ? x1 : x0, (i & 2) ? y1 : y0, (i & 4) ? z1 : z0});
  }
  s.triangles = {{1, 3, 7}, {1, 7, 5}, {0, 4, 6}, {0, 6, 2}, {2, 6, 7}, {2, 7, 3},
                 {0, 1, 5}, {0, 5, 4}, {4, 5, 7}, {4, 7, 6}, {0, 2, 3}, {0, 3, 1}};
  return s;
}

// A flat rectangle at height y, wound so that both triangles face up.
void add_flat_quad(Shape& s, std::int32_t x0, std::int32_t z0, std::int32_t x1, std::int32_t z1, std::int32_t y) {
  const std::uint64_t base = s.vertices.size();
  s.vertices.push_back({x0, y, z0});  // A
  s.vertices.push_back({x1, y, z0});  // B
  s.vertices.push_back({x1, y, z1});  // C
  s.vertices.push_back({x0, y, z1});  // D
  s.triangles.push_back({base + 0, base + 3, base + 1});  // A D B
  s.triangles.push_back({base + 1, base + 3, base + 2});  // B D C
}

// The support rectangles: one band per kernel row boundary, each covering the sweeps of the
// cells of the rows on either side of it, split at cell edges until there are 81 rectangles.
std::vector<SupportTile> support_tiles() {
  const auto rows = kernel_rows();
  struct Strip {
    int first, last;  // columns
    std::int32_t x0, x1, z0, z1;
  };
  std::vector<Strip> strips;
  for (int r = 1; r < 16; ++r) {
    const std::uint32_t mask = rows[static_cast<std::size_t>(r)] | rows[static_cast<std::size_t>(r - 1)];
    const std::int32_t z0 = 1000 * (r - 16) - BODY_HALF_WIDTH_MM;
    for (int c = 0; c < 32;) {
      if (((mask >> c) & 1u) == 0) {
        ++c;
        continue;
      }
      int last = c;
      while (last + 1 < 32 && ((mask >> (last + 1)) & 1u)) ++last;
      strips.push_back({c, last, 1000 * (c - 16) - BODY_HALF_WIDTH_MM, 1000 * (last - 16) + 1000 + BODY_HALF_WIDTH_MM,
                        z0, z0 + 1000});
      c = last + 1;
    }
  }
  while (strips.size() < 81) {
    auto widest = std::max_element(strips.begin(), strips.end(), [](const Strip& a, const Strip& b) {
      return a.last - a.first < b.last - b.first;
    });
    const int split = widest->first + (widest->last - widest->first + 1) / 2;
    Strip right = *widest;
    right.first = split;
    right.x0 = 1000 * (split - 16);
    widest->last = split - 1;
    widest->x1 = right.x0;
    strips.insert(widest + 1, right);
  }
  std::vector<SupportTile> tiles;
  for (const Strip& p : strips) tiles.push_back({p.x0, p.z0, p.x1, p.z1});
  return tiles;
}

struct Family {
  const char* name;
  std::int32_t half_x_min, half_x_span, half_z_min, half_z_span, height_min, height_span;
  std::array<float, 4> colour;
};

constexpr Family FAMILIES[] = {
    {"house", 2500, 1500, 2000, 1500, 4000, 3000, {0.78f, 0.66f, 0.52f, 1.0f}},
    {"shed", 1000, 800, 1000, 600, 2200, 800, {0.55f, 0.42f, 0.30f, 1.0f}},
    {"tree", 400, 300, 400, 300, 5000, 4000, {0.25f, 0.50f, 0.22f, 1.0f}},
    {"lamp", 100, 50, 100, 50, 2800, 600, {0.20f, 0.20f, 0.22f, 1.0f}},
    {"fence", 1500, 1000, 60, 40, 900, 300, {0.60f, 0.52f, 0.40f, 1.0f}},
    {"crate", 300, 300, 300, 300, 500, 400, {0.66f, 0.50f, 0.30f, 1.0f}},
    {"well", 700, 200, 700, 200, 1100, 400, {0.50f, 0.50f, 0.55f, 1.0f}},
    {"bench", 800, 300, 250, 100, 450, 100, {0.45f, 0.33f, 0.22f, 1.0f}},
};

}  // namespace

std::vector<Point3> all_vertices(const AssetDef& asset) {
  std::vector<Point3> out;
  for (const Shape& s : asset.shapes) out.insert(out.end(), s.vertices.begin(), s.vertices.end());
  return out;
}

Town make_town() {
  Town town;
  town.tiles = support_tiles();

  auto add_asset = [&](const std::string& name, const std::string& suffix, std::string family,
                       std::vector<Shape> shapes, std::array<float, 4> colour) {
    town.assets.push_back(AssetDef{asset_id(name, suffix), std::move(family), std::move(shapes), colour});
    return town.assets.size() - 1;
  };
  auto add_placement = [&](const std::string& name, std::size_t instance, const std::string& suffix,
                           std::size_t asset, Point3 position, std::uint32_t yaw = 0) -> PlacementDef& {
    PlacementDef p;
    p.id = placement_id(name, instance, suffix);
    p.asset = asset;
    p.feature = town.assets[asset].family;
    p.position = position;
    p.yaw = yaw;
    town.placements.push_back(std::move(p));
    return town.placements.back();
  };

  // Ground tiles: tile (X, N) covers east [X, X + 16] m and north [N, N + 16] m; its placement
  // stands at its south-west corner on the datum. The tiles (0, 0) and (-16, 0) are the green's
  // walkable support and carry the support rectangles as their collision.
  const std::map<std::string, std::string> ground_suffix = {
      {"0.0", "d5ba89d71aac"},    {"n16.0", "077e419073a8"},   {"0.16", "51065306e719"},
      {"n16.16", "827b22b8f488"}, {"0.n16", "aaea251549ba"},   {"n16.n16", "af0bf21f5e12"}};
  const std::pair<const char*, std::int32_t> offsets[] = {{"n16", -16}, {"0", 0}, {"16", 16}};
  std::size_t support_east = 0, support_west = 0;
  for (const auto& [xn, x] : offsets) {
    for (const auto& [nn, n] : offsets) {
      const std::string key = std::string(xn) + "." + nn;
      const std::string name = "ground." + key + ".instance";
      const auto found = ground_suffix.find(key);
      const std::string suffix = found != ground_suffix.end() ? found->second : suffix_of(name);
      const Point3 position{1000 * x, DATUM_MM, -1000 * n};
      Shape shape{"ground", "source_triangle_mesh", {}, {}};
      const bool support = n == 0 && (x == 0 || x == -16);
      if (support) {
        for (const SupportTile& t : town.tiles) {
          const bool west = t.x0 + t.x1 < 0;
          if (west != (x == -16)) continue;
          add_flat_quad(shape, t.x0 - position[0], t.z0 - position[2], t.x1 - position[0], t.z1 - position[2], 0);
        }
      } else {
        add_flat_quad(shape, 0, -16000, 16000, 0, 0);
      }
      std::vector<Shape> shapes{shape};
      if (support && x == -16) {
        // A kerb stone raised above the datum beside the temple: an obstacle of the support.
        Shape kerb{"kerb", "source_triangle_mesh", {}, {}};
        kerb.vertices = {{-8000 + 16000, 150, -4000}, {-8000 + 16000, 150, -3000}, {-7000 + 16000, 150, -4000}};
        kerb.triangles = {{0, 1, 2}};
        shapes.push_back(kerb);
      }
      const std::size_t asset = add_asset(name, suffix, "ground", shapes, {0.36f, 0.58f, 0.30f, 1.0f});
      // Every tile shows its whole 16 m square, so the tiles meet without gaps.
      town.assets[asset].mesh_extent = std::array<Point3, 2>{Point3{0, -20, -16000}, Point3{16000, 0, 0}};
      add_placement(name, 0, suffix, asset, position);
      if (support) (x == 0 ? support_east : support_west) = town.placements.size() - 1;
    }
  }

  // The fixed scenery of the green, each in a gap of the walkable cells.
  struct Prop {
    const char* name;
    const char* suffix;
    const char* family;
    Point3 position;
    Shape shape;
    std::array<float, 4> colour;
    const char* anchor;
  };
  const Prop props[] = {
      {"notice_board.green", "426c1387192b", "notice_board", {6500, DATUM_MM, -1300},
       box("board", -500, 0, -100, 500, 2000, 100), {0.50f, 0.36f, 0.22f, 1.0f}, nullptr},
      {"temple.main", "5bf6df5e2b4f", "temple", {-3000, DATUM_MM, -3000}, box("hall", -4000, 0, -2000, 4000, 9000, 2000),
       {0.85f, 0.83f, 0.78f, 1.0f}, "temple_main"},
      {"oak_tree.green_west", "92faab523aa4", "oak", {-11000, DATUM_MM, -15000}, box("trunk", -500, 0, -500, 500, 7000, 500),
       {0.22f, 0.45f, 0.20f, 1.0f}, nullptr},
      {"prop.bay1.market_bay", "de5bfa6f361c", "market", {-7250, DATUM_MM, -500}, box("stall", -750, 0, -300, 750, 2500, 300),
       {0.80f, 0.30f, 0.25f, 1.0f}, nullptr},
      {"prop.bay2.market_bay", "4e3b70c8ca69", "market", {-5250, DATUM_MM, -500}, box("stall", -750, 0, -300, 750, 2500, 300),
       {0.25f, 0.40f, 0.80f, 1.0f}, nullptr},
      {"prop.bay3.market_bay", "3d82b5a74597", "market", {-3250, DATUM_MM, -500}, box("stall", -750, 0, -300, 750, 2500, 300),
       {0.85f, 0.70f, 0.25f, 1.0f}, nullptr},
  };
  for (const Prop& prop : props) {
    const std::size_t asset = add_asset(prop.name, prop.suffix, prop.family, {prop.shape}, prop.colour);
    PlacementDef& p = add_placement(prop.name, 0, prop.suffix, asset, prop.position);
    if (prop.anchor != nullptr) p.anchor = prop.anchor;
  }

  // The rest of the town, south of the green and east of it: families of small buildings and
  // props with sizes from a fixed sequence.
  std::uint64_t state = 0x7E55A2ull;
  auto next = [&state](std::int32_t span) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::int32_t>((state >> 33) % static_cast<std::uint64_t>(span + 1));
  };
  const std::size_t first_generic = town.assets.size();
  const char* districts[] = {"mill_lane", "church_row", "south_green", "east_field"};
  std::size_t generic = 0;
  while (town.assets.size() < 349) {
    const Family& f = FAMILIES[generic % std::size(FAMILIES)];
    const std::string name = std::string(f.name) + "." + districts[(generic / std::size(FAMILIES)) % 4] + "." +
                             std::to_string(generic / (std::size(FAMILIES) * 4));
    const std::int32_t hx = f.half_x_min + next(f.half_x_span);
    const std::int32_t hz = f.half_z_min + next(f.half_z_span);
    const std::int32_t h = f.height_min + next(f.height_span);
    add_asset(name, suffix_of(name), f.name, {box("body", -hx, 0, -hz, hx, h, hz)}, f.colour);
    ++generic;
  }

  // 560 further placements: each of the first 225 generic assets twice, the first 110 a third
  // time, on a 7 m grid south of the green (all clear of the crop rectangle).
  const std::uint32_t yaws[] = {0, 90000, 180000, 270000, 0, 10000, 45000, 0, 315000, 359999, 120500};
  std::size_t slot = 0;
  for (std::size_t round = 0; round < 3; ++round) {
    const std::size_t count = round < 2 ? 225 : 110;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t asset = first_generic + i;
      const AssetDef& def = town.assets[asset];
      const std::string name = def.id.substr(std::string("thistlecombe.mesh.thistlecombe.").size());
      const std::string base = name.substr(0, name.size() - std::string(".0.").size() - 12);
      const std::string suffix = round == 0 ? def.id.substr(def.id.size() - 12) : suffix_of(base + "#" + std::to_string(round));
      const Point3 position{-100000 + 7000 * static_cast<std::int32_t>(slot % 32), DATUM_MM,
                            8000 + 7000 * static_cast<std::int32_t>(slot / 32)};
      PlacementDef& p = add_placement(base, round, suffix, asset, position, yaws[slot % std::size(yaws)]);
      if (slot % 7 == 3) p.scale = {1200, 1000, 800};
      if (slot % 13 == 5) p.route_tags = {"east_road"};
      if (slot % 29 == 11) p.route_tags = {"east_road", "lane_2"};
      ++slot;
    }
  }
  if (town.placements.size() != 575) throw std::logic_error("placement count");

  // Ascending ids; the support indices follow the sort.
  const std::string east_id = town.placements[support_east].id;
  const std::string west_id = town.placements[support_west].id;
  std::sort(town.placements.begin(), town.placements.end(),
            [](const PlacementDef& a, const PlacementDef& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < town.placements.size(); ++i) {
    if (town.placements[i].id == east_id) town.support.insert(town.support.begin(), i);
    if (town.placements[i].id == west_id) town.support.push_back(i);
  }

  town.buildings = {
      {"temple.main", -3000, 3000, 8000, 4000, 0},
      {"house.mill", -10000, -6000, 6000, 4000, 90000},
      {"house.inn", 4000, -8500, 10000, 6000, 30000},
      {"house.smithy", 12000, -5000, 5500, 4250, -90000},
      {"house.chapel", 26000, 6000, 6000, 8000, 12500},
      {"house.cottage", -12000, -10000, 7000, 5000, 450000},
  };
  // The green route: a closed ring just outside every sweep of the walkable cells.
  town.green_route = {{-15450, 550},  {-7500, 550},    {250, 550},     {7750, 550},     {15450, 550},
                      {15450, 4250},  {15450, 8125},   {15450, 12000}, {15450, 15450},  {7750, 15450},
                      {250, 15450},   {-7500, 15450},  {-15450, 15450}, {-15450, 10250}, {-15450, 5500}};
  return town;
}

}  // namespace content_release
