/*
 * Turns text, single values and raw bytes into printable forms, and checks, decodes, repairs and
 * trims UTF-8. Most of it rests on one pair: invalid_run measures how far a sequence stays valid,
 * and decode_utf8 accepts a sequence only when that measure covers its full length. Quoting,
 * trimming and validation all walk a string by the lengths decode_utf8 returns and differ in what
 * they do with a malformed byte. The append_ functions add to the caller's string, while the
 * builders gather fields in their own string until finish closes it.
 */
#include "sl_platform/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace sl_platform::text {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Characters written as \u{..} by append_quoted besides C0, DEL and C1: format characters,
// separators other than the ASCII space, private use and noncharacters. Sorted, disjoint.
constexpr Range NON_PRINTABLE[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  // The mask drops bit 0 and the plane number: 0x1FFFF & 0xFFFE is 0xFFFE, so both last code
  // points of a plane match in one test.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : NON_PRINTABLE) {
    // The table's order allows this early exit: U+00A1 lies past the first range and below 0xAD,
    // so no later range can hold it. An entry out of order would let characters through unescaped.
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  // Eight hex digits hold any 32-bit value, so to_chars cannot run out of room even for a number
  // beyond Unicode.
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  (void)ec;
  out.append(buf, end);
  out += '}';
}

void append_char_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\0':
      out += "\\0";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the delimiter in use is escaped: an apostrophe stays bare inside a double-quoted string,
  // and a double quote stays bare inside a character literal.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (!is_printable(c)) {
    append_unicode_escape(out, c);
    return;
  }
  append_utf8(out, c);
}

// Length of the maximal invalid subsequence starting at `pos` (at least 1): the bytes that a
// valid sequence would have accepted before it went wrong.
std::size_t invalid_run(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  // These bounds apply to the second byte only. Narrowing them for certain lead bytes rules out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can begin no sequence, so it forms a run
    // of its own.
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // For a complete valid sequence this is its whole length. E2 82 41 gives 2, because 41 is no
  // continuation byte; E2 82 at the end of the text also gives 2.
  return i;
}

// The view borrows the caller's bytes and must not outlive them.
std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Quoting

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Plain ASCII is copied without decoding; the quote and the backslash are left out because
    // they need escapes.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    if (auto cp = decode_utf8(s, pos)) {
      append_char_escaped(out, cp->value, '"');
      pos += cp->length;
      continue;
    }
    // A malformed byte is written by itself and the walk moves on by one, so no input byte is
    // lost: FF becomes \x{ff}. utf8_lossy, by contrast, replaces a whole invalid run at once.
    out += "\\x{";
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0xF];
    out += '}';
    ++pos;
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Debug forms of single values

std::string debug(std::string_view s) { return quoted(s); }

std::string debug(bool b) { return b ? "true" : "false"; }

std::string debug(char32_t c) {
  std::string out = "'";
  // Surrogates and values past U+10FFFF go straight to the numeric escape, since append_utf8 would
  // turn them into U+FFFD and hide the real value.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    append_unicode_escape(out, c);
  } else {
    append_char_escaped(out, c, '\'');
  }
  out += '\'';
  return out;
}

// Writes the shortest digits that read back as the same double, with a fractional part in plain
// notation: 1.0 gives "1.0", not "1". The sign of a NaN is dropped, but negative zero stays
// "-0.0".
std::string debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain notation covers zero and magnitudes from 1e-4 up to, but not including, 1e16. This also
  // keeps the fixed form short enough for buf, which a value such as 1e300 would overflow.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)ec;
  std::string digits(buf, end);
  if (plain) {
    if (digits.find('.') == std::string::npos) digits += ".0";
    return digits;
  }
  // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7".
  const std::size_t e = digits.find('e');
  // The mantissa is kept up to and including the 'e'; the exponent is then rebuilt without a plus
  // sign or leading zeros. The zero-skipping loop stops before the last digit, so an exponent
  // never becomes empty.
  std::string out = digits.substr(0, e + 1);
  std::size_t i = e + 1;
  if (digits[i] == '-') out += '-';
  if (digits[i] == '+' || digits[i] == '-') ++i;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  out.append(digits, i, std::string::npos);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Debug builders

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

// The value is inserted as given, so text must already be quoted. The first field opens the brace
// and later ones add a comma: P with x and y gives "P { x: 1, y: 2 }".
DebugStruct& DebugStruct::raw(std::string_view name, std::string_view debug_form) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_form;
  return *this;
}

// Without fields the bare name is returned, with no braces. The builder itself is not changed, so
// more fields may follow.
std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

DebugTuple::DebugTuple(std::string_view name) : out_(name) {}

DebugTuple& DebugTuple::raw(std::string_view debug_form) {
  out_ += has_fields_ ? ", " : "(";
  has_fields_ = true;
  out_ += debug_form;
  return *this;
}

std::string DebugTuple::finish() const { return has_fields_ ? out_ + ")" : out_; }

// Unlike the other two builders, the brackets are added only in finish, so an empty list still
// prints as "[]".
DebugList& DebugList::raw(std::string_view debug_form) {
  if (has_entries_) out_ += ", ";
  has_entries_ = true;
  out_ += debug_form;
  return *this;
}

std::string DebugList::finish() const { return "[" + out_ + "]"; }

// ---------------------------------------------------------------------------------------------
// Unicode white space

bool is_white_space(char32_t c) noexcept {
  // Tab through carriage return and the space are the only white space up to 0x20; the next
  // candidate is U+0085, so other ASCII leaves early.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode_utf8(s, pos);
    // A malformed byte counts as content and ends the trimming.
    if (!cp || !is_white_space(cp->value)) break;
    pos += cp->length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto cp = decode_utf8(s, start);
    // The decoded character must end exactly at end. In a space followed by a stray 80, the step
    // back lands on the space, whose length of 1 falls short of 2, so nothing is trimmed.
    if (!cp || start + cp->length != end || !is_white_space(cp->value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

// ---------------------------------------------------------------------------------------------
// Hexadecimal

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0xF];
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// UTF-8

std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  // The run is measured before any bits are combined, so the loop below reads only bytes known to
  // exist and to be in range.
  const std::size_t run = invalid_run(s, pos);
  std::size_t need = 0;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  // invalid_run accepts exactly the bytes of a valid prefix; a whole sequence is need + 1 bytes.
  if (run != need + 1) return std::nullopt;
  for (std::size_t i = 1; i <= need; ++i) {
    // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
    c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3Fu);
  }
  return CodePoint{c, static_cast<std::uint8_t>(need + 1)};
}

void append_utf8(std::string& out, char32_t c) {
  // Values UTF-8 cannot encode become U+FFFD, so the output stays valid for any argument.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Returns the offset of the first byte of the broken sequence, not of the byte that broke it.
// Empty text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto cp = decode_utf8(s, pos);
    if (!cp) return pos;
    pos += cp->length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !first_invalid_utf8(s).has_value(); }

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(as_chars(bytes));
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out += s[pos++];
      continue;
    }
    if (auto cp = decode_utf8(s, pos)) {
      out.append(s, pos, cp->length);
      pos += cp->length;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // One replacement character stands for the whole run: E2 82 41 becomes U+FFFD followed by "A".
    // The run is at least 1, so the loop always advances.
    pos += invalid_run(s, pos);
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return utf8_lossy(as_chars(bytes)); }

}  // namespace sl_platform::text
