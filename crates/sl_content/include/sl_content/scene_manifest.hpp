#pragma once
// sl_content/scene_manifest: the semantic scope ("tessary.semantic_scope/1"), which binds one asset
// pack to one exact world layout and one exact public scene and pins every asset's gameplay
// payloads, and the public scene ("tessary.public_scene/1"), the static placements of pack assets
// in the world; their strict decoding and their admission against an admitted pack and world.
//
//   auto scene = admit_scene(pack, scope_bytes, scene_bytes, layout_bytes, world);
//   if (!scene) return fail(to_string(scene.error()));   // "public scene refused: Revision"
//   scene->placements();                                   // document order, ascending ids
//
// Admission is a pure function of its inputs: it reads no file and keeps nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/pack_manifest.hpp"
#include "sl_content/world_import.hpp"

namespace sl_content {

// The largest semantic scope or public scene document, in bytes.
inline constexpr std::size_t MAX_SIDECAR_BYTES = 4194304;
inline constexpr std::size_t MAX_SCOPE_ASSETS = 1024;
inline constexpr std::size_t MAX_SCENE_INSTANCES = 8192;
inline constexpr std::size_t MAX_ROUTE_TAGS = 32;
inline constexpr std::string_view SEMANTIC_SCOPE_SCHEMA = "tessary.semantic_scope/1";
inline constexpr std::string_view PUBLIC_SCENE_SCHEMA = "tessary.public_scene/1";

// ---------------------------------------------------------------------------------------------
// Documents

// An exact-document reference: the referenced bytes' SHA-256 and length.
struct ByteRef {
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const ByteRef&, const ByteRef&) = default;
};

// The scope's pin of one gameplay payload of an asset.
struct GameplayRef {
  std::string id;
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const GameplayRef&, const GameplayRef&) = default;
};

struct SemanticAsset {
  std::string asset_id;
  std::vector<std::string> dependencies;
  GameplayRef collision;
  GameplayRef interaction;
  friend bool operator==(const SemanticAsset&, const SemanticAsset&) = default;
};

struct SemanticScope {
  std::string schema;
  std::string content_id;
  ByteRef world_layout;
  ByteRef scene;
  std::vector<SemanticAsset> assets;

  // Strict decoding of the whole document (objects only; unknown and repeated members refused);
  // nothing on any failure.
  static std::optional<SemanticScope> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const SemanticScope&, const SemanticScope&) = default;
};

// Placement
// One static instance of the scene. Two placements are equal when all nine fields are.
struct Placement {
  std::string id;
  std::string asset_id;
  std::string feature_id;
  std::optional<std::string> anchor_id;  // null: no anchor
  std::array<std::int32_t, 3> position_mm{};   // east, up, south; absolute
  std::uint32_t yaw_millideg = 0;
  std::array<std::uint32_t, 3> scale_permille{};
  std::vector<std::string> route_tags;
  std::string disclosure;
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct Scene {
  std::string schema;
  std::string content_id;
  std::string world_layout_sha256;
  std::string basis;
  std::int32_t datum_mm = 0;
  std::string position_origin;
  std::vector<Placement> instances;

  // Strict decoding of the whole document; nothing on any failure.
  static std::optional<Scene> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Scene&, const Scene&) = default;
};

// is_scene_identity
// 1 to 128 bytes, the first a lower-case ASCII letter, every byte a lower-case letter, a digit or
// one of ".", "_", ":", "-".
bool is_scene_identity(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Admission

// SceneRefusal
enum class SceneRefusal : std::uint8_t { Document, Version, Revision, Reference, Bounds };

// The kind's name ("Bounds"), which is also its debug form.
std::string_view scene_refusal_name(SceneRefusal refusal) noexcept;
// "public scene refused: {name}".
std::string to_string(SceneRefusal refusal);

// AdmittedScene
// The scene's placements with the revisions that bind them to the pack and the world. Only
// admit_scene makes one; it never changes.
class AdmittedScene {
 public:
  // Equal to sha256 of the scope bytes.
  const std::string& content_revision() const noexcept { return content_revision_; }
  const std::string& layout_revision() const noexcept { return layout_revision_; }
  std::span<const Placement> placements() const noexcept { return placements_; }
  std::int32_t datum_mm() const noexcept { return datum_mm_; }

  friend bool operator==(const AdmittedScene&, const AdmittedScene&) = default;

 private:
  friend std::expected<AdmittedScene, SceneRefusal> admit_scene(const AdmittedPack& pack,
                                                                std::span<const std::uint8_t> scope,
                                                                std::span<const std::uint8_t> scene,
                                                                std::span<const std::uint8_t> layout,
                                                                const AdmittedWorld& world);
  AdmittedScene() = default;

  std::string content_revision_;
  std::string layout_revision_;
  std::vector<Placement> placements_;
  std::int32_t datum_mm_ = 0;
};

// admit_scene
// Parses the scope and checks it against the pack manifest and the world (schema, its digest as
// the manifest's content revision, content id, the layout and scene pins, the assets and their
// gameplay payloads) before the scene is parsed at all; then the scene's literals, its content id,
// layout digest and datum, and every placement. The first failing check decides the kind.
std::expected<AdmittedScene, SceneRefusal> admit_scene(const AdmittedPack& pack, std::span<const std::uint8_t> scope,
                                                       std::span<const std::uint8_t> scene,
                                                       std::span<const std::uint8_t> layout,
                                                       const AdmittedWorld& world);

}  // namespace sl_content
