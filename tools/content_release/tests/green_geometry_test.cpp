/*
 * Checks integer ground-plane geometry in three steps, each leaning on the one before. Worked
 * cases pin how a scaled, turned and moved point set becomes a bounding box. The walkable cells
 * are then counted and their sweeps held inside the crop. Last, the built town's placements are
 * boxed the same way and tested against those sweeps.
 */
#include "green_geometry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "town.hpp"

namespace content_release {
namespace green_geometry_test {
namespace {

TEST(GreenGeometry, PlacedBoundsOfTheWorkedCases) {
  struct Case {
    const char* what;
    std::vector<Point3> points;
    Point3 translation;
    // Thousandths, so 1500 scales by 1.5; yaw is likewise in thousandths of a degree.
    std::array<std::uint32_t, 3> scale;
    std::uint32_t yaw;
    // Order is min x, min z, max x, max z; height drops out.
    Bounds expected;
  };
  const std::vector<Point3> square = {{-1000, 0, -1000}, {-1000, 0, 1000}, {1000, 0, -1000}, {1000, 0, 1000}};
  const std::vector<Point3> wide = {{-2000, 0, -1000}, {-2000, 0, 1000}, {2000, 0, -1000}, {2000, 0, 1000}};
  // Off a quarter turn, the expected margin is the leftover angle in radians with 22/7 for pi:
  // 10/180 * 22/7 = 11/63, so 1000 grows by 174.6 and rounds outward to 1175.
  const Case cases[] = {
      {"ten degrees: a margin of 11/63 of the far extent", square, {0, 0, 0}, {1000, 1000, 1000}, 10000,
       {-1175, -1175, 1175, 1175}},
      {"minima floored, maxima up to the next millimetre", {{1, 0, 1}}, {0, 0, 0}, {1500, 1000, 1500}, 0, {1, 1, 2, 2}},
      {"a quarter turn swaps the extents exactly", wide, {5000, 42000, -3000}, {1000, 1000, 1000}, 90000,
       {4000, -5000, 6000, -1000}},
      {"a turn of one carries east to north", {{1000, 0, 0}}, {0, 0, 0}, {1000, 1000, 1000}, 90000, {0, -1000, 0, -1000}},
      {"halfway takes the larger quarter, then a margin of 11/14 across", {{1000, 0, 0}}, {0, 0, 0},
       {1000, 1000, 1000}, 45000, {-786, -1000, 786, 1000}},
      {"315 degrees is turn 0 with a margin", square, {0, 0, 0}, {1000, 1000, 1000}, 315000, {-1786, -1786, 1786, 1786}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placed_bounds(c.points, c.translation, c.scale, c.yaw), c.expected);
  }
}

TEST(GreenGeometry, KernelHas193CellsAnd332Adjacencies) {
  const auto cells = kernel_cells();
  ASSERT_EQ(cells.size(), 193u);
  const std::set<Cell> set(cells.begin(), cells.end());
  std::size_t transitions = 0;
  for (const Cell& c : cells) {
    // Looking only towards +1 on each axis counts each neighbouring pair once.
    transitions += set.contains({c[0] + 1, c[1]}) + set.contains({c[0], c[1] + 1});
    // Every sweep stays inside the crop rectangle.
    const Bounds s = sweep_of(c);
    EXPECT_TRUE(s[0] >= CROP_MM[0] && s[1] >= CROP_MM[1] && s[2] <= CROP_MM[2] && s[3] <= CROP_MM[3]);
  }
  EXPECT_EQ(transitions, 332u);
  EXPECT_TRUE(bounds_intersect({0, 0, 10, 10}, {10, 10, 20, 20}));  // a shared corner counts
  EXPECT_FALSE(bounds_intersect({0, 0, 10, 10}, {11, 0, 20, 10}));
}

TEST(GreenGeometry, TownKeepsItsObstaclesOffEverySweep) {
  const Town town = make_town();
  EXPECT_EQ(town.tiles.size(), 81u);
  EXPECT_EQ(town.assets.size(), 349u);
  EXPECT_EQ(town.placements.size(), 575u);
  // Must stop here on failure, since both entries are read below.
  ASSERT_EQ(town.support.size(), 2u);
  for (std::size_t i = 0; i < town.placements.size(); ++i) {
    // The two support placements are exempt from the overlap check.
    if (i == town.support[0] || i == town.support[1]) continue;
    const PlacementDef& p = town.placements[i];
    const Bounds b = placed_bounds(all_vertices(town.assets[p.asset]), p.position, p.scale, p.yaw);
    // Touching counts as overlap, so an obstacle needs a real gap from each sweep.
    for (const Cell& c : kernel_cells()) EXPECT_FALSE(bounds_intersect(b, sweep_of(c))) << p.id;
  }
}

}  // namespace
}  // namespace green_geometry_test
}  // namespace content_release
