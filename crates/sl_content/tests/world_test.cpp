/*
 * Checks how a WorldHeader is read from JSON and which values it refuses. The load tests write
 * variants of one good text into a temporary directory, load them, and compare either the whole
 * header or the error's kind and text. The rule tests use no files: they change fields of a good
 * header in memory and call validate. The JSON text and the in-memory header hold the same ten
 * values, so a change to one must be made in the other.
 */
#include "sl_content/world.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace world_test {
namespace {

using testing::TempDir;
using Kind = WorldHeaderError::Kind;

// origin_tick is the largest unsigned 64-bit value, so a reader that passed it through a signed
// integer or a double would fail the equality checks. The line breaks and two-space indents matter
// too, because some tests search for the exact text before "layer".
constexpr const char* VALID = R"({
  "schema_version": 2, "cell_id": 7, "origin_tick": 18446744073709551615, "ticks_per_day": 24000,
  "days_per_season": 28, "seasons_per_year": 4, "world_seed": 42, "bounds_mm": 250000, "zone": "meadow",
  "layer": 0
})";

// The values are positional, in the same order as the array form of the document.
WorldHeader valid_header() { return WorldHeader{2, 7, 18446744073709551615ULL, 24000, 28, 4, 42, 250000, "meadow", 0}; }

// Returns the message of a header that must be refused. EXPECT_FALSE records a failure but carries
// on, so the early return keeps error() from being read on a success.
std::string failure(const WorldHeader& h) {
  auto r = h.validate();
  EXPECT_FALSE(r);
  if (r) return {};
  EXPECT_EQ(r.error().kind, Kind::Unusable);
  return r.error().to_string();
}

// Replaces the first match only. If the pattern is absent, find gives npos and replace throws
// std::out_of_range, so a stale pattern fails the test instead of leaving the text unedited.
std::string with(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(WorldHeaderLoad, ObjectAndArrayForms) {
  TempDir t;
  t.write("world.json", VALID);
  auto h = WorldHeader::load(t / "world.json");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, valid_header());
  // The keys run in reverse, which shows that fields are matched by name and not by position.
  t.write("reordered.json", R"({"layer": 0, "zone": "meadow", "bounds_mm": 250000, "world_seed": 42,
    "seasons_per_year": 4, "days_per_season": 28, "ticks_per_day": 24000, "origin_tick": 18446744073709551615,
    "cell_id": 7, "schema_version": 2})");
  auto reordered = WorldHeader::load(t / "reordered.json");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, valid_header());
  t.write("array.json", R"([2, 7, 18446744073709551615, 24000, 28, 4, 42, 250000, "meadow", 0])");
  auto array = WorldHeader::load(t / "array.json");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(*array, valid_header());
}

TEST(WorldHeaderLoad, ReaderMessages) {
  TempDir t;
  const std::string base = VALID;
  // Each pair is a file text with one edit and the start of the reader's message. For example,
  // cell_id 65536, one more than 16 bits can hold, is an invalid value, while 24000.0 is an
  // invalid type even though it is a whole number.
  const std::pair<std::string, std::string> cases[] = {
      {with(base, "\"layer\": 0", "\"layer\": 0, \"extra\": 1"),
       "unknown field `extra`, expected one of `schema_version`, `cell_id`, `origin_tick`, `ticks_per_day`, "
       "`days_per_season`, `seasons_per_year`, `world_seed`, `bounds_mm`, `zone`, `layer`"},
      {with(base, ",\n  \"layer\": 0", ""), "missing field `layer`"},
      {with(base, "\"cell_id\": 7", "\"cell_id\": 7, \"cell_id\": 7"), "duplicate field `cell_id`"},
      {with(base, "\"cell_id\": 7", "\"cell_id\": 65536"), "invalid value: "},
      {with(base, "\"layer\": 0", "\"layer\": -1"), "invalid value: "},
      {with(base, "\"ticks_per_day\": 24000", "\"ticks_per_day\": 24000.0"), "invalid type: "},
      {with(base, "\"ticks_per_day\": 24000", "\"ticks_per_day\": \"24000\""), "invalid type: "},
      {with(base, "\"zone\": \"meadow\"", "\"zone\": null"), "invalid type: "},
      {std::string(R"([2, 7, 0, 24000, 28, 4, 42, 250000, "meadow"])"),
       "invalid length 9, expected struct WorldHeader with 10 elements"},
      {base + "x", ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    t.write("world.json", text);
    auto r = WorldHeader::load(t / "world.json");
    // ASSERT ends the whole test, so cases after an unexpected success do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Parse);
    const std::string shown = r.error().to_string();
    EXPECT_TRUE(shown.starts_with("world header " + (t / "world.json") + " is not valid: " + message)) << shown;
    // The position differs from case to case, so only its presence is checked.
    EXPECT_NE(shown.find(" at line "), std::string::npos) << shown;
  }
  // Missing and extra keys are reported even when the version is another one.
  t.write("world.json", with(with(base, "\"schema_version\": 2", "\"schema_version\": 1"), ",\n  \"layer\": 0", ""));
  // This text has two faults, version 1 and no layer. Getting Parse shows that the missing key
  // takes precedence over the version.
  auto v1 = WorldHeader::load(t / "world.json");
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().kind, Kind::Parse);
}

TEST(WorldHeaderLoad, VersionAndReadFaults) {
  TempDir t;
  // All keys are present here, so the version is the only fault left to report.
  t.write("world.json", with(VALID, "\"schema_version\": 2", "\"schema_version\": 1"));
  auto v1 = WorldHeader::load(t / "world.json");
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().to_string(), "world header schema_version 1 is not readable by this binary (supports 2)");
  auto missing = WorldHeader::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read world header " + (t / "none.json") + ": No such file or directory (os error 2)");
  // Byte 0xE9 opens a three-byte UTF-8 sequence, but the closing quote follows it, so the text is
  // not valid UTF-8. That counts as a Read fault, not a Parse fault.
  t.write("latin1.json", with(VALID, "meadow", "m\xe9"));
  auto latin1 = WorldHeader::load(t / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, Kind::Read);
}

TEST(WorldHeaderRules, InOrderWithTheirTexts) {
  EXPECT_TRUE(valid_header().validate());
  auto h = valid_header();
  h.ticks_per_day = 0;
  EXPECT_EQ(failure(h),
            "world header is unusable: ticks_per_day is 0; a day of no ticks makes every calendar value a division "
            "by zero");
  // 100 is 4 times 24 with 4 left over, so it is refused; 24, one tick per hour, is the smallest
  // positive value that passes.
  h.ticks_per_day = 100;
  EXPECT_EQ(failure(h),
            "world header is unusable: ticks_per_day 100 is not a whole number of the 24 hours in a day, so "
            "hour_of_day would lose ticks at the last hour");
  h.ticks_per_day = 24;
  EXPECT_TRUE(h.validate());
  h.days_per_season = 0;
  EXPECT_EQ(failure(h),
            "world header is unusable: days_per_season 0 and seasons_per_year 4 must both be at least 1");
  // Starts afresh because days_per_season is still 0 and would keep the header failing.
  h = valid_header();
  for (const int bounds : {0, -5}) {
    h.bounds_mm = bounds;
    EXPECT_EQ(failure(h), "world header is unusable: bounds_mm is " + std::to_string(bounds) +
                              "; the playable square needs a positive half-extent");
  }
  // The smallest accepted bound also makes the header valid again, so the zone cases below fail on
  // the zone alone.
  h.bounds_mm = 1;
  EXPECT_TRUE(h.validate());
  for (const char* zone : {"", "   "}) {
    h.zone = zone;
    EXPECT_EQ(failure(h), "world header is unusable: zone is empty; a cell owns one authored zone (ADR-0041 decision 1)");
  }
  // The second string is the zone as the message shows it, quoted and escaped: one backslash in
  // the name appears as two, and a tab as a backslash and a t.
  const std::pair<std::string, std::string> paths[] = {
      {"zones/meadow", "\"zones/meadow\""},
      {"zones\\meadow", "\"zones\\\\meadow\""},
      {".hidden", "\".hidden\""},
      {"..", "\"..\""},
      {".a\"b\tc", "\".a\\\"b\\tc\""},
  };
  for (const auto& [zone, literal] : paths) {
    h.zone = zone;
    EXPECT_EQ(failure(h), "world header is unusable: zone " + literal +
                              " is a path rather than the stem of a document under data/zones/");
  }
  // A dot is refused at the start of a name but not inside it, and a leading space is accepted as
  // long as other text follows.
  for (const char* zone : {"meadow.v2", " meadow"}) {
    h.zone = zone;
    EXPECT_TRUE(h.validate()) << zone;
  }
}

}  // namespace
}  // namespace world_test
}  // namespace sl_content
