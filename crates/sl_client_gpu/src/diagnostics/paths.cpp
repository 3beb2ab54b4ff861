// Output paths: a plain, portable, local file outside the report directory, under an existing
// parent. This separates local outputs; it grants nothing and proves nothing about the caller.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "sl_client_gpu/diagnostics.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::diagnostics {

namespace {

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names, trailing dots or blanks, control characters and : < > " | ? * are refused
// everywhere so that an output name means the same file on every platform.
bool portable_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  if (name.ends_with('.') || name.ends_with(' ')) return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto cp = sl_platform::text::decode_utf8(name, at);
    if (!cp) return false;  // checked as UTF-8 before
    const char32_t c = cp->value;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    at += cp->length;
  }
  return true;
}

enum class Presence { Exists, Absent, Unavailable };

// Follows links, like opening the path would.
Presence presence(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::Exists;
  return errno == ENOENT ? Presence::Absent : Presence::Unavailable;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string key_of(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string_view trim_slashes(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

bool inside(std::string_view key, std::string_view other) {
  const std::string prefix = std::string(trim_slashes(other)) + "/";
  return key.starts_with(prefix);
}

}  // namespace

Result<std::string> resolved(const std::string& path) {
  // 1.
  if (!path.starts_with('/')) return std::unexpected(error("diagnostic/report path must be absolute"));
  // 2. Components: empty and "." components are dropped, as the path parser yields them.
  std::vector<std::string_view> names;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view name(path.data() + at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(error("path alias refused"));
    if (!sl_platform::text::is_valid_utf8(name)) return std::unexpected(error("non-Unicode output name"));
    if (!portable_name(name)) return std::unexpected(error("nonportable output name"));
    names.push_back(name);
  }
  // 3. The deepest existing ancestor; the names below it are kept in order.
  std::size_t existing = names.size();
  for (;;) {
    std::string ancestor = "/";
    for (std::size_t i = 0; i < existing; ++i) ancestor += (i ? "/" : "") + std::string(names[i]);
    const Presence p = presence(ancestor);
    if (p == Presence::Exists) break;
    if (p == Presence::Unavailable) return std::unexpected(error("output ancestor unavailable"));
    if (existing == 0) return std::unexpected(error("output ancestor"));
    --existing;
  }
  // 4.
  std::string ancestor = "/";
  for (std::size_t i = 0; i < existing; ++i) ancestor += (i ? "/" : "") + std::string(names[i]);
  auto canonical = sl_platform::fs::canonicalize(ancestor);
  if (!canonical) return std::unexpected(error("output canonicalization"));
  // 5.
  std::string out = *canonical;
  for (std::size_t i = existing; i < names.size(); ++i) {
    if (!out.ends_with('/')) out += '/';
    out += names[i];
  }
  return out;
}

Result<std::string> destination(const std::string& output, const std::string& report_root) {
  auto out = resolved(output);
  if (!out) return std::unexpected(std::move(out.error()));
  auto root = resolved(report_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string out_key = key_of(*out);
  const std::string root_key = key_of(*root);
  if (out_key == root_key || inside(out_key, root_key) || inside(root_key, out_key))
    return std::unexpected(error("diagnostics must be outside the report/draft directory"));
  struct stat st;
  if (*out == "/" || ::stat(parent_of(*out).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(error("diagnostics parent must already exist"));
  return out;
}

}  // namespace sl_client_gpu::diagnostics
