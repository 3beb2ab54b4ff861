/*
 * Exercises Ability::load through real files in a temporary directory, from the JSON text to the
 * loaded struct or the error. Most cases start from a valid document built by ability_doc, change
 * one or two members, write it out and compare the error kind and message. Together they pin the
 * order of the stages: the text is read, decoded, checked for its version and then held to the
 * content rules, with the first failure reported.
 */
#include "sl_content/ability.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/world_content.hpp"

namespace sl_content {
namespace ability_test {
namespace {

using testing::ability_doc;
using testing::at;
namespace json = sl_platform::json;
using testing::TempDir;
using testing::text_of;

// The file name matters as much as the text, because the loader compares its stem with the
// declared id. Writing the same name again replaces the earlier document.
std::expected<Ability, AbilityError> load_text(const TempDir& dir, std::string_view name, std::string_view text) {
  dir.write(name, text);
  return Ability::load(dir / std::string(name));
}

TEST(Ability, LoadsObjectAndArrayForms) {
  TempDir dir;
  auto fire = load_text(dir, "fire.json", text_of(ability_doc("fire")));
  ASSERT_TRUE(fire.has_value()) << fire.error().to_string();
  // Compared as text, so the order of the members is pinned along with their values.
  EXPECT_EQ(json::write(fire->to_json()),
            R"({"schema_version":1,"id":"fire","strike_range_mm":1500,"strike_damage":10,)"
            R"("projectile_range_mm":9000,"projectile_damage":6,"projectile_speed_mm_per_tick":400,"cooldown_ticks":30})");
  // The elements stand in the member order of the object written above, from the version to the
  // cooldown.
  auto array = load_text(dir, "fire.json", R"([1, "fire", 1500, 10, 9000, 6, 400, 30])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(*array, *fire);

  // The stem is the name without its last extension.
  auto dotted = load_text(dir, "a.b.json", text_of(ability_doc("a.b")));
  EXPECT_TRUE(dotted.has_value());
}

TEST(Ability, StemMismatch) {
  TempDir dir;
  // The names differ only in the case of one letter, so the comparison must not fold case.
  auto loaded = load_text(dir, "fire.json", text_of(ability_doc("Fire")));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, AbilityError::Kind::StemMismatch);
  EXPECT_EQ(loaded.error().to_string(), "ability file fire.json declares id Fire; the stem and the id are one name");
}

// Cases that break two rules at once show which is checked first; cases with an empty reason show
// where a bound lies.
TEST(Ability, RulesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string reason;  // empty: loads
  };
  // The range cases sit on either side of a boundary: with a strike range of 1500, a projectile
  // range of 1500 loads and 1499 is refused.
  const Case cases[] = {
      {"white space id", [](json::Value& d) { at(d, "id") = "  "; }, "id is empty"},
      {"strike range", [](json::Value& d) { at(d, "strike_range_mm") = 0; },
       "strike_range_mm is 0; an ability that reaches nowhere can never resolve, which is content nobody authored on "
       "purpose"},
      {"strike range before cooldown",
       [](json::Value& d) {
         // Both members break a rule, and only the strike range may be reported.
         at(d, "strike_range_mm") = 0;
         at(d, "cooldown_ticks") = 0;
       },
       "strike_range_mm is 0; an ability that reaches nowhere can never resolve, which is content nobody authored on "
       "purpose"},
      {"equal ranges load", [](json::Value& d) { at(d, "projectile_range_mm") = 1500; }, ""},
      {"projectile under strike", [](json::Value& d) { at(d, "projectile_range_mm") = 1499; },
       "projectile_range_mm is 1499 and strike_range_mm is 1500; the two shapes are one ability and the far shape "
       "starts where the near one stops, so a projectile range under the strike range leaves a band no shape covers"},
      {"speed", [](json::Value& d) { at(d, "projectile_speed_mm_per_tick") = -4; },
       "projectile_speed_mm_per_tick is -4; a projectile that never travels never arrives, and the tick it resolves "
       "on would be unreachable"},
      {"zero damages load",
       [](json::Value& d) {
         // Zero is the lowest damage allowed, so both members may hold it together.
         at(d, "strike_damage") = 0;
         at(d, "projectile_damage") = 0;
       },
       ""},
      {"negative damage",
       [](json::Value& d) {
         // One rule covers both damages and its message prints the pair, so the valid 0 appears
         // beside the -1.
         at(d, "strike_damage") = 0;
         at(d, "projectile_damage") = -1;
       },
       "damage is 0 and -1; damage is a magnitude and healing is a different decision from this one"},
      {"cooldown", [](json::Value& d) { at(d, "cooldown_ticks") = 0; },
       "cooldown_ticks is 0; an ability with no window resolves once per admitted intent and the per-session rate cap "
       "becomes the only bound on damage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json::Value doc = ability_doc("fire");
    c.edit(doc);
    // Read after the edit because the message quotes the id as it now stands, blanks included. The
    // blank id does not match the stem of fire.json either, yet Unusable is expected, so the rules
    // come before the stem comparison.
    const std::string id = at(doc, "id").as_string();
    auto loaded = load_text(dir, "fire.json", text_of(doc));
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, AbilityError::Kind::Unusable);
    EXPECT_EQ(loaded.error().to_string(), "ability " + id + " is unusable: " + c.reason);
  }
}

TEST(Ability, DecodingComesBeforeTheVersion) {
  TempDir dir;
  json::Value v2 = ability_doc("fire");
  // Still complete, so the document decodes and only its version is refused.
  at(v2, "schema_version") = 2;
  auto version = load_text(dir, "fire.json", text_of(v2));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().to_string(), "ability schema_version 2 is not readable by this binary (supports 1)");

  // The version is still 2, but with a member gone the failure is a Parse error, which shows that
  // decoding comes first.
  testing::erase(v2, "cooldown_ticks");
  auto missing = load_text(dir, "fire.json", text_of(v2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AbilityError::Kind::Parse);
}

TEST(Ability, RefusesWhatDoesNotDecode) {
  // Starts from a valid document on each call, so a case fails for its own edit and nothing else.
  auto with = [](const std::function<void(json::Value&)>& edit) {
    json::Value doc = ability_doc("fire");
    edit(doc);
    return text_of(doc);
  };
  // The short array has seven elements where the record has eight. The byte order mark is valid
  // UTF-8, so it passes the read and is refused as JSON.
  const std::pair<const char*, std::string> cases[] = {
      {"negative cooldown", with([](json::Value& d) { at(d, "cooldown_ticks") = -1; })},
      {"fractional cooldown", with([](json::Value& d) { at(d, "cooldown_ticks") = 1.5; })},
      {"unknown member", with([](json::Value& d) { d.insert("range_mm", 4); })},
      {"repeated member", with([](json::Value& d) { d.insert("strike_damage", 4); })},
      {"short array", R"([1, "fire", 1500, 10, 9000, 6, 400])"},
      {"byte order mark", "\xEF\xBB\xBF" + text_of(ability_doc("fire"))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto loaded = load_text(dir, "fire.json", text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, AbilityError::Kind::Parse);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the decoder's own wording open.
    EXPECT_EQ(loaded.error().to_string().rfind("ability " + dir.path() + "/fire.json is not valid: ", 0), 0u);
  }
  TempDir dir;
  // The byte C3 opens a two-byte UTF-8 sequence but a quote follows, so the text is refused at the
  // read, before any JSON is parsed.
  auto invalid = load_text(dir, "fire.json", "{\"id\": \"\xC3\"}");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, AbilityError::Kind::Read);
}

}  // namespace
}  // namespace ability_test
}  // namespace sl_content
