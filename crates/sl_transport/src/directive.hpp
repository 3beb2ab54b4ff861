#pragma once
// The line grammar shared by the server kit and the operator token file: lines ending at "\n"
// (a "\r" right before it belongs to the ending), "#" comments, trimming and splitting at
// Unicode white space, unsigned decimals and hexadecimal byte strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sl_transport::detail {

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

// `line` without leading and trailing Unicode White_Space. REQUIRES: valid UTF-8.
std::string_view trim_white(std::string_view line) noexcept;

// Splits `line` at runs of Unicode White_Space into at most `max` fields; returns how many it
// stored. REQUIRES: valid UTF-8, already trimmed.
std::size_t split_white(std::string_view line, std::span<std::string_view> fields) noexcept;

// Calls `visit(number, content)` for every line of `text`, numbered from 1, with its comment
// cut and its white space trimmed (possibly empty). Stops early when `visit` returns false.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    if (!visit(number, trim_white(line))) return;
  }
}

// One or more ASCII digits, optionally after one "+", at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

// Exactly 2 * out.size() hexadecimal digits into `out`; `lower_only` refuses "A".."F".
bool parse_hex(std::string_view text, std::span<std::uint8_t> out, bool lower_only) noexcept;

}  // namespace sl_transport::detail
