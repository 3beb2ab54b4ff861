#pragma once
// sl_content/script: the behaviour scripts of the "scripts" directory, one Lua source per file,
// held as named text. Scripts are never compiled or run here; their names are what routine
// leaves refer to.
//
//   auto scripts = load_scripts(root / "scripts");     // path order, not re-sorted
//   if (!scripts) return fail(scripts.error().to_string());
//   (*scripts)[0].name;                                  // "idle" for idle.lua
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sl_content {

// The load-side cap of one script in bytes; a script of exactly this length loads.
inline constexpr std::size_t MAX_SCRIPT_BYTES = 65536;

// ScriptError
struct ScriptError {
  enum class Kind : std::uint8_t { Read, TooLarge, Empty };

  Kind kind = Kind::Read;
  // Read: the file's path, or the directory's when the directory or one of its entries cannot be
  // read; TooLarge, Empty: the file's path. As displayed.
  std::string path;
  std::string source;       // Read: the system's text
  std::uint64_t bytes = 0;  // TooLarge: the text's length
  std::uint64_t cap = 0;    // TooLarge: MAX_SCRIPT_BYTES

  // "cannot read script {path}: {source}", "script {path} is {bytes} bytes and the load-side cap is
  // {cap}; ...", "script {path} is empty; ...".
  std::string to_string() const;

  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

// Script
struct Script {
  std::string name;  // the file's stem
  std::string text;  // the whole file, untrimmed

  // Script::load
  // Reads the file whole as UTF-8 (Read), compares its length with the cap (TooLarge) and refuses
  // a text that is only white space (Empty).
  static std::expected<Script, ScriptError> load(const std::filesystem::path& path);

  friend bool operator==(const Script&, const Script&) = default;
};

// load_scripts
// The scripts of `dir` (entries with the extension "lua", byte for byte, of any kind) loaded in
// path order and returned in that order. A `dir` that is not a directory (absent, a file, or its
// metadata cannot be read) gives an empty list. The first failure ends the load.
std::expected<std::vector<Script>, ScriptError> load_scripts(const std::filesystem::path& dir);

}  // namespace sl_content
