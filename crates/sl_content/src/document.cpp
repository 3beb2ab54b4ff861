/*
 * Takes a content document from disk to a JSON value, with small text helpers beside that path.
 * read_text adds a UTF-8 check to the bounded read of read_bytes, and its text can then go to
 * parse. Read failures travel as finished message text instead of codes, so a caller can show them
 * but not branch on their kind.
 */
#include "sl_platform/text.hpp"
#include "document.hpp"

#include "sl_platform/fs.hpp"

namespace sl_content::document {

namespace json = sl_platform::json;

std::string display_path(const std::filesystem::path& path) { return sl_platform::text::utf8_lossy(path.native()); }

std::string over_bound_text(std::uint64_t bound) {
  return "file exceeds the bound of " + std::to_string(bound) + " bytes";
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path,
                                                                 std::uint64_t bound) {
  namespace fs = sl_platform::fs;
  auto bytes = fs::read_file_bounded(path.native(), bound);
  if (!bytes) {
    // FileTooLarge without an errno is the bound's refusal; with one it is the system's.
    if (bytes.error().kind == fs::IoKind::FileTooLarge && bytes.error().os_code == 0)
      return std::unexpected(over_bound_text(bound));
    return std::unexpected(bytes.error().message());
  }
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path, std::uint64_t bound) {
  auto bytes = read_bytes(path, bound);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!sl_platform::text::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return std::string(bytes->begin(), bytes->end());
}

json::Result<json::Value> parse(std::string_view text) {
  return json::parse(text, {.duplicates = json::Duplicates::KeepAll});
}

std::string file_stem(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and "." components do not name a file.
  for (;;) {
    // "a/b.json/./" shrinks to "a/b.json/.", then to "a/b.json", and gives the stem "b". The size
    // guards stop "/" and "/." from shrinking to nothing; both reach the test below and give the
    // empty text.
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return sl_platform::text::utf8_lossy(name);
}

json::Value with_element(const json::Value& array, json::Value extra) {
  json::Value copy = array;
  copy.push(std::move(extra));
  return copy;
}

std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // A "{}" met after the arguments run out is copied as it stands, and surplus arguments are
    // ignored: "{} of {}" with the one argument "3" gives "3 of {}". Inserted text is not scanned
    // again, so an argument may itself contain "{}".
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

// One counter serves both kinds of bracket, so this bounds the depth and finds a surplus closer
// but does not pair '{' with '}'. Input that ends with brackets still open gives Ok.
NestingScan scan_nesting(std::span<const std::uint8_t> bytes, std::uint8_t max_depth) noexcept {
  std::uint8_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const std::uint8_t byte : bytes) {
    if (in_string) {
      // The byte after a backslash is passed over whatever it is, so an escaped quote does not end
      // the string, while a quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
      }
      continue;
    }
    switch (byte) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        // The test comes before the increment, so depth stays within max_depth and cannot wrap
        // even at 255. With max_depth 2, "[[[" is refused at its third bracket.
        if (depth == max_depth) return NestingScan::TooDeep;
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return NestingScan::Unbalanced;
        --depth;
        break;
      default: break;
    }
  }
  return NestingScan::Ok;
}

}  // namespace sl_content::document
