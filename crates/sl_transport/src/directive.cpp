/*
 * Reads line-based text in place: one check proves the bytes are well-formed UTF-8, and trimming
 * and splitting then decode them without any bounds check. That order matters, because the decoder
 * takes the continuation bytes after a lead byte for granted. Trimmed lines and split fields are
 * views into the caller's text, so that text must outlive them. The decimal and hexadecimal
 * readers work byte by byte and do not depend on the UTF-8 check.
 */
#include "directive.hpp"

namespace sl_transport::detail {

namespace {

// Decodes the code point at `text[i]`, advancing `i`. REQUIRES: valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // The lead byte alone decides the length. E2 80 83 gives length 3 and the values 0x02, 0x80 and
  // finally 0x2003, which is_white accepts.
  const int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_white(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    char32_t cp;
    // C0 and C1 could only begin overlong forms, F5 and above only values past 0x10FFFF, and 80 to
    // BF are continuation bytes, so none of them may lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone lets through: E0 80 80 decodes to 0, below the 0x800
    // minimum, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_white(std::string_view line) noexcept {
  // Leading.
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = i;
    if (!is_white(next_code_point(line, j))) break;
    i = j;
  }
  line.remove_prefix(i);
  // Trailing: walk forward, remembering where the last non-white code point ended.
  std::size_t end = 0;
  for (std::size_t k = 0; k < line.size();) {
    const char32_t c = next_code_point(line, k);
    if (!is_white(c)) end = k;
  }
  return line.substr(0, end);
}

// The scan ends once `fields` is full, so a result equal to fields.size() can mean that more text
// follows.
std::size_t split_white(std::string_view line, std::span<std::string_view> fields) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size() && count < fields.size()) {
    // Skip white space.
    while (i < line.size()) {
      std::size_t j = i;
      if (!is_white(next_code_point(line, j))) break;
      i = j;
    }
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size()) {
      std::size_t j = i;
      if (is_white(next_code_point(line, j))) break;
      i = j;
    }
    fields[count++] = line.substr(start, i - start);
  }
  return count;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  // A lone "+" becomes empty here and is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report overflow instead of letting the value wrap, so 2^64 is refused rather
    // than read as 0.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// On a bad digit `out` may already hold the bytes decoded before it, so callers must ignore it
// after false.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out, bool lower_only) noexcept {
  if (text.size() != 2 * out.size()) return false;
  auto digit = [lower_only](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace sl_transport::detail
