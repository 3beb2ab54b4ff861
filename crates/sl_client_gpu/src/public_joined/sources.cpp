/*
 * Loads the rules, the fixed world, two packs and the ground documents, and joins them into one
 * Prepared, testing each piece against pins or against a piece admitted before it. The order in
 * load_selected is forced by the data: the rules digest completes the world pin, the world is
 * needed for both scenes, and the original pack, scene and world are then used up by the
 * component. Single documents come through read, which bounds their size and prefers bytes that
 * were already verified. The kit checks run later and compare a server kit with the frame and
 * catalog kept in the result.
 */
#include "sl_client_gpu/public_joined/sources.hpp"

#include <tessary/release_pins.hpp>

#include <algorithm>

#include "sl_platform/fs.hpp"

namespace sl_client_gpu::public_joined {

Error refusal(std::string_view detail) { return Error(ErrorCode::Admission, std::string(detail)); }

namespace sources {

namespace {

std::unexpected<Error> refuse(std::string_view detail) { return std::unexpected(refusal(detail)); }
// Size refusals carry their own code, so a caller can tell them from content that is unreadable or
// does not match.
std::unexpected<Error> capacity(std::string_view detail) {
  return std::unexpected(Error(ErrorCode::Capacity, std::string(detail)));
}

// All kit mismatches share this text, so the message does not tell which field differed.
constexpr std::string_view KIT_DIFFERS = "public kit endpoint/gameplay/catalog differs before credential read";

bool is_loopback(const sl_platform::net::SocketAddress& address) {
  const auto octets = address.octets();
  if (address.is_v4()) return octets[0] == 127;
  return std::all_of(octets.begin(), octets.end() - 1, [](std::uint8_t b) { return b == 0; }) && octets.back() == 1;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// the language makes that first initialization thread-safe.
const Pins& product_pins() {
  namespace release = tessary::release_pins;
  static const Pins pins{
      .original_standard = std::string(release::STANDARD_PACK_MANIFEST_SHA256),
      .layout_sha256 = std::string(release::WORLD_LAYOUT_SHA256),
      .source = {std::string(release::SOURCE_REVISION), std::string(release::SOURCE_PLAN_SHA256),
                 std::string(release::SOURCE_RECIPE_SHA256), std::string(release::SOURCE_PROJECTOR_SHA256)},
      .green = sl_content::product_public_green_pins(),
  };
  return pins;
}

// Returns between 1 and maximum bytes or refuses. Bytes from the verified set are copied out under
// the same two limits, and the disk is not touched for them; a null set or an unlisted path goes
// to the file.
Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::uint64_t maximum,
                                       const sl_content::VerifiedFiles* verified) {
  if (const auto* file = verified == nullptr ? nullptr : verified->find(path.string())) {
    if (file->bytes.size() > maximum) return capacity("public source file bound");
    if (file->bytes.empty()) return capacity("public source byte bound");
    return file->bytes;
  }
  // Opened without blocking on a FIFO; a link at the file's place is not followed.
  auto file = sl_platform::fs::open_regular(path.string());
  if (!file) {
    // Something other than a regular file is reported like an oversized one; other open errors
    // count as unreadable.
    if (file.error().kind == sl_platform::fs::IoKind::NotRegularFile) return capacity("public source file bound");
    return refuse("public source file unreadable");
  }
  auto info = file->info();
  if (!info) return refuse("public source metadata unreadable");
  // The size is a first test only. The file may change after it, so the loop below enforces the
  // bound again on what is actually read.
  if (info->kind != sl_platform::fs::EntryKind::Regular || info->size > maximum)
    return capacity("public source file bound");
  // The extra byte leaves room for the read that finds the end. A 100-byte file gets 101 bytes:
  // the first read can fill 100, and the next still has one free byte and returns 0. With no room
  // left, a read of 0 would say nothing about the end.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(info->size, maximum)) + 1);
  std::size_t filled = 0;
  for (;;) {
    auto n = file->read_some(std::span<std::uint8_t>(bytes.data() + filled, bytes.size() - filled));
    if (!n) return refuse("public source read refused");
    if (*n == 0) break;
    filled += *n;
    // A full buffer means the file is longer than its metadata said. It doubles but stops at
    // maximum + 1: with a maximum of 150 and a reported size of 100 it goes from 101 to 151, and
    // filling that proves the file too long.
    if (filled == bytes.size()) {
      if (filled > maximum) break;  // one byte past the bound is enough to know
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(maximum + 1, bytes.size() * 2)));
    }
  }
  // Catches the file that was empty as well as the one that outgrew the bound during the loop.
  if (filled == 0 || filled > maximum) return capacity("public source byte bound");
  bytes.resize(filled);
  return bytes;
}

// Reads the two sidecars beside a pack and admits them together. It is called for both packs with
// the same layout and world, which makes the two resulting scenes comparable.
Result<sl_content::AdmittedScene> scene(const sl_content::AdmittedPack& pack, const std::filesystem::path& dir,
                                        std::span<const std::uint8_t> layout, const sl_content::AdmittedWorld& world,
                                        const sl_content::VerifiedFiles* verified) {
  auto scope_bytes = read(dir / "semantic_scope.json", sl_content::MAX_SIDECAR_BYTES, verified);
  if (!scope_bytes) return std::unexpected(std::move(scope_bytes.error()));
  auto scene_bytes = read(dir / "scene.json", sl_content::MAX_SIDECAR_BYTES, verified);
  if (!scene_bytes) return std::unexpected(std::move(scene_bytes.error()));
  auto admitted = sl_content::admit_scene(pack, *scope_bytes, *scene_bytes, layout, world);
  if (!admitted) return refuse("admitted public scene refused");
  return std::move(*admitted);
}

// Differs from load_shared only in the flag that picks the kind of public world; pins and verified
// files take their declared defaults in both.
Result<Prepared> Prepared::load(const std::filesystem::path& standard_root, const std::filesystem::path& geometry,
                                const std::filesystem::path& rules_root, const std::string& visual_root,
                                std::string_view visual_manifest, std::string_view visual_sha256) {
  return load_selected(standard_root, geometry, rules_root, visual_root, visual_manifest, visual_sha256, false);
}

Result<Prepared> Prepared::load_shared(const std::filesystem::path& standard_root,
                                       const std::filesystem::path& geometry, const std::filesystem::path& rules_root,
                                       const std::string& visual_root, std::string_view visual_manifest,
                                       std::string_view visual_sha256) {
  return load_selected(standard_root, geometry, rules_root, visual_root, visual_manifest, visual_sha256, true);
}

// Nothing is returned until all steps have passed, so a Prepared from here is complete. The
// original pack is held to the product's pins, while the visual pack's manifest name and digest
// come from the caller and are tied to the rest by the scene comparison and the provenance check.
Result<Prepared> Prepared::load_selected(const std::filesystem::path& standard_root,
                                         const std::filesystem::path& geometry,
                                         const std::filesystem::path& rules_root, const std::string& visual_root,
                                         std::string_view visual_manifest, std::string_view visual_sha256,
                                         bool shared, const Pins& pins,
                                         std::shared_ptr<const sl_content::VerifiedFiles> verified) {
  // 1-3: the rules and the world pin they complete.
  auto rules = sl_content::ContentPack::load(rules_root);
  if (!rules) return refuse("actual rules refused");
  // Copied now because the rules are moved into the public world further down, while the catalog
  // must survive into the result.
  sl_content::PresentationCatalog catalog = rules->presentation;
  auto rules_digest = sl_content::rules_sha256(*rules);
  if (!rules_digest) return refuse("rules identity refused");
  // Two parts are pinned and the third is computed from the rules just loaded, so the world is
  // admitted against exactly these rules.
  const sl_content::WorldPin pin{pins.layout_sha256, pins.source, std::move(*rules_digest)};
  // 4-5: the fixed world.
  auto layout = read(standard_root / "world_layout.json", sl_content::MAX_LAYOUT_BYTES, verified.get());
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto world = sl_content::admit_world(*layout, pin);
  if (!world) return refuse("fixed source world refused");
  // 6-7: the original Standard pack and its scene.
  auto original = sl_content::admit_pack(standard_root.string(), "pack.json", pins.original_standard,
                                         sl_content::AssetProfile::Standard, verified);
  if (!original) return refuse(original.error().to_string());
  auto original_scene = sources::scene(*original, standard_root, *layout, *world, verified.get());
  if (!original_scene) return std::unexpected(std::move(original_scene.error()));
  // 8-10: the visual pack, its scene, and the two scenes compared whole.
  auto visual = sl_content::admit_pack(visual_root, visual_manifest, visual_sha256, sl_content::AssetProfile::Standard,
                                       verified);
  if (!visual) return refuse(visual.error().to_string());
  auto visual_scene = sources::scene(*visual, visual_root, *layout, *world, verified.get());
  if (!visual_scene) return std::unexpected(std::move(visual_scene.error()));
  // The four-iterator form of std::equal is false when the counts differ, so a missing or extra
  // placement is caught without a separate size test.
  const auto same = [&] {
    const auto a = original_scene->placements();
    const auto b = visual_scene->placements();
    return original_scene->layout_revision() == visual_scene->layout_revision() &&
           original_scene->datum_mm() == visual_scene->datum_mm() && std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  // Must come before the component is built, since that step moves the original scene away.
  if (!same()) return refuse("whole admitted visual scene differs from actual component scene");
  // 11-12: the four ground sources, each bounded by its pinned length, and the component.
  sl_content::PublicGreenInputs inputs;
  // Ties each file name to its pinned length and its destination. The bound stops longer files
  // only; a shorter one passes the read and goes to the component together with the pins.
  const struct {
    const char* name;
    std::uint64_t bound;
    std::vector<std::uint8_t>* into;
  } documents[] = {{"component2.json", pins.green.cook.bytes, &inputs.cook},
                   {"town.json", pins.green.town.bytes, &inputs.town},
                   {"region.json", pins.green.region.bytes, &inputs.region},
                   {"route_recipe.json", pins.green.route_recipe.bytes, &inputs.route_recipe}};
  for (const auto& document : documents) {
    auto bytes = read(geometry / document.name, document.bound, verified.get());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    *document.into = std::move(*bytes);
  }
  // Consumes the original pack, world and scene. Only the visual pack and its scene remain for the
  // result.
  auto component = sl_content::PublicGreenComponent::admit(std::move(*original), std::move(*world),
                                                           std::move(*original_scene), std::move(inputs), pins.green);
  if (!component) return refuse("actual fixed public component refused");
  // 13-14: the public world and the visual pack's provenance against it.
  auto public_world = shared ? sl_content::PublicGreenWorld::prepare_shared_muster(std::move(*component), std::move(*rules))
                             : sl_content::PublicGreenWorld::prepare(std::move(*component), std::move(*rules));
  if (!public_world) return refuse("actual public world context refused");
  // The frame is what leaves this function; public_world itself ends here.
  auto frame = public_world->frame_context();
  // The visual scene has matched already; this last test ties the pack itself to the finished
  // public world.
  if (!frame->check_public_visual(*visual)) return refuse("selected public visual provenance differs");
  return Prepared{std::move(frame), std::move(catalog), std::move(*visual), std::move(*visual_scene)};
}

// Adds the loopback demand and leaves the rest to the check below, so the two cannot drift apart.
Result<void> Prepared::check_kit(const sl_transport::ServerKit& kit) const {
  if (!is_loopback(kit.endpoint)) return refuse(KIT_DIFFERS);
  return check_discoverable_kit(kit);
}

// Compares the kit with what was loaded from disk, and needs no connection to do so. The address
// itself is not judged here beyond a non-zero port, which suits a kit whose endpoint is resolved
// later.
Result<void> Prepared::check_discoverable_kit(const sl_transport::ServerKit& kit) const {
  if (kit.endpoint.port() == 0) return refuse(KIT_DIFFERS);
  if (kit.world.gameplay() != frame->gameplay_identity()) return refuse(KIT_DIFFERS);
  if (!(kit.catalog == catalog.identity())) return refuse(KIT_DIFFERS);
  if (kit.defs != catalog.ids()) return refuse(KIT_DIFFERS);
  return {};
}

}  // namespace sources
}  // namespace sl_client_gpu::public_joined
