/*
 * Loads Lua sources from a content directory into memory, each bounded in size and required to be
 * non-blank. load_scripts walks the directory and passes each path to Script::load, which checks
 * the size from metadata, reads with the same cap, then checks for blank text. Failures travel
 * back as a ScriptError whose kind decides which fields are filled and how to_string words them.
 */
#include "sl_platform/text.hpp"
#include "sl_content/script.hpp"

#include "content_dir.hpp"
#include "document.hpp"

namespace sl_content {

using document::fill;

std::string ScriptError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read script {}: {}", {path, source});
    case Kind::TooLarge:
      return fill("script {} is {} bytes and the load-side cap is {}; a module is bounded before it is compiled, so "
                  "a crafted content file cannot make the compiler the attack (ADR-0025 \u00a7 Abuse)",
                  {path, std::to_string(bytes), std::to_string(cap)});
    case Kind::Empty:
      return fill("script {} is empty; an empty leaf is a transition that silently does nothing, and fail-open here "
                  "is a live-world defect that looks like a design choice (ADR-0015 \u00a7 Abuse)",
                  {path});
  }
  return {};
}

std::expected<Script, ScriptError> Script::load(const std::filesystem::path& path) {
  const std::string shown = document::display_path(path);
  auto too_large = [&](std::uint64_t bytes) {
    ScriptError e;
    e.kind = ScriptError::Kind::TooLarge;
    e.path = shown;
    e.bytes = bytes;
    e.cap = MAX_SCRIPT_BYTES;
    return std::unexpected(std::move(e));
  };
  // The cap comes before anything else looks at the file: a longer one is refused from its
  // metadata, and the read itself stops one byte past the cap.
  if (auto meta = content_dir::metadata(path); meta && meta->regular && meta->size > MAX_SCRIPT_BYTES) {
    return too_large(meta->size);
  }
  auto text = document::read_text(path, MAX_SCRIPT_BYTES);
  if (!text) {
    // read_text reports failure as text only, so hitting the cap is recognised by comparing with
    // the message for the same bound. Both calls must use one constant, or the case would fall
    // through to a Read error.
    if (text.error() == document::over_bound_text(MAX_SCRIPT_BYTES)) {
      // The file grew past the cap while it was read.
      std::uint64_t bytes = MAX_SCRIPT_BYTES + 1;
      // One past the cap is the least the file can be; fresh metadata replaces it only when
      // larger.
      if (auto now = content_dir::metadata(path); now && now->size > bytes) bytes = now->size;
      return too_large(bytes);
    }
    ScriptError e;
    e.kind = ScriptError::Kind::Read;
    e.path = shown;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  if (sl_platform::text::is_blank(*text)) {
    ScriptError e;
    e.kind = ScriptError::Kind::Empty;
    e.path = shown;
    return std::unexpected(std::move(e));
  }
  return Script{document::file_stem(path), std::move(*text)};
}

std::expected<std::vector<Script>, ScriptError> load_scripts(const std::filesystem::path& dir) {
  // A missing directory means no scripts, and is not an error.
  if (!content_dir::is_directory(dir)) return std::vector<Script>{};
  auto paths = content_dir::walk(dir, "lua");
  if (!paths) {
    ScriptError e;
    e.kind = ScriptError::Kind::Read;
    e.path = document::display_path(dir);
    e.source = paths.error().message();
    return std::unexpected(std::move(e));
  }
  std::vector<Script> scripts;
  scripts.reserve(paths->size());
  for (const std::filesystem::path& path : *paths) {
    auto script = Script::load(path);
    // The first bad script discards those already loaded.
    if (!script) return std::unexpected(std::move(script.error()));
    scripts.push_back(std::move(*script));
  }
  return scripts;
}

}  // namespace sl_content
