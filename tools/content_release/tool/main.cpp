// content_release <release directory> <pins header>
//   Writes the content release into the directory, the header of its pins, and beside that header
//   release_dir.hpp offering the directory and release_dir.cpp defining it; a file is rewritten
//   only when its text changes, so nothing that includes or compiles it rebuilds without need.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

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
  const std::filesystem::path header_path(argv[2]);
  const std::pair<std::filesystem::path, std::string> headers[] = {
      {header_path, content_release::pins_header(*pins)},
      {header_path.parent_path() / "release_dir.hpp", content_release::dir_header()},
      {header_path.parent_path() / "release_dir.cpp", content_release::dir_source(root)},
  };
  for (const auto& [path, header] : headers) {
    std::string current;
    if (std::ifstream in(path, std::ios::binary); in) {
      current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (current == header) continue;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    if (!out) {
      std::fprintf(stderr, "content release: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
