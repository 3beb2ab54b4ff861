#pragma once
// player/package: the player package beside the executable, verified before anything in it is
// used. The directory must hold exactly what `player.json` lists, each file with its listed size
// and SHA-256, and nothing else. Every rule refuses with one and the same error that tells the
// player to extract a complete version; operating-system errors pass up as they are.
//
//   auto manifest = verify_package("/opt/tessary");   // Manifest, or PackageError
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/pack_manifest.hpp"
#include "sl_platform/fs.hpp"

namespace sl_client_gpu::player::package {

// The packaged executable's name and the package platform of this build.
#ifdef _WIN32
inline constexpr std::string_view EXECUTABLE_NAME = "Tessary.exe";
inline constexpr std::string_view PLATFORM = "windows-x86_64";
#else
inline constexpr std::string_view EXECUTABLE_NAME = "Tessary";
inline constexpr std::string_view PLATFORM = "linux-x86_64";
#endif

inline constexpr std::string_view DOCUMENT_NAME = "player.json";
inline constexpr std::string_view SCHEMA_V1 = "tessary.player-package/1";
inline constexpr std::string_view SCHEMA_V2 = "tessary.player-package/2";
inline constexpr std::string_view REFUSAL_TEXT =
    "Tessary package incomplete, changed or unsupported; extract a complete version into a new folder";
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 2'097'152;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 268'435'456;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 2'147'483'648;
inline constexpr std::size_t MAX_FILES = 8192;
inline constexpr std::size_t MAX_PATH_BYTES = 240;
inline constexpr std::size_t MAX_RELEASE_BYTES = 64;
inline constexpr std::size_t MAX_WALK_ENTRIES = 32'768;
inline constexpr std::size_t MAX_PENDING_DIRECTORIES = 8192;

// One listed file.
struct Payload {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The decoded `player.json`.
struct Manifest {
  std::string schema;
  std::string release;
  std::string platform;
  std::string profile;
  std::string authorize_endpoint;
  std::string client_id;
  std::string visual_sha256;
  std::vector<Payload> files;
  std::optional<std::string> discovery_host;
};

// PackageError: the package refusal, or an operating-system error of a file operation.
struct PackageError {
  bool refused = true;
  sl_platform::fs::IoError io{};  // when not refused

  // The refusal's text, or the system's text for the error.
  std::string display() const;
  // `Custom { kind: Other, error: "..." }` for the refusal; `Os { code: N, kind: K, message: "..." }`.
  std::string debug() const;
  friend bool operator==(const PackageError&, const PackageError&) = default;
};

template <class T>
using PackageResult = std::expected<T, PackageError>;

// The refusal.
PackageError package_refused() noexcept;

// The pure rules.
bool is_portable_component(std::string_view component) noexcept;
bool is_portable_path(std::string_view path) noexcept;
bool is_sha256_hex(std::string_view text) noexcept;

// plain_metadata
//   The metadata of the entry at `path` itself, when it is not a link and is a directory exactly
//   when `want_dir` (a wanted file must be regular, with no other hard link). Errors: the
//   query's own; the refusal.
PackageResult<sl_platform::fs::FileInfo> plain_metadata(const std::string& path, bool want_dir);

// hash_payload
//   The SHA-256 (lower-case hex) of the file at `path`, whose size must be `expected` before,
//   during and after the read, and at most 256 MiB.
PackageResult<std::string> hash_payload(const std::string& path, std::uint64_t expected);

// verify_package
//   The verified Manifest of the package directory `root`. With `keep`, the bytes and digests of
//   the payloads other than the executable go there as they are verified, up to KEEP_BYTES in all,
//   so that the content's admission need not read and hash them again.
inline constexpr std::uint64_t KEEP_BYTES = 67'108'864;
PackageResult<Manifest> verify_package(const std::string& root, sl_content::VerifiedFiles* keep = nullptr);

}  // namespace sl_client_gpu::player::package
