#pragma once
// Builds asset packs in a temporary directory: payload files on disk and a manifest written from a
// `DesktopPackManifest`, so a test changes one typed field and writes the pack again.
//
//   PackBuilder pack;                      // one valid asset with mesh, texture, collision,
//                                          // interaction and provenance payloads
//   pack.manifest.assets[0].lods[0].mesh = "tex.a";
//   auto pin = pack.write_manifest();      // writes pack.json, returns its SHA-256
//   admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact);
#include <string>
#include <string_view>

#include "content_builders/pack_manifest_json.hpp"
#include "sl_content/pack_manifest.hpp"
#include "support/temp_dir.hpp"

namespace sl_content::testing {

std::string sha256_hex(std::string_view bytes);

// The manifest as JSON objects with every key in declaration order (a material without texture
// writes null).
using content_builders::manifest_json;

class PackBuilder {
 public:
  PackBuilder();
  // A copy has a directory of its own, with a copy of every file of `other`'s.
  PackBuilder(const PackBuilder& other);
  PackBuilder& operator=(const PackBuilder&) = delete;

  const std::string& root() const { return dir.path(); }

  // Writes `content` at `path` and appends a payload entry with its size and digest.
  PackPayload& add_payload(std::string_view id, std::string_view path, std::string_view content, PayloadKind kind);
  // Appends an asset "asset.<name>" with its own mesh, collision and interaction payloads and one
  // untextured material.
  PackAsset& add_asset(std::string_view name);

  // Writes the manifest text (manifest_json unless `text` is given) and returns its SHA-256.
  std::string write_manifest(std::string_view name = "pack.json");
  std::string write_manifest_text(std::string_view text, std::string_view name = "pack.json");

  TempDir dir;
  DesktopPackManifest manifest;
};

}  // namespace sl_content::testing
