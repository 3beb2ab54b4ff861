/*
 * Assembles a small asset pack on disk together with the manifest that describes it. Payloads are
 * written and hashed in one step, and assets refer to them by id. The manifest itself reaches the
 * disk only through write_manifest(), so it must be called after the last edit, and the digest it
 * returns is for exactly that text.
 */
#include "support/pack_builder.hpp"

#include <filesystem>

#include "sl_platform/crypto.hpp"

namespace sl_content::testing {

std::string sha256_hex(std::string_view bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

PackBuilder::PackBuilder() {
  manifest.schema = std::string(PACK_SCHEMA);
  manifest.pack_id = "fixture.pack";
  manifest.content_id = "fixture.content";
  manifest.content_revision = std::string(64, 'c');
  manifest.profile = AssetProfile::Compact;
  manifest.producer = Producer{"tessary.cook", std::string(40, 'a'), {"prov.main"}};
  manifest.coordinates = Coordinates{"metres", "+y", "+z", "right"};
  add_payload("prov.main", "provenance.json", R"({"cooked":"by tests"})", PayloadKind::Provenance);
  add_payload("tex.a", "textures/a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", PayloadKind::Texture);
  PackAsset& a = add_asset("a");
  a.materials[0].base_color_texture = "tex.a";
}

// `dir` is not in the initialiser list, so the copy gets its own default-constructed directory and
// the files are copied into it. Later writes through one builder do not reach the other's files.
PackBuilder::PackBuilder(const PackBuilder& other) : manifest(other.manifest) {
  std::filesystem::copy(other.root(), root(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Size and digest come from the same content that is written, so the entry matches its file until
// one of them is changed. The returned reference points into a vector and may dangle after the
// next add.
PackPayload& PackBuilder::add_payload(std::string_view id, std::string_view path, std::string_view content,
                                      PayloadKind kind) {
  dir.write(path, content);
  PackPayload p;
  p.id = std::string(id);
  p.path = std::string(path);
  p.bytes = content.size();
  p.sha256 = sha256_hex(content);
  p.kind = kind;
  p.format = kind == PayloadKind::Mesh ? PayloadFormat::Glb2
             : kind == PayloadKind::Texture ? PayloadFormat::Png
                                            : PayloadFormat::Json;
  manifest.payloads.push_back(std::move(p));
  return manifest.payloads.back();
}

// The name ties the parts together: "a" gives asset.a, mesh.a, col.a, int.a and mat.a. Names must
// be unique, as a repeat overwrites the files and adds second entries with the same ids.
PackAsset& PackBuilder::add_asset(std::string_view name) {
  const std::string n(name);
  add_payload("mesh." + n, "meshes/" + n + ".glb", "glTF mesh of " + n, PayloadKind::Mesh);
  add_payload("col." + n, "gameplay/" + n + ".collision.json", R"({"shapes":[],"of":")" + n + "\"}",
              PayloadKind::Collision);
  add_payload("int." + n, "gameplay/" + n + ".interaction.json", R"({"verbs":[],"of":")" + n + "\"}",
              PayloadKind::Interaction);
  PackAsset a;
  a.id = "asset." + n;
  PackMaterial mat;
  mat.id = "mat." + n;
  mat.alpha_cutoff_permille = 500;
  mat.roughness_permille = 1000;
  a.materials.push_back(mat);
  a.lods.push_back(PackLod{0, 0, "mesh." + n, {"mat." + n}});
  a.collision = GameplayReference{"gameplay." + n + ".collision", "col." + n};
  a.interaction = GameplayReference{"gameplay." + n + ".interaction", "int." + n};
  manifest.assets.push_back(std::move(a));
  return manifest.assets.back();
}

std::string PackBuilder::write_manifest(std::string_view name) {
  return write_manifest_text(manifest_json(manifest), name);
}

// Takes any text, so a test can store a manifest the typed form could not produce and still get
// its matching digest.
std::string PackBuilder::write_manifest_text(std::string_view text, std::string_view name) {
  dir.write(name, text);
  return sha256_hex(text);
}

}  // namespace sl_content::testing
