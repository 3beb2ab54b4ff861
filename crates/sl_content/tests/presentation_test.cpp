/*
 * Pins down the presentation catalog: its identity hash, its id lookup, the validation rules in
 * order with their texts, and its JSON form in both directions. Most tests build small catalogs
 * through def and catalog, changing just the field under test, and invalid_text turns a refusal
 * into its message. The load tests write files to a temporary directory and tell apart the
 * failures of reading, parsing, version and validation by error kind. Several inputs break two
 * rules at once, because the error that comes back then proves which check runs first.
 */
#include "sl_content/presentation.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace presentation_test {
namespace {

using testing::TempDir;
using Kind = CatalogError::Kind;

// The defaults form a valid definition for a nonzero id, so a test spells out the arguments up to
// the one it breaks and the rest cannot cause the refusal.
PresentationDef def(std::uint16_t id, std::string semantic = "villager", std::int32_t height = 1700,
                    GroundAnchor anchor = GroundAnchor::Feet, std::string clip = "idle",
                    std::vector<WornPiece> wears = {}) {
  return PresentationDef{id, std::move(semantic), height, anchor, std::move(clip), std::move(wears)};
}

PresentationCatalog catalog(std::vector<PresentationDef> defs) {
  return PresentationCatalog{1, "town", 3, std::move(defs)};
}

std::string invalid_text(const PresentationCatalog& c) {
  auto r = c.validate();
  EXPECT_FALSE(r);
  // The expectation above does not stop the function, so a catalog that passes must leave here
  // before error() is read from a result that has none.
  if (r) return {};
  EXPECT_EQ(r.error().kind, Kind::Invalid);
  return r.error().to_string();
}

// The hash values are fixed literals. A change to the hashed fields, their encoding or their order
// shows up here even if it is consistent with itself, which the comparison tests below would not
// notice.
TEST(PresentationCatalog, WorkedIdentityVectors) {
  const auto one = catalog({def(1, "a", 1, GroundAnchor::Feet, "b")});
  EXPECT_EQ(one.identity(), (sl_intent::CatalogIdentity{3, 0x2e028b05a107aee8ULL}));
  const auto two = catalog({def(2, "warrior", 1800, GroundAnchor::Centre, "idle", {{"head", "helm"}, {"body", "coat"}})});
  EXPECT_EQ(two.identity().semantic_hash, 0x90f3565502528080ULL);
}

// Each variant is a copy of one catalog with a single kind of change, so a differing or equal
// identity points at that change alone.
TEST(PresentationCatalog, IdentityIgnoresOrderAndNonHashedFields) {
  auto a = catalog({def(5, "x", 10, GroundAnchor::Feet, "idle", {{"head", "helm"}, {"body", "coat"}}), def(2, " y ")});
  // Both levels are reordered, the definitions and the worn pieces inside definition 5, so the
  // hash has to sort or otherwise neutralise each of them.
  auto reordered = catalog({def(2, " y "), def(5, "x", 10, GroundAnchor::Feet, "idle", {{"body", "coat"}, {"head", "helm"}})});
  EXPECT_EQ(a.identity(), reordered.identity());
  auto renamed = a;
  renamed.catalog_id = "other";
  renamed.schema_version = 7;
  EXPECT_EQ(renamed.identity(), a.identity());
  auto reversioned = a;
  // The catalog version is carried beside the hash and is not mixed into it: 3 becomes 9 in the
  // identity while the hash stays equal.
  reversioned.catalog_version = 9;
  EXPECT_EQ(reversioned.identity().semantic_hash, a.identity().semantic_hash);
  EXPECT_EQ(reversioned.identity().version, 9u);
  auto changed = a;
  changed.definitions[0].wears[0].asset = "helm2";
  EXPECT_NE(changed.identity(), a.identity());
  auto trimmed = a;
  trimmed.definitions[1].semantic = "y";
  EXPECT_NE(trimmed.identity(), a.identity()) << "semantic is hashed as stored, spaces included";
}

TEST(PresentationCatalog, IdsAndHasId) {
  // The definitions are out of order on purpose, since ids() has to return them ascending as 3, 5,
  // 9.
  const auto c = catalog({def(9), def(3), def(5)});
  const auto ids = c.ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].raw(), 3);
  EXPECT_EQ(ids[1].raw(), 5);
  EXPECT_EQ(ids[2].raw(), 9);
  EXPECT_FALSE(c.has_id(*sl_intent::PresentationDefId::from_raw(4)));
  EXPECT_TRUE(c.has_id(*sl_intent::PresentationDefId::from_raw(5)));
}

TEST(PresentationCatalog, RulesInOrderWithTheirTexts) {
  EXPECT_TRUE(catalog({def(1)}).validate());
  // The id is made of whitespace, not left empty, which shows that the check ignores blanks while
  // the message still prints the id as stored.
  auto blank_id = catalog({def(1)});
  blank_id.catalog_id = " \t";
  EXPECT_EQ(invalid_text(blank_id), "presentation catalog  \t: catalog_id is empty");
  EXPECT_EQ(invalid_text(catalog({})),
            "presentation catalog town: the catalog holds no definition, so every disclosed identity would refuse");
  // Both definitions share id 0, so this input also breaks the duplicate rule. The reserved id is
  // the one reported.
  EXPECT_EQ(invalid_text(catalog({def(0), def(0)})),
            "presentation catalog town: a definition claims the reserved id 0; zero means `no definition` on the "
            "wire and in a keyframe, so an authored zero would be indistinguishable from an absent field");
  EXPECT_EQ(invalid_text(catalog({def(7), def(7)})),
            "presentation catalog town: two definitions claim id 7; a public id names one appearance, and a "
            "duplicate makes which one arbitrary");
  EXPECT_EQ(invalid_text(catalog({def(4, "   ")})),
            "presentation catalog town: definition 4 has an empty semantic name, so nothing says what it is");
  // Surrounding spaces are accepted as long as something else remains in the name.
  EXPECT_TRUE(catalog({def(4, " a ")}).validate());
  for (const int height : {0, -5}) {
    EXPECT_EQ(invalid_text(catalog({def(4, "v", height)})),
              "presentation catalog town: definition 4 has height_mm " + std::to_string(height) +
                  "; the height is the common physical scale a sprite and a mesh are both cut to, and a "
                  "non-positive one is content nobody authored on purpose");
  }
  // One millimetre is the smallest height that passes, next to the refused 0 above.
  EXPECT_TRUE(catalog({def(4, "v", 1)}).validate());
  EXPECT_EQ(invalid_text(catalog({def(4, "v", 1, GroundAnchor::Feet, "\n")})),
            "presentation catalog town: definition 4 names no default clip");

  std::vector<WornPiece> pieces;
  // Each slot name is different, so the 24 pieces cannot trip the rule of one piece per slot.
  for (int i = 0; i < 24; ++i) pieces.push_back({"slot" + std::to_string(i), "asset"});
  EXPECT_TRUE(catalog({def(4, "v", 1, GroundAnchor::Feet, "idle", pieces)}).validate());
  pieces.push_back({"", ""});  // the bound is checked before any piece
  EXPECT_EQ(invalid_text(catalog({def(4, "v", 1, GroundAnchor::Feet, "idle", pieces)})),
            "presentation catalog town: definition 4 wears 25 piece(s) and the bound is 24: a loadout fills at most "
            "one of each authored slot, and a list past the bound is a loadout nobody assembled");
  EXPECT_EQ(invalid_text(catalog({def(4, "v", 1, GroundAnchor::Feet, "idle", {{"head", ""}})})),
            "presentation catalog town: definition 4 wears a piece with an empty slot or asset");
  // Slots that differ in letter case are two slots, so both pieces may be worn.
  EXPECT_TRUE(catalog({def(4, "v", 1, GroundAnchor::Feet, "idle", {{"head", "a"}, {"Head", "b"}})}).validate());
  EXPECT_EQ(invalid_text(catalog({def(4, "v", 1, GroundAnchor::Feet, "idle", {{"head", "a"}, {"head", "b"}})})),
            "presentation catalog town: definition 4 wears two pieces in slot head; a slot holds one piece, and two "
            "would make which one is drawn arbitrary");
}

TEST(PresentationCatalog, DefinitionCountBound) {
  PresentationCatalog c = catalog({});
  c.definitions.reserve(65536);
  // The ids 1 to 65535 use up every nonzero 16-bit value. The counter is wider than the id because
  // a 16-bit one would wrap from 65535 to 0 and the loop would not end.
  for (std::uint32_t i = 1; i <= 65535; ++i) c.definitions.push_back(def(static_cast<std::uint16_t>(i), "s", 1, GroundAnchor::Feet, "c"));
  EXPECT_TRUE(c.validate());
  // This definition also repeats id 1, so the expected kind shows that the count is checked before
  // duplicates.
  c.definitions.push_back(def(1));
  auto r = c.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TooManyDefinitions);
  EXPECT_EQ(r.error().count, 65536u);
  EXPECT_EQ(r.error().limit, 65535u);
  EXPECT_EQ(r.error().to_string(),
            "the catalog holds 65536 definitions and a public presentation id names at most 65535");
}

// Shared by the load tests, some of which edit it by searching for exact fragments. Its spacing
// and key order must stay in step with those fragments. The second definition leaves out its worn
// pieces to cover the default.
constexpr const char* VALID = R"({
  "schema_version": 1,
  "catalog_id": "town",
  "catalog_version": 3,
  "definitions": [
    {"id": 2, "semantic": "warrior", "height_mm": 1800, "ground_anchor": "centre", "default_clip": "idle",
     "wears": [{"slot": "head", "asset": "helm"}, {"slot": "body", "asset": "coat"}]},
    {"id": 1, "semantic": "a", "height_mm": 1, "ground_anchor": "feet", "default_clip": "b"}
  ]
})";

TEST(PresentationCatalogLoad, LoadsAndWritesItsForm) {
  TempDir t;
  t.write("presentation_catalog.json", VALID);
  auto c = PresentationCatalog::load(t / "presentation_catalog.json");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->definitions.size(), 2u);
  EXPECT_TRUE(c->definitions[1].wears.empty());
  EXPECT_EQ(c->definitions[0].ground_anchor, GroundAnchor::Centre);
  // Writing keeps the definitions in document order, 2 before 1, uses a fixed field order, and
  // spells out an empty wears list that the input had omitted.
  EXPECT_EQ(sl_platform::json::write(c->to_json()),
            R"({"schema_version":1,"catalog_id":"town","catalog_version":3,"definitions":[)"
            R"({"id":2,"semantic":"warrior","height_mm":1800,"ground_anchor":"centre","default_clip":"idle",)"
            R"("wears":[{"slot":"head","asset":"helm"},{"slot":"body","asset":"coat"}]},)"
            R"({"id":1,"semantic":"a","height_mm":1,"ground_anchor":"feet","default_clip":"b","wears":[]}]})");

  // Array forms, a definition array stopping before `wears`, and an anchor as {"name": null}.
  t.write("arrays.json",
          R"([1, "town", 3, [[2, "warrior", 1800, {"centre": null}, "idle", [["head", "helm"], ["body", "coat"]]],)"
          R"( [1, "a", 1, "feet", "b"]]])");
  auto arrays = PresentationCatalog::load(t / "arrays.json");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *c);
}

TEST(PresentationCatalogLoad, ReadParseAndVersionFaults) {
  TempDir t;
  auto missing = PresentationCatalog::load(t / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Read);
  EXPECT_EQ(missing.error().to_string(), t / "none.json" + ": No such file or directory (os error 2)");

  // A lone byte e9 is not valid UTF-8. Such a file fails as a read error, before any JSON parsing
  // is attempted.
  t.write("latin1.json", "{\"catalog_id\": \"caf\xe9\"}");
  auto latin1 = PresentationCatalog::load(t / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, Kind::Read);

  const std::string base = VALID;
  // Each pair replaces one fragment of the valid document. The cases are an unknown key, ids
  // outside 16 bits, anchor names that match nothing (letter case counts), a repeated key and a
  // missing one.
  const std::pair<std::string, std::string> parse_cases[] = {
      {R"("default_clip": "b")", R"("default_clip": "b", "extra": 1)"},
      {R"("id": 1,)", R"("id": 70000,)"},
      {R"("id": 1,)", R"("id": -1,)"},
      {R"("ground_anchor": "feet")", R"("ground_anchor": "head")"},
      {R"("ground_anchor": "feet")", R"("ground_anchor": "Feet")"},
      {R"("catalog_version": 3,)", R"("catalog_version": 3, "catalog_version": 3,)"},
      {R"("catalog_version": 3,)", ""},
  };
  for (const auto& [from, to] : parse_cases) {
    SCOPED_TRACE(to);
    std::string text = base;
    // If a fragment is no longer in the document, find returns npos and replace throws, so a stale
    // case cannot pass unnoticed.
    text.replace(text.find(from), from.size(), to);
    t.write("bad.json", text);
    auto r = PresentationCatalog::load(t / "bad.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Parse);
    EXPECT_TRUE(r.error().to_string().starts_with(t / "bad.json" + ": ")) << r.error().to_string();
    EXPECT_NE(r.error().detail.find(" at line "), std::string::npos) << r.error().detail;
  }

  std::string v2 = base;
  // The 19 is the length of the searched text, both quotes included, and must change along with
  // it.
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  t.write("v2.json", v2);
  auto version = PresentationCatalog::load(t / "v2.json");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, Kind::UnknownSchemaVersion);
  EXPECT_EQ(version.error().to_string(),
            "presentation catalog schema_version 2; this build reads 1. An unknown version is refused by name rather "
            "than defaulted (Law 5, ADR-0018)");
  // An unknown key is a Parse error even in a document of another version.
  t.write("v2extra.json", v2.substr(0, v2.size() - 2) + ", \"extra\": true\n}");
  auto v2extra = PresentationCatalog::load(t / "v2extra.json");
  ASSERT_FALSE(v2extra);
  EXPECT_EQ(v2extra.error().kind, Kind::Parse);

  t.write("empty.json", R"({"schema_version": 1, "catalog_id": "town", "catalog_version": 3, "definitions": []})");
  auto empty = PresentationCatalog::load(t / "empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::Invalid);
}

}  // namespace
}  // namespace presentation_test
}  // namespace sl_content
