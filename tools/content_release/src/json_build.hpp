#pragma once
// Small helpers for writing the release's documents: objects with members in the order given,
// arrays, the pretty text every document is written as, and whole files.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sl_platform/json.hpp"

namespace content_release {

namespace json = sl_platform::json;

inline json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : members) out.insert(std::string(key), value);
  return out;
}

inline json::Value array(std::initializer_list<json::Value> items) { return json::Value(json::Array(items)); }

// Two-space pretty text with a final line feed.
inline std::string pretty(const json::Value& v) { return json::write(v, {.style = json::Style::Pretty}) + "\n"; }

// Writes `bytes` as the whole file at `path`, creating its parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace content_release
