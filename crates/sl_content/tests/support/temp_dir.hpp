#pragma once
// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
#include <filesystem>
#include <string>
#include <string_view>

namespace sl_content::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  // Writes `content` to `relative`, creating parent directories; replaces an existing file.
  void write(std::string_view relative, std::string_view content) const;
  void make_dir(std::string_view relative) const;
  // A symbolic link at `relative` pointing at `target` (taken as written).
  void symlink(std::string_view target, std::string_view relative) const;
  void remove(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace sl_content::testing
