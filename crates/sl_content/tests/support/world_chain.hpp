#pragma once
// A self-consistent chain of world documents for admission tests: a world layout with its digest
// and pin, a public scene pinning that layout, a semantic scope pinning both and the pack's
// gameplay payloads, and an asset pack whose manifest `content_revision` is the scope's digest.
//
//   WorldChain chain;                         // valid documents, sealed
//   chain.mutate_scene([](auto& s) { at(s, "datum_mm") = 42001; });   // reseals what pins it
//   auto world = chain.admit_world();
//   auto scene = chain.admit_scene();         // SceneRefusal::Version
//
// Documents are JSON values, so a test changes one member; `seal()` then recomputes every pin in
// order (layout -> pin; scene's layout digest -> scene; scope's byte refs and assets -> scope;
// manifest revision -> pack). A test that wants a broken pin edits the texts after sealing.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"
#include "support/pack_builder.hpp"
#include "support/world_json.hpp"

namespace sl_content::testing {

// The source identity every fixture layout declares.
SourceIdentity fixture_source();

// A valid layout: two cells of half-extent 16000, features temple and well, the wake anchor
// temple_main at the origin, the navigation-cost route east_road from (-16000, 0) to (15000, 0)
// 1000 mm wide, a second route lane_2 and one gap.
json::Value fixture_layout();

// A valid scene for fixture_layout and a pack with the assets asset.a and asset.b.
json::Value fixture_scene();

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class WorldChain {
 public:
  WorldChain();

  // Recomputes every pin from the values, in chain order, and writes the pack manifest.
  void seal();
  // The steps of seal(), for tests that break the chain on purpose between them.
  void seal_layout();  // layout_text and pin.layout_sha256
  void seal_scene();   // scene's world_layout_sha256, scene_text
  void seal_scope();   // scope's world_layout, scene and assets, scope_text
  void seal_pack();    // manifest content_revision, pack.json and pack_pin

  // Edits a document value and seals the chain again.
  void mutate_layout(const std::function<void(json::Value&)>& edit);
  void mutate_scene(const std::function<void(json::Value&)>& edit);
  void mutate_scope(const std::function<void(json::Value&)>& edit);

  AdmittedPack admitted_pack() const;
  std::expected<AdmittedWorld, WorldImportError> admit_world() const;
  // Admits the world (which must pass) and then the scene.
  std::expected<AdmittedScene, SceneRefusal> admit_scene() const;

  PackBuilder pack;
  json::Value layout;
  json::Value scene;
  json::Value scope;  // rebuilt by seal_scope() except for the members a test sets in `scope_edit`
  std::function<void(json::Value&)> scope_edit;
  std::string layout_text;
  std::string scene_text;
  std::string scope_text;
  WorldPin pin;
  std::string pack_pin;
};

}  // namespace sl_content::testing
