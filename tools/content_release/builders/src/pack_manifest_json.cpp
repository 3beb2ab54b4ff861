/*
 * Walks a typed manifest once and streams it through a JSON writer as one pretty printed object.
 * The order of the calls is the order of the keys in the text, and each begin must meet its end
 * before the next sibling is written. Enums go through as_str, while strings and numbers are
 * passed on without being checked here.
 */
#include "content_builders/pack_manifest_json.hpp"

#include "sl_platform/json.hpp"

namespace content_builders {
namespace {

using namespace sl_content;

namespace json = sl_platform::json;

// Writes only the object, so the caller must have written the key just before.
void write_reference(json::Writer& w, const GameplayReference& r) {
  w.begin_object().member("id", r.id).member("payload", r.payload).end_object();
}

// An empty list becomes an empty array, so the key that precedes it still has a value.
void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.value(s);
  w.end_array();
}

}  // namespace

std::string manifest_json(const sl_content::DesktopPackManifest& m) {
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
    // The chain ends on an open key, which the array from write_strings completes.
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
      // The key is already written at this point, so a material without a texture needs an
      // explicit null as its value.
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
  // The text is taken only once the outermost object has been closed.
  return w.take();
}

}  // namespace content_builders
