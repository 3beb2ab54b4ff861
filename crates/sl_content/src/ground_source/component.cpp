/*
 * Admits a pack, a world, a scene and the raw source files as one component, or returns the first
 * error found. admit compares revisions and digests with the pins before it parses any source,
 * then reads the cook and the collision payloads, and runs the town, cell and body checks on them.
 * The identity is computed last, over the same bytes that were checked. The constructor tests
 * nothing itself, so the later queries rest on what admit established.
 */
#include "sl_content/ground_source/component.hpp"

#include <map>
#include <new>
#include <utility>

#include "sl_content/ground_source/body.hpp"
#include "sl_content/ground_source/public_green.hpp"
#include "sl_content/ground_source/town.hpp"
#include "sl_platform/blake3.hpp"

namespace sl_content {
namespace {

using ground_source::GroundResult;
using E = GroundSourceError;

std::unexpected<GroundSourceError> fail(GroundSourceError e) noexcept { return std::unexpected(e); }

// Steps 8 to 10: every asset's collision payload, bounded, read, parsed and checked.
GroundResult<void> read_collisions(const AdmittedPack& pack, std::vector<std::vector<std::uint8_t>>& payloads,
                                   ground_source::CollisionMap& collisions) {
  try {
    payloads.reserve(PUBLIC_GREEN_ASSET_COUNT);
  } catch (const std::bad_alloc&) {
    return fail(E::Allocation);
  }
  const DesktopPackManifest& manifest = pack.manifest();
  if (manifest.assets.size() != PUBLIC_GREEN_ASSET_COUNT) return fail(E::Bounds);
  std::uint64_t total = 0;
  for (const PackAsset& asset : manifest.assets) {
    const PackPayload* entry = nullptr;
    for (const PackPayload& p : manifest.payloads) {
      // The first payload with the wanted id is used; an asset whose id finds none is a reference
      // error.
      if (p.id == asset.collision.payload) {
        entry = &p;
        break;
      }
    }
    if (entry == nullptr) return fail(E::Reference);
    if (entry->bytes > COLLISION_PAYLOAD_LIMIT) return fail(E::Bounds);
    std::uint64_t declared_total = 0;
    // The declared size is tested before the read, so a payload that would pass the limit is not
    // loaded. If two payloads each declare 60 percent of the limit, the first is read and the
    // second is refused here at 120 percent.
    if (__builtin_add_overflow(total, entry->bytes, &declared_total) || declared_total > COLLISION_PAYLOAD_LIMIT) {
      return fail(E::Bounds);
    }
    auto bytes = pack.read_payload(entry->id);
    if (!bytes) return fail(E::Reference);
    const std::uint64_t length = bytes->size();
    // total grows by the bytes really read, not by the declared size, so the limit is tested again
    // on the actual lengths.
    if (__builtin_add_overflow(total, length, &total)) return fail(E::Bounds);
    if (length > COLLISION_PAYLOAD_LIMIT || total > COLLISION_PAYLOAD_LIMIT) return fail(E::Bounds);
    auto document = ground_source::public_green::read_collision(*bytes);
    if (!document) return fail(E::Document);
    // The document must name the very asset that led to it, since the map below is keyed by the
    // manifest's id and the body check trusts that key.
    if (document->asset_id != asset.id || document->schema != COLLISION_SCHEMA || document->basis != COLLISION_BASIS) {
      return fail(E::Reference);
    }
    // A second asset with the same id is refused; otherwise its payload would enter the identity
    // while its shapes went unchecked.
    if (!collisions.emplace(asset.id, std::move(*document)).second) return fail(E::Reference);
    // Payloads stay in manifest order, and public_green_identity hashes them in that order.
    payloads.push_back(std::move(*bytes));
  }
  return {};
}

}  // namespace

bool source_matches_pin(std::span<const std::uint8_t> bytes, const SourcePin& pin) {
  // Comparing the length first spares hashing a source that cannot match.
  if (bytes.size() != pin.bytes) return false;
  return sha256(bytes) == pin.sha256;
}

// The order of the updates is part of the result: the fixed text, the three revision strings, the
// source digests, then the payload digests. Reordering any of these steps changes the identity of
// unchanged content. Sources and payloads enter as SHA-256 digests, not as their contents.
Digest32 public_green_identity(std::string_view manifest_sha256, std::string_view layout_sha256,
                               std::string_view content_revision, const PublicGreenInputs& inputs,
                               std::span<const std::vector<std::uint8_t>> payloads) {
  sl_platform::blake3::Blake3 hasher;
  hasher.update(PUBLIC_GREEN_IDENTITY_TEXT);
  hasher.update(manifest_sha256);
  hasher.update(layout_sha256);
  hasher.update(content_revision);
  for (const auto* source : {&inputs.cook, &inputs.town, &inputs.region, &inputs.route_recipe}) {
    hasher.update(sha256(*source));
  }
  for (const auto& payload : payloads) hasher.update(sha256(payload));
  return hasher.finish();
}

PublicGreenComponent::PublicGreenComponent(AdmittedPack pack, AdmittedWorld world, AdmittedScene scene,
                                           std::vector<std::vector<std::uint8_t>> payloads, PublicGreenInputs inputs,
                                           const Digest32& identity)
    : pack_(std::move(pack)),
      world_(std::move(world)),
      scene_(std::move(scene)),
      payloads_(std::move(payloads)),
      inputs_(std::move(inputs)),
      identity_(identity) {}

// The arguments are taken by value, so objects moved in are not handed back when admission fails.
std::expected<PublicGreenComponent, GroundSourceError> PublicGreenComponent::admit(AdmittedPack pack,
                                                                                   AdmittedWorld world,
                                                                                   AdmittedScene scene,
                                                                                   PublicGreenInputs inputs,
                                                                                   const PublicGreenPins& pins) {
  try {
    if (pack.manifest_sha256() != pins.manifest_sha256) return fail(E::Pin);
    if (world.layout_sha256() != pins.layout_sha256) return fail(E::Pin);
    // The scene has no pin of its own. It is tied to the world by the layout digest and to the
    // pack by the content revision, and those two are pinned above.
    if (scene.layout_revision() != world.layout_sha256()) return fail(E::Pin);
    if (scene.content_revision() != pack.manifest().content_revision) return fail(E::Pin);
    // ground_height_mm answers with this constant instead of asking the world, so the two must
    // agree.
    if (world.datum_mm() != PUBLIC_GREEN_DATUM_MM) return fail(E::Pin);
    if (!source_matches_pin(inputs.cook, pins.cook) || !source_matches_pin(inputs.town, pins.town) ||
        !source_matches_pin(inputs.region, pins.region) ||
        !source_matches_pin(inputs.route_recipe, pins.route_recipe)) {
      return fail(E::Pin);
    }
    auto cook = ground_source::public_green::read_cook(inputs.cook);
    if (!cook) return fail(E::Document);

    std::vector<std::vector<std::uint8_t>> payloads;
    ground_source::CollisionMap collisions;
    // The collision map must be complete before the body check, which looks up every closure asset
    // in it.
    if (auto read = read_collisions(pack, payloads, collisions); !read) return std::unexpected(read.error());
    if (auto town = ground_source::check_town_buildings(inputs.town, cook->buildings); !town) {
      return std::unexpected(town.error());
    }
    if (auto cells = ground_source::check_green_cells(inputs.town, cook->safe_component_cells); !cells) {
      return std::unexpected(cells.error());
    }
    if (auto body = ground_source::build_body_proposal(*cook, scene, collisions); !body) {
      return std::unexpected(body.error());
    }
    // This must come before the return, which moves out of the objects hashed here.
    const Digest32 identity = public_green_identity(pack.manifest_sha256(), world.layout_sha256(),
                                                    scene.content_revision(), inputs, payloads);
    return PublicGreenComponent(std::move(pack), std::move(world), std::move(scene), std::move(payloads),
                                std::move(inputs), identity);
  } catch (const std::bad_alloc&) {
    return fail(E::Allocation);
  }
}

ground_source::GroundResult<std::int32_t> PublicGreenComponent::ground_height_mm(ground_source::GroundXz from,
                                                                                 ground_source::GroundXz to) const noexcept {
  // The whole segment must be covered, not just its ends; otherwise the caller gets a Ground error
  // and no height. A covered segment has one height throughout, the datum compared with the
  // world's at admission.
  if (!ground_source::kernel_covers_segment(from, to)) return fail(E::Ground);
  return PUBLIC_GREEN_DATUM_MM;
}

std::expected<WorldRun, WorldImportError> PublicGreenComponent::bind_run(const ContentPack& rules) const {
  return bind_world_run(world_, rules);
}

}  // namespace sl_content
