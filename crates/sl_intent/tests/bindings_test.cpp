/*
 * Tests how a key binding document is read, refused and turned into lookup tables. The helpers
 * build JSON text with one part swapped, so a case differs from a valid document in just the
 * detail it checks. The tests go from the shipped keyboard document through the parser's accepted
 * forms and exact error messages to actions and options. The last group checks BindingSet, where a
 * chord-to-action map and an action-to-chord map are filled from a document and then changed by
 * overrides.
 */
#include "sl_intent/bindings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sl_platform/json.hpp"
#include "test_paths.hpp"

namespace bindings_test {
namespace {

using namespace sl_intent;

// A valid options object, so cases about bindings cannot fail because of their options.
constexpr std::string_view OPTIONS =
    R"({"text_scale_permille":1000,"palette":"default","aim_assist":{"cone_millideg":0,"why":"w"}})";

// A document with the given bindings array and options object.
std::string doc(std::string_view bindings, std::string_view options = OPTIONS,
                std::string_view extra = "") {
  // The pieces are pasted in as raw JSON without checks, which lets a case pass broken text. The
  // extra part lands after options and inside the closing brace, so it must bring its own leading
  // comma, as in ,"comment":"x".
  std::string out = R"({"schema_version":8,"device":"keyboard","bindings":)";
  out += bindings;
  out += R"(,"options":)";
  out += options;
  out += extra;
  out += "}";
  return out;
}

// Arguments are JSON text and not plain values: a palette needs its own quotes, and an object or
// array can stand in any place to test the wrong type.
std::string options_with(std::string_view text_scale, std::string_view palette = R"("default")",
                         std::string_view aim = R"({"cone_millideg":0,"why":"w"})") {
  return std::string(R"({"text_scale_permille":)") + std::string(text_scale) + R"(,"palette":)" +
         std::string(palette) + R"(,"aim_assist":)" + std::string(aim) + "}";
}

BindingDoc parse_ok(std::string_view text) {
  auto parsed = BindingDoc::parse(text);
  if (!parsed) {
    // ASSERT macros return void and cannot be used in a function that returns a value. This
    // records the failure and hands back an empty document, so the calling test goes on and may
    // fail again further down.
    ADD_FAILURE() << "refused: " << parsed.error();
    return {};
  }
  return *parsed;
}

BindingSet shipped_set() { return BindingSet::from_defaults(parse_ok(shipped_keyboard_json())); }

// Expected action and chord pairs in document order. The first test compares by index, so moving
// an entry in the data file means moving it here.
const std::vector<std::pair<std::string, std::string>> SHIPPED_BINDINGS = {
    {"move_axis", "key:wasd"},   {"aim", "key:qe"},          {"primary", "mouse:left"},
    {"secondary", "mouse:right"}, {"skill_one", "key:r"},     {"skill_two", "key:z"},
    {"quickslot_1", "key:1"},    {"quickslot_2", "key:2"},   {"quickslot_3", "key:3"},
    {"quickslot_4", "key:4"},    {"interact", "key:f"},      {"sheathe", "key:x"},
    {"sprint", "key:shift"},     {"cycle", "key:c"},         {"perspective", "key:v"},
    {"inventory", "key:i"},      {"menu", "key:escape"},     {"emote", "key:t"},
    {"rest", "key:g"},           {"target", "key:tab"},      {"cycle_back", "key:shift+c"},
};

// ------------------------------------------------------------------------------------------
// The shipped document
// ------------------------------------------------------------------------------------------

TEST(ShippedKeyboard, ParsesWithItsTwentyOneBindingsInOrder) {
  const BindingDoc doc = parse_ok(shipped_keyboard_json());
  EXPECT_EQ(doc.schema_version, 8u);
  EXPECT_EQ(doc.device, "keyboard");
  // Must be an ASSERT, because the loop below indexes the expected list with the document's own
  // size.
  ASSERT_EQ(doc.bindings.size(), SHIPPED_BINDINGS.size());
  for (std::size_t i = 0; i < doc.bindings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(document_name(doc.bindings[i].action), SHIPPED_BINDINGS[i].first);
    EXPECT_EQ(doc.bindings[i].chord, SHIPPED_BINDINGS[i].second);
    // Inventory and menu are the only two bindings expected in the shared scope; the others must
    // be in world.
    const bool shared = doc.bindings[i].action == Action::Inventory || doc.bindings[i].action == Action::Menu;
    EXPECT_EQ(doc.bindings[i].scope, shared ? Scope::Shared : Scope::World);
  }
  EXPECT_EQ(doc.options.text_scale_permille, 1000u);
  EXPECT_EQ(doc.options.palette, PaletteVariant::Default);
  EXPECT_EQ(doc.options.aim_assist.cone_millideg, 0);
  // The explanation text is compared word for word, so editing it in the data file requires the
  // same edit here.
  EXPECT_EQ(doc.options.aim_assist.why,
            "Zero, and since m3-01i this device has no look axis at all: `aim` came off `mouse:look` "
            "because the operator never asked the mouse to turn the body (the playtest of 447eef2), "
            "and Q and E are the keyboard's turn. An assist is a correction applied to a synthesised "
            "heading, so a device whose turn is a key the player is holding has nothing to correct: "
            "the heading a player asks for is the heading they get.");
}

TEST(ShippedKeyboard, IsPrettyPrintedWithTwoSpacesAndAFinalNewline) {
  const std::string_view text = shipped_keyboard_json();
  auto value = sl_platform::json::parse(text);
  ASSERT_TRUE(value.has_value());
  // Writing the parsed value again must give the same bytes, which pins indentation, spacing and
  // key order together. The writer adds no final newline, so the test appends one.
  EXPECT_EQ(sl_platform::json::write(*value, {.style = sl_platform::json::Style::Pretty}) + "\n", text);
  // These literal checks tie the layout to fixed text. The round trip alone would still pass if
  // the writer and the document changed their style together.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 8,\n  \"device\": \"keyboard\",\n  \"bindings\": [\n"));
  EXPECT_TRUE(text.ends_with("\n    }\n  }\n}\n"));
  EXPECT_NE(text.find("{\n      \"action\": \"move_axis\",\n      \"chord\": \"key:wasd\",\n      \"scope\": \"world\"\n    }"),
            std::string_view::npos);
}

TEST(ShippedKeyboard, EmbeddedTextIsTheDataFile) {
  // Binary mode keeps line endings as they are stored, so the comparison is byte for byte. It
  // fails when the data file and the embedded copy were not updated together.
  std::ifstream file(std::filesystem::path(test_paths::SOURCE_DIR) / "data/bindings/keyboard.json", std::ios::binary);
  ASSERT_TRUE(file.good());
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), shipped_keyboard_json());
}

// ------------------------------------------------------------------------------------------
// BindingDoc::parse
// ------------------------------------------------------------------------------------------

TEST(BindingDoc, KeyOrderIsFree) {
  // Here options comes before device and bindings, unlike in the shipped document, and the result
  // must not depend on that.
  const BindingDoc smoke = parse_ok(
      R"({"schema_version":8,"options":{"text_scale_permille":1000,"palette":"default","aim_assist":{"cone_millideg":0,"why":"GPU fixture camera only"}},"device":"keyboard","bindings":[{"action":"cycle","chord":"key:f","scope":"world"}]})");
  EXPECT_EQ(smoke.device, "keyboard");
  ASSERT_EQ(smoke.bindings.size(), 1u);
  EXPECT_EQ(smoke.bindings[0], (Binding{Action::Cycle, "key:f", Scope::World}));
  EXPECT_EQ(smoke.options.aim_assist.why, "GPU fixture camera only");
}

TEST(BindingDoc, ArrayFormsObjectEnumsAndRepeatedKeys) {
  // One document mixes three spellings: records as arrays in field order, enum values as an object
  // with a single null member, and repeated keys. The extra part repeats device, so "pad" must
  // replace the "keyboard" that doc() wrote earlier.
  const BindingDoc d = parse_ok(doc(
      R"([["menu", "key:escape", "shared"], {"action": {"jump": null}, "chord": "key:space", "scope": {"menu": null}}, {"scope": "menu", "scope": "world", "chord": "a", "action": "rest", "chord": "b"}])",
      R"([5000, {"amber": null}, [-2147483648, ""]])", R"(,"device":"pad")"));
  ASSERT_EQ(d.bindings.size(), 3u);
  EXPECT_EQ(d.bindings[0], (Binding{Action::Menu, "key:escape", Scope::Shared}));
  EXPECT_EQ(d.bindings[1], (Binding{Action::Jump, "key:space", Scope::Menu}));
  EXPECT_EQ(d.bindings[2], (Binding{Action::Rest, "b", Scope::World}));  // later key wins
  EXPECT_EQ(d.device, "pad");
  EXPECT_EQ(d.options.text_scale_permille, 5000u);  // clamped only on use
  EXPECT_EQ(d.options.palette, PaletteVariant::Amber);
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type. The value is the lowest one a 32-bit cone can hold.
  EXPECT_EQ(d.options.aim_assist.cone_millideg, -2147483647 - 1);
  EXPECT_TRUE(parse_ok(doc("[]")).bindings.empty());
  // Repeated actions and chords are kept here.
  EXPECT_EQ(parse_ok(doc(R"([["jump","c1","world"],["jump","c2","world"],["crouch","c1","world"]])"))
                .bindings.size(),
            3u);
}

TEST(BindingDoc, ReaderFailuresAreMalformedWithAPosition) {
  // Covers empty and cut-off input, text after the document, a byte order mark, bad escapes, deep
  // nesting and a number too large. In the raw string, \xff is a backslash followed by letters,
  // which JSON does not know as an escape. The 100000 open brackets must be refused without
  // exhausting the stack. The last number is 2^64, one above the 64-bit range, so the reader
  // rejects it before any version is looked at.
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "{\"schema_version\": 8",
      doc("[]") + " x",
      doc("[]") + "{}",
      "\xEF\xBB\xBF" + doc("[]"),
      doc(R"([["menu","key:\xff","shared"]])"),
      doc(R"([["menu","key:esc\u00","shared"]])"),
      std::string(100000, '['),
      "{\"schema_version\": 18446744073709551616}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto parsed = BindingDoc::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, BindingDocError::Kind::Malformed);
    // Position text is what sets reader errors apart from the typed errors tested further down,
    // whose details are compared whole and have no line or column.
    EXPECT_NE(parsed.error().detail.find(" at line "), std::string::npos) << parsed.error().detail;
    EXPECT_NE(parsed.error().detail.find(" column "), std::string::npos) << parsed.error().detail;
  }
}

// The version is looked at before the rest of the document, so an unsupported file is named as
// such instead of failing on some field that its version wrote differently.
TEST(BindingDoc, SchemaVersionProbe) {
  struct Case {
    std::string text;
    BindingDocError error;
  };
  // The same error covers a root that is no object, a missing key and a value that is not a plain
  // non-negative integer. Even 8.0, 8e0 and -0 count as having no version.
  const BindingDocError none = BindingDocError::malformed("no schema_version field");
  // Versions above the 32-bit range are reported as 4294967295, so 4294967296 and
  // 18446744073709551615 give equal errors. Only a present integer other than 8 yields the
  // unknown-version kind.
  const Case cases[] = {
      {"[]", none},
      {"[{\"schema_version\": 8}]", none},
      {"\"schema_version\"", none},
      {"8", none},
      {"null", none},
      {"{}", none},
      {R"({"device":"keyboard","bindings":[],"options":{}})", none},
      {R"({"schema_version":-1})", none},
      {R"({"schema_version":8.5})", none},
      {R"({"schema_version":8.0})", none},
      {R"({"schema_version":8e0})", none},
      {R"({"schema_version":-0})", none},
      {R"({"schema_version":"8"})", none},
      {R"({"schema_version":null})", none},
      {R"({"schema_version":[8]})", none},
      {R"({"schema_version":7})", BindingDocError::unknown_schema_version(7, 8)},
      {R"({"schema_version":0})", BindingDocError::unknown_schema_version(0, 8)},
      {R"({"schema_version":4294967296})", BindingDocError::unknown_schema_version(4294967295u, 8)},
      {R"({"schema_version":18446744073709551615})", BindingDocError::unknown_schema_version(4294967295u, 8)},
      // A wrong version wins over every other fault.
      {R"({"schema_version":9,"comment":1,"bindings":"x"})", BindingDocError::unknown_schema_version(9, 8)},
      // The later of two repeated keys counts.
      {R"({"schema_version":8,"schema_version":7})", BindingDocError::unknown_schema_version(7, 8)},
      {R"({"schema_version":7,"schema_version":"8"})", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = BindingDoc::parse(c.text);
    // An ASSERT, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error) << parsed.error();
  }
}

TEST(BindingDoc, TypedReadMessages) {
  // All 26 action names in the order the message lists them. Adding or moving an action changes
  // this text, so the tests below that use it fail until it is updated.
  const std::string actions =
      "one of `move_axis`, `aim`, `turn_axis`, `primary`, `cycle`, `cycle_back`, `perspective`, "
      "`sprint`, `sheathe`, `secondary`, `skill_one`, `skill_two`, `quickslot_1`, `quickslot_2`, "
      "`quickslot_3`, `quickslot_4`, `interact`, `inventory`, `menu`, `emote`, `rest`, `target`, "
      "`cancel_target`, `jump`, `crouch`, `save_highlight`";
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  };
  // Every text has version 8, so it passes the version probe and reaches the typed read. The cases
  // also pin which fault wins: an unknown key before a missing one, present values before missing
  // keys, and missing keys in declaration order. So a document with an empty options object and no
  // device reports text_scale_permille, since options is present and is read first. Likewise
  // [["nope"]] reports the bad action and not the length of 1.
  const Case cases[] = {
      {"missing options", R"({"schema_version":8,"device":"keyboard","bindings":[]})",
       "missing field `options`"},
      {"extra top-level key", doc("[]", OPTIONS, R"(,"comment":"x")"),
       "unknown field `comment`, expected one of `schema_version`, `device`, `bindings`, `options`"},
      {"extra key wins over a missing one",
       R"({"schema_version":8,"device":"keyboard","bindings":[],"comment":1})",
       "unknown field `comment`, expected one of `schema_version`, `device`, `bindings`, `options`"},
      {"first missing key in declaration order", R"({"schema_version":8,"options":{}})",
       "missing field `text_scale_permille`"},
      {"missing top-level keys in declaration order", R"({"schema_version":8})", "missing field `device`"},
      {"wrong-case action", doc(R"([["Menu","key:escape","shared"]])"),
       "unknown variant `Menu`, expected " + actions},
      {"unknown action", doc(R"([{"action":"look","chord":"c","scope":"world"}])"),
       "unknown variant `look`, expected " + actions},
      {"unknown scope", doc(R"([["menu","c","global"]])"),
       "unknown variant `global`, expected one of `shared`, `world`, `menu`"},
      {"unknown palette", doc("[]", options_with("1000", R"("dark")")),
       "unknown variant `dark`, expected one of `default`, `high_contrast`, `amber`"},
      {"negative text scale", doc("[]", options_with("-1")), "invalid value: integer `-1`, expected u32"},
      {"text scale too large", doc("[]", options_with("4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional text scale", doc("[]", options_with("1000.5")),
       "invalid type: floating point `1000.5`, expected u32"},
      {"text scale 1000.0", doc("[]", options_with("1000.0")),
       "invalid type: floating point `1000.0`, expected u32"},
      {"text scale as a string", doc("[]", options_with(R"("1000")")),
       "invalid type: string \"1000\", expected u32"},
      {"cone out of range", doc("[]", options_with("1000", R"("default")", R"([2147483648, "w"])")),
       "invalid value: integer `2147483648`, expected i32"},
      {"short binding array", doc(R"([["menu","key:escape"]])"),
       "invalid length 2, expected struct Binding with 3 elements"},
      {"long binding array", doc(R"([["menu","key:escape","shared","x"]])"),
       "invalid length 4, expected fewer elements in array"},
      {"empty binding array", doc(R"([[]])"), "invalid length 0, expected struct Binding with 3 elements"},
      {"short options array", doc("[]", R"([1000, "default"])"),
       "invalid length 2, expected struct PanelOptions with 3 elements"},
      {"short aim assist array", doc("[]", options_with("1000", R"("default")", "[0]")),
       "invalid length 1, expected struct AimAssist with 2 elements"},
      {"binding of the wrong type", doc("[5]"), "invalid type: integer `5`, expected struct Binding"},
      {"options of the wrong type", doc("[]", R"("x")"),
       "invalid type: string \"x\", expected struct PanelOptions"},
      {"aim assist of the wrong type", doc("[]", options_with("1000", R"("default")", "true")),
       "invalid type: boolean `true`, expected struct AimAssist"},
      {"missing aim assist key", doc("[]", options_with("1000", R"("default")", R"({"why":"w"})")),
       "missing field `cone_millideg`"},
      {"bad element read before short length", doc(R"([["nope"]])"),
       "unknown variant `nope`, expected " + actions},
      // Keys are visited in ascending byte order, whatever the order of the text.
      {"action before scope", doc(R"([{"scope":"bad","chord":"c","action":"worse"}])"),
       "unknown variant `worse`, expected " + actions},
      {"bindings before options", doc(R"([["nope","c","world"]])", R"("x")"),
       "unknown variant `nope`, expected " + actions},
      {"present keys before missing ones", doc(R"([{"scope":"bogus"}])"),
       "unknown variant `bogus`, expected one of `shared`, `world`, `menu`"},
      {"first missing key", doc(R"([{"chord":"c"}])"), "missing field `action`"},
      {"chord of the wrong type", doc(R"([["menu",1,"world"]])"), "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = BindingDoc::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    // The whole error is compared, so a changed word or quote in a message fails the case.
    EXPECT_EQ(parsed.error(), BindingDocError::malformed(c.detail)) << parsed.error();
  }
}

// Damaged copies of the shipped document: each parses or is refused, never anything else, and
// a refusal is one of the two kinds with a non-empty detail.
TEST(BindingDoc, DamagedDocumentsAreRefusedCleanly) {
  const std::string shipped(shipped_keyboard_json());
  // A fixed start value makes each run produce the same damaged texts, so a failure can be
  // repeated. It must not be zero, because the shifts and xors below would then return zero
  // forever.
  std::uint64_t state = 0x5EED;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Mostly characters with a meaning in JSON, plus a control byte and a byte that is invalid in
  // UTF-8, so that many edits hit the structure. The uses below take sizeof minus 1 to leave out
  // the terminating zero.
  const char tokens[] = "{}[]\",:0-.e\\ \x01\xff";
  std::size_t refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = shipped;
    // One to three edits per copy, each replacing a byte, erasing up to eight bytes or inserting
    // one.
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      // The remainder needs a non-empty text, which the refill at the end of the loop body
      // guarantees for the next edit.
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = tokens[next() % (sizeof(tokens) - 1)]; break;
        // Erasing near the end is fine, as the string cuts the count to what is left.
        case 1: text.erase(at, 1 + next() % 8); break;
        default: text.insert(at, 1, tokens[next() % (sizeof(tokens) - 1)]); break;
      }
      if (text.empty()) text = "{";
    }
    const auto parsed = BindingDoc::parse(text);
    // Some edits still leave a valid document, for instance a changed letter inside the
    // explanation text, so a successful parse is no failure.
    if (parsed) continue;
    ++refused;
    if (parsed.error().kind == BindingDocError::Kind::Malformed) {
      EXPECT_FALSE(parsed.error().detail.empty());
    } else {
      // An edit can hit the version digit, which gives the other error kind; that kind has no
      // detail to check but must name version 8 as supported.
      EXPECT_EQ(parsed.error().supported, 8u);
    }
  }
  // Guards the test itself: if the edits stopped doing damage, the loop would pass without
  // checking much. More than 2000 of the 3000 copies must be refused.
  EXPECT_GT(refused, 2000u);
}

TEST(BindingDoc, DebugForms) {
  EXPECT_EQ(debug_form(BindingDocError::malformed("no schema_version field")),
            "Malformed { detail: \"no schema_version field\" }");
  EXPECT_EQ(debug_form(BindingDocError::unknown_schema_version(7, 8)),
            "UnknownSchemaVersion { found: 7, supported: 8 }");
  // The detail already contains quotes around x, so the debug form has to escape them when it puts
  // the detail in quotes of its own.
  const auto parsed = BindingDoc::parse(doc("[]", R"("x")"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(debug_form(parsed.error()),
            "Malformed { detail: \"invalid type: string \\\"x\\\", expected struct PanelOptions\" }");
}

// ------------------------------------------------------------------------------------------
// Actions and options
// ------------------------------------------------------------------------------------------

TEST(Action, NamesAndDeferredTags) {
  ASSERT_EQ(all_actions().size(), 26u);
  for (std::size_t i = 0; i < all_actions().size(); ++i) {
    const Action a = all_actions()[i];
    // The list must follow the enumerator values without gaps, so an action can serve as an index.
    // The next check then proves that each document name leads back to its own action.
    EXPECT_EQ(static_cast<std::size_t>(a), i);
    EXPECT_EQ(action_from_document_name(document_name(a)), a);
  }
  EXPECT_EQ(variant_name(Action::MoveAxis), "MoveAxis");
  EXPECT_EQ(variant_name(Action::SaveHighlight), "SaveHighlight");
  EXPECT_EQ(document_name(Action::Quickslot1), "quickslot_1");
  // Lookup is by exact case, and an unknown name gives an empty result and no error.
  EXPECT_EQ(action_from_document_name("Menu"), std::nullopt);

  // A sample of the tagged actions, not the full list: quickslots 2 and 3 are not named here.
  const std::pair<Action, const char*> tagged[] = {
      {Action::Secondary, "m3-01"},   {Action::SkillOne, "m3-01"},   {Action::SkillTwo, "m3-01"},
      {Action::Quickslot1, "m3-03"},  {Action::Quickslot4, "m3-03"}, {Action::Interact, "m3-03a"},
      {Action::Inventory, "m3-03a"},  {Action::Emote, "m3-04"},      {Action::Rest, "m3-03b"},
      {Action::Jump, "decision row 215"}, {Action::Crouch, "decision row 215"},
  };
  for (const auto& [action, tag] : tagged) EXPECT_EQ(deferred_by(action), tag) << variant_name(action);
  std::size_t untagged = 0;
  // Counting over all actions catches a tag that is added or removed outside the sample. With 26
  // actions, 13 untagged leaves 13 tagged, two more than are named above.
  for (const Action a : all_actions()) untagged += deferred_by(a) ? 0 : 1;
  EXPECT_EQ(untagged, 13u);
  EXPECT_EQ(deferred_by(Action::Menu), std::nullopt);
  EXPECT_EQ(deferred_by(Action::Target), std::nullopt);
  EXPECT_EQ(deferred_by(Action::SaveHighlight), std::nullopt);
}

TEST(PanelOptions, DefaultsLabelKeysAndTextScale) {
  const PanelOptions d = PanelOptions::defaults();
  EXPECT_EQ(d.text_scale_permille, 1000u);
  EXPECT_EQ(d.palette, PaletteVariant::Default);
  EXPECT_EQ(d.aim_assist, AimAssist::defaults());
  EXPECT_EQ(AimAssist::defaults().cone_millideg, 0);
  EXPECT_EQ(AimAssist::defaults().why, "no device authored one");
  EXPECT_EQ(label_key(PaletteVariant::Default), "ui.palette.default");
  EXPECT_EQ(label_key(PaletteVariant::HighContrast), "ui.palette.high_contrast");
  EXPECT_EQ(label_key(PaletteVariant::Amber), "ui.palette.amber");

  // Pairs of stored and used scale. Values are held to 750..2000 when read, and the cases sit on
  // each edge and one step beyond it, plus both ends of the 32-bit range.
  const std::pair<std::uint32_t, std::uint32_t> scales[] = {
      {0, 750}, {749, 750}, {750, 750}, {1000, 1000}, {2000, 2000}, {2001, 2000}, {4294967295u, 2000}};
  for (const auto& [stored, used] : scales) {
    PanelOptions o;
    o.text_scale_permille = stored;
    EXPECT_EQ(o.text_scale(), used) << stored;
  }
}

// ------------------------------------------------------------------------------------------
// BindingSet
// ------------------------------------------------------------------------------------------

TEST(BindingSet, FromTheShippedDocument) {
  const BindingSet set = shipped_set();
  EXPECT_EQ(set.device, "keyboard");
  // No action or chord repeats in the shipped document, so both maps have one entry for each of
  // its 21 bindings.
  EXPECT_EQ(set.by_chord.size(), 21u);
  EXPECT_EQ(set.by_action.size(), 21u);
  EXPECT_EQ(set.action_for("key:tab"), Action::Target);
  EXPECT_EQ(set.action_for("key:shift"), Action::Sprint);
  EXPECT_EQ(set.action_for("mouse:left"), Action::Primary);
  EXPECT_EQ(set.chord_for(Action::Cycle), "key:c");
  EXPECT_EQ(set.chord_for(Action::Menu), "key:escape");
  // These are the five of the 26 actions that the shipped document leaves unbound; they have no
  // chord instead of an empty one.
  for (const Action a : {Action::TurnAxis, Action::CancelTarget, Action::Jump, Action::Crouch,
                         Action::SaveHighlight})
    EXPECT_EQ(set.chord_for(a), std::nullopt) << variant_name(a);
  // Chords match by exact text: another case, an empty chord and an unused key all find nothing.
  for (const char* chord : {"key:Tab", "", "key:space"}) EXPECT_EQ(set.action_for(chord), std::nullopt);
  EXPECT_EQ(set.by_chord.at("key:i").second, Scope::Shared);
  // The two maps are inverses of each other.
  for (const auto& [chord, bound] : set.by_chord) EXPECT_EQ(set.by_action.at(bound.first), chord);
}

TEST(BindingSet, JoinedSessionOverride) {
  // Cycle takes a chord that Target holds, while CycleBack moves to one that is free, so both
  // kinds of move are tested in one list.
  const Binding overrides[] = {{Action::Cycle, "key:tab", Scope::World},
                               {Action::CycleBack, "key:shift+tab", Scope::World}};
  const BindingSet before = shipped_set();
  const BindingSet set = shipped_set().with_override(overrides);
  EXPECT_EQ(set.action_for("key:tab"), Action::Cycle);
  EXPECT_EQ(set.action_for("key:shift+tab"), Action::CycleBack);
  EXPECT_EQ(set.action_for("key:c"), std::nullopt);
  EXPECT_EQ(set.action_for("key:shift+c"), std::nullopt);
  // Target loses its chord to Cycle and gets no replacement, so the action ends up unbound.
  EXPECT_EQ(set.chord_for(Action::Target), std::nullopt);
  EXPECT_EQ(set.chord_for(Action::Cycle), "key:tab");
  // Of 21 chords, key:c and key:shift+c go and key:shift+tab is added, giving 20. Of 21 actions
  // only Target goes, also giving 20.
  EXPECT_EQ(set.by_chord.size(), 20u);
  EXPECT_EQ(set.by_action.size(), 20u);
  // All bindings that the override did not touch must keep their chord and scope, so the three
  // affected actions are skipped and the rest compared with the set before.
  for (const auto& [action, chord] : before.by_action) {
    if (action == Action::Cycle || action == Action::CycleBack || action == Action::Target) continue;
    EXPECT_EQ(set.chord_for(action), chord);
    EXPECT_EQ(set.by_chord.at(chord), before.by_chord.at(chord));
  }
}

TEST(BindingSet, OverrideCases) {
  {
    SCOPED_TRACE("sprint onto key:c");
    // Both old links have to go: Sprint gives up key:shift, and Cycle loses key:c, or one of the
    // maps would still hold an entry that the other contradicts.
    const Binding o[] = {{Action::Sprint, "key:c", Scope::World}};
    const BindingSet set = shipped_set().with_override(o);
    EXPECT_EQ(set.action_for("key:c"), Action::Sprint);
    EXPECT_EQ(set.action_for("key:shift"), std::nullopt);
    EXPECT_EQ(set.chord_for(Action::Cycle), std::nullopt);
  }
  {
    SCOPED_TRACE("swap two chords");
    // Each action takes the chord the other one had. Once Cycle owns key:v, moving Perspective
    // must not free key:v as its old chord, or the new Cycle binding would vanish. Comparing whole
    // sets also shows that nothing else moved.
    const Binding o[] = {{Action::Cycle, "key:v", Scope::World}, {Action::Perspective, "key:c", Scope::World}};
    const BindingSet before = shipped_set();
    BindingSet expected = before;
    expected.by_chord["key:v"] = {Action::Cycle, Scope::World};
    expected.by_chord["key:c"] = {Action::Perspective, Scope::World};
    expected.by_action[Action::Cycle] = "key:v";
    expected.by_action[Action::Perspective] = "key:c";
    EXPECT_EQ(shipped_set().with_override(o), expected);
  }
  {
    SCOPED_TRACE("same chord, another scope");
    // The old and new chord are the same here, so releasing the old one must not remove the new
    // entry; the scope is all that changes and the count stays 21.
    const Binding o[] = {{Action::Menu, "key:escape", Scope::Menu}};
    const BindingSet set = shipped_set().with_override(o);
    EXPECT_EQ(set.chord_for(Action::Menu), "key:escape");
    EXPECT_EQ(set.by_chord.at("key:escape"), std::make_pair(Action::Menu, Scope::Menu));
    EXPECT_EQ(set.by_chord.size(), 21u);
  }
  {
    SCOPED_TRACE("empty list");
    EXPECT_EQ(shipped_set().with_override({}), shipped_set());
  }
}

TEST(BindingSet, RepeatsInOneList) {
  {
    // Unlike an override, building from a document does not release earlier entries. Each map
    // simply keeps its last write, so Jump leads to c2 while c1 and c2 both still lead to Jump.
    const BindingSet set = BindingSet::from_defaults(
        parse_ok(doc(R"([["jump","c1","world"],["jump","c2","world"]])")));
    EXPECT_EQ(set.chord_for(Action::Jump), "c2");
    EXPECT_EQ(set.action_for("c1"), Action::Jump);
    EXPECT_EQ(set.action_for("c2"), Action::Jump);
  }
  {
    // The reverse case: two actions claim c1. The chord goes to the later one together with its
    // scope, yet Jump still names c1, so the maps need not be inverses when a document repeats a
    // chord.
    const BindingSet set = BindingSet::from_defaults(
        parse_ok(doc(R"([["jump","c1","world"],["crouch","c1","menu"]])")));
    EXPECT_EQ(set.action_for("c1"), Action::Crouch);
    EXPECT_EQ(set.by_chord.at("c1").second, Scope::Menu);
    EXPECT_EQ(set.chord_for(Action::Jump), "c1");
    EXPECT_EQ(set.chord_for(Action::Crouch), "c1");
  }
  {
    // A document without bindings is valid and gives a set in which each lookup comes back empty.
    const BindingSet set = BindingSet::from_defaults(parse_ok(doc("[]")));
    EXPECT_TRUE(set.by_chord.empty());
    EXPECT_TRUE(set.by_action.empty());
    for (const Action a : all_actions()) EXPECT_EQ(set.chord_for(a), std::nullopt);
    EXPECT_EQ(set.action_for("key:tab"), std::nullopt);
  }
}

}  // namespace
}  // namespace bindings_test
