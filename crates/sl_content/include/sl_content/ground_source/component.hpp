#pragma once
// The admitted public green ground: the authority pack, the world, the public scene and the four
// authored source documents, proven to be the pinned content and checked against each other
// (collision documents, town buildings, green route, cooked body) before anything uses them.
//
//   PublicGreenInputs inputs{cook, town, region, route_recipe};   // the four files' bytes
//   auto component = PublicGreenComponent::admit(std::move(pack), std::move(world),
//                                                std::move(scene), std::move(inputs));
//   if (!component) return fail(component.error());   // a GroundSourceError byte
//   component->identity();                            // 32-byte BLAKE3 digest
//   component->ground_height_mm({-15000, -2500}, {-15000, -2500});   // 42000
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/ground_source/error.hpp"
#include "sl_content/ground_source/kernel.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_content/public_green_context.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"

namespace sl_content {

using ground_source::GroundSourceError;

// The four source documents, whole, as the caller read them.
struct PublicGreenInputs {
  std::vector<std::uint8_t> cook;          // "component2.json"
  std::vector<std::uint8_t> town;          // "town.json"
  std::vector<std::uint8_t> region;        // "region.json"
  std::vector<std::uint8_t> route_recipe;  // "route_recipe.json"
  friend bool operator==(const PublicGreenInputs&, const PublicGreenInputs&) = default;
};

// An exact byte length and the SHA-256 (64 lower-case hexadecimal digits) of a document.
struct SourcePin {
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const SourcePin&, const SourcePin&) = default;
};

// What admission requires the content to be. The product's values come from the content release
// the program is built with (product_public_green_pins); tests inject their own.
struct PublicGreenPins {
  std::string manifest_sha256;  // the authority pack's manifest
  std::string layout_sha256;    // the world layout document
  SourcePin cook;
  SourcePin town;
  SourcePin region;
  SourcePin route_recipe;
  friend bool operator==(const PublicGreenPins&, const PublicGreenPins&) = default;
};

// The pins compiled into this build, from its content release. Defined in the library
// sl_content_product_pins, as is the admission against them below.
const PublicGreenPins& product_public_green_pins() noexcept;

inline constexpr std::int32_t PUBLIC_GREEN_DATUM_MM = 42000;
inline constexpr std::size_t PUBLIC_GREEN_ASSET_COUNT = 349;
inline constexpr std::uint64_t COLLISION_PAYLOAD_LIMIT = 8388608;
inline constexpr std::string_view COLLISION_SCHEMA = "tessary.studio_collision_surfaces/1";
inline constexpr std::string_view COLLISION_BASIS = "x_east_y_up_z_south_mm";
inline constexpr std::string_view PUBLIC_GREEN_IDENTITY_TEXT =
    "tessary.public-green-body-proposal/1:flat796x2200:closed-sweep:193";
static_assert(PUBLIC_GREEN_IDENTITY_TEXT.size() == 66);

// The length first, and only when it matches the lower-case hexadecimal SHA-256.
bool source_matches_pin(std::span<const std::uint8_t> bytes, const SourcePin& pin);

class PublicGreenComponent {
 public:
  // Admission against the product's pins (sl_content_product_pins).
  static std::expected<PublicGreenComponent, GroundSourceError> admit(AdmittedPack pack, AdmittedWorld world,
                                                                     AdmittedScene scene, PublicGreenInputs inputs);
  // Admission against `pins`: pins, revisions, datum, the four sources, the cook, the collision
  // payloads of every asset, the town buildings, the green cells, the body; the first failing
  // step's kind. Nothing survives a refusal.
  static std::expected<PublicGreenComponent, GroundSourceError> admit(AdmittedPack pack, AdmittedWorld world,
                                                                     AdmittedScene scene, PublicGreenInputs inputs,
                                                                     const PublicGreenPins& pins);

  // The 32-byte BLAKE3 component identity.
  Digest32 identity() const noexcept { return identity_; }
  const AdmittedScene& admitted_scene() const noexcept { return scene_; }
  const AdmittedPack& pack() const noexcept { return pack_; }
  const AdmittedWorld& world() const noexcept { return world_; }
  const PublicGreenInputs& inputs() const noexcept { return inputs_; }
  // The collision payloads as read, in manifest asset order.
  const std::vector<std::vector<std::uint8_t>>& collision_payloads() const noexcept { return payloads_; }

  // 42000 when the run from `from` to `to` (x east, z south, mm) lies wholly on the kernel, else
  // Ground. Allocates nothing.
  ground_source::GroundResult<std::int32_t> ground_height_mm(ground_source::GroundXz from,
                                                            ground_source::GroundXz to) const noexcept;

  // bind_world_run over the component's world and `rules`, passed on unchanged.
  std::expected<WorldRun, WorldImportError> bind_run(const ContentPack& rules) const;

 private:
  PublicGreenComponent(AdmittedPack pack, AdmittedWorld world, AdmittedScene scene,
                       std::vector<std::vector<std::uint8_t>> payloads, PublicGreenInputs inputs,
                       const Digest32& identity);

  AdmittedPack pack_;
  AdmittedWorld world_;
  AdmittedScene scene_;
  std::vector<std::vector<std::uint8_t>> payloads_;
  PublicGreenInputs inputs_;
  Digest32 identity_{};
};

// The component identity from its texts: BLAKE3 of the identity text, the manifest digest, the
// layout digest, the scene's content revision, the four sources' SHA-256 texts and every collision
// payload's SHA-256 text, concatenated.
Digest32 public_green_identity(std::string_view manifest_sha256, std::string_view layout_sha256,
                               std::string_view content_revision, const PublicGreenInputs& inputs,
                               std::span<const std::vector<std::uint8_t>> payloads);

}  // namespace sl_content
