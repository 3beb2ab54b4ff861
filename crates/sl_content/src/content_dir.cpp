/*
 * Reports file system failures as values, so a missing path or a refused call reaches the loader
 * as false or as an IoError. Both status queries follow links and turn away a path with an
 * embedded NUL before the system sees it. walk takes one listing, filters the names with
 * has_extension, sorts them and only then joins them to the directory, so its result does not
 * depend on the order in which the system lists entries.
 */
#include "content_dir.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace sl_content::content_dir {

namespace fs = sl_platform::fs;

namespace {

// A code's number is an errno only in these two categories; a number from another category would
// name an unrelated fault, so it becomes Other.
fs::IoError io_error_of(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fs::IoError::from_errno(code.value());
  }
  return fs::IoError::of(fs::IoKind::Other);
}

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

bool is_directory(const std::filesystem::path& path) {
  if (holds_nul(path)) return false;
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  return !code && status.type() == std::filesystem::file_type::directory;
}

std::expected<Metadata, fs::IoError> metadata(const std::filesystem::path& path) {
  // A NUL byte would cut the name short at the system call.
  if (holds_nul(path)) return std::unexpected(fs::IoError::of(fs::IoKind::InvalidFilename));
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  if (code) return std::unexpected(io_error_of(code));
  Metadata out;
  // Other kinds keep the defaults, regular false and size 0. file_size looks at the path a second
  // time, and the file may have gone since the first look, so its error is checked separately.
  if (status.type() == std::filesystem::file_type::regular) {
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code) return std::unexpected(io_error_of(code));
    out.regular = true;
    out.size = size;
  }
  return out;
}

bool has_extension(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" has the extension "gz" and ".json" has none; "a." has an empty one, which equals
  // only an empty `extension`.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == extension;
}

std::expected<std::vector<std::filesystem::path>, fs::IoError> walk(const std::filesystem::path& dir,
                                                                   std::string_view extension) {
  auto entries = fs::list_dir(dir.native());
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const fs::DirEntry& entry : *entries) {
    if (has_extension(entry.name, extension)) names.push_back(entry.name);
  }
  // Within one directory, path order is the byte order of the names.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(dir / name);
  return out;
}

}  // namespace sl_content::content_dir
