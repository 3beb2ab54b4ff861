/*
 * Checks which JSON texts become a typed drive command and which are refused. Most tests build a
 * document with `command`, then hand it to `parse_drive_command` with the session and id the
 * receiver expects; `accepted` cuts the result down to yes or no. The accepting tests and the
 * refusal table work as pairs around each bound, so a changed limit has to be changed on both
 * sides. The last test takes `has_exact_members` on its own, on values parsed straight from JSON.
 */
#include "sl_client_gpu/native_window/drive/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drive_protocol_test {
namespace {

using namespace sl_client_gpu::native_window::drive;
namespace json = sl_platform::json;

// The same 32 characters are written out by hand in `head` and in the test for member order, so a
// change here must be made there too.
constexpr std::string_view SESSION = "0123456789abcdef0123456789abcdef";

// Splices `args` in as raw JSON, neither quoted nor escaped, so a caller can pass text that is not
// an object: `null` gives `"args":null`. `id` is unsigned and always printed as a plain integer,
// so ids such as -1, 1.0 or "1" must be written by hand.
std::string command(std::string_view verb, std::string_view args, std::uint64_t id = 1,
                    std::string_view schema = COMMAND_SCHEMA_V1, std::string_view session = SESSION) {
  return std::string(R"({"schema":")") + std::string(schema) + R"(","session":")" + std::string(session) +
         R"(","id":)" + std::to_string(id) + R"(,"verb":")" + std::string(verb) + R"(","args":)" + std::string(args) +
         "}";
}

// Reports only whether the text was accepted, not why it failed. A document meant to be refused
// should therefore be valid in everything but the point under test, or it passes for the wrong
// reason.
bool accepted(const std::string& doc, std::uint64_t expected = 1) {
  return parse_drive_command(doc, SESSION, expected).has_value();
}

TEST(DriveProtocol, EveryVerbParsesIntoItsValue) {
  struct Case {
    std::string_view verb;
    std::string_view args;
    DriveVerb expected;
  };
  // Many arguments sit at the edge of what is allowed: 3000 ms, 12 steps either way, slots 8 and
  // 1, index 127. The refusal table holds the neighbours just outside, such as 3001, 13, 9 and
  // 128. The `hold` row also puts "ms" before "key", so argument order is free.
  const std::vector<Case> cases = {
      {"snapshot", "{}", Snapshot{}},
      {"neutral", "{}", Neutral{}},
      {"hold", R"({"ms":3000,"key":"d"})", Hold{Key::D, 3000}},
      {"cycle", R"({"backwards":true})", Cycle{true}},
      {"camera", R"({"yaw_steps":-12,"pitch_steps":12,"zoom_steps":0})", Camera{-12, 12, 0}},
      {"highlight_save", R"({"slot":8})", HighlightSave{8}},
      {"highlight_load", R"({"slot":1})", HighlightLoad{1}},
      {"highlight_seek", R"({"cursor":18446744073709551615})", HighlightSeek{18446744073709551615ull}},
      {"highlight_live", "{}", HighlightLive{}},
      {"report_create", "{}", ReportCreate{}},
      {"report_edit", R"({"field":"steps","text":"1. open \"door\"\n"})", ReportEdit{TextField::Steps, "1. open \"door\"\n"}},
      {"report_save", "{}", ReportSave{}},
      {"report_find", "{}", ReportFind{}},
      {"report_reopen", R"({"index":127})", ReportReopen{127}},
      {"report_export", "{}", ReportExport{}},
      {"report_close", " { } ", ReportClose{}},
      {"screenshot", "{}", Screenshot{}},
      {"reattach", "{}", Reattach{}},
      {"resume", "{}", Resume{}},
      {"finish", "{}", Finish{}},
  };
  // Ties the table to the variant: a new alternative in `DriveVerb` fails here until a row is
  // added for it.
  ASSERT_EQ(cases.size(), std::variant_size_v<DriveVerb>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // The id 7 is given twice, in the document and as the expected id, because the two must agree.
    auto cmd = parse_drive_command(command(c.verb, c.args, 7), SESSION, 7);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->id, 7u);
    // Must stay fatal and come first: `std::get<Hold>(c.expected)` below would throw if the row
    // held another alternative.
    ASSERT_EQ(cmd->verb.index(), c.expected.index());
    EXPECT_EQ(verb_name(cmd->verb), c.verb);
    // A verb with fields needs a branch in this chain to have its values compared; without one,
    // the row checks just the id, the alternative and the name.
    if (auto* h = std::get_if<Hold>(&cmd->verb)) {
      EXPECT_EQ(h->key, std::get<Hold>(c.expected).key);
      EXPECT_EQ(h->ms, std::get<Hold>(c.expected).ms);
    } else if (auto* cam = std::get_if<Camera>(&cmd->verb)) {
      // These numbers repeat the table's row instead of reading `c.expected`, so the row and this
      // branch change together.
      EXPECT_EQ(cam->yaw_steps, -12);
      EXPECT_EQ(cam->pitch_steps, 12);
      EXPECT_EQ(cam->zoom_steps, 0);
    } else if (auto* e = std::get_if<ReportEdit>(&cmd->verb)) {
      EXPECT_EQ(e->field, TextField::Steps);
      // The raw document holds a backslash before each quote and before the n; the parsed text
      // holds real quotes and a line feed.
      EXPECT_EQ(e->text, "1. open \"door\"\n");
    } else if (auto* s = std::get_if<HighlightSeek>(&cmd->verb)) {
      // This is the largest 64-bit value. A detour through a double would round it to 2^64, so
      // equality shows that the cursor is read as an integer.
      EXPECT_EQ(s->cursor, 18446744073709551615ull);
    } else if (auto* c2 = std::get_if<Cycle>(&cmd->verb)) {
      EXPECT_TRUE(c2->backwards);
    }
  }
}

TEST(DriveProtocol, SizeBoundHoldsBeforeParsing) {
  std::string doc = command("snapshot", "{}");
  // Blanks after the closing brace are legal JSON, so the padded text differs from the plain one
  // in size alone. One blank more must then fail because of the limit.
  std::string exact = doc + std::string(MAX_COMMAND_BYTES - doc.size(), ' ');
  ASSERT_EQ(exact.size(), MAX_COMMAND_BYTES);
  EXPECT_TRUE(accepted(exact));
  EXPECT_FALSE(accepted(exact + " "));
  // A report text at its bound fits in a document under the size bound.
  EXPECT_TRUE(accepted(command("report_edit", R"({"field":"description","text":")" + std::string(4096, 'x') + "\"}")));
}

TEST(DriveProtocol, ExpectedIdMustLieInItsRange) {
  // Document and expected id agree in all three calls, so a refusal can only come from the range:
  // 1 to 512 is allowed, 0 and 513 are not.
  EXPECT_FALSE(accepted(command("snapshot", "{}", 0), 0));
  EXPECT_TRUE(accepted(command("snapshot", "{}", 512), 512));
  EXPECT_FALSE(accepted(command("snapshot", "{}", 513), 513));
}

TEST(DriveProtocol, RefusedDocuments) {
  // Stops after the comma behind the session, so that a row can write the remaining members by
  // hand, with id forms, repeats or omissions that `command` cannot produce.
  const std::string head = R"({"schema":"tessary.gui-drive.command/1","session":"0123456789abcdef0123456789abcdef",)";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"id as float", head + R"("id":1.0,"verb":"snapshot","args":{}})"},
      {"id as string", head + R"("id":"1","verb":"snapshot","args":{}})"},
      {"negative id", head + R"("id":-1,"verb":"snapshot","args":{}})"},
      {"id ahead", head + R"("id":2,"verb":"snapshot","args":{}})"},
      {"id with exponent", head + R"("id":1e0,"verb":"snapshot","args":{}})"},
      {"sixth member", head + R"("id":1,"verb":"snapshot","args":{},"extra":0})"},
      {"no args", head + R"("id":1,"verb":"snapshot"})"},
      {"duplicate member", head + R"("id":1,"id":1,"verb":"snapshot","args":{}})"},
      {"args null", command("snapshot", "null")},
      {"args array", command("snapshot", "[]")},
      {"args with a member", command("snapshot", R"({"x":1})")},
      {"hold q in v1", command("hold", R"({"key":"q","ms":5})")},
      {"hold upper case", command("hold", R"({"key":"W","ms":5})")},
      {"hold two letters", command("hold", R"({"key":"wa","ms":5})")},
      {"hold empty key", command("hold", R"({"key":"","ms":5})")},
      {"hold ms 0", command("hold", R"({"key":"w","ms":0})")},
      {"hold ms 3001", command("hold", R"({"key":"w","ms":3001})")},
      {"hold missing ms", command("hold", R"({"key":"w"})")},
      {"cycle number", command("cycle", R"({"backwards":0})")},
      {"camera -13", command("camera", R"({"yaw_steps":-13,"pitch_steps":0,"zoom_steps":0})")},
      {"camera 13", command("camera", R"({"yaw_steps":0,"pitch_steps":13,"zoom_steps":0})")},
      {"camera 0.5", command("camera", R"({"yaw_steps":0,"pitch_steps":0,"zoom_steps":0.5})")},
      {"camera missing", command("camera", R"({"yaw_steps":0,"pitch_steps":0})")},
      {"camera extra", command("camera", R"({"yaw_steps":0,"pitch_steps":0,"zoom_steps":0,"roll_steps":0})")},
      {"slot 0", command("highlight_save", R"({"slot":0})")},
      {"slot 9", command("highlight_load", R"({"slot":9})")},
      {"cursor negative", command("highlight_seek", R"({"cursor":-1})")},
      {"index 128", command("report_reopen", R"({"index":128})")},
      {"text 4097 bytes", command("report_edit", R"({"field":"steps","text":")" + std::string(4097, 'x') + "\"}")},
      {"text 4098 bytes in 2049 characters",
       command("report_edit", R"({"field":"steps","text":")" + [] {
         std::string s;
         // The character takes two bytes in UTF-8, so 2049 of them make 4098 bytes. That is over
         // the limit of 4096 although the character count is far below it: the bound counts bytes.
         for (int i = 0; i < 2049; ++i) s += "\xc3\xa9";
         return s;
       }() + "\"}")},
      {"field upper case", command("report_edit", R"({"field":"Description","text":""})")},
      {"verb upper case", command("Snapshot", "{}")},
      {"verb unknown", command("seek", "{}")},
      {"verb with blank", command(" snapshot", "{}")},
      {"session letter case", command("snapshot", "{}", 1, COMMAND_SCHEMA_V1, "0123456789ABCDEF0123456789abcdef")},
      {"schema 3", command("snapshot", "{}", 1, "tessary.gui-drive.command/3")},
      {"not json", "{"},
      {"byte order mark", "\xEF\xBB\xBF" + command("snapshot", "{}")},
      {"second value", command("snapshot", "{}") + " {}"},
      {"top level array", "[]"},
      {"empty", ""},
  };
  // The trace names the failing row, and the non-fatal check lets the remaining rows run.
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(accepted(doc));
  }
}

TEST(DriveProtocol, SecondSchemaAddsQAndE) {
  // 1 ms is the shortest hold: the refusal table has 0 for the same verb.
  auto q = parse_drive_command(command("hold", R"({"key":"q","ms":1})", 1, COMMAND_SCHEMA_V2), SESSION, 1);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::get<Hold>(q->verb).key, Key::Q);
  EXPECT_EQ(std::get<Hold>(q->verb).ms, 1u);
  auto e = parse_drive_command(command("hold", R"({"key":"e","ms":1})", 1, COMMAND_SCHEMA_V2), SESSION, 1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<Hold>(e->verb).key, Key::E);
  // The same arguments under the first schema, which `command` uses by default, are refused; the
  // schema alone makes the difference.
  EXPECT_FALSE(accepted(command("hold", R"({"key":"e","ms":1})")));
}

TEST(DriveProtocol, TrailingWhiteSpaceAndSlotAndCursorBounds) {
  // White space may follow the document, but a second value may not, as the row "second value"
  // shows.
  EXPECT_TRUE(accepted(command("snapshot", "{}") + " \n\t\r"));
  // The lower ends of the ranges. With the upper ends in the verb table, a cursor runs from 0 to
  // the 64-bit maximum, a slot from 1 to 8 and an index from 0 to 127.
  EXPECT_TRUE(accepted(command("highlight_seek", R"({"cursor":0})")));
  EXPECT_TRUE(accepted(command("highlight_save", R"({"slot":1})")));
  EXPECT_TRUE(accepted(command("report_reopen", R"({"index":0})")));
  // Members in any order.
  EXPECT_TRUE(accepted(R"({"args":{},"verb":"finish","id":1,"session":"0123456789abcdef0123456789abcdef",)"
                       R"("schema":"tessary.gui-drive.command/2"})"));
}

TEST(DriveProtocol, HasExactMembers) {
  auto v = json::parse(R"({"a":1,"b":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(has_exact_members(*v, {"a", "b"}));
  EXPECT_TRUE(has_exact_members(*v, {"b", "a"}));
  EXPECT_FALSE(has_exact_members(*v, {"a"}));
  // The count is right and one name is wrong, so comparing counts would not be enough.
  EXPECT_FALSE(has_exact_members(*v, {"a", "c"}));
  EXPECT_FALSE(has_exact_members(*v, {"a", "b", "c"}));
  auto empty = json::parse("{}");
  // An empty list of names matches an empty object, but not null or an empty array: the value has
  // to be an object.
  EXPECT_TRUE(has_exact_members(*empty, std::span<const std::string_view>{}));
  EXPECT_FALSE(has_exact_members(json::Value(nullptr), std::span<const std::string_view>{}));
  EXPECT_FALSE(has_exact_members(json::Value::array(), std::span<const std::string_view>{}));
  // A repeated name counts once.
  auto repeated = json::parse(R"({"a":1,"a":2})", {.duplicates = json::Duplicates::KeepAll});
  ASSERT_TRUE(repeated.has_value());
  // Two members named "a" satisfy a list with one "a", so this check alone does not catch repeats.
  // The row "duplicate member" shows that the command parser refuses them all the same.
  EXPECT_TRUE(has_exact_members(*repeated, {"a"}));
}

}  // namespace
}  // namespace drive_protocol_test
