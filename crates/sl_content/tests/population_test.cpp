/*
 * Checks population manifests from three sides: scaling the counts to a target total, the
 * validation rules with their exact texts, and loading from JSON files. The scaling and rule tests
 * build manifests in memory and call the method under test directly. The load test writes
 * documents to a temporary directory and goes through load, which runs parsing, then the schema
 * version check, then validation, so each bad document must be sound up to the stage it aims at.
 */
#include "sl_content/population.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace population_test {
namespace {

using testing::TempDir;
using Kind = PopulationError::Kind;

PopulationManifest manifest(std::vector<PopulationEntry> entries) { return PopulationManifest{1, std::move(entries)}; }

std::vector<std::uint32_t> counts(const PopulationManifest& m) {
  std::vector<std::uint32_t> out;
  for (const auto& e : m.entries) out.push_back(e.count);
  return out;
}

TEST(PopulationScaling, WorkedCases) {
  struct Case {
    std::vector<std::uint32_t> given;
    std::uint32_t target;
    std::vector<std::uint32_t> expected;
  };
  // Each entry but the last gets floor(count * target / total) and the last takes what is left, so
  // the sum hits the target exactly. For {1, 1, 1} and 10 that is 3, 3, then 10 - 6 = 4. The last
  // entry takes the rest even when its own count is 0, as in {1, 2, 0} to 2, and takes everything
  // when the total is 0. In the final case the product needs 64 bits.
  const Case cases[] = {
      {{1, 1, 1}, 10, {3, 3, 4}}, {{5, 0, 5}, 3, {1, 0, 2}}, {{1, 2, 0}, 2, {0, 1, 1}},
      {{3, 1, 0}, 8, {6, 2, 0}},  {{0, 0}, 7, {0, 7}},       {{12, 3}, 0, {0, 0}},
      {{4294967295u, 4294967295u}, 4294967295u, {2147483647u, 2147483648u}},
  };
  for (const auto& c : cases) {
    PopulationManifest m = manifest({});
    for (std::size_t i = 0; i < c.given.size(); ++i) m.entries.push_back({"kind" + std::to_string(i), c.given[i]});
    const PopulationManifest before = m;
    const PopulationManifest scaled = m.scaled_to(c.target);
    EXPECT_EQ(counts(scaled), c.expected);
    EXPECT_EQ(scaled.schema_version, m.schema_version);
    for (std::size_t i = 0; i < m.entries.size(); ++i) EXPECT_EQ(scaled.entries[i].archetype, m.entries[i].archetype);
    EXPECT_EQ(m, before) << "scaling leaves the source unchanged";
  }
  EXPECT_TRUE(manifest({}).scaled_to(5).entries.empty());
  EXPECT_EQ(manifest({{"a", 12}, {"b", 3}}).total(), 15u);
  // Two full 32-bit counts add up to more than 32 bits hold, so the total must be summed in a
  // wider type.
  EXPECT_EQ(manifest({{"a", 4294967295u}, {"b", 4294967295u}}).total(), 8589934590u);
}

TEST(PopulationRules, InOrderWithTheirTexts) {
  auto failure = [](const PopulationManifest& m) {
    auto r = m.validate();
    EXPECT_FALSE(r);
    // Reading error() from a result that holds a value is undefined, so an unexpected success
    // yields an empty text and fails the comparison instead.
    return r ? std::string() : r.error().to_string();
  };
  EXPECT_TRUE(manifest({{"a", 0}}).validate());
  EXPECT_EQ(failure(manifest({})),
            "population manifest is unusable: no entries; a world that boots empty has nothing for the tick to advance");
  EXPECT_EQ(failure(manifest({{"a", 1}, {"  ", 1}})), "population manifest is unusable: an entry names no archetype");
  // The repeated name in the second row is reported ahead of the blank one in the third.
  EXPECT_EQ(failure(manifest({{"guard", 1}, {"guard", 2}, {"", 1}})),
            "population manifest is unusable: archetype \"guard\" appears twice; one row per kind, or two rows "
            "disagree about the population");
  // Names are compared exactly: letter case and a trailing space make a different archetype,
  // although a name of spaces alone counts as blank.
  EXPECT_TRUE(manifest({{"guard", 1}, {"Guard", 1}, {"guard ", 1}}).validate());
}

TEST(PopulationLoad, DocumentFaults) {
  TempDir t;
  t.write("population.json",
          R"({"entries": [{"archetype": "guard", "count": 12}, {"count": 3, "archetype": "cook"}], "schema_version": 1})");
  auto ok = PopulationManifest::load(t / "population.json");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->total(), 15u);
  // Structs may also be written as arrays, with the values in field order and no names.
  t.write("arrays.json", R"([1, [["guard", 12], ["cook", 3]]])");
  auto arrays = PopulationManifest::load(t / "arrays.json");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *ok);

  // The counts -1 and 4294967296 lie just outside the unsigned 32-bit range on either side.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version": 1, "entries": [{"archetype": "a", "count": 1, "x": 0}]})",
       "unknown field `x`, expected `archetype` or `count`"},
      {R"({"schema_version": 1, "entries": [], "extra": 0})",
       "unknown field `extra`, expected `schema_version` or `entries`"},
      {R"({"schema_version": 1, "entries": [{"archetype": "a"}]})", "missing field `count`"},
      {R"({"schema_version": 1, "entries": [{"archetype": "a", "count": -1}]})", "invalid value: "},
      {R"({"schema_version": 1, "entries": [{"archetype": "a", "count": 4294967296}]})", "invalid value: "},
      {R"([1, [["a", 1, 2]]])", "invalid length 3, expected fewer elements in array"},
      {R"([1])", "invalid length 1, expected struct PopulationManifest with 2 elements"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    t.write("bad.json", text);
    auto r = PopulationManifest::load(t / "bad.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Parse);
    EXPECT_TRUE(r.error().to_string().starts_with("population " + (t / "bad.json") + " is not valid: " + message))
        << r.error().to_string();
  }
  t.write("empty.json", R"({"schema_version": 1, "entries": []})");
  auto empty = PopulationManifest::load(t / "empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::Unusable);
  // The entries are empty here too, so getting the version text shows that the version is checked
  // before the entries.
  t.write("v2.json", R"({"schema_version": 2, "entries": []})");
  auto v2 = PopulationManifest::load(t / "v2.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(), "population schema_version 2 is not readable by this binary (supports 1)");
  auto missing = PopulationManifest::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read population " + (t / "none.json") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace population_test
}  // namespace sl_content
