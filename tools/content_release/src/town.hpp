#pragma once
// The authored town: the assets of the standard pack with their collision shapes, the placements
// of the public scene, and the support tiles of the green. Plain data, made the same on every run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "green_geometry.hpp"

namespace content_release {

struct Shape {
  std::string id;
  std::string kind;
  std::vector<Point3> vertices;
  std::vector<std::array<std::uint64_t, 3>> triangles;
};

struct AssetDef {
  std::string id;
  std::string family;  // also the feature of its placements
  std::vector<Shape> shapes;
  std::array<float, 4> colour{1.0f, 1.0f, 1.0f, 1.0f};
  // The extent its mesh shows, [min, max] corners in mm; the collision's extent when absent.
  std::optional<std::array<Point3, 2>> mesh_extent;
};

struct PlacementDef {
  std::string id;
  std::size_t asset = 0;  // index into Town::assets
  std::string feature;
  std::optional<std::string> anchor;
  Point3 position{};
  std::uint32_t yaw = 0;
  std::array<std::uint32_t, 3> scale{1000, 1000, 1000};
  std::vector<std::string> route_tags;
};

// One rectangle of the green's walkable support, split into two upward triangles.
struct SupportTile {
  std::int32_t x0, z0, x1, z1;
};

struct TownBuilding {
  std::string id;
  std::int32_t east_mm, north_mm;    // centre
  std::int32_t size_x_mm, size_z_mm;  // before rotation
  std::int32_t rotation_millideg;     // as written; may be negative or beyond a turn
};

struct Town {
  std::vector<AssetDef> assets;            // pack order
  std::vector<PlacementDef> placements;    // ascending ids
  std::vector<std::size_t> support;        // the two support placements
  std::vector<SupportTile> tiles;          // role order
  std::vector<TownBuilding> buildings;     // town order
  std::vector<std::array<std::int32_t, 2>> green_route;  // [east, north] mm, 15 points
};

// The whole town, deterministic.
Town make_town();

// Collision vertices of an asset, all shapes in order.
std::vector<Point3> all_vertices(const AssetDef& asset);

}  // namespace content_release
