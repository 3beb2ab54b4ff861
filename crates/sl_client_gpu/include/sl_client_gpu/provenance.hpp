#pragma once
// provenance: which sources this executable was built from.
//
//   auto receipt = provenance::source_receipt();      // JSON object; never fails
//   provenance::source_commit();                      // "3f2a...", or none outside a Git checkout
//   provenance::hex(bytes); provenance::unhex<32>(text);
//
// The workspace facts (commit, tree, scoped dirty flag and the digest of the scoped status) are
// recorded when the program is built; nothing here asks Git at run time. The embedded source
// files are compiled into the program, so the receipt names their exact bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_client_gpu/lib.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_gpu::provenance {

inline constexpr std::string_view NOTE =
    "Base commit/tree and scoped dirty status are captured by build; embedded source bytes identify dirty "
    "changes. Runtime Git/PATH cannot change this source reference. This is not a signed build attestation.";

// The build facts as recorded (empty texts and "unknown" where Git gave nothing).
struct BuildFacts {
  std::string_view source_ref;
  std::string_view base_tree;
  std::string_view dirty;
  std::string_view status_sha256;
};
BuildFacts build_facts() noexcept;

// One embedded source file: its path relative to the presentation library's directory.
struct SourceFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};
// The embedded files in their fixed order.
std::span<const SourceFile> source_files() noexcept;

// Two lower-case hexadecimal digits per byte, high digit first.
std::string hex(std::span<const std::uint8_t> bytes);

// Exactly N bytes from 2N hexadecimal digits of either case; none otherwise.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) noexcept;
extern template std::optional<std::array<std::uint8_t, 20>> unhex<20>(std::string_view) noexcept;
extern template std::optional<std::array<std::uint8_t, 32>> unhex<32>(std::string_view) noexcept;

// SHA-256 of the running executable's file, read in 65,536-byte blocks; Diagnostics with the
// system's text when it cannot be opened or read.
Result<std::array<std::uint8_t, 32>> executable_sha256();

// The recorded commit when it decodes as 20 bytes.
std::optional<std::string> source_commit();

// Receipt of the compiled build, built from `facts` and `files` (the program passes its own).
sl_platform::json::Value source_receipt(const BuildFacts& facts, std::span<const SourceFile> files);
sl_platform::json::Value source_receipt();

}  // namespace sl_client_gpu::provenance
