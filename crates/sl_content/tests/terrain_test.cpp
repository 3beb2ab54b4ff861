/*
 * Checks terrain maps in two stages: the rules a decoded map must meet, with their exact messages
 * and precedence, and then loading from a file. The rule tests build maps in memory, so neither
 * JSON nor the disk plays a part; the load tests write each document to a temporary directory and
 * look at the result or the error kind and text.
 */
#include "sl_content/terrain.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace terrain_test {
namespace {

using testing::TempDir;

// The leading 1 is the schema version. A valid pitch and cost with no regions gives a map that
// passes every rule.
TerrainMap map_of(std::int32_t pitch, std::uint8_t cost, std::vector<TerrainRegion> regions = {}) {
  return TerrainMap{1, pitch, cost, std::move(regions)};
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A map that validates returns an empty text, so the caller's comparison fails too.
std::string failure(const TerrainMap& m) {
  auto r = m.validate();
  EXPECT_FALSE(r);
  if (r) return {};
  EXPECT_EQ(r.error().kind, TerrainError::Kind::Unusable);
  return r.error().to_string();
}

TEST(TerrainRules, InOrderWithTheirTexts) {
  EXPECT_TRUE(map_of(1, 1).validate());
  EXPECT_TRUE(map_of(1000, 4).validate());
  // Cost 0 is refused as well, so these maps break two rules and show that the pitch is reported
  // first.
  for (const int pitch : {0, -1000}) {
    EXPECT_EQ(failure(map_of(pitch, 0)), "terrain is unusable: pitch_mm is " + std::to_string(pitch) +
                                             "; a navigation cell of no width has no gradient");
  }
  for (const int cost : {0, 5}) {
    EXPECT_EQ(failure(map_of(1000, static_cast<std::uint8_t>(cost))),
              "terrain is unusable: default_cost is " + std::to_string(cost) +
                  "; the open world must be passable and cost at most 4 (ADR-0016: a terrain cost of 1 to 4)");
  }
  // Equal minimum and maximum are accepted, and so is cost 0 in a region, although the default
  // cost may not be 0.
  EXPECT_TRUE(map_of(1000, 1, {{0, 0, 0, 0, 0, "pond"}}).validate());
  // Region 1 has both a cost of 9 and a blank note; the cost wins.
  EXPECT_EQ(failure(map_of(1000, 1, {{0, 0, 1, 1, 1, "a"}, {0, 0, 1, 1, 9, " "}})),
            "terrain is unusable: region 1 costs 9, past the 4 ceiling ADR-0016 integrates fields over");
  // Only the x range runs backwards (1 to 0), which is enough; the empty note comes later.
  EXPECT_EQ(failure(map_of(1000, 1, {{1, 0, 0, 5, 1, ""}})),
            "terrain is unusable: region 0 is inverted: it covers no cell and would read as authored terrain that is "
            "not there");
  // A note of white space counts as no note.
  EXPECT_EQ(failure(map_of(1000, 1, {{0, 0, 1, 1, 1, "\t"}})),
            "terrain is unusable: region 0 carries no note; a blocked rectangle nobody named is a denial of service "
            "authored in JSON (ADR-0016 § Abuse)");
}

TEST(TerrainLoad, DocumentFaults) {
  TempDir t;
  t.write("terrain.json", R"({"schema_version": 1, "pitch_mm": 1000, "default_cost": 1,
    "regions": [{"min_x_mm": 0, "min_y_mm": 0, "max_x_mm": 10, "max_y_mm": 10, "cost": 0, "note": "pond"}]})");
  auto ok = TerrainMap::load(t / "terrain.json");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // Structs may also be written as arrays in member order, and must then decode to an equal map.
  t.write("arrays.json", R"([1, 1000, 1, [[0, 0, 10, 10, 0, "pond"]]])");
  auto arrays = TerrainMap::load(t / "arrays.json");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *ok);

  t.write("short.json", R"([1, 1000, 1])");
  auto short_array = TerrainMap::load(t / "short.json");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().to_string().find("invalid length 3, expected struct TerrainMap with 4 elements"),
            std::string::npos)
      << short_array.error().to_string();

  // Both values lie just outside eight unsigned bits, so they must fail decoding rather than wrap
  // to 0 or 255.
  for (const char* cost : {"256", "-1"}) {
    t.write("cost.json", std::string(R"({"schema_version": 1, "pitch_mm": 1000, "default_cost": 1,
      "regions": [{"min_x_mm": 0, "min_y_mm": 0, "max_x_mm": 10, "max_y_mm": 10, "cost": )") + cost +
                             R"(, "note": "x"}]})");
    auto r = TerrainMap::load(t / "cost.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TerrainError::Kind::Parse);
    EXPECT_TRUE(r.error().to_string().starts_with("terrain " + (t / "cost.json") + " is not valid: "));
  }
  t.write("latin1.json", "{\"schema_version\": 1, \"x\": \"\xe9\"}");
  auto latin1 = TerrainMap::load(t / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, TerrainError::Kind::Parse) << "bytes are decoded, so bad UTF-8 is a Parse error";

  // Pitch 0 and cost 0 would be unusable too, so the message shows that the version is checked
  // before the rules.
  t.write("v2.json", R"({"schema_version": 2, "pitch_mm": 0, "default_cost": 0, "regions": []})");
  auto v2 = TerrainMap::load(t / "v2.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(), "terrain schema_version 2 is not readable by this binary (supports 1)");

  auto missing = TerrainMap::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read terrain " + (t / "none.json") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace terrain_test
}  // namespace sl_content
