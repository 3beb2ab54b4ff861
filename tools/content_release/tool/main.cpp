// content_release <release directory> <pins header>
//   Writes the content release into the directory and the header of its pins; the header is
//   rewritten only when its text changes, so nothing that includes it rebuilds without need.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "content_release/release.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: content_release <release directory> <pins header>\n");
    return 2;
  }
  const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
  auto pins = content_release::write_release(root);
  if (!pins) {
    std::fprintf(stderr, "content release: %s\n", pins.error().c_str());
    return 1;
  }
  const std::string header = content_release::pins_header(*pins, root);
  const std::filesystem::path header_path(argv[2]);
  std::string current;
  if (std::ifstream in(header_path, std::ios::binary); in) {
    current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (current != header) {
    std::error_code ec;
    std::filesystem::create_directories(header_path.parent_path(), ec);
    std::ofstream out(header_path, std::ios::binary | std::ios::trunc);
    out << header;
    if (!out) {
      std::fprintf(stderr, "content release: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  return 0;
}
