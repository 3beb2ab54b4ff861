#pragma once
// The rules content data directory of the release and the server kit template that names it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "sl_content/pack.hpp"

namespace content_release {

// Writes every document of the rules directory under `root`.
void write_rules(const std::filesystem::path& root);

// The server kit text for the rules' catalog, with the endpoint and server key left as
// placeholders (and the gameplay identity as given).
std::string server_kit_template(std::uint32_t catalog_version, const std::string& catalog_hash_hex,
                                const sl_content::ContentPack& rules, const std::string& gameplay_sha256);

}  // namespace content_release
