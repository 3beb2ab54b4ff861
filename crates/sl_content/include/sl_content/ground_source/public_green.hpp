#pragma once
// The JSON records of the public green ground's source documents: the cook document
// ("component2.json") and the collision surface documents (the assets' collision payloads).
//
// Unlike the other content documents these readers skip keys they do not know (a known key given
// twice is still refused), and refuse null everywhere: every key is required.
//
//   auto cook = read_cook(inputs.cook);            // Cook or the reader's error
//   auto surfaces = read_collision(payload_bytes);  // Collision or the reader's error
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sl_platform/json.hpp"

namespace sl_content::ground_source::public_green {

// x, y, z in millimetres (east, up, south).
using Point = std::array<std::int32_t, 3>;
// Minimum x, minimum z, maximum x, maximum z in millimetres, edges included.
using Rectangle = std::array<std::int32_t, 4>;
// x, z of a 1 m ground cell in whole metres.
using Cell = std::array<std::int32_t, 2>;
// Indices into the vertices of the same shape.
using Triangle = std::array<std::uint64_t, 3>;
using CellPair = std::array<Cell, 2>;

struct Role {
  std::string instance;
  std::string asset;
  std::string shape;
  std::uint64_t triangle = 0;
  std::array<Point, 3> vertices_eus_mm{};
  friend bool operator==(const Role&, const Role&) = default;
};

struct Closure {
  std::string instance;
  std::string asset;
  Rectangle bounds{};
  bool intersects_crop = false;
  friend bool operator==(const Closure&, const Closure&) = default;
};

struct Blocker {
  std::string instance;
  Rectangle bounds{};
  friend bool operator==(const Blocker&, const Blocker&) = default;
};

struct Building {
  std::string building;
  Rectangle bounds{};
  friend bool operator==(const Building&, const Building&) = default;
};

struct Cook {
  std::vector<Role> support_roles;
  std::vector<std::string> support_instances;
  std::vector<Cell> safe_component_cells;
  std::vector<Closure> complete_scene_closure;
  std::vector<Blocker> blockers;
  std::vector<Building> buildings;
  std::vector<CellPair> transitions;
  friend bool operator==(const Cook&, const Cook&) = default;
};

struct Shape {
  std::string id;
  std::string kind;
  std::vector<Point> vertices_mm;
  std::vector<Triangle> triangles;
  friend bool operator==(const Shape&, const Shape&) = default;
};

struct Collision {
  std::string asset_id;
  std::string schema;
  std::string basis;
  std::vector<Shape> shapes;
  friend bool operator==(const Collision&, const Collision&) = default;
};

// Reads one whole document; nothing partial is returned.
sl_platform::json::Result<Cook> read_cook(std::span<const std::uint8_t> bytes);
sl_platform::json::Result<Collision> read_collision(std::span<const std::uint8_t> bytes);

}  // namespace sl_content::ground_source::public_green
