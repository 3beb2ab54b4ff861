/*
 * Exercises Archetype::load on files written under a temporary directory, checking the loaded
 * fields or the kind and text of the error. The documents come from archetype_doc and are edited
 * in memory, or spliced as text where the order of repeated members matters. The tests pin the
 * stages a document passes: reading as UTF-8, JSON syntax, the schema version, decoding into the
 * struct, the content rules and last the match between stem and id. Unlike abilities, archetypes
 * have their version looked at before the members are decoded, take no array form and accept a
 * repeated member.
 */
#include "sl_content/archetype.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/world_content.hpp"

namespace sl_content {
namespace archetype_test {
namespace {

using testing::archetype_doc;
using testing::at;
namespace json = sl_platform::json;
using testing::TempDir;
using testing::text_of;

// Puts the file in an archetypes subdirectory, a path the Parse messages repeat in full. The stem
// of the name has to equal the id for a document to load.
std::expected<Archetype, ArchetypeError> load_text(const TempDir& dir, std::string_view name, std::string_view text) {
  dir.write(std::string("archetypes/") + std::string(name), text);
  return Archetype::load(dir / ("archetypes/" + std::string(name)));
}

TEST(Archetype, LoadsAValidDocument) {
  TempDir dir;
  auto rabbit = load_text(dir, "rabbit.json", text_of(archetype_doc("rabbit", 7)));
  ASSERT_TRUE(rabbit.has_value()) << rabbit.error().to_string();
  EXPECT_EQ(rabbit->id, "rabbit");
  EXPECT_EQ(rabbit->presentation, 7);
  EXPECT_EQ(rabbit->sprint_scale_permille, 1500);
  // The text pins the member order and the version number as well as the values, so a change to
  // the schema shows up here.
  EXPECT_EQ(json::write(rabbit->to_json()),
            R"({"schema_version":5,"id":"rabbit","speed_mm_per_tick":50,"leg_ticks":20,"spacing_mm":600,)"
            R"("sight_range_mm":12000,"eye_height_mm":1600,"max_health":100,"hit_volume_mm":900,"presentation":7,)"
            R"("sprint_scale_permille":1500})");
}

TEST(Archetype, StemAndIdAreOneName) {
  TempDir dir;
  // The document breaks no content rule; only the file name disagrees with it.
  auto hare = load_text(dir, "hare.json", text_of(archetype_doc("rabbit", 1)));
  ASSERT_FALSE(hare.has_value());
  EXPECT_EQ(hare.error().kind, ArchetypeError::Kind::StemMismatch);
  EXPECT_EQ(hare.error().to_string(), "archetype file hare.json declares id rabbit; the stem and the id are one name");

  // The rules pass a leading blank; the stem comparison does not.
  auto blank = load_text(dir, "rabbit.json", text_of(archetype_doc(" rabbit", 1)));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind, ArchetypeError::Kind::StemMismatch);
}

// One change to a valid document and what the loader should then say, without the "archetype <id>
// is unusable: " head that the loop adds.
struct RuleCase {
  const char* name;
  std::function<void(json::Value&)> edit;
  std::string reason;  // empty: loads
};

// The loader reports only the first rule broken, so the cases named "before" break two rules and
// expect the earlier one.
TEST(Archetype, RulesInTheirOrder) {
  // Several cases mark the edge of a range: speed 0 loads and -1 does not, and a sprint scale of
  // 1000 loads while 999 is refused. The reasons are compared in full, including the line breaks
  // inside the sight and eye messages.
  const RuleCase cases[] = {
      {"white space id", [](json::Value& d) { at(d, "id") = " \t"; }, "id is empty"},
      {"leg ticks", [](json::Value& d) { at(d, "leg_ticks") = 0; },
       "leg_ticks is 0; a leg of no ticks would turn every tick and never move"},
      {"leg before speed",
       [](json::Value& d) {
         // Both values are invalid; the message about the leg shows that it is checked ahead of
         // the speed.
         at(d, "leg_ticks") = 0;
         at(d, "speed_mm_per_tick") = -5;
       },
       "leg_ticks is 0; a leg of no ticks would turn every tick and never move"},
      {"speed zero loads", [](json::Value& d) { at(d, "speed_mm_per_tick") = 0; }, ""},
      {"negative speed", [](json::Value& d) { at(d, "speed_mm_per_tick") = -1; },
       "speed_mm_per_tick is -1; speed is a magnitude and the heading carries the sign"},
      {"spacing", [](json::Value& d) { at(d, "spacing_mm") = 0; },
       "spacing_mm is 0; two instances placed on one point are one entity"},
      {"sight", [](json::Value& d) { at(d, "sight_range_mm") = -3; },
       "sight_range_mm is -3; a kind that sees nothing is disclosed nothing and may \n act on nothing, which is "
       "content nobody authored on purpose (ADR-0033 \n decision 3). The upper bound is arithmetic rather than "
       "content and lives \n with the predicate, in sl_vision"},
      {"eye", [](json::Value& d) { at(d, "eye_height_mm") = 0; },
       "eye_height_mm is 0; the eye is an offset above the source's own ground, and \n an eye at ground level starts "
       "the chord under the first column it would have \n to clear (ADR-0033 decision 3)"},
      {"health", [](json::Value& d) { at(d, "max_health") = 0; },
       "max_health is 0; a kind that spawns already dead has no death transition to make, and the one combat model "
       "is written around the transition rather than around the corpse (ADR-0010 decision 5)"},
      {"presentation before hit volume",
       [](json::Value& d) {
         // Both values are zero, and the presentation must be the one reported.
         at(d, "presentation") = 0;
         at(d, "hit_volume_mm") = 0;
       },
       "presentation is 0; zero is the reserved `no definition` value on the wire and in a keyframe, so an archetype "
       "that claimed it would be disclosed as an appearance no catalog can hold (ADR-0013's identity clause)"},
      {"hit volume", [](json::Value& d) { at(d, "hit_volume_mm") = -1; },
       "hit_volume_mm is -1; a kind with no hit volume is unhittable by construction, because the server resolves an "
       "aim point against the volume and never against a claim (ADR-0010 decision 5)"},
      {"walk pace loads", [](json::Value& d) { at(d, "sprint_scale_permille") = 1000; }, ""},
      {"sprint below the walk", [](json::Value& d) { at(d, "sprint_scale_permille") = 999; },
       "sprint_scale_permille is 999; a sprint is at least the walk (1000 permille), because a held sprint key that "
       "slowed the unit is content nobody authored on purpose (m3-01q)"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json::Value doc = archetype_doc("rabbit", 1);
    c.edit(doc);
    // Taken after the edit, since the white space case replaces the id and the message prints it
    // unchanged. That id does not match the stem rabbit either, so an Unusable error also shows
    // that the rules run before the names are compared.
    const std::string id = at(doc, "id").as_string();
    auto loaded = load_text(dir, "rabbit.json", text_of(doc));
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ArchetypeError::Kind::Unusable);
    EXPECT_EQ(loaded.error().to_string(), "archetype " + id + " is unusable: " + c.reason);
  }
}

// The version is looked at on its own first, so a document at another version reports that version
// and not whatever else in it fails to decode.
TEST(Archetype, VersionIsProbedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string text;
    // The number the message must name; 0 stands for a version that is absent or not an unsigned
    // 32-bit integer.
    std::uint32_t found;
  };
  // 4294967301 is 2^32 + 5, which would become the supported 5 if it were cut to 32 bits;
  // expecting 0 rules that out. The array holds a 5 in first place but has no member called
  // schema_version, so it counts as absent. In the last case the unknown member would fail
  // decoding, yet the old version is what gets reported.
  const Case cases[] = {
      {"absent", R"({"id": "rabbit"})", 0},
      {"string", R"({"schema_version": "5"})", 0},
      {"fraction", R"({"schema_version": 5.5})", 0},
      {"negative", R"({"schema_version": -5})", 0},
      {"beyond 32 bits", R"({"schema_version": 4294967301})", 0},
      {"array form", R"([5, "rabbit", 50, 20, 600, 12000, 1600, 100, 900, 1, 1500])", 0},
      {"old version with an unknown member", R"({"schema_version": 4, "colour": "brown"})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto loaded = load_text(dir, "rabbit.json", c.text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ArchetypeError::Kind::Version);
    EXPECT_EQ(loaded.error().to_string(), "archetype schema_version " + std::to_string(c.found) +
                                              " is not readable by this binary (supports 5)");
  }
}

TEST(Archetype, RefusesWhatDoesNotDecode) {
  // Gives each case a fresh valid document, so its one edit is the only reason to refuse it.
  auto with = [](const std::function<void(json::Value&)>& edit) {
    json::Value doc = archetype_doc("rabbit", 1);
    edit(doc);
    return text_of(doc);
  };
  // These documents either carry version 5 or are not JSON at all. The unquoted member name in
  // "not json" breaks the syntax, so the error is Parse and not Version: the version can be looked
  // for only in text that parses. For presentation, 65535 is the largest 16-bit value and 65536
  // the first beyond it.
  const std::pair<const char*, std::string> cases[] = {
      {"unknown member", with([](json::Value& d) { d.insert("colour", "brown"); })},
      {"negative unsigned", with([](json::Value& d) { at(d, "leg_ticks") = -1; })},
      {"fraction", with([](json::Value& d) { at(d, "leg_ticks") = 1.5; })},
      {"presentation beyond 16 bits", with([](json::Value& d) { at(d, "presentation") = 65536; })},
      {"missing member", with([](json::Value& d) { testing::erase(d, "max_health"); })},
      {"two documents", text_of(archetype_doc("rabbit", 1)) + " {}"},
      {"not json", "{ schema_version: 5 }"},
      {"byte order mark", "\xEF\xBB\xBF" + text_of(archetype_doc("rabbit", 1))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto loaded = load_text(dir, "rabbit.json", text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ArchetypeError::Kind::Parse);
    const std::string head = "archetype " + dir.path() + "/archetypes/rabbit.json is not valid: ";
    // Only the head is compared, so the decoder may word its detail freely.
    EXPECT_EQ(loaded.error().to_string().substr(0, head.size()), head);
  }
}

// Shows from both sides that the later of two equal members wins: once the valid value is last and
// once the invalid one is.
TEST(Archetype, RepeatedMemberKeepsTheLast) {
  TempDir dir;
  std::string text = text_of(archetype_doc("rabbit", 1));
  // Position 1 is just inside the opening brace, which puts the zero ahead of every other member.
  text.insert(1, R"("max_health": 0, )");  // the document's own max_health (100) comes later
  auto kept = load_text(dir, "rabbit.json", text);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->max_health, 100);

  text = text_of(archetype_doc("rabbit", 1));
  // The last character is the closing brace, so inserting before it makes the zero the final
  // member. The health rule then sees 0 and refuses the document.
  text.insert(text.size() - 1, R"(, "max_health": 0)");
  auto refused = load_text(dir, "rabbit.json", text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ArchetypeError::Kind::Unusable);
  EXPECT_NE(refused.error().reason.find("max_health is 0"), std::string::npos);
}

TEST(Archetype, ReadFailures) {
  TempDir dir;
  // The byte FF cannot occur in UTF-8, so this fails as a Read error before the JSON is looked at.
  auto invalid = load_text(dir, "rabbit.json", "{\"id\": \"rabb\xFFit\"}");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, ArchetypeError::Kind::Read);

  // The load goes straight to a path that was not written; the message carries the system's text
  // and number for a file that does not exist.
  auto missing = Archetype::load(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ArchetypeError::Kind::Read);
  EXPECT_EQ(missing.error().to_string(),
            "cannot read archetype " + dir.path() + "/none.json: No such file or directory (os error 2)");

  // A directory with a .json name exists but cannot be read as a file, so it gives a Read error as
  // well.
  dir.make_dir("cave.json");
  auto directory = Archetype::load(dir / "cave.json");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ArchetypeError::Kind::Read);
}

}  // namespace
}  // namespace archetype_test
}  // namespace sl_content
