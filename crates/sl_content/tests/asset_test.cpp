/*
 * Exercises admit_zone_assets, which reads a zone document from disk, decodes it with its map and
 * checks the references between its parts. The fixture class writes each document to one path in a
 * temporary directory and admits it from there, so the path in the messages is known. The tests
 * cover the stages in turn: the size cap and read failures, decoding failures, and then the
 * admission rules in their fixed order. Nearly all documents start as fixture_zone_assets, a valid
 * zone, and differ from it by a small edit.
 */
#include "sl_content/asset.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/world_content.hpp"

namespace sl_content {
namespace asset_test {
namespace {

namespace json = sl_platform::json;
using testing::array;
using testing::at;
using testing::fixture_zone_assets;
using testing::object;
using testing::TempDir;
using testing::text_of;

// GoogleTest builds a new object for each test, so tests do not share a directory. Within one
// test, documents go to the same path and each replaces the last.
class ZoneAssetsTest : public ::testing::Test {
 protected:
  std::expected<ZoneAssets, ZoneDocumentError> admit_text(std::string_view text) {
    dir.write("zones/green.json", text);
    return admit_zone_assets(path());
  }
  std::expected<ZoneAssets, ZoneDocumentError> admit(const json::Value& doc) { return admit_text(text_of(doc)); }
  std::string path() const { return dir / "zones/green.json"; }

  TempDir dir;
};

// Returns a reference into the document, so assigning through it edits the document itself. The
// first match wins, and an id that is not there throws, which GoogleTest reports as a failed test.
json::Value& asset_named(json::Value& doc, std::string_view id) {
  for (json::Value& a : at(doc, "assets").as_array()) {
    if (at(a, "id").as_string() == id) return a;
  }
  throw std::out_of_range("no asset");
}

TEST_F(ZoneAssetsTest, AdmitsTheWholeDocument) {
  auto admitted = admit(fixture_zone_assets());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
  EXPECT_EQ(admitted->zone, "green");
  EXPECT_EQ(admitted->fog.colour_rgb, 8421504u);
  EXPECT_EQ(admitted->camera.rig, "orbit");
  EXPECT_EQ(admitted->assets.size(), 3u);
  EXPECT_EQ(admitted->assets[2].borrowed_clips[0].member, "torch");
  EXPECT_EQ(admitted->map.spawns[0].rare_archetype, "guard");
  EXPECT_EQ(admitted->map.residents, ResidentAnchor::Extent);
}

// Separates members that may be left out from those that must be present; the missing portals and
// map cases in DecodingRefusals cover the other side.
TEST_F(ZoneAssetsTest, AbsentListsAndMapMembersTakeTheirDefaults) {
  json::Value doc = fixture_zone_assets();
  for (json::Value& a : at(doc, "assets").as_array()) {
    testing::erase(a, "clips");
    testing::erase(a, "borrowed_clips");
    testing::erase(a, "binds_to");
  }
  // The library's clips have to go too: they name clips declared by the assets, and with those
  // lists erased the document would be refused for an undeclared clip.
  at(at(doc, "library"), "clips") = json::Value::array();
  json::Value& map = at(doc, "map");
  testing::erase(map, "spawns");
  testing::erase(map, "residents");
  testing::erase(map, "placements");
  auto admitted = admit(doc);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
  EXPECT_TRUE(admitted->assets[0].clips.empty());
  EXPECT_TRUE(admitted->assets[2].borrowed_clips.empty());
  EXPECT_TRUE(admitted->map.spawns.empty());
  EXPECT_TRUE(admitted->map.placements.empty());
  EXPECT_EQ(admitted->map.residents, ResidentAnchor::Extent);
}

struct AdmissionCase {
  const char* name;
  std::function<void(json::Value&)> edit;
  std::string message;  // after the path and ": "; empty: admitted
};

// The first broken rule is the one reported. The cases fix this order: version, ground, borrowed
// clips, library clips, the map's own rules, and then the assets its placements name.
TEST_F(ZoneAssetsTest, AdmissionOrder) {
  // Shared endings of two messages, kept here so the cases show only the value that differs.
  const std::string not_import = ", and this kind admits only a clip name this asset does not already import itself";
  const std::string own_clip = ", and this kind admits only a clip this asset's own clips array declares";
  // Two cases with an empty message mark what is allowed: a second asset with the same id is
  // admitted, while the same clip bound twice is refused. A later version is refused just like an
  // earlier one, so only 6 passes.
  const AdmissionCase cases[] = {
      {"version before everything",
       [](json::Value& d) {
         // The empty asset list would fail the ground rule too, so the version message shows which
         // check runs first.
         at(d, "schema_version") = 5;
         at(d, "assets") = json::Value::array();
       },
       "zone_assets schema_version found 5, supported 6. The pack was written by a tool this build does not know, and "
       "a document read at the wrong version is worse than one refused"},
      {"a later version decodes and is refused", [](json::Value& d) { at(d, "schema_version") = 7; },
       "zone_assets schema_version found 7, supported 6. The pack was written by a tool this build does not know, and "
       "a document read at the wrong version is worse than one refused"},
      {"no assets: no ground", [](json::Value& d) { at(d, "assets") = json::Value::array(); },
       "library.ground field `library` holds 0 values against the 1 its own declared count asks for"},
      {"ground before borrowings",
       [](json::Value& d) {
         // No asset provides "meadow" and the lamp's borrowing is emptied as well; the count of 0
         // for the ground must be reported first.
         at(at(d, "library"), "ground") = "meadow";
         at(at(asset_named(d, "lamp"), "borrowed_clips").as_array()[0], "clips") = json::Value::array();
       },
       "library.ground field `library` holds 0 values against the 1 its own declared count asks for"},
      {"empty borrowing of an unused asset",
       [](json::Value& d) {
         // Gives the ground asset a borrowing with no clips, which shows the rule covers assets
         // other than the lamp that borrows in the fixture.
         at(asset_named(d, "ground"), "borrowed_clips") = array(
             {object({{"pack", "p"}, {"member", "m"}, {"clips", json::Value::array()}, {"why", ""}})});
       },
       "borrowed_clips.clips field `assets.borrowed_clips` holds 0 values against the 1 its own declared count asks "
       "for"},
      {"borrowing what the asset imports",
       [](json::Value& d) { at(asset_named(d, "lamp"), "clips") = array({"glow", "flicker"}); },
       "zone_assets field `assets.borrowed_clips.clips` holds lamp.glow" + not_import},
      {"library clip of an undeclared asset",
       [](json::Value& d) { at(at(d, "library"), "clips").push(object({{"asset", "rock"}, {"clip", "rock.roll"}})); },
       "zone_assets field `library.clips.asset` holds rock, and this kind admits only an asset id this zone's own list "
       "declares"},
      {"bare clip name",
       [](json::Value& d) { at(at(at(d, "library"), "clips").as_array()[0], "clip") = "sway"; },
       "zone_assets field `library.clips.clip` holds sway" + own_clip},
      {"another asset's clip is no own clip",
       [](json::Value& d) { at(at(d, "library"), "clips").push(object({{"asset", "lamp"}, {"clip", "tree.sway"}})); },
       "zone_assets field `library.clips.clip` holds tree.sway" + own_clip},
      {"one clip bound twice",
       [](json::Value& d) { at(at(d, "library"), "clips").push(object({{"asset", "tree"}, {"clip", "tree.sway"}})); },
       "zone_assets field `library.clips.clip` holds tree.sway, and this kind admits only each clip bound once; the "
       "same clip twice binds nothing new"},
      {"map rules before placements",
       [](json::Value& d) {
         // Nine layers break the map's bound of 8, and the placement names an undeclared asset.
         // The bound comes first because the map is validated before its placements are matched
         // with the assets.
         at(at(d, "map"), "layers") = 9;
         at(at(at(d, "map"), "placements").as_array()[0], "asset") = "rock";
       },
       "zone_map field `layers` holds 9, outside the bound 8 this kind admits"},
      {"placement of an undeclared asset",
       [](json::Value& d) { at(at(at(d, "map"), "placements").as_array()[0], "asset") = "rock"; },
       "zone_map field `map.placements.asset` holds rock, and this kind admits only an asset id this zone's own list "
       "declares"},
      {"two assets with one id",
       [](json::Value& d) { at(d, "assets").push(asset_named(d, "tree")); }, ""},
      {"names with full stops resolve as texts",
       [](json::Value& d) {
         // The id itself now holds a full stop, so the clip reads "old.tree.sway". Cutting it at
         // the first full stop would give the asset "old", which does not exist; comparing whole
         // texts finds it.
         at(asset_named(d, "tree"), "id") = "old.tree";
         // Looked up under the new id, since the line above has already renamed the asset. The
         // library clip and the placement below must be renamed as well or their references would
         // break.
         at(asset_named(d, "old.tree"), "clips") = array({"sway"});
         at(at(at(d, "library"), "clips").as_array()[0], "asset") = "old.tree";
         at(at(at(d, "library"), "clips").as_array()[0], "clip") = "old.tree.sway";
         at(at(at(d, "map"), "placements").as_array()[0], "asset") = "old.tree";
       },
       ""},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = fixture_zone_assets();
    // Edits a fresh copy of the fixture, so nothing carries over from one case to the next.
    c.edit(doc);
    auto admitted = admit(doc);
    if (c.message.empty()) {
      EXPECT_TRUE(admitted.has_value()) << admitted.error().to_string();
      continue;
    }
    ASSERT_FALSE(admitted.has_value());
    // The whole message is compared, including the path it opens with.
    EXPECT_EQ(admitted.error().to_string(), path() + ": " + c.message);
  }
}

// These documents are well-formed JSON of the wrong shape, and they still report NotJson: that
// kind covers decoding as well as syntax.
TEST_F(ZoneAssetsTest, DecodingRefusals) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    // Only a part is matched, because the rest of the message belongs to the JSON reader.
    std::string fragment;  // part of the reader's message
  };
  // The largest 32-bit colour is 4294967295, so 4294967296 is the first refused. A colour of 1.0
  // is refused although its value is whole, because it is written as a floating point number.
  // Member names match by exact case, so "Zone" is unknown and not a second "zone".
  const Case cases[] = {
      {"no note", [](json::Value& d) { testing::erase(d, "_note"); }, "missing field `_note`"},
      {"fog without a reason", [](json::Value& d) { testing::erase(at(d, "fog"), "why"); }, "missing field `why`"},
      {"no map", [](json::Value& d) { testing::erase(d, "map"); }, "missing field `map`"},
      {"colour beyond 32 bits", [](json::Value& d) { at(at(d, "fog"), "colour_rgb") = std::uint64_t{4294967296}; },
       "4294967296"},
      {"negative colour", [](json::Value& d) { at(at(d, "fog"), "colour_rgb") = -1; }, "-1"},
      {"fractional colour", [](json::Value& d) { at(at(d, "fog"), "colour_rgb") = 1.0; }, "floating point"},
      {"member differing in case", [](json::Value& d) { d.insert("Zone", "green"); }, "unknown field `Zone`"},
      {"zone twice", [](json::Value& d) { d.insert("zone", "green"); }, "duplicate field `zone`"},
      {"one-element clip", [](json::Value& d) { at(at(d, "library"), "clips").as_array()[0] = array({"tree"}); },
       "struct ZoneClip with 2 elements"},
      {"short asset array",
       [](json::Value& d) {
         // Eight elements where the record has nine; in the array form nothing may be left off,
         // not even at the end.
         at(d, "assets").as_array()[0] = array({"ground", "prop", "town", "ground", json::Value::array(),
                                                json::Value::array(), json::Value::array(), "none"});
       },
       "struct ZoneAsset with 9 elements"},
      {"unknown resident anchor", [](json::Value& d) { at(at(d, "map"), "residents") = "edge"; },
       "unknown variant `edge`, expected `extent` or `spawn_point`"},
      {"no portals member", [](json::Value& d) { testing::erase(at(d, "map"), "portals"); }, "missing field `portals`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = fixture_zone_assets();
    c.edit(doc);
    auto admitted = admit(doc);
    ASSERT_FALSE(admitted.has_value());
    EXPECT_EQ(admitted.error().kind, ZoneDocumentError::Kind::NotJson);
    // Searching from position 0 backwards tests the start only, so the path must open the message.
    EXPECT_EQ(admitted.error().to_string().rfind(path() + ": ", 0), 0u);
    EXPECT_NE(admitted.error().source.find(c.fragment), std::string::npos) << admitted.error().source;
  }

  // Array forms decode like the objects.
  json::Value doc = fixture_zone_assets();
  // One list element and one top-level member switch to the array form while the rest stay
  // objects, so the two forms may be mixed in a document.
  at(at(doc, "library"), "clips").as_array()[0] = array({"tree", "tree.sway"});
  at(doc, "camera") = array({"orbit", "default"});
  auto arrays = admit(doc);
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  EXPECT_EQ(arrays->library.clips[0], (ZoneClip{"tree", "tree.sway"}));

  // The largest value that fits in 32 bits, one below the refused case above.
  at(at(doc, "fog"), "colour_rgb") = std::uint64_t{4294967295};
  EXPECT_TRUE(admit(doc).has_value());

  // A second value after the document is refused even though both are valid JSON on their own.
  auto trailing = admit_text(text_of(fixture_zone_assets()) + " []");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, ZoneDocumentError::Kind::NotJson);
}

TEST_F(ZoneAssetsTest, TheReadIsCapped) {
  // Exactly the cap is read and decoded.
  std::string text = text_of(fixture_zone_assets());
  // Pads with spaces up to the cap. White space after a JSON value is allowed, so the document
  // stays valid and only its size is under test.
  text.resize(MAX_ZONE_DOCUMENT_BYTES, ' ');
  EXPECT_TRUE(admit_text(text).has_value());

  // One space more makes 16777217 bytes. The text would still decode, so the refusal can come only
  // from the cap.
  text.push_back(' ');
  auto over = admit_text(text);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ZoneDocumentError::Kind::OverCap);
  EXPECT_EQ(over.error().to_string(),
            path() +
                ": zone_assets payload is 16777217 bytes against the 16777216-byte cap. ADR-0026 \u00a7 Abuse: a byte "
                "cap per artifact is enforced at bake time and again at load, so a decompression bomb fails the cap "
                "rather than the process");

  // A missing file is a failed read and carries the system's message, not one about size or JSON.
  auto missing = admit_zone_assets(dir / "zones/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ZoneDocumentError::Kind::ReadFailed);
  EXPECT_EQ(missing.error().to_string(), dir / "zones/none.json" + ": No such file or directory (os error 2)");

  // A FIFO in the document's place is refused, never waited on.
  ASSERT_EQ(::mkfifo((dir / "zones/pipe.json").c_str(), 0600), 0);
  // Opening a FIFO to read normally blocks until a writer appears, and none ever does here, so a
  // plain open would hang the test.
  auto fifo = admit_zone_assets(dir / "zones/pipe.json");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, ZoneDocumentError::Kind::ReadFailed);

  // A directory under a document's name is also a failed read, and is not mistaken for an empty
  // document.
  dir.make_dir("zones/dir.json");
  auto directory = admit_zone_assets(dir / "zones/dir.json");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ZoneDocumentError::Kind::ReadFailed);
}

}  // namespace
}  // namespace asset_test
}  // namespace sl_content
