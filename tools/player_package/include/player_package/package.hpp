#pragma once
// player_package: a player package made from the content release the build ships: the program
// under its packaged name and without its debug information (binutils' objcopy --strip-debug),
// the public content laid out as `play` passes it to `public-joined`,
// the realm's server kit and the package document `player.json` listing every file with its size
// and SHA-256.
//
//   auto made = player_package::write_package({.release_dir = "build/content_release",
//                                              .output = "/tmp/Tessary-1",
//                                              .executable = "build/tessary_gpu",
//                                              .endpoint = "127.0.0.1:40000", .server_key = key_hex,
//                                              .authorize_endpoint = "https://id.example.org/authorize",
//                                              .client_id = "tessary-desktop"});
//
// The realm kit is the release's shared-household kit (`play` always joins with shared
// households), aimed at `endpoint` with `server_key`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace player_package {

struct PackageOptions {
  std::string release_dir;                    // the written content release
  std::string output;                         // the package directory; must not exist yet
  std::string executable;                     // the program, copied in stripped, under its packaged name
  std::string endpoint;                       // the realm's UDP endpoint, "host:port"
  std::string server_key;                     // the realm's Ed25519 identity, 64 hex digits
  std::string authorize_endpoint;             // the sign-in provider's HTTPS authorization endpoint
  std::string client_id;                      // the public native client id
  std::optional<std::string> discovery_host;  // present: schema 2 with this edge name
  std::string release = "synthetic-1";
};

// The directories and files of a package, relative to its root.
inline constexpr std::string_view STANDARD = "standard";
inline constexpr std::string_view GEOMETRY = "geometry";
inline constexpr std::string_view RULES = "rules";
inline constexpr std::string_view VISUAL = "visual";
inline constexpr std::string_view KIT = "realm.kit";

// write_package
//   Creates `output` with the whole package. Errors: a message naming the step that failed.
std::expected<void, std::string> write_package(const PackageOptions& options);

// The package document of the files now under `root` (everything but player.json).
std::expected<std::string, std::string> package_document(const std::string& root, const PackageOptions& options);

}  // namespace player_package
