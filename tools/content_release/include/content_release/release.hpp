#pragma once
// content_release: the synthetic public content release that the build ships, written whole and
// byte for byte the same on every run, with the pins the program compiles in.
//
//   auto pins = content_release::write_release("/tmp/release");   // every file under the root
//   if (!pins) return fail(pins.error());
//   pins->standard_manifest_sha256;                               // pin of standard/pack.json
//
// The release is one self-consistent set: the standard (authority) pack of 349 assets, each with
// its collision surfaces; the visual pack (the standard assets plus the preview actor); the world
// layout; one public scene of 575 placements with a semantic scope per pack; the four public
// green sources; the rules content data directory; and a server kit template.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sl_content/world_import.hpp"

namespace content_release {

// Paths of the release, relative to its root.
inline constexpr std::string_view STANDARD_PACK_DIR = "standard";
inline constexpr std::string_view VISUAL_PACK_DIR = "visual";
inline constexpr std::string_view PACK_MANIFEST = "pack.json";
inline constexpr std::string_view WORLD_LAYOUT = "world/world_layout.json";
inline constexpr std::string_view PUBLIC_SCENE = "world/public_scene.json";
inline constexpr std::string_view STANDARD_SCOPE = "world/standard_scope.json";
inline constexpr std::string_view VISUAL_SCOPE = "world/visual_scope.json";
inline constexpr std::string_view GREEN_DIR = "green";
inline constexpr std::string_view GREEN_COOK = "green/component2.json";
inline constexpr std::string_view GREEN_TOWN = "green/town.json";
inline constexpr std::string_view GREEN_REGION = "green/region.json";
inline constexpr std::string_view GREEN_ROUTE_RECIPE = "green/route_recipe.json";
inline constexpr std::string_view RULES_DIR = "rules";
inline constexpr std::string_view SERVER_KIT_TEMPLATE = "server_kit.template";
// The kit of a realm running the same world with shared-household muster.
inline constexpr std::string_view SERVER_KIT_SHARED_TEMPLATE = "server_kit_shared.template";

// Placeholders of the server kit template that the user of the kit replaces.
inline constexpr std::string_view KIT_ENDPOINT = "@ENDPOINT@";
inline constexpr std::string_view KIT_SERVER_KEY = "@SERVER_KEY@";

// The content id both packs declare, and the asset counts.
inline constexpr std::string_view CONTENT_ID = "thistlecombe.public";
inline constexpr std::size_t STANDARD_ASSETS = 349;
inline constexpr std::size_t SCENE_PLACEMENTS = 575;

struct SourcePin {
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const SourcePin&, const SourcePin&) = default;
};

// Pins
// What the program pins of the release: manifest digests, the world pin (layout digest, source
// identity, rules digest), the four green sources, and the preview actor's mesh.
struct Pins {
  std::string standard_manifest_sha256;
  std::string visual_manifest_sha256;
  sl_content::WorldPin world;
  SourcePin cook;
  SourcePin town;
  SourcePin region;
  SourcePin route_recipe;
  SourcePin preview_actor_glb;
  // The presentation catalog identity of the rules directory.
  std::uint32_t catalog_version = 0;
  std::uint64_t catalog_semantic_hash = 0;
  friend bool operator==(const Pins&, const Pins&) = default;
};

// write_release
// Writes the whole release under `root` (created when absent; files of the same names replaced),
// admits it as the program does, and returns its pins, or a message naming the first step that
// failed (a write, or an admission that refused what was written).
std::expected<Pins, std::string> write_release(const std::string& root);

// pins_header, dir_header, dir_source
// The C++ header texts offering `pins`, and the release directory, as constants in namespace
// tessary::release_pins (<tessary/release_pins.hpp> and <tessary/release_dir.hpp>), and the text
// of the unit beside them that defines the directory (release_dir.cpp). Only that unit names the
// directory, so every unit that includes the headers compiles to the same object wherever the
// build tree is.
std::string pins_header(const Pins& pins);
std::string dir_header();
std::string dir_source(std::string_view release_dir);

}  // namespace content_release
