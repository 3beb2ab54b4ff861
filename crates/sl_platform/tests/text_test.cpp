/*
 * Pins the exact output of the text helpers by comparing each result with a literal string, since
 * one changed character is a changed format. The debug builders chain calls and give up their text
 * at finish, and nested values go through the same debug overloads that are tested directly. The
 * quoting, trimming and UTF-8 tests run tables whose inputs are spelled as raw bytes, so malformed
 * sequences can be stated exactly. Several loops trace the quoted input or the expected text,
 * which keeps a failing row with invisible bytes readable.
 */
#include "sl_platform/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace text = sl_platform::text;

namespace demo {
// Stands for a caller's own type: its debug overload is declared after the header, in a namespace
// the library does not know, so only argument-dependent lookup can find it.
enum class Color { Red, Green };
std::string debug(Color c) { return c == Color::Red ? "Red" : "Green"; }
}  // namespace demo

namespace {

TEST(TextDebug, StructTupleAndList) {
  EXPECT_EQ(text::DebugStruct("UnknownSchemaVersion").field("found", 7u).field("supported", 8u).finish(),
            "UnknownSchemaVersion { found: 7, supported: 8 }");
  EXPECT_EQ(text::DebugStruct("Malformed").field("detail", "no schema_version field").finish(),
            "Malformed { detail: \"no schema_version field\" }");
  // Without a field the name stands alone, with no braces or parentheses.
  EXPECT_EQ(text::DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(text::DebugTuple("Unit").finish(), "Unit");
  EXPECT_EQ(text::DebugTuple("Json").field(std::string("x")).field(-3).finish(), "Json(\"x\", -3)");

  // Already formatted text goes in through raw; field would take it for a string and put quotes
  // around it.
  const std::string inner = text::DebugStruct("Inner").field("ok", true).finish();
  EXPECT_EQ(text::DebugStruct("Outer")
                .raw("inner", inner)
                .field("color", demo::Color::Green)  // a debug overload of another namespace
                .field("maybe", std::optional<std::int16_t>{-2})
                .field("none", std::optional<std::string>{})
                .field("ratio", 0.25)
                .field("byte", std::uint8_t{255})
                .field("wide", std::numeric_limits<std::int64_t>::min())
                .finish(),
            "Outer { inner: Inner { ok: true }, color: Green, maybe: Some(-2), none: None, ratio: 0.25, "
            "byte: 255, wide: -9223372036854775808 }");
  EXPECT_EQ(text::DebugList().entry(1).entry("a").entry(std::optional<int>{}).finish(), "[1, \"a\", None]");
  EXPECT_EQ(text::DebugList().finish(), "[]");
  EXPECT_EQ(text::debug(std::optional<std::string>{"x"}), "Some(\"x\")");
}

TEST(TextDebug, Quoting) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u{85}\\u{a0}\\u{200b}\\u{feff}\""},
      {"bad\xFF\xC3", "\"bad\\x{ff}\\x{c3}\""},
      {"zones/meadow", "\"zones/meadow\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(text::quoted(c.in), c.out);
  }
  std::string out = "x=";
  text::append_quoted(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
  // In a character the single quote is escaped and the double quote is not, the reverse of a
  // string.
  EXPECT_EQ(text::debug(U'a'), "'a'");
  EXPECT_EQ(text::debug(U'\''), "'\\''");
  EXPECT_EQ(text::debug(U'"'), "'\"'");
  EXPECT_EQ(text::debug(U'\n'), "'\\n'");
}

TEST(TextDebug, Numbers) {
  struct Case {
    double value;
    const char* out;
  };
  // The rows surround the switch to exponent form: 1e15 is still written out and 1e16 is not,
  // 0.0001 is plain and 1.5e-5 is not. Whole numbers in plain form keep ".0", and negative zero
  // keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},        {-2.0, "-2.0"},     {0.0, "0.0"},
      {-0.0, "-0.0"},     {0.1, "0.1"},        {1e20, "1e20"},     {1e16, "1e16"},
      {1e15, "1000000000000000.0"},            {1e-7, "1e-7"},     {1.5e-5, "1.5e-5"},
      {0.0001, "0.0001"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(text::debug(c.value), c.out);
  }
  EXPECT_EQ(text::debug(true), "true");
  EXPECT_EQ(text::debug(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // An eight-bit integer must print as a number, though its type is usually a character type to
  // the streams.
  EXPECT_EQ(text::debug(std::int8_t{-128}), "-128");
}

TEST(TextWhiteSpace, TrimAndBlank) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                                // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},            // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x"},            // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},            // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                    // nor U+FEFF
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                                    // nor U+180E
      {" \xFF ", "\xFF"},                                                    // invalid bytes stay
      {" \xE3\x80", "\xE3\x80"},                                             // a truncated U+3000 stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::quoted(c.in));
    EXPECT_EQ(text::trim(c.in), c.trimmed);
    EXPECT_EQ(text::is_blank(c.in), c.trimmed.empty());
  }
  EXPECT_EQ(text::trim_start("  a  "), "a  ");
  EXPECT_EQ(text::trim_end("  a  "), "  a");
  // The only blank row in the table is the empty string, so this covers text made of white space
  // alone, with a three-byte U+3000 among it.
  EXPECT_TRUE(text::is_blank("\xE3\x80\x80 \t"));

  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast is needed because a narrow stream does not accept char32_t in C++20; the failing code
  // point then shows in hexadecimal.
  for (char32_t c : white) EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Mostly the neighbours of the white ranges, to catch a bound that is off by one: 0x08 and 0x0E
  // enclose 0x09 to 0x0D, and 0x2027 and 0x202A enclose 0x2028 and 0x2029.
  const char32_t not_white[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x180E, 0x200B, 0x2027, 0x202A,
                                0x2060, 0xFEFF, 0x3001};
  for (char32_t c : not_white) EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TextHex, LowerCase) {
  // 0x00 and 0x0F show that a byte keeps its leading zero.
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(text::hex(bytes), "000fabff10");
  // Where char is signed, 0xFE is negative, so "fe" also shows that it is read as an unsigned
  // byte.
  EXPECT_EQ(text::hex(std::string_view("\x01\xFE", 2)), "01fe");
  EXPECT_EQ(text::hex(std::span<const std::uint8_t>{}), "");
  std::string out = "0x";
  text::append_hex(out, bytes);
  EXPECT_EQ(out, "0x000fabff10");
}

TEST(TextUtf8, ValidationAndLossy) {
  struct Case {
    std::string in;
    // Byte offset where the first bad sequence starts, not where it breaks off; empty for valid
    // text.
    std::optional<std::size_t> first_invalid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for the longest prefix that could still have become a character,
  // otherwise for a single byte. F0 9F 98 only lacks its last byte and gives one; E0 80 AF gives
  // three, because 80 may not follow E0 and neither 80 nor AF can start a character. The literal
  // "a\x80" "b" is split because b would otherwise be read as another hex digit.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"ascii", std::nullopt, "ascii"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt,
       "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"a\x80" "b", 1, "a" + R + "b"},
      {"\xC0\xAF", 0, R + R},                   // overlong
      {"\xE0\x80\xAF", 0, R + R + R},           // overlong three-byte
      {"\xED\xA0\x80", 0, R + R + R},           // surrogate
      {"\xF4\x90\x80\x80", 0, R + R + R + R},   // above U+10FFFF
      {"\xF0\x9F\x98", 0, R},                   // truncated: one replacement
      {"\xE6\x97x", 0, R + "x"},
      {"ok\xFF\xFE", 2, "ok" + R + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::quoted(c.in));
    EXPECT_EQ(text::first_invalid_utf8(c.in), c.first_invalid);
    EXPECT_EQ(text::is_valid_utf8(c.in), !c.first_invalid.has_value());
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy);
    EXPECT_TRUE(text::is_valid_utf8(text::utf8_lossy(c.in)));
  }
  const std::uint8_t bytes[] = {'h', 0xC3, 0xA9, 0xFF};
  EXPECT_FALSE(text::is_valid_utf8(std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(text::utf8_lossy(std::span<const std::uint8_t>(bytes)), "h\xC3\xA9" + R);

  auto cp = text::decode_utf8("x\xF0\x9F\x98\x80", 1);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->value, U'\U0001F600');
  EXPECT_EQ(cp->length, 4);
  // An offset at the end of the text has nothing to decode and gives no value.
  EXPECT_FALSE(text::decode_utf8("x", 1).has_value());

  std::string out;
  // The last two values, a surrogate and one past U+10FFFF, have no UTF-8 form, so each is
  // appended as the replacement character.
  for (char32_t c : {U'A', U'\u00E9', U'\u65E5', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    text::append_utf8(out, c);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" + R + R);
}

}  // namespace
