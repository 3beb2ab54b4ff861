#include "support/pack_builder.hpp"

#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"

namespace sl_content::testing {
namespace {

namespace json = sl_platform::json;

void write_reference(json::Writer& w, const GameplayReference& r) {
  w.begin_object().member("id", r.id).member("payload", r.payload).end_object();
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.value(s);
  w.end_array();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

std::string manifest_json(const DesktopPackManifest& m) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.member("schema", m.schema).member("pack_id", m.pack_id).member("content_id", m.content_id);
  w.member("content_revision", m.content_revision).member("profile", as_str(m.profile));
  w.key("producer").begin_object();
  w.member("repository", m.producer.repository).member("revision", m.producer.revision);
  w.key("manifests");
  write_strings(w, m.producer.manifests);
  w.end_object();
  w.key("coordinates").begin_object();
  w.member("units", m.coordinates.units).member("up", m.coordinates.up);
  w.member("forward", m.coordinates.forward).member("handedness", m.coordinates.handedness);
  w.end_object();
  w.key("payloads").begin_array();
  for (const PackPayload& p : m.payloads) {
    w.begin_object().member("id", p.id).member("path", p.path).member("bytes", p.bytes);
    w.member("sha256", p.sha256).member("kind", as_str(p.kind)).member("format", as_str(p.format));
    w.end_object();
  }
  w.end_array();
  w.key("assets").begin_array();
  for (const PackAsset& a : m.assets) {
    w.begin_object().member("id", a.id).key("depends_on");
    write_strings(w, a.depends_on);
    w.key("lods").begin_array();
    for (const PackLod& lod : a.lods) {
      w.begin_object().member("level", lod.level).member("min_distance_mm", lod.min_distance_mm);
      w.member("mesh", lod.mesh).key("materials");
      write_strings(w, lod.materials);
      w.end_object();
    }
    w.end_array();
    w.key("materials").begin_array();
    for (const PackMaterial& mat : a.materials) {
      w.begin_object().member("id", mat.id).member("model", as_str(mat.model));
      w.member("alpha_mode", as_str(mat.alpha_mode)).member("alpha_cutoff_permille", mat.alpha_cutoff_permille);
      w.member("metallic_permille", mat.metallic_permille).member("roughness_permille", mat.roughness_permille);
      w.member("double_sided", mat.double_sided).key("base_color_texture");
      if (mat.base_color_texture) {
        w.value(*mat.base_color_texture);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
    w.key("collision");
    write_reference(w, a.collision);
    w.key("interaction");
    write_reference(w, a.interaction);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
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

std::string PackBuilder::write_manifest_text(std::string_view text, std::string_view name) {
  dir.write(name, text);
  return sha256_hex(text);
}

}  // namespace sl_content::testing
