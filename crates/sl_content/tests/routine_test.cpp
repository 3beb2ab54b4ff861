/*
 * Checks the validation and loading of daily routines: timelines of entries that name declared
 * locations. routine() is a valid document in memory and VALID is the same one as JSON, so the
 * load tests can compare the two. The rule tests break one part of a copy and match the full error
 * text through rule_text(). The load tests write files to a temporary directory and check the
 * accepted forms, the parse errors and which fault is reported first when a file has several.
 */
#include "sl_content/routine.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace routine_test {
namespace {

using testing::TempDir;
using Kind = RoutineError::Kind;

// Two entries, 0 to 100 and 100 to 200, so the timeline covers 200 ticks. Any change here must
// also be made in VALID and in the array form below, which are compared with it.
RoutineDoc routine() {
  return RoutineDoc{1, "dawn_shift", "baker", 10,
                    {{"oven", 0, 0}, {"market", 5000, -2000}},
                    {{0, 100, "baking", "oven", std::nullopt}, {100, 100, "selling", "market", "sell.lua"}}};
}

// Returns the text of the broken rule. If the document is valid after all, the check fails and an
// empty string is returned, because error() must not be read on a result that holds a value.
std::string rule_text(const RoutineDoc& doc) {
  auto r = doc.validate();
  EXPECT_FALSE(r);
  if (r) return {};
  EXPECT_EQ(r.error().kind, Kind::Rule);
  return r.error().to_string();
}

TEST(RoutineRules, CoverageOfTheDay) {
  const RoutineDoc doc = routine();
  EXPECT_TRUE(doc.validate());
  EXPECT_TRUE(doc.check_covers_day(200));
  // validate() knows nothing of the length of a day, so a valid routine can still be too short:
  // 200 ticks against 250 is an error of its own kind, which also carries the covered total.
  auto r = doc.check_covers_day(250);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::DayCoverage);
  EXPECT_EQ(r.error().covered, 200u);
  EXPECT_EQ(r.error().to_string(),
            "routine dawn_shift covers 200 ticks and a day is 250; a timeline must tile the day with no gaps and no "
            "overlaps, and an NPC in a gap would be defaulted into a silent idle (ADR-0015 § Abuse)");
}

TEST(RoutineRules, InOrderWithTheirTexts) {
  auto doc = routine();
  // A blank id counts as empty, and the message prints it unchanged, which is why there are two
  // spaces before the colon.
  doc.id = " ";
  EXPECT_EQ(rule_text(doc), "routine  : id is empty");
  doc = routine();
  doc.archetype = "";
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: archetype is empty");
  doc = routine();
  // The entries now name tags that no longer exist, but the empty list is reported first.
  doc.locations.clear();
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: no locations; every entry names a tag and a tag that resolves to "
                            "nothing is an NPC walking to nowhere");
  doc = routine();
  doc.locations[1].tag = "\n";
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: location 1 has an empty tag");
  doc = routine();
  // Neither oven nor market is declared here, so the repeated tag must be found before the entries
  // are matched to their locations.
  doc.locations = {{"a", 0, 0}, {"b", 0, 0}, {"a", 1, 1}};
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: location tag a is declared twice; a tag that resolves to two points "
                            "is two different days");
  // Tags are compared exactly: "a" and " a" are two tags, although a tag of blanks alone counts as
  // empty. Several tags may share one point.
  doc.locations = {{"a", 0, 0}, {" a", 0, 0}, {"oven", 0, 0}, {"market", 0, 0}};
  EXPECT_TRUE(doc.validate());
  doc = routine();
  doc.entries.clear();
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: the timeline is empty; a routine with no entry tiles no day");
  doc = routine();
  doc.entries[1].duration_ticks = 0;
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: entry 1 lasts 0 ticks; an entry nothing is ever inside is a "
                            "transition into itself");
  doc = routine();
  // The end of the previous entry counts as 0 before the first one, so a timeline has to start at
  // tick 0.
  doc.entries[0].start_tick_of_day = 5;
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: entry 0 starts at 5 and the previous one ends at 0; the timeline "
                            "must tile the day with no gap and no overlap");
  doc = routine();
  // Entry 0 ends at 100, so entry 1 must start at exactly 100. Starting at 90 or at 110 breaks the
  // same rule with the same wording.
  doc.entries[1].start_tick_of_day = 90;  // overlap
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: entry 1 starts at 90 and the previous one ends at 100; the timeline "
                            "must tile the day with no gap and no overlap");
  doc.entries[1].start_tick_of_day = 110;  // gap
  EXPECT_NE(rule_text(doc).find("entry 1 starts at 110 and the previous one ends at 100"), std::string::npos);
  doc = routine();
  doc.entries[0].state = "";
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: entry 0 has an empty state");
  doc = routine();
  // Tags are case-sensitive, and the message lists the declared ones in their order.
  doc.entries[1].location_tag = "Market";
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: entry 1 names location tag Market, which this routine does not "
                            "declare; it declares [oven, market]");
  doc = routine();
  // The jitter must be strictly below the shortest entry, here 100 ticks: 100 is refused, while 99
  // and 0 pass.
  doc.jitter_span_ticks = 100;
  EXPECT_EQ(rule_text(doc), "routine dawn_shift: jitter_span_ticks is 100 and the shortest entry lasts 100; a jitter "
                            "as wide as an entry would slip an NPC past the entry after next and reorder its day");
  doc.jitter_span_ticks = 99;
  EXPECT_TRUE(doc.validate());
  doc.jitter_span_ticks = 0;
  EXPECT_TRUE(doc.validate());
}

// The load tests edit this text by searching for exact pieces, so spacing and key order matter. A
// piece that is not found makes replace() throw.
constexpr const char* VALID = R"({
  "schema_version": 1, "id": "dawn_shift", "archetype": "baker", "jitter_span_ticks": 10,
  "locations": [{"tag": "oven", "x_mm": 0, "z_mm": 0}, {"tag": "market", "x_mm": 5000, "z_mm": -2000}],
  "entries": [
    {"start_tick_of_day": 0, "duration_ticks": 100, "state": "baking", "location_tag": "oven", "leaf": null},
    {"start_tick_of_day": 100, "duration_ticks": 100, "state": "selling", "location_tag": "market", "leaf": "sell.lua"}
  ]
})";

TEST(RoutineLoad, FormsAndStem) {
  TempDir t;
  t.write("routines/dawn_shift.json", VALID);
  auto doc = RoutineDoc::load(t / "routines/dawn_shift.json");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc, routine());
  // The same document with positional arrays instead of objects. The first entry stops after its
  // location tag, and the absent leaf must load as no leaf, just like the null above.
  t.write("arrays/dawn_shift.json", R"([1, "dawn_shift", "baker", 10, [["oven", 0, 0], ["market", 5000, -2000]],
    [[0, 100, "baking", "oven"], [100, 100, "selling", "market", "sell.lua"]]])");
  auto arrays = RoutineDoc::load(t / "arrays/dawn_shift.json");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, routine());

  std::string no_leaf = VALID;
  // Cuts the 14 characters of the first leaf field, comma included, so what remains is valid JSON.
  no_leaf.replace(no_leaf.find(", \"leaf\": null"), 14, "");
  t.write("noleaf/dawn_shift.json", no_leaf);
  EXPECT_TRUE(RoutineDoc::load(t / "noleaf/dawn_shift.json"));

  // The stem differs from the id in one capital letter, which is enough for a mismatch.
  t.write("routines/Dawn_shift.json", VALID);
  auto mismatch = RoutineDoc::load(t / "routines/Dawn_shift.json");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, Kind::IdMismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "routine " + (t / "routines/Dawn_shift.json") +
                " declares id dawn_shift but its file stem is Dawn_shift; the on-disk directory is the source of "
                "truth, so the two may not disagree (ADR-0025)");
  // The stem is the name without its last extension.
  t.write("routines/dawn_shift.v2.json", VALID);
  auto dotted = RoutineDoc::load(t / "routines/dawn_shift.v2.json");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().stem, "dawn_shift.v2");
}

TEST(RoutineLoad, DocumentFaults) {
  TempDir t;
  const std::string base = VALID;
  // Replaces the first match alone, in a fresh copy of the valid text, so the faults do not add up
  // from case to case.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The messages are beginnings, not whole texts. The last case puts the byte e9 before an r,
  // which is not valid UTF-8; its message is empty, so the test asks for a parse error without
  // fixing the wording.
  const std::pair<std::string, std::string> cases[] = {
      {with("\"leaf\": \"sell.lua\"", "\"leaf\": 3"), "invalid type: "},
      {with("\"x_mm\": 0,", "\"x_mm\": 0, \"y_mm\": 0,"), "unknown field `y_mm`"},
      {with("\"jitter_span_ticks\": 10,", "\"jitter_span_ticks\": 10, \"extra\": 1,"), "unknown field `extra`"},
      {with("\"state\": \"baking\",", "\"state\": \"baking\", \"state\": \"x\","), "duplicate field `state`"},
      {with("\"archetype\": \"baker\",", ""), "missing field `archetype`"},
      {with("baker", "bak\xe9r"), ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // The file name matches the id, so a stem mismatch cannot hide the parse error.
    t.write("dawn_shift.json", text);
    auto r = RoutineDoc::load(t / "dawn_shift.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Parse);
    EXPECT_TRUE(r.error().to_string().starts_with("routine " + (t / "dawn_shift.json") + " is not valid: " + message))
        << r.error().to_string();
  }
  // The version comes before the stem and the rules.
  t.write("other.json", with("\"schema_version\": 1", "\"schema_version\": 2"));
  // This file has two faults, version 2 and a stem of other against the id dawn_shift, and the
  // version must be the one reported.
  auto v2 = RoutineDoc::load(t / "other.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(), "routine " + (t / "other.json") +
                                        " declares schema_version 2; this binary supported 1. An unknown version "
                                        "fails loudly (ADR-0018 rule 2)");
  // The stem comes before the rules.
  t.write("other.json", with("\"archetype\": \"baker\"", "\"archetype\": \"\""));
  auto stem = RoutineDoc::load(t / "other.json");
  ASSERT_FALSE(stem);
  EXPECT_EQ(stem.error().kind, Kind::IdMismatch);
  // A file that cannot be opened has its own wording, with the system's error text and number: 2
  // is the POSIX code for a missing file.
  auto missing = RoutineDoc::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read routine " + (t / "none.json") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace routine_test
}  // namespace sl_content
