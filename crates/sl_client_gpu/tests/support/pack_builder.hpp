#pragma once
// Writes an asset pack into a fresh temporary directory and admits it: payload files, a manifest
// ("tessary.asset_pack/1") whose every payload is referenced, and the pin computed from it.
//
//   PackBuilder p;
//   p.add_mesh("mesh.a", triangle_glb());
//   p.add_asset(simple_asset("asset.a", "mesh.a"));
//   sl_content::AdmittedPack pack = p.admit();
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/pack_manifest.hpp"

namespace test_support {

// A material with the given id: pbr_metallic_roughness, opaque, cutoff 500, metallic 0,
// roughness 1000, single sided, untextured.
sl_content::PackMaterial plain_material(std::string_view id);
// An asset with one LOD naming `mesh` and one slot of one plain material "mat.<n>".
sl_content::PackAsset simple_asset(std::string_view id, std::string_view mesh, std::size_t slots = 1);

class PackBuilder {
 public:
  PackBuilder();
  ~PackBuilder();
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  void add_mesh(std::string_view id, std::vector<std::uint8_t> bytes);
  void add_texture(std::string_view id, std::vector<std::uint8_t> bytes);
  // Collision and interaction references are filled in with shared payloads.
  void add_asset(sl_content::PackAsset asset);

  const std::string& root() const { return root_; }
  // Writes the files and admits the pack (aborts the program on refusal: a fixture fault).
  sl_content::AdmittedPack admit(sl_content::AssetProfile profile = sl_content::AssetProfile::Compact);
  // Replaces a written payload file's bytes (after admission).
  void overwrite(std::string_view id, const std::vector<std::uint8_t>& bytes);
  std::string manifest_sha256() const { return manifest_sha256_; }

 private:
  struct File {
    sl_content::PackPayload payload;
    std::vector<std::uint8_t> bytes;
  };
  void add_payload(std::string_view id, sl_content::PayloadKind kind, sl_content::PayloadFormat format,
                   std::string_view ext, std::vector<std::uint8_t> bytes);

  std::string root_;
  std::vector<File> files_;
  std::vector<sl_content::PackAsset> assets_;
  std::string manifest_sha256_;
};

}  // namespace test_support
