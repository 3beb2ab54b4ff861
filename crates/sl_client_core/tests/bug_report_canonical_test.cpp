/*
 * Checks which JSON texts br::parse_canonical admits as report documents, and which values
 * br::same_shape treats as alike. Most tests write a fixture with br::write_compact, change one
 * fragment of the text and parse it again, so the fragments must match the writer's bytes exactly.
 * Member order, white space between tokens and string escapes may vary; changes to the member set,
 * the kinds or the spelling of numbers must be refused as Malformed. expect_refused runs such
 * changes for the draft and snapshot tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
namespace json = sl_platform::json;
using namespace bug_report_fixtures;

namespace bug_report_canonical_test {
namespace {

// A text that does not parse marks the test as failed but still yields a default value, so the
// caller goes on without reading an empty result.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Numbers form a single kind here, whatever their sign, size or fraction, and null is a kind of
// its own. Objects match by member name in any order, and arrays by length and by the kind at each
// position.
TEST(BugReportSameShape, ComparesKindsLengthsAndNamesOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // The extra member is tried on either side, since a comparison that walks only one object would
  // miss one of the two directions.
  const Case cases[] = {
      {"1", "2", true},
      {"1", "2.5", true},
      {"-1", "18446744073709551615", true},
      {R"("x")", R"("y")", true},
      {"true", "false", true},
      {R"({"a":1,"b":[true]})", R"({"b":[false],"a":7})", true},
      {"[]", "[]", true},
      {"null", "false", false},
      {"1", R"("1")", false},
      {"[1,2]", "[1]", false},
      {"[1,\"x\"]", "[\"x\",1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"({"a":null})", R"({"a":"x"})", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // Both texts go through parsed first, so a typing error in the table shows up as a parse
    // failure and not just as a wrong result.
    EXPECT_EQ(br::same_shape(parsed(c.a), parsed(c.b)), c.same);
  }
}

TEST(BugReportCanonical, WritersOutputPrettyAndReversedFormsAreAdmittedAlike) {
  // The document type is deduced from the argument, so the same check serves drafts, snapshots and
  // diagnostics.
  const auto check = [](const auto& doc) {
    using Doc = std::decay_t<decltype(doc)>;
    const std::string compact = br::write_compact(doc);
    const json::Value value = parsed(compact);
    // The same content in five spellings: as written, indented, with members reversed, reversed
    // and indented, and surrounded by the four white space characters JSON allows.
    const std::vector<std::string> forms = {
        compact,
        json::write(value, {.style = json::Style::Pretty}),
        json::write(reversed(value)),
        json::write(reversed(value), {.style = json::Style::Pretty}),
        "\n \t\r" + compact + "\n\n",
    };
    for (const auto& form : forms) {
      auto admitted = br::parse_canonical<Doc>(form);
      // A failed ASSERT leaves only this lambda, so the documents checked after it still run.
      ASSERT_TRUE(admitted.has_value()) << form;
      // Compares the decoded document with the original, not the texts, which differ on purpose.
      EXPECT_EQ(*admitted, doc);
    }
  };
  check(full_draft());
  check(minimal_draft());
  check(full_snapshot());
  check(full_diagnostics());
}

TEST(BugReportCanonical, EscapedTextIsAdmittedDecoded) {
  auto text = br::write_compact(minimal_draft());
  const std::string from = R"("description":"x")";
  // Covers four kinds of escape: a plain letter, a character needing two bytes in UTF-8, a
  // surrogate pair and an escaped slash.
  text.replace(text.find(from), from.size(), R"("description":"\u0078\u00e9\ud83d\ude00\/")");
  const auto draft = br::parse_canonical<br::Draft>(text);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->description, "x\xc3\xa9\xf0\x9f\x98\x80/");
  // Member names are compared after their escapes are decoded, too.
  text = br::write_compact(minimal_draft());
  text.replace(text.find(R"("schema")"), 8, R"("\u0073chema")");
  EXPECT_TRUE(br::parse_canonical<br::Draft>(text).has_value());
}

// One textual change: the first occurrence of `from` is replaced by `to`. `from` must be long
// enough for its first occurrence to be the place that is meant. An empty `to` deletes the
// fragment.
struct Mutation {
  std::string name;
  std::string from;
  std::string to;
};

// Applies a textual change to a document's compact bytes and expects admission to refuse it.
template <class Doc>
void expect_refused(const Doc& doc, const std::vector<Mutation>& mutations) {
  const std::string base = br::write_compact(doc);
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.name);
    // Each change starts from a fresh copy, so the refusals do not depend on one another.
    std::string text = base;
    const auto at = text.find(m.from);
    // Stops with the missing fragment named when the writer or a fixture has changed. Going on
    // would make replace throw, because the position is past the end.
    ASSERT_NE(at, std::string::npos) << m.from;
    text.replace(at, m.from.size(), m.to);
    const auto result = br::parse_canonical<Doc>(text);
    ASSERT_FALSE(result.has_value()) << text;
    // Being refused is not enough: another error would mean the text got past admission and failed
    // a later rule.
    EXPECT_EQ(result.error(), br::InvalidReport::Malformed);
  }
}

TEST(BugReportCanonical, DraftDeviationsAreMalformed) {
  // The minimal draft writes its times as 0 and its optional texts as null, which gives short
  // fragments to search for. A category and one evidence slot are added because the cases below
  // change them as well.
  auto draft = minimal_draft();
  draft.category = br::Category::Crash;
  draft.evidence = {{br::EvidenceKind::Screenshot, true,
                     br::Available<br::EvidenceRef>::known(evidence_ref('a'))}};
  // The cases cover the set of members, the state objects of available values, wrong kinds, the
  // spelling of numbers and text that is not JSON. 0.0, 0e0 and -0 all equal 0 and are refused for
  // their spelling alone. 18446744073709551616 is one more than an unsigned 64-bit number can
  // hold.
  expect_refused(
      draft,
      {
          {"undeclared member at the top", R"("id":)", R"("note":1,"id":)"},
          {"undeclared member inside an available", R"("reason":"not_bound")",
           R"("reason":"not_bound","why":1)"},
          {"member repeated with the same value", R"("created_unix_ms":0,)",
           R"("created_unix_ms":0,"created_unix_ms":0,)"},
          {"missing optional member", R"("expected":null,)", ""},
          {"missing required member", R"("updated_unix_ms":0,)", ""},
          {"missing available member",
           R"(,"outcome":{"state":"unavailable","reason":"not_captured"})", ""},
          {"available with two state members",
           R"({"state":"unavailable","reason":"not_connected"})",
           R"({"state":"unavailable","state":"unavailable","reason":"not_connected"})"},
          {"available without a state member",
           R"({"state":"unavailable","reason":"not_connected"})", R"({"reason":"not_connected"})"},
          {"available with both value and reason",
           R"({"state":"unavailable","reason":"not_connected"})",
           R"({"state":"unavailable","reason":"not_connected","value":"x"})"},
          {"available given as its value",
           R"("outcome":{"state":"unavailable","reason":"not_captured"})",
           R"("outcome":"reconnected")"},
          {"category as a one-member object", R"("category":"crash")",
           R"("category":{"crash":null})"},
          {"category in another case", R"("category":"crash")", R"("category":"Crash")"},
          {"category as a number", R"("category":"crash")", R"("category":5)"},
          {"time as a fraction", R"("updated_unix_ms":0)", R"("updated_unix_ms":0.0)"},
          {"time with an exponent", R"("updated_unix_ms":0)", R"("updated_unix_ms":0e0)"},
          {"time as -0", R"("updated_unix_ms":0)", R"("updated_unix_ms":-0)"},
          {"time negative", R"("updated_unix_ms":0)", R"("updated_unix_ms":-1)"},
          {"time past u64", R"("updated_unix_ms":0)", R"("updated_unix_ms":18446744073709551616)"},
          {"time as a string", R"("updated_unix_ms":0)", R"("updated_unix_ms":"0")"},
          {"time with a leading zero", R"("updated_unix_ms":0)", R"("updated_unix_ms":00)"},
          {"time with a plus sign", R"("updated_unix_ms":0)", R"("updated_unix_ms":+1)"},
          {"evidence bytes as a float", R"("bytes":1024)", R"("bytes":1024.5)"},
          {"consent as a number", R"("consent":true)", R"("consent":1)"},
          {"text as a number", R"("description":"x")", R"("description":1)"},
          {"packs as an object", R"("packs":[])", R"("packs":{})"},
          {"evidence slot as an array",
           R"({"kind":"screenshot","consent":true,"artifact":{"state":"known","value":{"sha256":")" +
               digest('a') + R"(","bytes":1024}}})",
           R"(["screenshot",true,{"state":"known","value":{"sha256":")" + digest('a') +
               R"(","bytes":1024}}])"},
          {"trailing comma", R"("evidence":[)", R"("evidence":[,)"},
          {"comment", R"("id":)", R"(/* c */"id":)"},
          {"single quotes", R"("description":"x")", R"("description":'x')"},
          {"raw control character in a string", R"("description":"x")",
           "\"description\":\"x\x01\""},
          {"unpaired surrogate escape", R"("description":"x")", R"("description":"\ud800")"},
          {"invalid UTF-8", R"("description":"x")", "\"description\":\"\xff\""},
      });
}

TEST(BugReportCanonical, SnapshotDeviationsAreMalformed) {
  // The full snapshot is needed here, because its actors carry the limit values and the null
  // members that the cases change.
  auto snap = full_snapshot();
  // View 1 with row 0 occurs only in the third actor, so those changes hit a known place. The
  // range cases go one step past the limit: 65536 for unsigned 16 bits, 32768 for signed 16 bits
  // and -2147483649 for signed 32 bits.
  expect_refused(
      snap,
      {
          {"undeclared member in an actor", R"("view":1,"row":0,)",
           R"("view":1,"row":0,"name":"x",)"},
          {"tick as 5.0", R"("tick":99)", R"("tick":5.0)"},
          {"tick as 5e0", R"("tick":99)", R"("tick":5e0)"},
          {"view of 65536", R"("view":1,"row":0,)", R"("view":65536,"row":0,)"},
          {"view of -1", R"("view":1,"row":0,)", R"("view":-1,"row":0,)"},
          {"view of -0", R"("view":1,"row":0,)", R"("view":-0,"row":0,)"},
          {"facing past i16", R"("facing_ddeg":900)", R"("facing_ddeg":32768)"},
          {"position of three numbers", R"([-1500,2750],"facing_ddeg":900)",
           R"([-1500,2750,0],"facing_ddeg":900)"},
          {"position of one number", R"([-1500,2750],"facing_ddeg":900)",
           R"([-1500],"facing_ddeg":900)"},
          {"position past i32", "[-2147483648,", "[-2147483649,"},
          {"missing optional catalog", R"("presentation":null,"catalog":null}])",
           R"("presentation":null}])"},
          {"semantic hash as a hex string", R"("semantic_hash":18446744073709551615)",
           R"("semantic_hash":"ff")"},
          {"an actor as an array",
           R"({"view":1,"row":0,"position_mm":[-1500,2750],"facing_ddeg":900,"presentation":null,"catalog":null})",
           R"([1,0,[-1500,2750],900,null,null])"},
          {"partial as a string", R"("partial":false)", R"("partial":"false")"},
      });
  // The whole snapshot written as an array of its five member values in member order.
  const json::Value value = parsed(br::write_compact(snap));
  json::Array members;
  // Copies the values without their names, so the array holds the same data and only the member
  // names are lost.
  for (const auto& m : value.as_object()) members.push_back(m.value);
  const auto as_array =
      br::parse_canonical<br::DisclosedSnapshot>(json::write(json::Value(std::move(members))));
  ASSERT_FALSE(as_array.has_value());
  EXPECT_EQ(as_array.error(), br::InvalidReport::Malformed);
  // Snapshot views take the full u16 range at admission (the snapshot rules judge them afterwards).
  std::string text = br::write_compact(snap);
  // 17 is the length of the searched fragment. 65535 is the largest value that fits, next to the
  // 65536 refused above.
  text.replace(text.find(R"("view":1,"row":0,)"), 17, R"("view":65535,"row":0,)");
  EXPECT_TRUE(br::parse_canonical<br::DisclosedSnapshot>(text).has_value());
}

TEST(BugReportCanonical, WholeTextRules) {
  const std::string good = br::write_compact(full_diagnostics());
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Only JSON's own white space may surround the one value, so a form feed is refused where line
  // feeds pass. The NUL is added as a one-character string, because appending the literal "\0"
  // would add nothing. Cutting off the last byte removes the closing brace.
  const std::vector<Case> cases = {
      {"the writer's output", good, true},
      {"followed by line feeds", good + "\n\n", true},
      {"empty", "", false},
      {"white space alone", " \n\t", false},
      {"byte-order mark", "\xef\xbb\xbf" + good, false},
      {"a second value", good + good, false},
      {"a second value after a blank", good + " {}", false},
      {"a stray byte after it", good + "x", false},
      {"a NUL after it", good + std::string(1, '\0'), false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"form feed after it", good + "\f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = br::parse_canonical<br::SanitizedDiagnostics>(c.text);
    EXPECT_EQ(result.has_value(), c.ok);
    // The error may be read only when there is no value, so the admitted cases skip this check.
    if (!result) {
      EXPECT_EQ(result.error(), br::InvalidReport::Malformed);
    }
  }
}

// A reader that recursed once per level without a limit could run out of stack on these inputs,
// which would end the whole test program and not just fail one check.
TEST(BugReportCanonical, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // These brackets are never closed, so the text is also incomplete; the refusal has to come
  // without a crash on the way down.
  const std::string deep_array(200000, '[');
  EXPECT_EQ(br::parse_canonical<br::Draft>(deep_array).error(), br::InvalidReport::Malformed);
  // This one is balanced and well-formed JSON, 40,000 objects deep, so a syntax error cannot be
  // what gets it refused.
  std::string nested;
  for (int i = 0; i < 40000; ++i) nested += R"({"a":)";
  nested += "1";
  for (int i = 0; i < 40000; ++i) nested += "}";
  EXPECT_EQ(br::parse_canonical<br::DisclosedSnapshot>(nested).error(),
            br::InvalidReport::Malformed);
  // Deep inside an otherwise valid document.
  std::string text = br::write_compact(minimal_draft());
  // 13 is the length of the replaced member, which the minimal draft writes with an empty list.
  // The 50 nested arrays are balanced, and the rest of the document stays valid.
  text.replace(text.find(R"("evidence":[])"), 13,
               R"("evidence":)" + std::string(50, '[') + std::string(50, ']'));
  EXPECT_EQ(br::parse_canonical<br::Draft>(text).error(), br::InvalidReport::Malformed);
  // The deepest legitimate document is read.
  EXPECT_TRUE(br::parse_canonical<br::Draft>(br::write_compact(full_draft())).has_value());
}

}  // namespace
}  // namespace bug_report_canonical_test
