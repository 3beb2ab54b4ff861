/*
 * Gathers payloads and assets in memory until admit() turns them into a manifest, writes
 * everything under a temporary directory and passes the manifest's hash to sl_content::admit_pack.
 * The constructor registers three payloads that later steps name by fixed id: one is cited as the
 * producer's manifest, the other two are attached to every asset. Payloads and assets must
 * therefore be added before admit(), because the add calls touch no disk. overwrite() works on the
 * files afterwards and leaves the manifest as it was. The directory lives exactly as long as the
 * builder, so an admitted pack's root is gone once the builder is destroyed.
 */
#include "support/pack_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"

namespace test_support {

namespace fs = std::filesystem;
namespace json = sl_platform::json;

sl_content::PackMaterial plain_material(std::string_view id) {
  sl_content::PackMaterial m;
  m.id = std::string(id);
  m.model = sl_content::MaterialModel::PbrMetallicRoughness;
  m.alpha_mode = sl_content::AlphaMode::Opaque;
  // The cutoff is set even though the mode is opaque, since admit() writes this member for every
  // material.
  m.alpha_cutoff_permille = 500;
  m.metallic_permille = 0;
  m.roughness_permille = 1000;
  m.double_sided = false;
  return m;
}

// Each material id is entered twice, once as a definition on the asset and once as a slot of the
// LOD. With slots = 2 both lists hold mat.0 and mat.1; with 0 both stay empty.
sl_content::PackAsset simple_asset(std::string_view id, std::string_view mesh, std::size_t slots) {
  sl_content::PackAsset a;
  a.id = std::string(id);
  sl_content::PackLod lod;
  lod.mesh = std::string(mesh);
  for (std::size_t i = 0; i < slots; ++i) {
    // Numbering restarts for each asset, so two assets built here both define mat.0, each in its
    // own materials list.
    const std::string mid = "mat." + std::to_string(i);
    a.materials.push_back(plain_material(mid));
    lod.materials.push_back(mid);
  }
  a.lods.push_back(std::move(lod));
  return a;
}

namespace {

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Creates missing parent directories first, because a stream does not. Truncation matters to
// overwrite(): shorter bytes must not leave the tail of the old file behind.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

PackBuilder::PackBuilder() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and the same string then holds the final path.
  std::string pattern = (fs::temp_directory_path() / "sl_client_gpu_pack_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  // These ids are repeated as literals in admit() and add_asset(); renaming one here means
  // renaming it there too.
  add_payload("provenance.main", sl_content::PayloadKind::Provenance, sl_content::PayloadFormat::Json, "json",
              text_bytes("{\"producer\":\"tests\"}"));
  add_payload("collision.shared", sl_content::PayloadKind::Collision, sl_content::PayloadFormat::Json, "json",
              text_bytes("{\"collision\":true}"));
  add_payload("interaction.shared", sl_content::PayloadKind::Interaction, sl_content::PayloadFormat::Json, "json",
              text_bytes("{\"interaction\":true}"));
}

PackBuilder::~PackBuilder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

// Registers a payload in memory and derives its manifest entry from the bytes. Id mesh.a with
// extension glb gets the path payloads/mesh.a.glb. Ids are not checked for duplicates here.
void PackBuilder::add_payload(std::string_view id, sl_content::PayloadKind kind, sl_content::PayloadFormat format,
                              std::string_view ext, std::vector<std::uint8_t> bytes) {
  File f;
  f.payload.id = std::string(id);
  f.payload.path = "payloads/" + std::string(id) + "." + std::string(ext);
  // Size and hash must be taken before the bytes are moved into the file record below, or they
  // would describe an emptied vector.
  f.payload.bytes = bytes.size();
  f.payload.sha256 = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
  f.payload.kind = kind;
  f.payload.format = format;
  f.bytes = std::move(bytes);
  files_.push_back(std::move(f));
}

void PackBuilder::add_mesh(std::string_view id, std::vector<std::uint8_t> bytes) {
  add_payload(id, sl_content::PayloadKind::Mesh, sl_content::PayloadFormat::Glb2, "glb", std::move(bytes));
}

void PackBuilder::add_texture(std::string_view id, std::vector<std::uint8_t> bytes) {
  add_payload(id, sl_content::PayloadKind::Texture, sl_content::PayloadFormat::Png, "png", std::move(bytes));
}

// Replaces whatever collision and interaction the caller had set. The same name serves as both the
// reference's id and its payload's id.
void PackBuilder::add_asset(sl_content::PackAsset asset) {
  asset.collision = {"collision.shared", "collision.shared"};
  asset.interaction = {"interaction.shared", "interaction.shared"};
  assets_.push_back(std::move(asset));
}

// Builds the manifest from the registered entries, puts the files on disk, then admits them. The
// one profile argument goes into the manifest and to admit_pack, so the two agree. A second call
// serialises and writes everything again, including later additions.
sl_content::AdmittedPack PackBuilder::admit(sl_content::AssetProfile profile) {
  json::Writer w;
  w.begin_object();
  w.member("schema", "tessary.asset_pack/1");
  w.member("pack_id", "tests.pack");
  w.member("content_id", "tests.content");
  w.member("content_revision", std::string(64, 'a'));
  w.member("profile", sl_content::as_str(profile));
  w.key("producer").begin_object();
  w.member("repository", "tests.repo");
  w.member("revision", std::string(40, 'b'));
  // Cites the provenance payload registered by the constructor.
  w.key("manifests").begin_array().value("provenance.main").end_array();
  w.end_object();
  w.key("coordinates").begin_object();
  w.member("units", "metres").member("up", "+y").member("forward", "+z").member("handedness", "right");
  w.end_object();
  w.key("payloads").begin_array();
  for (const File& f : files_) {
    w.begin_object();
    w.member("id", f.payload.id).member("path", f.payload.path).member("bytes", f.payload.bytes);
    w.member("sha256", f.payload.sha256);
    w.member("kind", sl_content::as_str(f.payload.kind)).member("format", sl_content::as_str(f.payload.format));
    w.end_object();
  }
  w.end_array();
  w.key("assets").begin_array();
  for (const sl_content::PackAsset& a : assets_) {
    w.begin_object();
    w.member("id", a.id);
    w.key("depends_on").begin_array();
    for (const std::string& d : a.depends_on) w.value(d);
    w.end_array();
    w.key("lods").begin_array();
    for (const sl_content::PackLod& lod : a.lods) {
      w.begin_object();
      w.member("level", lod.level).member("min_distance_mm", lod.min_distance_mm).member("mesh", lod.mesh);
      w.key("materials").begin_array();
      for (const std::string& m : lod.materials) w.value(m);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.key("materials").begin_array();
    for (const sl_content::PackMaterial& m : a.materials) {
      w.begin_object();
      w.member("id", m.id).member("model", sl_content::as_str(m.model));
      w.member("alpha_mode", sl_content::as_str(m.alpha_mode));
      w.member("alpha_cutoff_permille", m.alpha_cutoff_permille);
      w.member("metallic_permille", m.metallic_permille);
      w.member("roughness_permille", m.roughness_permille);
      w.member("double_sided", m.double_sided);
      // An untextured material leaves the key out altogether instead of writing an empty value.
      if (m.base_color_texture) w.member("base_color_texture", *m.base_color_texture);
      w.end_object();
    }
    w.end_array();
    w.key("collision").begin_object().member("id", a.collision.id).member("payload", a.collision.payload).end_object();
    w.key("interaction").begin_object().member("id", a.interaction.id).member("payload", a.interaction.payload).end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  const std::string manifest = w.take();

  // All files must exist before admission, which is given only the root, the manifest's name and
  // its hash. This also restores payloads that overwrite() changed earlier.
  for (const File& f : files_) write_file(fs::path(root_) / f.payload.path, f.bytes);
  write_file(fs::path(root_) / "pack.json", text_bytes(manifest));
  // Hashes the very text written to pack.json, so the pin matches the file. Until this point
  // manifest_sha256() returns an empty string.
  manifest_sha256_ = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(manifest));
  auto pack = sl_content::admit_pack(root_, "pack.json", manifest_sha256_, profile);
  if (!pack) {
    std::fprintf(stderr, "pack admission: %s\n", pack.error().to_string().c_str());
    std::abort();
  }
  return std::move(*pack);
}

// Size and hash in the manifest stay those of the original bytes, so different bytes no longer
// match their entry. An unknown id writes nothing.
void PackBuilder::overwrite(std::string_view id, const std::vector<std::uint8_t>& bytes) {
  for (const File& f : files_)
    if (f.payload.id == id) write_file(fs::path(root_) / f.payload.path, bytes);
}

}  // namespace test_support
