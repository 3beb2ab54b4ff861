#pragma once
// Text helpers shared by every component: debug forms, quoted strings, Unicode white space,
// lower-case hexadecimal and UTF-8 checks.
//
// Debug forms follow one layout:
//
//   text::DebugStruct("UnknownSchemaVersion").field("found", 7u).field("supported", 8u).finish()
//     == "UnknownSchemaVersion { found: 7, supported: 8 }"
//   text::DebugStruct("Malformed").field("detail", "no schema_version field").finish()
//     == "Malformed { detail: \"no schema_version field\" }"
//   text::DebugTuple("Json").field("bad").finish()          == "Json(\"bad\")"
//   text::DebugStruct("Empty").finish()                       == "Empty"
//   text::debug(std::optional<int>{3})                        == "Some(3)"
//   text::quoted("a\tb\x01")                                  == "\"a\\tb\\u{1}\""
//   text::trim("\u00a0 x \u3000")                             == "x"
//   text::hex(bytes{0xAB, 0x01})                              == "ab01"
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace sl_platform::text {

// ---------------------------------------------------------------------------------------------
// Quoting

// Appends `s` as a quoted literal: enclosed in double quotes; `"` and `\` preceded by a backslash;
// tab, carriage return, line feed and NUL written as \t, \r, \n and \0; other control characters
// and other non-printable characters (C0, DEL, C1, format and separator characters, private use,
// noncharacters) as \u{hex} with lower-case hexadecimal digits and no leading zeros. Printable
// characters, including every other non-ASCII character, are copied as UTF-8. A byte that is not
// part of valid UTF-8 is written as \x{hh}.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Debug forms of single values

std::string debug(std::string_view s);  // quoted(s)
inline std::string debug(const char* s) { return text::quoted(s); }
inline std::string debug(const std::string& s) { return text::quoted(s); }
std::string debug(bool b);  // true / false
std::string debug(char32_t c);  // a character literal in single quotes, e.g. 'a', '\n', '\''
// Decimal, a minus sign for negative values.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char32_t>)
std::string debug(T value) {
  if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else {
    return std::to_string(static_cast<unsigned long long>(value));
  }
}
// Shortest round-trip digits; always with a fraction or exponent ("1.0", "0.5", "1e20", "1e-7"),
// "NaN", "inf", "-inf".
std::string debug(double value);
inline std::string debug(float value) { return debug(static_cast<double>(value)); }
// Some(<debug of value>) or None.
template <class T>
std::string debug(const std::optional<T>& value);

// ---------------------------------------------------------------------------------------------
// Debug builders

// `Name { a: 1, b: "x" }`; `Name` when no field is added.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);

  // Adds a field whose value is written through `debug`.
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return raw(name, debug(value));
  }
  // Adds a field whose value is already in its debug form (a nested DebugStruct's finish(), ...).
  DebugStruct& raw(std::string_view name, std::string_view debug_form);

  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// `Name(a, b)`; `Name` when no field is added.
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name);

  template <class T>
  DebugTuple& field(const T& value) {
    return raw(debug(value));
  }
  DebugTuple& raw(std::string_view debug_form);

  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// `[a, b, c]`.
class DebugList {
 public:
  DebugList() = default;

  template <class T>
  DebugList& entry(const T& value) {
    return raw(debug(value));
  }
  DebugList& raw(std::string_view debug_form);

  std::string finish() const;

 private:
  std::string out_;
  bool has_entries_ = false;
};

// ---------------------------------------------------------------------------------------------
// Unicode white space

// True for the code points of Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

// `s` without leading and trailing White_Space characters. Invalid UTF-8 is never trimmed away.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// True when `s` is empty after trim().
bool is_blank(std::string_view s) noexcept;

// ---------------------------------------------------------------------------------------------
// Hexadecimal

// Two lower-case hexadecimal digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// UTF-8

// One decoded code point and its encoded length in bytes.
struct CodePoint {
  char32_t value;
  std::uint8_t length;
};

// Decodes the code point starting at byte `pos` of `s` under the strict rules (no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequences). Empty when the bytes at `pos`
// are not valid UTF-8 or `pos` is at or past the end.
std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) noexcept;

// Appends the UTF-8 encoding of `c` (which must be a scalar value: not a surrogate, at most
// U+10FFFF; anything else is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// True when all of `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Byte offset of the first invalid sequence, or empty when `s` is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept;

// `s` with each maximal invalid subsequence replaced by U+FFFD (the same replacement rule as the
// WHATWG decoder).
std::string utf8_lossy(std::string_view s);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Implementation details

template <class T>
std::string debug(const std::optional<T>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  out += debug(*value);
  out += ')';
  return out;
}

}  // namespace sl_platform::text
