#include "sl_content/ground_source/town.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sl_content::ground_source {
namespace ground_town_test {
namespace {

namespace json = sl_platform::json;
using E = GroundSourceError;
namespace gs = public_green;

GroundResult<std::int32_t> thousandths(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return json_thousandths(*value);
}

TEST(JsonThousandths, ExactDecimalReading) {
  struct Case {
    const char* text;
    GroundResult<std::int32_t> expected;
  };
  const Case cases[] = {
      {"12", 12000},
      {"12.5", 12500},
      {"12.50", 12500},
      {"1E2", 100000},
      {"-0.25", -250},
      {"-0.0", 0},
      {"-0", 0},
      {"0.001", 1},
      {"2147483.647", 2147483647},
      {"-2147483.647", -2147483647},
      {"2147483.648", std::unexpected(E::Arithmetic)},
      {"-2147483.648", std::unexpected(E::Arithmetic)},  // the magnitude is checked before the sign
      {"2147483648", std::unexpected(E::Document)},      // the integer part itself does not fit
      {"1.2345", std::unexpected(E::Document)},
      {"0.0001", std::unexpected(E::Document)},
      {"1e21", std::unexpected(E::Document)},
      {"1e16", std::unexpected(E::Document)},
      {"\"12\"", std::unexpected(E::Document)},
      {"null", std::unexpected(E::Document)},
      {"[12]", std::unexpected(E::Document)},
      {"18446744073709551615", std::unexpected(E::Document)},
  };
  for (const Case& c : cases) EXPECT_EQ(thousandths(c.text), c.expected) << c.text;
}

std::vector<gs::Point> square_footprint(std::int32_t hx, std::int32_t hz) {
  return {{-hx, 0, -hz}, {-hx, 0, hz}, {hx, 0, -hz}, {hx, 0, hz}};
}

TEST(PlacedBounds, WorkedValues) {
  constexpr std::array<std::uint32_t, 3> UNIT{1000, 1000, 1000};
  // 10 degrees: turn 0, residual 10000, theta 11/63, ceil(1000 + 1000 * 11/63) = 1175.
  EXPECT_EQ(placed_bounds(square_footprint(1000, 1000), {0, 42000, 0}, UNIT, 10000), (Bounds{-1175, -1175, 1175, 1175}));
  // Minima floored, maxima taken up.
  const std::vector<gs::Point> one{{1, 0, 1}};
  EXPECT_EQ(placed_bounds(one, {0, 0, 0}, {1500, 1000, 1500}, 0), (Bounds{1, 1, 2, 2}));
  // A 4 m by 2 m rectangle at a quarter turn is 2 m in x and 4 m in z, exactly.
  EXPECT_EQ(placed_bounds(square_footprint(2000, 1000), {5000, 42000, -3000}, UNIT, 90000),
            (Bounds{4000, -5000, 6000, -1000}));
  // Turn 1 carries a point east of the origin to the north of it (x' = z, z' = -x).
  const std::vector<gs::Point> east{{1000, 0, 0}};
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 90000), (Bounds{0, -1000, 0, -1000}));
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 180000), (Bounds{-1000, 0, -1000, 0}));
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 270000), (Bounds{0, 1000, 0, 1000}));
  // 45000 is quarter 1 (turn 1) with residual -45000: a symmetric margin around the translation,
  // ceil(1000 * 45000 * 22 / 1260000) = 786 across the turned axis.
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 45000), (Bounds{-786, -1000, 786, 1000}));
  // 44999 is quarter 0 with residual 44999; 315000 is quarter 4, turn 0, residual -45000.
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 44999), (Bounds{-1000, -786, 1000, 786}));
  EXPECT_EQ(placed_bounds(east, {0, 0, 0}, UNIT, 315000), (Bounds{-1000, -786, 1000, 786}));
  EXPECT_EQ(placed_bounds(std::vector<gs::Point>{}, {0, 0, 0}, UNIT, 0), std::unexpected(E::Geometry));
  // Bounds beyond 32 bits refuse.
  const std::vector<gs::Point> far{{INT32_MAX, 0, 0}};
  EXPECT_EQ(placed_bounds(far, {1, 0, 0}, UNIT, 0), std::unexpected(E::Arithmetic));
  EXPECT_EQ(placed_bounds(far, {0, 0, 0}, {10000, 1000, 1000}, 0), std::unexpected(E::Arithmetic));
}

TEST(PlacedBounds, CeilOfNegatedFloor) {
  EXPECT_EQ(ceil_i32(*connections::Ratio::new_(3, 2)), 2);
  EXPECT_EQ(ceil_i32(*connections::Ratio::new_(-3, 2)), -1);
  EXPECT_EQ(ceil_i32(connections::Ratio::from_integer(-2147483648LL)), std::unexpected(E::Arithmetic));
  EXPECT_EQ(ceil_i32(*connections::Ratio::new_(4294967293LL, 2)), 2147483647);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string town(std::string_view building, std::string_view extra_towns = "") {
  return std::string(R"({"towns":[)") + std::string(extra_towns) + R"({"id":"thistlecombe","buildings":[)" +
         std::string(building) + R"(],"routes":{"green":[]}}]})";
}

TEST(TownBuildings, ReadingAndFootprints) {
  const std::string hall = R"({"id":"hall","center":[1,2],"size_m":[4,2],"rotation_deg":-90})";
  // -90 degrees reads as 270000: x' = -z, z' = x; centre (1000, -2000).
  const std::vector<gs::Building> cook{{"hall", {0, -4000, 2000, 0}}};
  EXPECT_TRUE(check_town_buildings(bytes(town(hall)), cook));
  const std::string hall_450 = R"({"id":"hall","center":[1,2],"size_m":[4,2],"rotation_deg":450})";
  const std::vector<gs::Building> cook_90{{"hall", {0, -4000, 2000, 0}}};
  EXPECT_TRUE(check_town_buildings(bytes(town(hall_450)), cook_90));
  struct Case {
    std::string town;
    E expected;
  };
  const Case cases[] = {
      {town(R"({"id":"hall","center":[1],"size_m":[4,2],"rotation_deg":0})"), E::Document},
      {town(R"({"id":"hall","center":[1,2],"size_m":[7.001,2],"rotation_deg":0})"), E::Geometry},
      {town(R"({"id":"hall","center":[1,2],"size_m":[0,2],"rotation_deg":0})"), E::Geometry},
      {town(R"({"id":"hall","center":[1,2],"size_m":[4.0002,2],"rotation_deg":0})"), E::Document},
      {town(R"({"id":7,"center":[1,2],"size_m":[4,2],"rotation_deg":0})"), E::Ground},
      {town(hall + "," + hall), E::Ground},
      {town(R"({"id":"hall","center":[1,2],"size_m":[4,2],"rotation_deg":0})"), E::Ground},
      {R"([{"id":"thistlecombe"}])", E::Document},
      {R"({"towns":{"id":"thistlecombe"}})", E::Document},
      {R"({"towns":[{"id":"thistlecombe"},{"id":"thistlecombe","buildings":[]}]})", E::Document},
      {town(hall) + " {}", E::Document},
  };
  for (const Case& c : cases) EXPECT_EQ(check_town_buildings(bytes(c.town), cook), std::unexpected(c.expected)) << c.town;
  // The first town of that id is used; a town whose id is a number never matches.
  EXPECT_TRUE(check_town_buildings(bytes(town(hall, R"({"id":1},)")), cook));
  // The last of two members of one name counts.
  const std::string repeated = R"({"id":"barn","id":"hall","center":[1,2],"size_m":[4,2],"rotation_deg":270,"x":1})";
  EXPECT_TRUE(check_town_buildings(bytes(town(repeated)), cook));
}

std::string route_town(const std::vector<std::pair<int, int>>& points) {
  std::string route;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) route += ",";
    route += "[" + std::to_string(points[i].first) + "," + std::to_string(points[i].second) + "]";
  }
  return R"({"towns":[{"id":"thistlecombe","routes":{"green":[)" + route + "]}}]}";
}

// A 15-point square route around east -15..15 m, north 1..15 m.
std::vector<std::pair<int, int>> square_route() {
  return {{-15, 1}, {-5, 1}, {5, 1}, {15, 1}, {15, 5}, {15, 10}, {15, 15}, {5, 15},
          {-5, 15}, {-15, 15}, {-15, 12}, {-15, 9}, {-15, 6}, {-15, 4}, {-15, 2}};
}

TEST(GreenCells, CropAndRoute) {
  const std::string route = route_town(square_route());
  const std::vector<gs::Cell> inside{{0, -5}, {-14, -14}, {13, -3}};
  EXPECT_TRUE(check_green_cells(bytes(route), inside));
  // Out of range, sweep beyond the crop, sweep touching the route (x2 = 15000 - 1000 + 1398 > ...).
  for (const gs::Cell& cell : {gs::Cell{15, -2}, gs::Cell{-17, -5}, gs::Cell{0, 0}, gs::Cell{14, -5}, gs::Cell{0, -2}}) {
    EXPECT_EQ(check_green_cells(bytes(route), std::vector<gs::Cell>{cell}), std::unexpected(E::Ground))
        << cell[0] << "," << cell[1];
  }
  auto fourteen = square_route();
  fourteen.pop_back();
  EXPECT_EQ(check_green_cells(bytes(route_town(fourteen)), inside), std::unexpected(E::Ground));
  auto sixteen = square_route();
  sixteen.push_back({-15, 1});
  EXPECT_EQ(check_green_cells(bytes(route_town(sixteen)), inside), std::unexpected(E::Ground));
  EXPECT_EQ(check_green_cells(bytes(std::string(R"({"towns":[{"id":"thistlecombe","routes":{}}]})")), inside),
            std::unexpected(E::Document));
}

TEST(GreenCells, RouteEdgeTouchingASweepIsRefused) {
  // The sweep of cell (0, -5) is [-398, -5398, 1398, -3602]; a route corner on its edge.
  EXPECT_TRUE(route_edge_touches({1398, -4000}, {5000, -4000}, Bounds{-398, -5398, 1398, -3602}));
  EXPECT_FALSE(route_edge_touches({1399, -4000}, {5000, -4000}, Bounds{-398, -5398, 1398, -3602}));
}

}  // namespace
}  // namespace ground_town_test
}  // namespace sl_content::ground_source
