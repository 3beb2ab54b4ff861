/*
 * Gives each test a unique directory made by mkdtemp and resolves every relative path against it;
 * failures surface as exceptions, except in the destructor.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sl_content::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in place,
  // so afterwards the string holds the real path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sl_content_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would terminate the test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path target = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A stream that failed to open is also in a failed state here, so this check covers that case
  // too.
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

void TempDir::make_dir(std::string_view relative) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

void TempDir::symlink(std::string_view target, std::string_view relative) const {
  const std::filesystem::path link = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(std::filesystem::path(target), link);
}

void TempDir::remove(std::string_view relative) const {
  std::filesystem::remove_all(std::filesystem::path(path_) / relative);
}

}  // namespace sl_content::testing
