#pragma once
// What the loaders of the authored content documents share: reading a whole file, decoding one
// strict JSON document, path display and the file-stem rule.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/document_bound.hpp"
#include "sl_platform/json.hpp"

namespace sl_content::document {

// The path as display text; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The whole file, refused when it is longer than `bound` (its length is checked before any
// buffer is allocated and at most bound + 1 bytes are read). The error is the system's text
// ("No such file or directory (os error 2)") or over_bound_text(bound).
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path,
                                                                 std::uint64_t bound = MAX_DOCUMENT_BYTES);

// The whole file as UTF-8 text, bounded as read_bytes; bytes that are not UTF-8 are a read failure.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::uint64_t bound = MAX_DOCUMENT_BYTES);

// "file exceeds the bound of 67108864 bytes"
std::string over_bound_text(std::uint64_t bound);

// Parses one JSON value with every repeated member kept, so the record readers report a repeated
// key where it occurs, in document order with the other faults.
sl_platform::json::Result<sl_platform::json::Value> parse(std::string_view text);

// Parses `text` and reads it as T with json_read; the error is the reader's message with its
// line and column.
template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error().to_string());
  T out{};
  if (auto st = json_read(*value, out); !st) return std::unexpected(st.error().to_string());
  return out;
}

// The last component of the path without its last extension; a name that begins with a dot and
// has no other dot is its own stem; a path without a file name gives the empty text. Bytes that
// are not UTF-8 become U+FFFD.
std::string file_stem(const std::filesystem::path& path);

// A copy of an array value with `extra` appended; used where a record's array form may stop
// before its last field.
sl_platform::json::Value with_element(const sl_platform::json::Value& array, sl_platform::json::Value extra);

// The bracket pre-scan of the pinned sidecar documents: walks the bytes outside strings and
// reports the first closing bracket with nothing open, or nesting deeper than `max_depth`.
enum class NestingScan : std::uint8_t { Ok, TooDeep, Unbalanced };
NestingScan scan_nesting(std::span<const std::uint8_t> bytes, std::uint8_t max_depth) noexcept;

// "{}" placeholders of `templ` filled in order.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);

}  // namespace sl_content::document
