/*
 * Exercises the JSON library from text to typed structs and back: parsing into Value trees,
 * comparing values, reading them into records, and writing them out again. Text goes through
 * json::parse to a Value, then through json_read and RecordReader into a struct such as Panel,
 * while json::write and json::Writer go the other way and the round-trip tests join both ends.
 * Error kinds, positions, paths and full messages are compared exactly, so a change of wording or
 * column counting in the library shows up here. The record tests share one mutable global,
 * panel_options, and a test that changes it sets it back to the default at its end.
 */
#include "sl_platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = sl_platform::json;
using json::ErrorKind;
using json::Kind;
using json::Value;

namespace sl_platform::json {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of Position. A failed comparison then shows a position as 2:8 instead of raw bytes.
void PrintTo(const Position& p, std::ostream* os) { *os << p.line << ":" << p.column; }
}  // namespace sl_platform::json

namespace {

// ---------------------------------------------------------------------------------------------
// Reading generic values

struct ParseCase {
  const char* name;
  std::string input;
  std::optional<ErrorKind> error;  // empty: must parse
  json::Position at{};             // error position, checked when line != 0
  // The defaults refuse repeated names and nesting deeper than 128, as the rows below show. A row
  // that needs something else overrides just that one option.
  json::ParseOptions options{};
};

std::vector<ParseCase> parse_cases() {
  return {
      {"empty text", "", ErrorKind::UnexpectedEnd, {1, 1}},
      {"only white space", " \n\t\r ", ErrorKind::UnexpectedEnd, {2, 4}},
      {"byte-order mark", "\xEF\xBB\xBF{}", ErrorKind::ByteOrderMark, {1, 1}},
      {"trailing text", "{} x", ErrorKind::TrailingText, {1, 4}},
      {"second value", "[1] [2]", ErrorKind::TrailingText, {1, 5}},
      {"trailing white space", "{}\n \t\r\n", std::nullopt},
      {"trailing comma in array", "[1,]", ErrorKind::Syntax, {1, 4}},
      {"trailing comma in object", "{\"a\":1,}", ErrorKind::Syntax, {1, 8}},
      {"missing colon", "{\"a\" 1}", ErrorKind::Syntax, {1, 6}},
      {"single-quoted name", "{'a':1}", ErrorKind::Syntax, {1, 2}},
      {"bare word", "nope", ErrorKind::Syntax, {1, 2}},
      {"truncated literal", "tru", ErrorKind::UnexpectedEnd, {1, 4}},
      {"unclosed array", "[1, 2", ErrorKind::UnexpectedEnd, {1, 6}},
      {"unclosed string", "\"abc", ErrorKind::UnexpectedEnd, {1, 5}},
      {"comment", "[1 /* x */]", ErrorKind::Syntax, {1, 4}},
      {"leading zero", "01", ErrorKind::Syntax, {1, 2}},
      {"bare point", "1.", ErrorKind::UnexpectedEnd, {1, 3}},
      {"plus sign", "+1", ErrorKind::Syntax, {1, 1}},
      {"empty exponent", "1e", ErrorKind::UnexpectedEnd, {1, 3}},
      {"u64 max", "18446744073709551615", std::nullopt},
      {"u64 max + 1", "18446744073709551616", ErrorKind::NumberOutOfRange, {1, 1}},
      {"i64 min", "-9223372036854775808", std::nullopt},
      {"i64 min - 1", "-9223372036854775809", ErrorKind::NumberOutOfRange, {1, 1}},
      {"double overflow", "[1e400]", ErrorKind::NumberOutOfRange, {1, 2}},
      {"double underflow is zero", "1e-400", std::nullopt},
      {"invalid UTF-8 in string", "\"a\xC3\x28\"", ErrorKind::InvalidUtf8, {1, 3}},
      {"overlong UTF-8", "\"\xC0\xAF\"", ErrorKind::InvalidUtf8, {1, 2}},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", ErrorKind::InvalidUtf8, {1, 2}},
      {"truncated UTF-8 at end", "\"\xE2\x82", ErrorKind::InvalidUtf8, {1, 2}},
      {"invalid UTF-8 in name", "{\"\xFF\":1}", ErrorKind::InvalidUtf8, {1, 3}},
      {"invalid UTF-8 outside strings", "[\xFF]", ErrorKind::InvalidUtf8, {1, 2}},
      {"invalid UTF-8 after the value", "1 \xFF", ErrorKind::InvalidUtf8, {1, 3}},
      {"raw tab in string", "\"a\tb\"", ErrorKind::ControlCharacter, {1, 3}},
      {"raw line feed in string", "\"a\nb\"", ErrorKind::ControlCharacter, {1, 3}},
      {"unknown escape", "\"\\x\"", ErrorKind::InvalidEscape, {1, 2}},
      {"short \\u escape", "\"\\u12\"", ErrorKind::InvalidEscape, {1, 6}},
      {"lone high surrogate", "\"\\ud83d\"", ErrorKind::LoneSurrogate, {1, 2}},
      {"lone low surrogate", "\"x\\ude00\"", ErrorKind::LoneSurrogate, {1, 3}},
      {"high surrogate then letter", "\"\\ud83d\\u0041\"", ErrorKind::LoneSurrogate, {1, 2}},
      {"two high surrogates", "\"\\ud83d\\ud83d\"", ErrorKind::LoneSurrogate, {1, 2}},
      {"duplicate refused", "{\"a\":1,\n \"a\":2}", ErrorKind::DuplicateMember, {2, 2}},
      {"duplicate equal values refused", "{\"a\":1,\"a\":1}", ErrorKind::DuplicateMember, {1, 8}},
      {"duplicate in nested object", "[{\"b\":{},\"b\":{}}]", ErrorKind::DuplicateMember, {1, 10}},
      {"distinct names", "{\"a\":1,\"A\":2,\"a \":3}", std::nullopt},
      {"duplicate last wins",
       "{\"a\":1,\"a\":2}",
       std::nullopt,
       {},
       {.duplicates = json::Duplicates::LastWins}},
      {"depth 128", std::string(128, '[') + std::string(128, ']'), std::nullopt},
      {"depth 129", std::string(129, '[') + std::string(129, ']'), ErrorKind::TooDeep, {1, 129}},
      {"100000 open brackets", std::string(100000, '['), ErrorKind::TooDeep, {1, 129}},
      {"100000 open objects", [] {
         std::string s;
         // One level is five characters, so 128 accepted levels fill columns 1 to 640 and the
         // brace of level 129 stands at column 641. The text is also unclosed, so TooDeep instead
         // of UnexpectedEnd shows that parsing stops at the limit and does not run on to the end.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(),
       ErrorKind::TooDeep, {1, 641}},
      {"custom depth", "[[[]]]", ErrorKind::TooDeep, {1, 3}, {.max_depth = 2}},
  };
}

TEST(JsonParse, CaseTable) {
  // The range-for keeps the returned vector alive for the whole loop, so the reference to a row
  // stays valid.
  for (const ParseCase& c : parse_cases()) {
    // Adds the row name to every failure reported in this pass; without it a failure would give
    // only the line of the shared check.
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.input, c.options);
    if (!c.error) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(v.has_value()) << v.error().to_string();
      continue;
    }
    // ASSERT leaves the whole test function, so a row that wrongly parses also ends the rows after
    // it. Going on would call error() on a result that has none.
    ASSERT_FALSE(v.has_value());
    // Kinds are compared by name so that a failure prints words instead of enum numbers.
    EXPECT_EQ(json::kind_name(v.error().kind), json::kind_name(*c.error)) << v.error().to_string();
    if (c.at.line != 0) {
      EXPECT_EQ(v.error().position.line, c.at.line) << v.error().to_string();
      EXPECT_EQ(v.error().position.column, c.at.column) << v.error().to_string();
    }
    EXPECT_FALSE(v.error().message.empty());
  }
}

// The spelling decides the kind, not the numeric value: a point or an exponent gives Float, a
// plain negative integer gives Int, and other integers give UInt. So 1e3 is Float although it is
// whole. -0 is Float because no integer kind can hold the sign of zero.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* input;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::UInt},      {"7", Kind::UInt},         {"-7", Kind::Int},
      {"-0", Kind::Float},    {"1.0", Kind::Float},      {"1e3", Kind::Float},
      {"1E3", Kind::Float},   {"-1.5e-3", Kind::Float},  {"9223372036854775808", Kind::UInt},
      {"0.0", Kind::Float},   {"1e+2", Kind::Float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind);
  }
  // The sign bit must be tested by itself, because -0.0 == 0.0 is true and an equality check would
  // pass even if the sign were lost.
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_f64()));
  EXPECT_EQ(json::parse("1e3")->as_f64(), 1000.0);
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::parse("-1.5e-3")->as_f64(), -0.0015);
  // Underflow is accepted and becomes zero, whereas overflow such as 1e400 in the case table is an
  // error.
  EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
}

TEST(JsonParse, StringsAndEscapes) {
  // The raw literal passes the backslashes through to the parser, so the escapes are decoded by
  // json::parse and not by the C++ compiler.
  auto v = json::parse(R"(["\" \\ \/ \b \f \n \r \t", "\u00e9\u00E9", "\ud83d\ude00", "\u0000", "é😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const json::Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\" \\ / \b \f \n \r \t");
  // Both spellings of the hex digits give U+00E9, which is the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xC3\xA9");
  // The two escapes form one surrogate pair: 0x3D shifted left by 10 plus 0x200 plus 0x10000 is
  // U+1F600, written as four UTF-8 bytes. Encoding the halves separately would give six bytes of
  // invalid UTF-8.
  EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
  // The length is given explicitly because a literal converted from a C string would stop at the
  // NUL and compare as an empty string.
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
  EXPECT_EQ(a[4].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, PositionsCountLinesAndCharacters) {
  // Columns count characters: "é" is one column although it is two bytes.
  auto v = json::parse("{\n  \"é\": [1,\n    true],\n  \"b\" :\"x\"}");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const json::Object& o = v->as_object();
  EXPECT_EQ(v->position(), (json::Position{1, 1}));
  EXPECT_EQ(o[0].key_position, (json::Position{2, 3}));
  // The quoted name covers columns 3 to 5, the colon is 6 and the space 7, so the bracket is at 8.
  // Counting bytes would give 9.
  EXPECT_EQ(o[0].value.position(), (json::Position{2, 8}));
  EXPECT_EQ(o[0].value.as_array()[1].position(), (json::Position{3, 5}));
  EXPECT_EQ(o[1].value.position(), (json::Position{4, 8}));

  auto bad = json::parse("{\"é\": \"ok\", \"x\": [tru]}");
  ASSERT_FALSE(bad.has_value());
  // The error points at the first character that does not fit: the `]` after "tru".
  EXPECT_EQ(bad.error().position, (json::Position{1, 22}));
  EXPECT_NE(bad.error().to_string().find(" at line 1 column 22"), std::string::npos);
}

TEST(JsonParse, DuplicatePolicies) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  auto last = json::parse(text, {.duplicates = json::Duplicates::LastWins});
  ASSERT_TRUE(last.has_value());
  // The three members become two: the later a overwrites the value in the first slot, and b stays
  // second.
  ASSERT_EQ(last->as_object().size(), 2u);
  EXPECT_EQ(last->as_object()[0].key, "a");  // keeps its first place
  EXPECT_EQ(last->as_object()[0].value, Value(3));
  EXPECT_EQ(*last->find("a"), Value(3));

  auto all = json::parse(text, {.duplicates = json::Duplicates::KeepAll});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->as_object().size(), 3u);
  EXPECT_EQ(*all->find("a"), Value(3));  // find gives the last

  // Objects large enough to use the hashed duplicate check.
  std::string big = "{";
  // Builds k0 to k39 and leaves a trailing comma, so that each check below can append one more
  // member and the closing brace.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto distinct = json::parse(big + "\"z\":0}");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_EQ(distinct->as_object().size(), 41u);
  // The repeated name lies far back among the earlier members, so a check against only the latest
  // names would miss it.
  auto repeated = json::parse(big + "\"k3\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "duplicate field `k3`");
  auto replaced = json::parse(big + "\"k39\":\"new\"}", {.duplicates = json::Duplicates::LastWins});
  ASSERT_TRUE(replaced.has_value());
  // Replacing k39 adds no member, so the count stays at 40 where the distinct name z made it 41.
  EXPECT_EQ(replaced->as_object().size(), 40u);
  EXPECT_EQ(*replaced->find("k39"), Value("new"));
}

TEST(JsonParse, BytesOverload) {
  // The array has no terminating NUL, so the parser has to take its length from the span.
  const std::uint8_t bytes[] = {'[', '1', ']'};
  auto v = json::parse(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_array().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(JsonValue, EqualityKeepsKinds) {
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));  // non-negative integers are UInt
  EXPECT_EQ(Value(5).kind(), Kind::UInt);
  EXPECT_EQ(Value(-5).kind(), Kind::Int);
  // Equality does not convert between kinds, so the integer 1 and the float 1.0 differ although
  // they are numerically equal.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0), Value(-0.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(nullptr), Value(false));
  // Float values keep the IEEE rule that NaN is unequal to itself, so a Value holding NaN does not
  // equal another one.
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value("x"), Value(std::string("x")));

  auto a = json::parse(R"({"a":[1,2.5,"x"],"b":{"c":null}})");
  auto b = json::parse("{ \"a\" : [ 1 , 2.5 , \"x\" ] ,\n \"b\" : { \"c\" : null } }");
  auto swapped = json::parse(R"({"b":{"c":null},"a":[1,2.5,"x"]})");
  auto floats = json::parse(R"({"a":[1.0,2.5,"x"],"b":{"c":null}})");
  ASSERT_TRUE(a && b && swapped && floats);
  EXPECT_EQ(*a, *b);  // positions do not count
  // Operator == compares members in their stored order, while equivalent ignores that order. Both
  // still tell 1 from 1.0, as the floats check shows.
  EXPECT_NE(*a, *swapped);
  EXPECT_TRUE(json::equivalent(*a, *swapped));
  EXPECT_FALSE(json::equivalent(*a, *floats));
  // Both objects have two members and share a, so equal size and one matching name must not be
  // enough to call them equivalent.
  EXPECT_FALSE(json::equivalent(*json::parse(R"({"a":1,"b":1})"), *json::parse(R"({"a":1,"c":1})")));
}

TEST(JsonValue, IntegerAs) {
  EXPECT_EQ(Value(255).integer_as<std::uint8_t>(), std::uint8_t{255});
  // A value outside the target range gives nullopt instead of wrapping; a plain cast of 256 to
  // eight bits would give 0.
  EXPECT_EQ(Value(256).integer_as<std::uint8_t>(), std::nullopt);
  EXPECT_EQ(Value(-1).integer_as<std::uint32_t>(), std::nullopt);
  EXPECT_EQ(Value(-128).integer_as<std::int8_t>(), std::int8_t{-128});
  // A float is refused even when it is whole, which keeps the same line between kinds as equality
  // does.
  EXPECT_EQ(Value(1.0).integer_as<std::int32_t>(), std::nullopt);
  // The u64 maximum would turn into -1 if its bits were simply reinterpreted as signed.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).integer_as<std::int64_t>(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Typed reading

enum class Scope : std::uint8_t { Shared, World, Menu };
// The names must stay in enumerator order, because their index is the only link to the values:
// menu at index 2 gives Scope::Menu. The same order appears in the "expected one of" messages.
constexpr std::string_view SCOPE_NAMES[] = {"shared", "world", "menu"};
// The json_read overloads belong in the namespace of their types, where the library templates can
// find them by argument-dependent lookup. This one therefore serves plain Scope members and the
// elements of vector<Scope> alike.
json::Status json_read(const Value& v, Scope& out) { return json::read_enum(v, out, "Scope", SCOPE_NAMES); }

struct Aim {
  std::int32_t cone = 0;
  std::string why;
};
json::Status json_read(const Value& v, Aim& out) {
  // Aim takes both {"cone":0,"why":""} and [0,""], whatever options Panel uses. In the array form
  // the order of the required calls decides which element goes to which field.
  return json::RecordReader(v, "Aim", {.array_form = true})
      .required("cone", out.cone)
      .required("why", out.why)
      .finish();
}

// The two std::optional members have the same shape but follow different rules, which come from
// the optional and nullable calls in json_read and not from their types.
struct Panel {
  std::uint32_t scale = 0;
  Scope scope = Scope::Shared;
  std::vector<Scope> scopes;
  std::optional<std::string> note;   // optional: absent or null
  std::optional<std::uint16_t> tag;  // nullable: present, maybe null
  Aim aim;
};

// It is a global because json_read takes only the value and the output, which leaves no parameter
// through which a test could pass options.
json::RecordOptions panel_options;  // changed by tests

json::Status json_read(const Value& v, Panel& out) {
  // The call order is part of the behaviour: it fixes which missing member is reported first, the
  // order of names in the unknown-field message, and the element positions in array form. The
  // result of the chain comes from finish().
  return json::RecordReader(v, "Panel", panel_options)
      .required("scale", out.scale)
      .required("scope", out.scope)
      .required("scopes", out.scopes)
      .optional("note", out.note)
      .nullable("tag", out.tag)
      .required("aim", out.aim)
      .finish();
}

struct ReadCase {
  const char* name;
  std::string input;
  json::RecordOptions options;
  std::string error;  // empty: must read; otherwise Error::to_string()
  // Failing rows compare this even when it is left out, so an empty path states that the error
  // belongs to the record itself, as with a missing field.
  std::string path = {};
};

// Many failing inputs hold only one or two members. That works because errors in members that are
// present come before missing ones: {"scale":1000.0} lacks four required members and tag, yet it
// reports the wrong type of scale.
TEST(JsonRecord, CaseTable) {
  // A valid aim member shared by the rows that must read; they append it and the closing brace to
  // a raw literal that ends in a comma.
  const std::string good_aim = R"("aim":{"cone":-5,"why":"w"})";
  const json::RecordOptions plain{};
  const json::RecordOptions arrays{.array_form = true};
  const json::RecordOptions skip{.unknown = json::UnknownMembers::Skip};
  // Sorted visits members by name instead of document order. With {"scale":-1,"aa":1} the plain
  // reader stops at the bad scale, while this one reaches aa first and reports it as unknown.
  const json::RecordOptions sorted{.order = json::MemberOrder::Sorted};
  // Columns are those of the offending value, or of the name for an unknown member: after
  // {"scale": the value starts at column 10. Paths use field names even for array-form records, so
  // a bad first element of aim is aim.cone, while elements of a real list get an index such as
  // scopes[1].
  const ReadCase cases[] = {
      {"all members", R"({"scale":1,"scope":"world","scopes":[],"note":"n","tag":7,)" + good_aim + "}",
       plain, ""},
      {"members in any order",
       R"({"tag":null,"aim":["0","x"],"scopes":["menu"],"scope":"menu","scale":4294967295})", arrays,
       "invalid type: string \"0\", expected i32 at line 1 column 20", "aim.cone"},
      {"optional absent, nullable null",
       R"({"scale":1,"scope":"world","scopes":[],"tag":null,)" + good_aim + "}", plain, ""},
      {"optional null", R"({"scale":1,"scope":"world","scopes":[],"note":null,"tag":1,)" + good_aim + "}",
       plain, ""},
      {"nullable absent", R"({"scale":1,"scope":"world","scopes":[],)" + good_aim + "}", plain,
       "missing field `tag` at line 1 column 1"},
      {"missing reported in declaration order", R"({"aim":{"cone":1,"why":""},"tag":1})", plain,
       "missing field `scale` at line 1 column 1"},
      {"unknown member", "{\"scale\":1,\n\"comment\":1}", plain,
       "unknown field `comment`, expected one of `scale`, `scope`, `scopes`, `note`, `tag`, `aim` "
       "at line 2 column 1"},
      {"unknown before missing", R"({"tag":1,"zzz":[]})", plain,
       "unknown field `zzz`, expected one of `scale`, `scope`, `scopes`, `note`, `tag`, `aim` at "
       "line 1 column 10"},
      {"unknown skipped, repeated too",
       R"({"x":{"deep":[1]},"scale":1,"x":2,"scope":"world","scopes":[],"tag":1,)" + good_aim + "}",
       skip, ""},
      {"bad value before unknown", R"({"scale":-1,"zzz":1})", plain,
       "invalid value: integer `-1`, expected u32 at line 1 column 10", "scale"},
      {"sorted: unknown aa before bad scale", R"({"scale":-1,"aa":1})", sorted,
       "unknown field `aa`, expected one of `scale`, `scope`, `scopes`, `note`, `tag`, `aim` at "
       "line 1 column 13"},
      {"u32 above range", R"({"scale":4294967296})", plain,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "scale"},
      {"u32 written as float", R"({"scale":1000.0})", plain,
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 10", "scale"},
      {"u32 written as string", R"({"scale":"1000"})", plain,
       "invalid type: string \"1000\", expected u32 at line 1 column 10", "scale"},
      {"i32 below range", R"({"aim":{"cone":-2147483649}})", plain,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 16", "aim.cone"},
      {"enum wrong case", R"({"scope":"Menu"})", plain,
       "unknown variant `Menu`, expected one of `shared`, `world`, `menu` at line 1 column 10",
       "scope"},
      {"enum as object", R"({"scale":1,"scope":{"menu":null},"scopes":[{"world":null},"shared"],"tag":1,)" +
                             good_aim + "}",
       plain, ""},
      {"enum object with value", R"({"scope":{"menu":1}})", plain,
       "invalid type: integer `1`, expected null at line 1 column 18", "scope.menu"},
      {"enum object with unknown name", R"({"scope":{"look":null}})", plain,
       "unknown variant `look`, expected one of `shared`, `world`, `menu` at line 1 column 11",
       "scope"},
      {"enum object with two keys", R"({"scope":{"menu":null,"world":null}})", plain,
       "invalid length 2, expected map with a single key at line 1 column 10", "scope"},
      {"enum as number", R"({"scope":0})", plain,
       "invalid type: integer `0`, expected enum Scope at line 1 column 10", "scope"},
      {"element error has index path", R"({"scale":1,"scope":"menu","scopes":["menu",null]})", plain,
       "invalid type: null, expected enum Scope at line 1 column 44", "scopes[1]"},
      {"record array form refused", R"([1,"menu",[],null,null,[0,""]])", plain,
       "invalid type: sequence, expected struct Panel at line 1 column 1"},
      {"record array form", R"([1,"menu",[],null,null,[0,""]])", arrays, ""},
      {"array form too short", R"([1,"menu",[]])", arrays,
       "invalid length 3, expected struct Panel with 6 elements at line 1 column 1"},
      {"array form too long", R"([1,"menu",[],null,null,[0,""],7])", arrays,
       "invalid length 7, expected fewer elements in array at line 1 column 1"},
      {"nested array form too short", R"([1,"menu",[],null,null,[0]])", arrays,
       "invalid length 1, expected struct Aim with 2 elements at line 1 column 24", "aim"},
      {"element error before short length", R"([1,"nope"])", arrays,
       "unknown variant `nope`, expected one of `shared`, `world`, `menu` at line 1 column 4", "scope"},
      {"not a record", "\"x\"", plain, "invalid type: string \"x\", expected struct Panel at line 1 column 1"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before json_read, which reads the global at the moment of the call.
    panel_options = c.options;
    // KeepAll lets repeated names reach the record reader. With the default policy the row with
    // two x members would already fail in the parser.
    auto v = json::parse(c.input, {.duplicates = json::Duplicates::KeepAll});
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // A fresh Panel per row keeps values read by one row from reaching the next.
    Panel p;
    auto st = json_read(*v, p);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().to_string();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().to_string(), c.error);
      EXPECT_EQ(st.error().path, c.path);
    }
  }
  panel_options = {};
}

TEST(JsonRecord, ReadsValues) {
  // Set at the start as well, because a failed ASSERT in another test returns before that test's
  // own reset.
  panel_options = {};
  auto v = json::parse(
      R"({"aim":{"why":"w","cone":-5},"tag":65535,"scopes":["menu",{"shared":null}],"scope":"world","scale":4294967295})");
  ASSERT_TRUE(v.has_value());
  Panel p;
  // An absent optional member must clear the field, not leave the old text in place; the check for
  // nullopt below depends on this starting value.
  p.note = "stale";
  ASSERT_TRUE(json_read(*v, p).has_value());
  EXPECT_EQ(p.scale, 4294967295u);
  EXPECT_EQ(p.scope, Scope::World);
  // The second element is written as {"shared":null}, so both spellings of an enum value are shown
  // to give the same result.
  EXPECT_EQ(p.scopes, (std::vector<Scope>{Scope::Menu, Scope::Shared}));
  EXPECT_EQ(p.note, std::nullopt);
  EXPECT_EQ(p.tag, std::uint16_t{65535});
  EXPECT_EQ(p.aim.cone, -5);
  EXPECT_EQ(p.aim.why, "w");
}

TEST(JsonRecord, DuplicateMembers) {
  panel_options = {};
  // Under KeepAll the record reports the repeat when it reaches it, after earlier members.
  auto keep = json::parse(R"({"scale":1,"scope":"x","scale":2})", {.duplicates = json::Duplicates::KeepAll});
  ASSERT_TRUE(keep.has_value());
  Panel p;
  auto st = json_read(*keep, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "unknown variant `x`, expected one of `shared`, `world`, `menu`");
  keep = json::parse(R"({"scale":1,"scale":2})", {.duplicates = json::Duplicates::KeepAll});
  st = json_read(*keep, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::DuplicateMember);
  // The position is that of the second name, not of its value: the brace, the name, the colon, the
  // 1 and the comma fill columns 1 to 11.
  EXPECT_EQ(st.error().to_string(), "duplicate field `scale` at line 1 column 12");

  // A repeated member that the record skips is accepted; a repeated declared one is not.
  std::uint32_t n = 0;
  // Captures n by reference so that the value can be checked after each read. Unknown members are
  // skipped here, which separates repeats of x from repeats of n.
  auto read_n = [&](const Value& v) {
    return json::RecordReader(v, "N", {.unknown = json::UnknownMembers::Skip}).required("n", n).finish();
  };
  // RECORD_PARSE_OPTIONS lets repeated names through the parser, which leaves it to the record
  // reader to judge them. A strict parse would refuse this text because of x, although the record
  // does not use it.
  auto skipped = json::parse(R"({"x":1,"n":5,"x":{"y":2}})", json::RECORD_PARSE_OPTIONS);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(read_n(*skipped).has_value());
  EXPECT_EQ(n, 5u);
  auto twice = json::parse(R"({"x":1,"n":5,"n":5})", json::RECORD_PARSE_OPTIONS);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(read_n(*twice).error().message, "duplicate field `n`");

  // Last-wins reading with members visited in ascending byte order.
  panel_options = {.order = json::MemberOrder::Sorted};
  // Duplicates are settled during parsing, so the reader sees one scale and one aim. The first aim
  // is in array form and the last is an object, which shows that the whole value is replaced and
  // not merged.
  auto last = json::parse(
      R"({"tag":1,"scopes":[],"scope":"menu","scale":1,"scale":9,"aim":[1,"x"],"aim":{"cone":2,"why":"y"}})",
      {.duplicates = json::Duplicates::LastWins});
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(json_read(*last, p).has_value());
  EXPECT_EQ(p.scale, 9u);
  EXPECT_EQ(p.aim.cone, 2);
  panel_options = {};
}

TEST(JsonRecord, CustomFieldsAndLimits) {
  auto v = json::parse(R"({"id":"abc","items":[1,2,3],"flag":true})");
  ASSERT_TRUE(v.has_value());
  std::string id;
  std::vector<std::uint8_t> items;
  bool flag = false;
  bool extra_called = false;
  auto st = json::RecordReader(*v, "Thing")
                .required_with("id",
                               [&](const Value& x) -> json::Status {
                                 // The kind is tested first, so as_string is reached only for a
                                 // string and any other kind falls through to the custom error.
                                 if (x.is_string() && x.as_string().size() == 3) {
                                   id = x.as_string();
                                   return {};
                                 }
                                 return std::unexpected(json::custom_error(x, "id needs three characters"));
                               })
                .required_with("items", [&](const Value& x) { return json::read_array(x, items, 3); })
                .defaulted("flag", flag)
                .optional_with("extra", [&](const Value&) -> json::Status {
                  // Runs only if the member is present. The input has no extra, so the flag must
                  // still be false at the end while the read succeeds.
                  extra_called = true;
                  return {};
                })
                .finish();
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  EXPECT_EQ(id, "abc");
  EXPECT_EQ(items, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(extra_called);

  std::vector<std::uint8_t> few;
  // The same three items passed with a limit of 3 above, so the limit is inclusive and 2 is the
  // first to refuse them. The conditional avoids dereferencing a null result from find.
  auto limited = json::read_array(v->find("items") ? *v->find("items") : Value(), few, 2);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message, "invalid length 3, expected at most 2 elements");

  auto bad = json::parse(R"({"id":"toolong"})");
  st = json::RecordReader(*bad, "Thing")
           .required_with("id", [](const Value& x) -> json::Status {
             return std::unexpected(json::custom_error(x, "id needs three characters"));
           })
           .finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Custom);
  // The callback supplies only the text and the value; the position comes from that value, whose
  // opening quote is at column 7. The path id is added by the reader, which knows the member name.
  EXPECT_EQ(st.error().to_string(), "id needs three characters at line 1 column 7");
  EXPECT_EQ(st.error().path, "id");
}

TEST(JsonRecord, ReadDocumentAndFixedArrays) {
  auto pos = json::read_document<std::array<std::int32_t, 2>>("[1, -2]");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ((*pos)[1], -2);
  // A std::array needs exactly its own number of elements, so a third one is an error and is not
  // dropped.
  auto three = json::read_document<std::array<std::int32_t, 2>>("[1, -2, 3]");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().kind, ErrorKind::InvalidLength);
  auto nested = json::read_document<std::vector<std::vector<std::uint16_t>>>("[[1],[2,70000]]");
  ASSERT_FALSE(nested.has_value());
  // The path starts with an index because the root is an array: the second element of the second
  // inner list. 70000 is above 65535, the largest u16.
  EXPECT_EQ(nested.error().path, "[1][1]");
  EXPECT_EQ(nested.error().message, "invalid value: integer `70000`, expected u16");
  auto repeated = json::read_document<Panel>(R"({"scale":1,"scale":1})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().to_string(), "duplicate field `scale` at line 1 column 12");
  auto syntax = json::read_document<std::vector<bool>>("[true,]");
  ASSERT_FALSE(syntax.has_value());
  // Parse failures and reading failures come back through the same error result, so a caller of
  // read_document tells them apart by kind.
  EXPECT_EQ(syntax.error().kind, ErrorKind::Syntax);
  auto numbers = json::read_document<std::vector<double>>("[1, -2, 0.5]");
  ASSERT_TRUE(numbers.has_value());
  // Reading into double accepts integer kinds, so 1 and -2 are converted. The opposite direction
  // is refused, as the u32 row with 1000.0 shows.
  EXPECT_EQ((*numbers)[1], -2.0);
}

// The wording depends on the count: none has its own sentence, one stands alone, two are joined by
// "or", and three use "one of" with commas.
TEST(JsonRecord, ExpectedNames) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"schema_version", "entries"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::expected_names({}), "there are no fields");
  EXPECT_EQ(json::expected_names(one), "`a`");
  EXPECT_EQ(json::expected_names(two), "`schema_version` or `entries`");
  EXPECT_EQ(json::expected_names(three), "one of `a`, `b`, `c`");
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, CompactAndPretty) {
  auto v = json::parse(R"({"b":[1,-2,{"c":null,"d":[]}],"a":{},"e":"x","f":true,"g":2.5})");
  ASSERT_TRUE(v.has_value());
  // The input is already compact, so getting the same text back shows that member order and number
  // kinds survive.
  EXPECT_EQ(json::write(*v), R"({"b":[1,-2,{"c":null,"d":[]}],"a":{},"e":"x","f":true,"g":2.5})");
  // Pretty style indents by two spaces per level and keeps empty arrays and objects on one line.
  EXPECT_EQ(json::write(*v, {.style = json::Style::Pretty}),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"c\": null,\n"
            "      \"d\": []\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": \"x\",\n"
            "  \"f\": true,\n"
            "  \"g\": 2.5\n"
            "}");
  EXPECT_EQ(json::write(*v, {.order = json::MemberOrder::Sorted}),
            R"({"a":{},"b":[1,-2,{"c":null,"d":[]}],"e":"x","f":true,"g":2.5})");
  EXPECT_EQ(json::write(Value(7)), "7");
  EXPECT_EQ(json::write(Value::array(), {.style = json::Style::Pretty}), "[]");
}

TEST(JsonWrite, SortedByBytes) {
  Value v = Value::object();
  v.insert("b", 1);
  v.insert("\xC3\xA9", 2);  // é sorts after every ASCII name
  v.insert("a", 3);
  v.insert("B", 4);
  // An empty name is legal and sorts first, since it is a prefix of every other name.
  v.insert("", 5);
  // The first bytes rise as 0x42, 0x61, 0x62, 0xC3. A comparison of signed chars would see 0xC3 as
  // negative and put é before B.
  EXPECT_EQ(json::write(v, {.order = json::MemberOrder::Sorted}),
            "{\"\":5,\"B\":4,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonWrite, Escaping) {
  static constexpr char raw[] = "\" \\ / \b \f \n \r \t \x01 \x1f \x7f \0 é 😀";
  // The size comes from the array minus its terminator, because the text holds a NUL in the middle
  // and a C-string length would cut it there. The slash, 0x7f and valid non-ASCII text are written
  // unescaped.
  EXPECT_EQ(json::write(Value(std::string(raw, sizeof raw - 1))),
            "\"\\\" \\\\ / \\b \\f \\n \\r \\t \\u0001 \\u001f \x7f \\u0000 é 😀\"");
  // Invalid UTF-8 is never copied into the output.
  EXPECT_EQ(json::write(Value("a\xFF" "b\xE2\x82")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonWrite, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole double gets .0 so that it reads back as Float, since plain 1 would be UInt; 1e+20
  // needs none because the exponent already marks it. JSON has no NaN or infinity, so both become
  // null and do not survive a round trip.
  const Case cases[] = {
      {1.0, "1.0"},     {0.1, "0.1"},     {-0.0, "-0.0"},    {2.5, "2.5"},     {1e20, "1e+20"},
      {1e-7, "1e-07"},  {123456789.0, "123456789.0"},        {0.3, "0.3"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},    {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write(Value(c.value)), c.text);
  }
  // Shortest digits read back as the same double, and as a float.
  const double samples[] = {0.1 + 0.2, 5e-324, 1.7976931348623157e308, -1.0 / 3.0, 1e15, 1e16, 2e-5};
  // The samples include the smallest and largest positive doubles and 0.1 + 0.2, which needs 17
  // digits. The results are compared exactly, because a tolerance would hide a lost last digit.
  for (double d : samples) {
    const std::string text = json::write(Value(d));
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->kind(), Kind::Float) << text;
    EXPECT_EQ(back->as_f64(), d) << text;
  }
}

TEST(JsonWrite, RoundTrips) {
  // The documents gather values that are easily damaged on the way: both 64-bit integer limits,
  // negative zero, a whole float, NUL and control escapes, and nested empty containers.
  const std::string docs[] = {
      R"({"schema_version":8,"device":"keyboard","bindings":[{"action":"cycle","chord":"key:f","scope":"world"}]})",
      R"([18446744073709551615,-9223372036854775808,-0.0,1.0,1e+300,"\u0000\u001f\"\\é",[[[]]],{}])",
      R"({"nested":{"a":[true,false,null],"b":{"c":{"d":-1}}},"text":"line\nbreak\ttab"})",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto v = json::parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      auto again = json::parse(json::write(*v, {.style = style}));
      ASSERT_TRUE(again.has_value());
      // Positions differ between the pretty text and the original, which does not matter because
      // equality ignores them.
      EXPECT_EQ(*again, *v);
    }
    // Writing is stable: a second trip through parse and write changes nothing in the text.
    EXPECT_EQ(json::write(*json::parse(json::write(*v))), json::write(*v));
  }
}

TEST(JsonWrite, StreamingWriterMatchesValueWriter) {
  for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
    // A new Writer for each style, since the style is given at construction and the text builds up
    // inside the object.
    json::Writer w(style);
    // The caller supplies only structure: each key is followed by one value or container, and each
    // begin has its end. Commas, line breaks and indentation come from the Writer, also around the
    // empty containers and the parsed Value embedded near the end.
    w.begin_object()
        .member("name", "x")
        .member("count", std::uint8_t{3})
        .member("delta", -4)
        .member("ratio", 0.5)
        .member("ok", true)
        .key("none")
        .null()
        .key("list")
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .end_array()
        .member("value", *json::parse(R"({"z":[1]})"))
        .end_object();
    auto v = json::parse(
        R"({"name":"x","count":3,"delta":-4,"ratio":0.5,"ok":true,"none":null,"list":[1,{},[]],"value":{"z":[1]}})");
    ASSERT_TRUE(v.has_value());
    // Both writers must give the same text in both styles, so a formatting change made in only one
    // of them fails here.
    EXPECT_EQ(w.text(), json::write(*v, {.style = style}));
  }
}

}  // namespace
