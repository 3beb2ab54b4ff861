#pragma once
// The content release the build ships, laid out as the public start reads it, and its server kit
// template filled in. Shared by the public sources, public visuals and play tests.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// RFC 8032's first test key: a valid Ed25519 point for a kit's server key.
inline constexpr std::string_view TEST_SERVER_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The four directories of the public start.
struct PublicLayout {
  std::filesystem::path standard;  // the original pack with world_layout.json, its scope and scene
  std::filesystem::path geometry;  // the four ground-source documents
  std::filesystem::path rules;     // the content data directory
  std::filesystem::path visual;    // the visual pack with its scope and scene
};

// Copies the release in `release_dir` under `root` (which must exist) in that layout.
PublicLayout lay_out_public_release(const std::filesystem::path& release_dir, const std::filesystem::path& root);

// The release's kit templates: the plain world's and the shared household's (which `play` runs).
inline constexpr std::string_view KIT_TEMPLATE = "server_kit.template";
inline constexpr std::string_view SHARED_KIT_TEMPLATE = "server_kit_shared.template";

// The release's server kit template `name` with `endpoint` and TEST_SERVER_KEY in place.
std::string public_kit_text(const std::filesystem::path& release_dir, std::string_view endpoint,
                            std::string_view name = KIT_TEMPLATE);

// The public-joined command line over the player package at `package` (its standard, geometry,
// rules and visual trees and its kit; `visual_sha256` pins the visual pack), joining with the
// operator token file `token_file` and keeping reports in `report_dir`; `more` follows.
std::vector<std::string> public_joined_args(const std::filesystem::path& package, std::string_view visual_sha256,
                                            const std::filesystem::path& token_file,
                                            const std::filesystem::path& report_dir,
                                            const std::vector<std::string>& more);

}  // namespace test_support
