/*
 * Keeps a private, disposable release tree in a temporary directory, either freshly generated or
 * cloned from an existing one. Both constructors fill the directory and hold its pins, the
 * accessors resolve names beneath it, and the destructor deletes it. Setup failures abort the
 * program.
 */
#include "content_release/release_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace content_release {

namespace {

// A new directory under $TMPDIR (or /tmp); aborts the program when that fails.
std::string make_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessary-release-XXXXXX";
  // mkdtemp overwrites the trailing X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "release copy: cannot create a temporary directory\n");
    std::abort();
  }
  return buffer.data();
}

}  // namespace

ReleaseCopy::ReleaseCopy() : root_(make_temp_root()) {
  auto pins = write_release(root_);
  if (!pins) {
    std::fprintf(stderr, "release copy: %s\n", pins.error().c_str());
    std::abort();
  }
  pins_ = std::move(*pins);
}

// The pins are taken as given, not checked against the copied files.
ReleaseCopy::ReleaseCopy(const std::string& source, Pins pins) : root_(make_temp_root()), pins_(std::move(pins)) {
  std::error_code ec;
  std::filesystem::copy(source, root_, std::filesystem::copy_options::recursive, ec);
  // A missing stamp is not an error: remove then returns false and leaves ec clear.
  if (!ec) std::filesystem::remove(root_ + "/release.stamp", ec);
  if (ec) {
    std::fprintf(stderr, "release copy: cannot copy %s: %s\n", source.c_str(), ec.message().c_str());
    std::abort();
  }
}

ReleaseCopy::~ReleaseCopy() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the result is ignored.
  std::filesystem::remove_all(root_, ec);
}

std::string ReleaseCopy::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

// A file that cannot be opened reads as an empty string.
std::string ReleaseCopy::read(std::string_view relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ReleaseCopy::write(std::string_view relative, std::string_view bytes) const {
  const std::filesystem::path p(path(relative));
  // Creates missing parents first, since ofstream makes only the file.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace content_release
