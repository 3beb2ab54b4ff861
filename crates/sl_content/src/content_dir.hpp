#pragma once
// How the content data directory's own loaders look at the file system: whether a path is a
// directory, a file's metadata, and the directory walk that keeps the entries of one extension in
// path order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sl_platform/fs.hpp"

namespace sl_content::content_dir {

// True when `path` names a directory (a link is followed). A missing entry, any other kind and a
// failure to read the metadata all count as no directory.
bool is_directory(const std::filesystem::path& path);

// Metadata of `path`, following links: whether it is a regular file, and its length when it is.
struct Metadata {
  bool regular = false;
  std::uint64_t size = 0;
};
std::expected<Metadata, sl_platform::fs::IoError> metadata(const std::filesystem::path& path);

// True when the file name's part after its last dot equals `extension` byte for byte; a name
// without a dot, or whose only dot is its first byte, has no extension.
bool has_extension(std::string_view name, std::string_view extension);

// Lists `dir` and returns `dir` joined with every entry whose name has `extension`, of any kind
// (a subdirectory named like a document is kept), in ascending byte order of the names. A failure
// to list the directory or to read an entry is the system's error.
std::expected<std::vector<std::filesystem::path>, sl_platform::fs::IoError> walk(const std::filesystem::path& dir,
                                                                                std::string_view extension);

}  // namespace sl_content::content_dir
