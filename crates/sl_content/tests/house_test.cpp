/*
 * Checks how a house-creation document is loaded from disk, which faults refuse it and with what
 * text. Each test writes JSON into a temporary directory, loads it through HouseCreation::load and
 * looks at the record or the error. The table of rules edits a fresh copy of one valid document
 * per row, so a refusal can only come from that row's edit. The last test covers faults outside
 * the rules: unreadable bytes, wrong shape and wrong schema version.
 */
#include "sl_content/house.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/world_content.hpp"

namespace sl_content {
namespace house_test {
namespace {

using testing::at;
namespace json = sl_platform::json;
using testing::TempDir;
using testing::text_of;

json::Value valid_document() { return testing::fixture_house_creation(); }

// The file name is fixed, so a later document replaces the earlier one in the same directory.
// Going through a real file also exercises the read step and puts the path into error texts.
std::expected<HouseCreation, HouseCreationError> load_text(const TempDir& dir, std::string_view text) {
  dir.write("house_creation.json", text);
  return HouseCreation::load(dir / "house_creation.json");
}

TEST(HouseCreation, LoadsAndWritesBackInDeclaredOrder) {
  TempDir dir;
  auto loaded = load_text(dir, text_of(valid_document()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->trinity.size(), TRINITY_WIDTH);
  // The comparison is on the exact text, so a changed key order or a dropped _note fails here even
  // when the values are right.
  EXPECT_EQ(json::write(loaded->to_json()),
            R"({"schema_version":1,"_note":"names and roster","name":{"min_chars":3,"max_chars":24,)"
            R"("allowed_chars":"abcdefghijklmnopqrstuvwxyz ","reserved":["admin"],"filtered":["badword"]},)"
            R"("trinity":[{"role":"keeper","archetype":"villager"},{"role":"warden","archetype":"guard"},)"
            R"({"role":"familiar","archetype":"rabbit"}]})");

  // Each record may be written as an array of its values.
  auto arrays = load_text(dir, R"([1, "", [1, 1, "x", [""], [""]], [["", "a"], ["", "b"], ["", "c"]]])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  // Values are taken by position: the third trinity entry ["", "c"] gives an empty role and the
  // archetype "c".
  EXPECT_EQ(arrays->trinity[2].archetype, "c");
}

TEST(HouseCreation, RulesInTheirOrder) {
  auto member = [](std::string_view archetype) { return testing::object({{"role", ""}, {"archetype", archetype}}); };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string reason;  // empty: loads
  };
  // Neighbouring rows mark both sides of a limit. A single blank is a usable character set, but an
  // archetype of only whitespace counts as none; a reserved list holding one empty word is not an
  // empty list; a role may be empty.
  const Case cases[] = {
      {"two members", [&](json::Value& d) { at(d, "trinity").as_array().pop_back(); },
       "the trinity authors 2 member(s); decision row 129 pins 3, and a roster of another width is a number this "
       "document proposed rather than one a decision took"},
      {"roster first",
       [&](json::Value& d) {
         // Both the roster and the character set are broken here, and the roster is the fault
         // reported, which pins the order of the two rules.
         at(d, "trinity") = json::Value::array();
         at(at(d, "name"), "allowed_chars") = "";
       },
       "the trinity authors 0 member(s); decision row 129 pins 3, and a roster of another width is a number this "
       "document proposed rather than one a decision took"},
      {"four members", [&](json::Value& d) { at(d, "trinity").push(member("rabbit")); },
       "the trinity authors 4 member(s); decision row 129 pins 3, and a roster of another width is a number this "
       "document proposed rather than one a decision took"},
      {"empty character set", [](json::Value& d) { at(at(d, "name"), "allowed_chars") = ""; },
       "the allowed character set is empty, so every proposed name is refused and no house can ever be created"},
      {"one blank is a character set", [](json::Value& d) { at(at(d, "name"), "allowed_chars") = " "; }, ""},
      {"min zero", [](json::Value& d) { at(at(d, "name"), "min_chars") = 0; },
       "the name length window is 0..=24, which admits nothing"},
      {"inverted window",
       [](json::Value& d) {
         at(at(d, "name"), "min_chars") = 5;
         at(at(d, "name"), "max_chars") = 4;
       },
       "the name length window is 5..=4, which admits nothing"},
      {"one length",
       [](json::Value& d) {
         // Both ends of the window count, so 4..=4 still admits one length.
         at(at(d, "name"), "min_chars") = 4;
         at(at(d, "name"), "max_chars") = 4;
       },
       ""},
      {"no reserved word", [](json::Value& d) { at(at(d, "name"), "reserved") = json::Value::array(); },
       "the reserved-word list or the content filter is empty; decision row 102 and ADR-0031 section 5 both name a "
       "list, and an empty one reads as a rule and is none"},
      {"no filtered word", [](json::Value& d) { at(at(d, "name"), "filtered") = json::Value::array(); },
       "the reserved-word list or the content filter is empty; decision row 102 and ADR-0031 section 5 both name a "
       "list, and an empty one reads as a rule and is none"},
      {"empty reserved word", [](json::Value& d) { at(at(d, "name"), "reserved") = testing::array({""}); }, ""},
      {"blank archetype", [&](json::Value& d) { at(d, "trinity").as_array()[1] = member(" \n"); },
       "a trinity member names no archetype"},
      {"empty role", [&](json::Value& d) { at(at(d, "trinity").as_array()[0], "role") = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json::Value doc = valid_document();
    c.edit(doc);
    auto loaded = load_text(dir, text_of(doc));
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, HouseCreationError::Kind::Invalid);
    EXPECT_EQ(loaded.error().to_string(), "invalid house-creation document: " + c.reason);
  }
}

TEST(HouseCreation, VersionAndDecoding) {
  TempDir dir;
  json::Value doc = valid_document();
  at(doc, "schema_version") = 2;
  auto version = load_text(dir, text_of(doc));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().to_string(), "house-creation schema version 2, this build reads 1");

  // doc still carries version 2, yet the answer is now Parse: the unknown key is found before the
  // version is judged.
  doc.insert("extra", 1);
  auto unknown = load_text(dir, text_of(doc));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, HouseCreationError::Kind::Parse);

  json::Value without_note = valid_document();
  testing::erase(without_note, "_note");
  auto note = load_text(dir, text_of(without_note));
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().kind, HouseCreationError::Kind::Parse);
  // rfind with position 0 only matches at the start, so this tests a prefix and leaves open what
  // follows the field name.
  EXPECT_EQ(note.error().to_string().rfind(dir.path() + "/house_creation.json: missing field `_note`", 0), 0u);

  json::Value twice = valid_document();
  // The name record now stands twice under the same key; a repeated key is refused rather than
  // letting one of the two win.
  twice.insert("name", at(twice, "name"));
  auto repeated = load_text(dir, text_of(twice));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, HouseCreationError::Kind::Parse);

  auto missing = HouseCreation::load(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), dir.path() + "/none.json: No such file or directory (os error 2)");

  // The byte 0x80 cannot start a UTF-8 sequence, so the fault is Read, although the object also
  // lacks required fields and would otherwise be a Parse fault.
  auto invalid = load_text(dir, "{\"_note\": \"\x80\"}");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, HouseCreationError::Kind::Read);
}

}  // namespace
}  // namespace house_test
}  // namespace sl_content
