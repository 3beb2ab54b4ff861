/*
 * Reads, writes and lists files for the report tests, and builds PNG inputs with an extra chunk.
 * The file helpers return no errors: a file or directory that can't be opened reads as empty.
 * with_chunk frames its data with put_be32 and crc32.
 */
#include "reporting/report_support.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace report_test {

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_all(const std::string& path, std::string_view text) {
  write_all(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, so sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // The subtraction turns the low bit into a mask: 1 gives 0xffffffff and applies the
    // polynomial, 0 gives 0 and leaves only the shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
}  // namespace

// png must hold at least 33 bytes, since both copies split it at that offset.
std::vector<std::uint8_t> with_chunk(const std::vector<std::uint8_t>& png, std::string_view type,
                                     std::span<const std::uint8_t> data) {
  // Signature (8) + IHDR chunk (4 + 4 + 13 + 4).
  const std::size_t at = 8 + 25;
  std::vector<std::uint8_t> chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> typed(type.begin(), type.end());
  // The checksum covers type and data but not the length, so these two are joined first.
  typed.insert(typed.end(), data.begin(), data.end());
  chunk.insert(chunk.end(), typed.begin(), typed.end());
  put_be32(chunk, crc32(typed));
  std::vector<std::uint8_t> out(png.begin(), png.begin() + at);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + at, png.end());
  return out;
}

}  // namespace report_test
