/*
 * Pins the compact JSON text of the bug report documents byte for byte and checks that the text
 * reads back to the same document. The documents come from the shared fixtures and go through
 * br::write_compact, or export_bytes for the export form, and are compared with literals assembled
 * from raw strings and digests. The way back has two steps, json::parse to a generic value and
 * then br::read_typed to a typed document. Since whole strings are compared, a change to member
 * order, null handling or number format shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
namespace json = sl_platform::json;
using namespace bug_report_fixtures;

namespace bug_report_json_test {
namespace {

// The context object of a draft for which nothing was captured, complete with its closing brace so
// that it can be spliced in after "context":. Missing facts are written as a state with a reason
// and are not left out. The platform is a bare string, and having no packs is an empty array, so
// neither of these two carries a state.
const std::string UNAVAILABLE_CONTEXT_WINDOWS =
    R"({"build":{"state":"unavailable","reason":"not_captured"},"platform":"windows",)"
    R"("render":{"state":"unavailable","reason":"not_captured"},"packs":[],)"
    R"("rules_ref":{"state":"unavailable","reason":"not_bound"},)"
    R"("content_ref":{"state":"unavailable","reason":"not_bound"},)"
    R"("session_correlation":{"state":"unavailable","reason":"not_connected"},)"
    R"("place_ref":{"state":"unavailable","reason":"not_bound"},)"
    R"("cell_refs":{"state":"unavailable","reason":"not_bound"},)"
    R"("scene":{"state":"unavailable","reason":"not_captured"},)"
    R"("outcome":{"state":"unavailable","reason":"not_captured"}})";

// Absent optional members are written as null and an empty evidence list as [], so the set of keys
// does not depend on what the user filled in. Both timestamps are written even at 0.
TEST(BugReportJson, MinimalDraftWritesEveryMemberInOrder) {
  const std::string expected =
      R"({"schema":"tessary.bug_report_draft/1","id":"0123456789abcdef0123456789abcdef",)"
      R"("created_unix_ms":0,"updated_unix_ms":0,"description":"x","expected":null,"reproduction":null,)"
      R"("category":null,"context":)" +
      UNAVAILABLE_CONTEXT_WINDOWS + R"(,"evidence":[]})";
  EXPECT_EQ(br::write_compact(minimal_draft()), expected);
}

// The export has its own schema string and, unlike the draft, no updated_unix_ms member. Inside
// the raw strings \" and \n are the two-character JSON escapes expected in the output, not a quote
// and a line break. A raw string ends wherever digest() or the 40-digit source revision is
// inserted, which is why some pieces begin or end with a lone quote.
TEST(BugReportJson, FullExportLayout) {
  const std::string expected =
      R"({"schema":"tessary.bug_report_export/1","id":"0123456789abcdef0123456789abcdef",)"
      R"("created_unix_ms":1700000000000,"description":"The gate \"north\" stays shut\nafter the bell.",)"
      R"("expected":"It opens.","reproduction":"1. Walk north\t2. Wait","category":"world_asset",)"
      R"("context":{"build":{"state":"known","value":{"executable_sha256":")" +
      digest('a') + R"(","source_ref":")" + std::string(40, 'b') +
      R"(","source_dirty":{"state":"known","value":false}}},"platform":"linux",)"
      R"("render":{"state":"known","value":{"renderer":"vulkan","profile":"compact"}},)"
      R"("packs":[{"id":"tessary.fixture","manifest_sha256":")" +
      digest('c') + R"(","profile":"compact"},{"id":"town:green-1","manifest_sha256":")" +
      digest('d') + R"(","profile":"hd"}],"rules_ref":{"state":"known","value":")" + digest('1') +
      R"("},"content_ref":{"state":"known","value":")" + digest('2') +
      R"("},"session_correlation":{"state":"known","value":")" + digest('3') +
      R"("},"place_ref":{"state":"known","value":"green.square"},)"
      R"("cell_refs":{"state":"known","value":["cell:0_0","cell:0_1"]},)"
      R"("scene":{"state":"known","value":{"tick":4242,"views":[{"view":0,"actors":3},{"view":1,"actors":2}],)"
      R"("actors":5,"selected":{"state":"known","value":{"view":1,"row":1}}}},)"
      R"("outcome":{"state":"known","value":"reconnected"}},)"
      R"("evidence":[{"kind":"disclosed_highlight","file":"highlight.json","artifact":{"sha256":")" +
      digest('e') + R"(","bytes":900}}]})";
  const auto bytes = full_draft().export_bytes();
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
}

// The numbers sit at the edges of their types: -32768 for 16 bits signed, 65535 for 16 bits
// unsigned, -2147483648 and 2147483647 for a position, and 18446744073709551615 for the hash. That
// last one is above 2^53, so a writer that went through a double would round it and fail here. The
// second and third actors show that missing members stay in place as null.
TEST(BugReportJson, SnapshotLayoutWithExtremeIntegersAndNulls) {
  const std::string expected =
      R"({"schema":"tessary.disclosed_report_snapshot/1","tick":99,"partial":false,)"
      R"("selected":{"state":"known","value":{"view":0,"row":1}},"actors":[)"
      R"({"view":0,"row":0,"position_mm":[-1500,2750],"facing_ddeg":-32768,"presentation":65535,)"
      R"("catalog":{"version":4294967295,"semantic_hash":18446744073709551615}},)"
      R"({"view":0,"row":1,"position_mm":[-2147483648,2147483647],"facing_ddeg":null,"presentation":null,)"
      R"("catalog":null},)"
      R"({"view":1,"row":0,"position_mm":[-1500,2750],"facing_ddeg":900,"presentation":null,"catalog":null}]})";
  EXPECT_EQ(br::write_compact(full_snapshot()), expected);
}

TEST(BugReportJson, DiagnosticsLayout) {
  EXPECT_EQ(
      br::write_compact(full_diagnostics()),
      R"({"schema":"tessary.report_diagnostics/1","render":{"renderer":"dx12","profile":"standard"},)"
      R"("window":{"state":"known","value":{"window_ms":60000,"frames":3600,"frame_p50_us":16600,)"
      R"("frame_p95_us":17000,"frame_p99_us":33000,"frame_max_us":50000,"stalls":2}}})");
  // The same document again with its window replaced by a reason: the value object disappears as a
  // whole and "reason" takes its place, while the render part keeps its layout.
  auto doc = full_diagnostics();
  doc.window = br::Available<br::DiagnosticWindow>::unknown(br::Unavailable::NotImplemented);
  doc.render.renderer = br::Renderer::Metal;
  EXPECT_EQ(
      br::write_compact(doc),
      R"({"schema":"tessary.report_diagnostics/1","render":{"renderer":"metal","profile":"standard"},)"
      R"("window":{"state":"unavailable","reason":"not_implemented"}})");
}

TEST(BugReportJson, StringEscaping) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n\t\r\b\f", R"(\n\t\r\b\f)"},
      {std::string("\x01", 1), R"(\u0001)"},
      {std::string("\x1f", 1), R"(\u001f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\xe2\x80\xa8"},  // U+00E9 and U+2028 as their UTF-8 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto d = minimal_draft();
    // The angle brackets mark both ends of the text, so the search below fails if a byte is added
    // or lost next to the escaped part.
    d.description = "<" + c.text + ">";
    const std::string bytes = br::write_compact(d);
    EXPECT_NE(bytes.find(R"("description":"<)" + c.written + R"(>")"), std::string::npos) << bytes;
  }
}

// The generic value can be reached directly through build_value or by parsing the written bytes.
// Both routes have to agree, so a member added to one of them alone fails for a fixture that
// contains it.
TEST(BugReportJson, ValueBuilderEqualsTheReadingOfTheCompactBytes) {
  const auto check = [](const auto& doc) {
    const auto parsed = json::parse(br::write_compact(doc));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(br::build_value(doc), *parsed);
  };
  check(full_draft());
  check(minimal_draft());
  check(full_snapshot());
  check(full_diagnostics());
}

// Runs both reading steps on the text. It uses EXPECT and not ASSERT because gtest's fatal
// assertions need a function that returns void.
template <class Doc>
Doc read_back(const std::string& text) {
  const auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value());
  Doc doc{};
  EXPECT_TRUE(br::read_typed(*parsed, doc));
  return doc;
}

// Comparing the bytes as well as the documents also catches a difference that operator== does not
// look at.
TEST(BugReportJson, ReadingWhatWasWrittenGivesTheDocumentAndTheSameBytes) {
  const auto check = [](const auto& doc) {
    using Doc = std::decay_t<decltype(doc)>;
    const std::string bytes = br::write_compact(doc);
    const Doc back = read_back<Doc>(bytes);
    EXPECT_EQ(back, doc);
    EXPECT_EQ(br::write_compact(back), bytes);
    // Written with blanks between the tokens, it reads back to the same document and compact bytes.
    const std::string pretty = json::write(*json::parse(bytes), {.style = json::Style::Pretty});
    EXPECT_EQ(br::write_compact(read_back<Doc>(pretty)), bytes);
  };
  check(full_draft());
  check(minimal_draft());
  check(full_snapshot());
  check(full_diagnostics());
}

// Reads the diagnostics document whose "window" member is the given JSON text. The reading keeps
// every repeated member so that the fact reader's own rules are what decides.
bool read_window(const std::string& window, br::SanitizedDiagnostics& out) {
  const std::string text = R"({"schema":"tessary.report_diagnostics/1",)"
                           R"("render":{"renderer":"vulkan","profile":"hd"},"window":)" +
                           window + "}";
  json::ParseOptions options;
  options.duplicates = json::Duplicates::KeepAll;
  const auto parsed = json::parse(text, options);
  EXPECT_TRUE(parsed.has_value()) << text;
  // The parse result is tested first so that a text that fails to parse is never dereferenced; the
  // caller then gets false along with the failure recorded above.
  return parsed && br::read_typed(*parsed, out);
}

// A fact is accepted in two shapes, known with exactly one value or unavailable with exactly one
// reason, with the members in either order. Everything else in the table is refused, including a
// repeated member, a state or reason in the wrong case, and JSON that is not an object. The value
// itself is valid throughout, so a refusal comes from the wrapper around it.
TEST(BugReportJson, AvailableReading) {
  const std::string value =
      R"({"window_ms":1,"frames":1,"frame_p50_us":1,"frame_p95_us":1,"frame_p99_us":1,"frame_max_us":1,"stalls":0})";
  struct Case {
    std::string name;
    std::string window;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"state first", R"({"state":"known","value":)" + value + "}", true},
      {"state last", R"({"value":)" + value + R"(,"state":"known"})", true},
      {"unavailable, reason last", R"({"reason":"capacity","state":"unavailable"})", true},
      {"known with a reason", R"({"state":"known","reason":"capacity"})", false},
      {"both value and reason", R"({"state":"known","value":)" + value + R"(,"reason":"capacity"})",
       false},
      {"unavailable with a value", R"({"state":"unavailable","value":)" + value + "}", false},
      {"two states", R"({"state":"known","state":"known","value":)" + value + "}", false},
      {"two values", R"({"state":"known","value":)" + value + R"(,"value":)" + value + "}", false},
      {"no state", R"({"value":)" + value + "}", false},
      {"state Known", R"({"state":"Known","value":)" + value + "}", false},
      {"state as a number", R"({"state":1,"value":)" + value + "}", false},
      {"state alone", R"({"state":"known"})", false},
      {"unknown reason", R"({"state":"unavailable","reason":"Capacity"})", false},
      {"reason as an object", R"({"state":"unavailable","reason":{"capacity":null}})", false},
      {"an array", R"(["known",)" + value + "]", false},
      {"a string", R"("known")", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    br::SanitizedDiagnostics doc;
    EXPECT_EQ(read_window(c.window, doc), c.ok);
  }
  // Accepting both orders is not enough: they must also produce equal documents, which matters
  // because a value that comes first is met before its state is known.
  br::SanitizedDiagnostics first;
  br::SanitizedDiagnostics last;
  ASSERT_TRUE(read_window(R"({"state":"known","value":)" + value + "}", first));
  ASSERT_TRUE(read_window(R"({"value":)" + value + R"(,"state":"known"})", last));
  EXPECT_EQ(first, last);
}

// The unknown reason "nope" makes the reading fail at the window, after a render part that is
// valid. That part says profile "hd" where the fixture has "standard", so a reader that stored
// render before checking window would leave a changed document and fail the last comparison.
TEST(BugReportJson, RefusedReadingLeavesTheTargetUntouched) {
  const auto parsed =
      json::parse(R"({"schema":"tessary.report_diagnostics/1","render":{"renderer":"dx12",)"
                  R"("profile":"hd"},"window":{"state":"unavailable","reason":"nope"}})");
  ASSERT_TRUE(parsed.has_value());
  auto doc = full_diagnostics();
  const auto before = doc;
  EXPECT_FALSE(br::read_typed(*parsed, doc));
  EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace bug_report_json_test
