/*
 * Checks the basic rules of the bug report model, apart from any whole document: which ids,
 * references, hex strings and texts are accepted, how an Available value behaves, and which fixed
 * strings stand for the enumerators. Most tests walk a table of inputs that sit on either side of
 * a limit, and SCOPED_TRACE names the entry that failed. The two helpers at the top build the
 * non-ASCII and long inputs. The enumeration tests tie numeric order to names, so inserting or
 * reordering an enumerator needs a matching change here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_client_core/bug_report/model.hpp"

namespace br = sl_client_core::bug_report;

namespace bug_report_model_test {
namespace {

// "\u{..}" in a test table, as UTF-8.
std::string utf8(char32_t c) {
  // Handles code points up to U+FFFF, in one to three bytes; there is no four-byte branch. U+00E9
  // takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
  // U+2028 takes the third and gives E2 80 A8.
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The position in the table is the expected numeric value, starting from 0, so the order of the
// rows is part of the check.
TEST(BugReportModel, InvalidReportKindsAreNumberedAndNamedInOrder) {
  const std::vector<std::pair<br::InvalidReport, std::string>> kinds = {
      {br::InvalidReport::Malformed, "Malformed"}, {br::InvalidReport::Version, "Version"},
      {br::InvalidReport::Text, "Text"},           {br::InvalidReport::Context, "Context"},
      {br::InvalidReport::Capacity, "Capacity"},   {br::InvalidReport::Id, "Id"},
      {br::InvalidReport::Evidence, "Evidence"},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(br::to_string(kinds[i].first), kinds[i].second);
  }
}

// An id is exactly 32 lower-case hex digits. The bad entries differ from the good one by a single
// character or by one in length, so each isolates one condition.
TEST(BugReportModel, IdRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdeF0123456789abcdef", false},   // one upper-case letter
      {"0123456789abcdef0123456789abcde", false},    // 31
      {"0123456789abcdef0123456789abcdef0", false},  // 33
      {"0123456789abcdeg0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(br::valid_id(c.id), c.ok);
  }
}

// A reference has 1 to 128 characters. Letters of either case, digits, dot, underscore, colon and
// hyphen are accepted in the examples, while slash, space and a non-ASCII letter are refused.
TEST(BugReportModel, ReferenceRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(128, 'r'), true},
      {std::string(129, 'r'), false},
      {"", false},
      {"pack/one", false},
      {"pack one", false},
      {"Tessary.Pack_2:town-green", true},
      {"a", true},
      {"caf" + utf8(0xE9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(br::valid_ref(c.text), c.ok);
  }
}

// The length is passed by the caller and must match exactly, 40 for a source revision and 64 for a
// digest. Upper-case digits are refused, so one digest has one spelling and can be compared as
// text.
TEST(BugReportModel, HexRuleForDigestsAndSourceRevisions) {
  struct Case {
    std::string text;
    std::size_t digits;
    bool ok;
  };
  const Case cases[] = {
      {std::string(40, 'a'), 40, true},        {std::string(64, '9'), 64, true},
      {std::string(41, 'a'), 40, false},       {std::string(39, 'a') + "A", 40, false},
      {std::string(63, '0') + "F", 64, false}, {std::string(64, 'g'), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(br::valid_hex(c.text, c.digits), c.ok);
  }
}

// The limit counts bytes, not characters: 4096 two-byte characters make 8192 bytes and pass, one
// more makes 8194 and fails. Tab, line feed and carriage return are the control characters shown
// as allowed. U+009F and U+00A0 are the two sides of the upper control range. The length 3 for
// "a\0b" keeps the zero byte and what follows it. Empty text is valid here, since blankness is a
// separate question for is_blank.
TEST(BugReportModel, TextRule) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"8192 bytes", std::string(8192, 'x'), true},
      {"8193 bytes", std::string(8193, 'x'), false},
      {"4096 two-byte characters", repeat(utf8(0xE9), 4096), true},
      {"4097 two-byte characters", repeat(utf8(0xE9), 4097), false},
      {"tab, line feed, carriage return", "a\tb\nc\rd", true},
      {"U+0000", std::string("a\0b", 3), false},
      {"U+001B escape", "a\x1b", false},
      {"U+007F", "a\x7f", false},
      {"U+0085 next line", "a" + utf8(0x85), false},
      {"U+009F", utf8(0x9F), false},
      {"U+00A0", "a" + utf8(0xA0), true},
      {"U+2028", "a" + utf8(0x2028), true},
      {"ill-formed UTF-8", "a\xff", false},
      {"overlong slash", "\xc0\xaf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(br::valid_text(c.text), c.ok);
  }
}

// Empty text counts as blank. U+0085 is blank too, although valid_text refuses it, so the two
// functions have to be asked separately.
TEST(BugReportModel, BlankUsesUnicodeWhiteSpace) {
  EXPECT_TRUE(br::is_blank(""));
  EXPECT_TRUE(br::is_blank(" \n\t\r"));
  EXPECT_TRUE(br::is_blank(utf8(0xA0) + utf8(0x2028) + utf8(0x3000) + utf8(0x85)));
  EXPECT_FALSE(br::is_blank("  .  "));
  EXPECT_FALSE(br::is_blank(utf8(0x200B)));  // zero width space is not White_Space
}

// Exactly one side is filled: a known value has a non-null pointer and no reason, an unknown one a
// null pointer and its reason. Callers can therefore test value() before dereferencing it.
TEST(BugReportModel, AvailableHoldsAValueOrAReason) {
  const auto known = br::Available<int>::known(3);
  ASSERT_NE(known.value(), nullptr);
  EXPECT_EQ(*known.value(), 3);
  EXPECT_FALSE(known.reason().has_value());
  for (auto reason :
       {br::Unavailable::NotCaptured, br::Unavailable::NotConnected, br::Unavailable::NotBound,
        br::Unavailable::NoSelection, br::Unavailable::Capacity, br::Unavailable::MissingEvidence,
        br::Unavailable::InvalidEvidence, br::Unavailable::NotImplemented}) {
    const auto missing = br::Available<int>::unknown(reason);
    EXPECT_EQ(missing.value(), nullptr);
    EXPECT_EQ(missing.reason(), reason);
  }
  // The copy owns its value. Writing 4 through its pointer leaves the original at 3, which would
  // fail if the two shared storage.
  auto copy = known;
  *copy.value() = 4;
  EXPECT_EQ(*known.value(), 3);
  EXPECT_NE(copy, known);
}

// These file names are a separate mapping from the JSON names of the same kinds:
// disclosed_highlight, for example, is stored as highlight.json.
TEST(BugReportModel, EvidenceFileNames) {
  EXPECT_EQ(br::filename(br::EvidenceKind::DisclosedHighlight), "highlight.json");
  EXPECT_EQ(br::filename(br::EvidenceKind::Screenshot), "screenshot.png");
  EXPECT_EQ(br::filename(br::EvidenceKind::SanitizedDiagnostics), "diagnostics.json");
  EXPECT_EQ(br::filename(br::EvidenceKind::CrashArtifact), "crash.bin");
}

// Checks the names of E in both directions, taking the index in the list as the enumerator's
// value. The list must therefore follow declaration order from 0, and the names must begin with a
// lower-case ASCII letter for the upper-casing below to work. EnumTag tells from_json_name which
// enumeration is meant, as the text alone cannot.
template <class E>
void expect_names(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto value = static_cast<E>(i);
    EXPECT_EQ(br::json_name(value), names[i]);
    EXPECT_EQ(br::from_json_name(br::EnumTag<E>{}, names[i]), value);
    // Matching is exact: "hd" is read, but "Hd" and " hd" give no value, so neither case folding
    // nor trimming may be added to the reader.
    std::string upper = names[i];
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(br::from_json_name(br::EnumTag<E>{}, upper).has_value());
    EXPECT_FALSE(br::from_json_name(br::EnumTag<E>{}, " " + names[i]).has_value());
  }
  EXPECT_FALSE(br::from_json_name(br::EnumTag<E>{}, "").has_value());
}

// Stored drafts carry these strings, the renderer words included: they never change.
TEST(BugReportModel, EnumerationStringsAreFixed) {
  expect_names<br::Unavailable>({"not_captured", "not_connected", "not_bound", "no_selection",
                                 "capacity", "missing_evidence", "invalid_evidence",
                                 "not_implemented"});
  expect_names<br::Category>(
      {"gameplay", "controls_ui", "world_asset", "performance", "connection", "crash", "website"});
  expect_names<br::Platform>({"windows", "macos", "linux", "handheld", "other"});
  expect_names<br::Profile>({"standard", "hd", "compact"});
  expect_names<br::Renderer>({"dx12", "metal", "vulkan", "software"});
  expect_names<br::ClientOutcome>(
      {"renderer_refused", "connection_lost", "intent_refused", "reconnected"});
  expect_names<br::EvidenceKind>(
      {"disclosed_highlight", "screenshot", "sanitized_diagnostics", "crash_artifact"});
}

}  // namespace
}  // namespace bug_report_model_test
