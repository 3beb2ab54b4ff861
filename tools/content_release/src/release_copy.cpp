#include "content_release/release_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace content_release {

ReleaseCopy::ReleaseCopy() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessary-release-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "release copy: cannot create a temporary directory\n");
    std::abort();
  }
  root_ = buffer.data();
  auto pins = write_release(root_);
  if (!pins) {
    std::fprintf(stderr, "release copy: %s\n", pins.error().c_str());
    std::abort();
  }
  pins_ = std::move(*pins);
}

ReleaseCopy::~ReleaseCopy() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ReleaseCopy::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

std::string ReleaseCopy::read(std::string_view relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ReleaseCopy::write(std::string_view relative, std::string_view bytes) const {
  const std::filesystem::path p(path(relative));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace content_release
