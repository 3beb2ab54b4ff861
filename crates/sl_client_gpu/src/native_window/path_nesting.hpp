#pragma once
// Whole-component path comparisons shared by the drive directory and the lifecycle root checks.
#include <string>
#include <vector>

namespace sl_client_gpu::native_window::paths {

// The parts of a path, without empty and "." parts.
inline std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Whether `inner` lies within `outer`, compared by whole components; every path lies within itself.
inline bool within(const std::string& inner, const std::string& outer) {
  const auto a = components(inner);
  const auto b = components(outer);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool nested(const std::string& a, const std::string& b) { return within(a, b) || within(b, a); }

// The parent of an absolute path ("/" for "/x"); empty for a path without a slash.
inline std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace sl_client_gpu::native_window::paths
