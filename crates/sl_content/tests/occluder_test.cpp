/*
 * Checks the hash over an occluder set, the rules that refuse a set, and the loading of one from
 * JSON. map_of builds a set whose recorded hash already matches its rows, so a test can break one
 * rule without also tripping the hash comparison. Cases with two faults at once pin an order: the
 * schema version is judged before the rules, the reveal height before the boxes, and the pitch
 * before the recorded hash.
 */
#include "sl_content/occluder.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace occluder_test {
namespace {

using testing::TempDir;
using Kind = OccluderError::Kind;

OccluderMap map_of(std::vector<OccluderBox> boxes, std::int32_t pitch = 1000, std::int32_t reveal = 1500) {
  OccluderMap m{1, pitch, reveal, "", std::move(boxes)};
  // boxes was moved from on the line above, so the hash must be taken over m.boxes; the parameter
  // no longer holds the rows.
  m.content_hash = occluder_rows_hash_text(pitch, reveal, m.boxes);
  return m;
}

// Returns an empty text when the set is accepted, so error() is not called on a success and the
// comparison in the caller fails as well.
std::string failure(const OccluderMap& m) {
  auto r = m.validate();
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().to_string();
}

TEST(OccluderHash, WorkedVectors) {
  EXPECT_EQ(occluder_rows_hash(1000, 1500, {}), 0x628d2197b807ec18ULL);
  EXPECT_EQ(occluder_rows_hash_text(1000, 1500, {}), "628d2197b807ec18");
  // The values are min x, min y, max x, max y, height and note, as the named JSON form further
  // down shows with the same hash.
  const std::vector<OccluderBox> one{{-500, -250, 500, 250, 3000, "wall"}};
  EXPECT_EQ(occluder_rows_hash(1000, 1500, one), 0x92d63ba90e9aab30ULL);
  EXPECT_EQ(map_of(one).rows_hash(), 0x92d63ba90e9aab30ULL);
}

TEST(OccluderHash, NotesAreNotHashedButOrderIs) {
  const OccluderBox a{0, 0, 10, 10, 100, "a"};
  const OccluderBox b{5, 5, 20, 20, 200, "b"};
  OccluderBox renamed = a;
  renamed.note = "another name";
  EXPECT_EQ(occluder_rows_hash(1, 1, {a, b}), occluder_rows_hash(1, 1, {renamed, b}));
  EXPECT_NE(occluder_rows_hash(1, 1, {a, b}), occluder_rows_hash(1, 1, {b, a}));
  // A map edited by swapping boxes without a new content_hash is refused.
  OccluderMap m = map_of({a, b});
  std::swap(m.boxes[0], m.boxes[1]);
  auto r = m.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::HashMismatch);
  EXPECT_EQ(r.error().recorded, occluder_rows_hash_text(1000, 1500, {a, b}));
  EXPECT_EQ(r.error().computed, occluder_rows_hash_text(1000, 1500, {b, a}));
}

TEST(OccluderRules, InOrderWithTheirTexts) {
  EXPECT_TRUE(map_of({}).validate());
  for (const int pitch : {0, -1}) {
    EXPECT_EQ(failure(map_of({}, pitch)), "the occluder set is unusable: pitch_mm is " + std::to_string(pitch) +
                                              "; a height column of no width has no occlusion to sample");
  }
  // This box is inverted, 0 mm high and unnamed, yet the reveal height is reported: it is judged
  // before the boxes.
  EXPECT_EQ(failure(map_of({{0, 0, -1, 0, 0, ""}}, 1000, 0)),
            "the occluder set is unusable: target_reveal_height_mm is 0; a target revealed at ground level is "
            "revealed through every rise, and this is the one authored tolerance the rule has (ADR-0033 decision 3)");
  // min_x equals max_x: only a maximum below its minimum is inverted, so a box of no width passes.
  EXPECT_TRUE(map_of({{10, 0, 10, 5, 1, "post"}}).validate());
  EXPECT_EQ(failure(map_of({{0, 10, 5, 9, 1, "x"}})),
            "the occluder set is unusable: occluder 0 is inverted: it covers no column and would read as authored "
            "cover that is not there");
  // Boxes are counted from 0, so the third is occluder 2. It has neither height nor note, and the
  // height is reported first; the two boxes sharing one rectangle are accepted.
  EXPECT_EQ(failure(map_of({{0, 0, 1, 1, 1, "a"}, {0, 0, 1, 1, 1, "b"}, {0, 0, 1, 1, 0, ""}})),
            "the occluder set is unusable: occluder 2 is 0 mm high; an occluder that rises nowhere hides nothing and "
            "is a row nobody meant to author");
  EXPECT_EQ(failure(map_of({{0, 0, 1, 1, 1, "   "}})),
            "the occluder set is unusable: occluder 0 carries no note; an authored wall nobody named is a vision "
            "change nobody can review");
}

TEST(OccluderRules, RecordedHashIsComparedExactly) {
  OccluderMap m = map_of({});
  const std::string good = m.content_hash;
  // The wrong forms are upper case, a 0x prefix, a leading space and a missing last digit: the
  // text is compared as it stands, not as a number.
  for (const std::string& recorded : {std::string("628D2197B807EC18"), std::string("0x628d2197b807ec18"),
                                      std::string(" 628d2197b807ec18"), std::string("628d2197b807ec1")}) {
    m.content_hash = recorded;
    auto r = m.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "the occluder set records content_hash " + recorded + " and its own rows hash to " + good +
                  ". Occluders are authored data with a recorded hash (ADR-0033 decision 4): a set whose hash does "
                  "not match the rows beside it is either an edit nobody rebaked or a set this server did not "
                  "author");
  }
  // A hash with leading zeros keeps them.
  std::int32_t h = 1;
  while (occluder_rows_hash(1000, 1500, {{0, 0, 0, 0, h, "n"}}) >> 60 != 0) ++h;
  // The loop stopped at a height whose hash has its top four bits clear, so the first of the 16
  // hex digits is 0. Without padding the text would be shorter than 16.
  const std::string padded = occluder_rows_hash_text(1000, 1500, {{0, 0, 0, 0, h, "n"}});
  EXPECT_EQ(padded.size(), 16u);
  EXPECT_EQ(padded[0], '0');
}

TEST(OccluderLoad, DocumentFaults) {
  TempDir t;
  t.write("occluders.json", R"({"schema_version": 1, "pitch_mm": 1000, "target_reveal_height_mm": 1500,
    "content_hash": "92d63ba90e9aab30",
    "boxes": [{"min_x_mm": -500, "min_y_mm": -250, "max_x_mm": 500, "max_y_mm": 250, "height_mm": 3000, "note": "wall"}]})");
  auto ok = OccluderMap::load(t / "occluders.json");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->boxes.size(), 1u);

  t.write("arrays.json", R"([1, 1000, 1500, "92d63ba90e9aab30", [[-500, -250, 500, 250, 3000, "wall"]]])");
  auto arrays = OccluderMap::load(t / "arrays.json");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *ok);

  auto missing = OccluderMap::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read occluders " + (t / "none.json") + ": No such file or directory (os error 2)");

  // The recorded hash is the right one for no boxes, so the refusal shows that a missing list is
  // not read as an empty one.
  t.write("noboxes.json", R"({"schema_version": 1, "pitch_mm": 1000, "target_reveal_height_mm": 1500,
    "content_hash": "628d2197b807ec18"})");
  auto noboxes = OccluderMap::load(t / "noboxes.json");
  ASSERT_FALSE(noboxes);
  EXPECT_EQ(noboxes.error().kind, Kind::Parse);
  EXPECT_TRUE(noboxes.error().to_string().starts_with("occluders " + (t / "noboxes.json") + " are not valid: missing field `boxes`"))
      << noboxes.error().to_string();

  // Pitch 0 and the hash "x" are wrong too, but the version is reported.
  t.write("v2.json", R"({"schema_version": 2, "pitch_mm": 0, "target_reveal_height_mm": 1500,
    "content_hash": "x", "boxes": []})");
  auto v2 = OccluderMap::load(t / "v2.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(), "occluder schema_version 2 is not readable by this binary (supports 1)");

  // With the version right, the pitch is judged before the hash "x" is compared.
  t.write("rule.json", R"({"schema_version": 1, "pitch_mm": 0, "target_reveal_height_mm": 1500,
    "content_hash": "x", "boxes": []})");
  auto rule = OccluderMap::load(t / "rule.json");
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().kind, Kind::Unusable);
}

}  // namespace
}  // namespace occluder_test
}  // namespace sl_content
