/*
 * Reports which source and which executable a build came from. build_facts and source_files expose
 * values fixed at compile time, and source_receipt turns them into a JSON object, hashing each
 * embedded file and the running executable as it goes. A commit, dirty flag or executable digest
 * that cannot be established is written as null, so its key is still present. hex and unhex
 * convert between bytes and digits, and unhex also tests whether a source ref is a full commit id.
 */
#include "sl_client_gpu/provenance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "tessary_build_facts.hpp"
#include "tessary_provenance_files.hpp"

namespace sl_client_gpu::provenance {

namespace json = sl_platform::json;

BuildFacts build_facts() noexcept {
  return BuildFacts{TESSARY_GPU_BUILD_SOURCE_REF, TESSARY_GPU_BUILD_BASE_TREE, TESSARY_GPU_BUILD_DIRTY,
                    TESSARY_GPU_BUILD_STATUS_SHA256};
}

std::span<const SourceFile> source_files() noexcept { return TESSARY_PROVENANCE_FILES; }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0x2F gives "2f".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

namespace {

// Takes both cases, though hex writes only lowercase; -1 marks any other character.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length must be exactly two digits per byte, and one bad digit voids the whole result. "2f"
// becomes 2 * 16 + 15 = 47.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) noexcept {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}
// The template body lives in this source file, so other files can link only against the sizes
// instantiated here: 20 bytes for 40 digits and 32 for 64.
template std::optional<std::array<std::uint8_t, 20>> unhex<20>(std::string_view) noexcept;
template std::optional<std::array<std::uint8_t, 32>> unhex<32>(std::string_view) noexcept;

Result<std::array<std::uint8_t, 32>> executable_sha256() {
  // The kernel's own name for the running executable's file.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(ErrorCode::Diagnostics, sl_platform::fs::IoError::from_errno(errno).message()));
  sl_platform::fs::File file(fd);
  sl_platform::crypto::Sha256 hasher;
  // Read piece by piece, so memory use does not depend on the executable's size.
  std::vector<std::uint8_t> buffer(65'536);
  for (;;) {
    auto n = file.read_some(buffer);
    if (!n) return std::unexpected(Error(ErrorCode::Diagnostics, n.error().message()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  return hasher.finish();
}

// The decoded bytes are thrown away; only the check matters, and the ref is returned as spelled. A
// branch name or short id gives nullopt.
std::optional<std::string> source_commit() {
  const std::string_view ref = TESSARY_GPU_BUILD_SOURCE_REF;
  if (!unhex<20>(ref)) return std::nullopt;
  return std::string(ref);
}

// Keys go in alphabetical order, in the entries and in the receipt, so put a new key in its place.
json::Value source_receipt(const BuildFacts& facts, std::span<const SourceFile> files) {
  json::Value list = json::Value::array();
  for (const SourceFile& file : files) {
    json::Value entry = json::Value::object();
    entry.insert("bytes", static_cast<std::uint64_t>(file.bytes.size()));
    entry.insert("path", file.path);
    entry.insert("sha256", hex(sl_platform::crypto::sha256(file.bytes)));
    list.push(std::move(entry));
  }
  json::Value receipt = json::Value::object();
  if (unhex<20>(facts.source_ref))
    receipt.insert("compiled_base_commit", facts.source_ref);
  else
    receipt.insert("compiled_base_commit", nullptr);
  receipt.insert("compiled_base_tree", facts.base_tree);
  receipt.insert("compiled_gpu_source_files", std::move(list));
  // The flag is text with three outcomes. Anything but "true" or "false" becomes null, so an
  // unknown state is not reported as false.
  if (facts.dirty == "true")
    receipt.insert("compiled_scope_dirty", true);
  else if (facts.dirty == "false")
    receipt.insert("compiled_scope_dirty", false);
  else
    receipt.insert("compiled_scope_dirty", nullptr);
  receipt.insert("compiled_scope_status_sha256", facts.status_sha256);
  // A failed read costs only this field: the error is dropped and the receipt is still returned.
  if (auto digest = executable_sha256())
    receipt.insert("executable_sha256", hex(*digest));
  else
    receipt.insert("executable_sha256", nullptr);
  receipt.insert("note", NOTE);
  return receipt;
}

json::Value source_receipt() { return source_receipt(build_facts(), source_files()); }

}  // namespace sl_client_gpu::provenance
