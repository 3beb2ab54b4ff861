/*
 * Builds a layout, a scene, a scope and a pack that pin one another by SHA-256, then hands them to
 * the library's own admission functions. The fixtures supply JSON values, and sealing turns these
 * into text and digests exactly that text, in dependency order. Admission reads the sealed texts
 * and the pack on disk, not the JSON values, so an edited value has no effect until the chain is
 * sealed again. Sealing overwrites the texts and digests, so a deliberately broken one has to be
 * set after the last seal.
 */
#include "support/world_chain.hpp"

#include <algorithm>
#include <stdexcept>

namespace sl_content::testing {

namespace {

json::Value point(std::int32_t east, std::int32_t up, std::int32_t south) { return array({east, up, south}); }

// Digest and length come from the same string, so the text must be final before it is referenced;
// one more byte afterwards would invalidate both.
json::Value byte_ref(const std::string& text) {
  return object({{"sha256", sha256(text)}, {"bytes", static_cast<std::uint64_t>(text.size())}});
}

}  // namespace

SourceIdentity fixture_source() {
  // Each field repeats a different character, so swapping any two of them changes the identity.
  // The revision has 40 characters and the three digests 64 each.
  return SourceIdentity{std::string(40, 'e'), std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
}

json::Value fixture_layout() {
  const SourceIdentity source = fixture_source();
  // In this basis z grows southwards, so z -2000 lies north of the temple's origin, in agreement
  // with side "n". The normal is in thousandths: (0, 0, -1000) is a unit vector pointing north.
  json::Value entrance = object({{"side", "n"},
                                 {"kind", "std"},
                                 {"position_mm", point(0, 0, -2000)},
                                 {"normal_milli", point(0, 0, -1000)},
                                 {"clear_width_mm", 1200},
                                 {"probe_height_mm", 2000}});
  json::Value temple = object({{"id", "temple_main"},
                               {"feature", "temple"},
                               {"zone", "green"},
                               {"kind", "building"},
                               {"position_mm", point(0, 0, 0)},
                               {"entrances", array({entrance})}});
  json::Value well = object({{"id", "well_1"},
                             {"feature", "well"},
                             {"zone", "green"},
                             {"kind", "prop"},
                             {"position_mm", point(5000, 0, 3000)},
                             {"entrances", json::Value::array()}});
  // The bible_route value repeats an entry of the references list below, while lane_2 has null
  // there. Both route ids reappear as route_tags in fixture_scene, so renaming a route means
  // changing both documents.
  json::Value east_road = object({{"id", "east_road"},
                                  {"bible_route", "east_lane"},
                                  {"width_mm", 1000},
                                  {"points_mm", array({point(-16000, 0, 0), point(15000, 0, 0)})},
                                  {"navigation_cost", true}});
  json::Value lane = object({{"id", "lane_2"},
                             {"bible_route", nullptr},
                             {"width_mm", 2000},
                             {"points_mm", array({point(0, 0, 0), point(0, 0, 5000)})},
                             {"navigation_cost", false}});
  json::Value gap = object({{"id", "gap_1"}, {"owner_task", "task:paving"}, {"detail", "the lane is not paved yet"}});
  // The basis and datum are repeated in fixture_scene. Changing the datum in one document alone
  // makes them disagree, which is how the header's example gets its Version refusal.
  return object({{"schema", "tessary.world_layout/1"},
                 {"place_id", "thistlecombe"},
                 {"source", source.to_json()},
                 {"basis", "x_east_y_up_z_south_mm"},
                 {"datum_mm", 42000},
                 {"cells", object({{"count", 2}, {"half_extent_mm", 16000}})},
                 {"references", object({{"features", array({"temple", "well"})},
                                        {"zones", array({"green"})},
                                        {"bible_routes", array({"east_lane"})}})},
                 {"wake", object({{"anchor_id", "temple_main"}, {"position_mm", point(1000, 0, 500)}})},
                 {"anchors", array({temple, well})},
                 {"routes", array({east_road, lane})},
                 {"gaps", array({gap})}});
}

json::Value fixture_scene() {
  // This instance names its anchor and stands 1000 mm north of the temple entrance, at z -3000
  // against -2000. The second has a null anchor but sits exactly on the position of well_1, so the
  // pair covers both forms of anchor_id.
  json::Value a = object({{"id", "inst.a"},
                          {"asset_id", "asset.a"},
                          {"feature_id", "temple"},
                          {"anchor_id", "temple_main"},
                          {"position_mm", point(0, 0, -3000)},
                          {"yaw_millideg", 90000},
                          {"scale_permille", array({1000, 1000, 1000})},
                          {"route_tags", array({"east_road", "lane_2"})},
                          {"disclosure", "public_static"}});
  json::Value b = object({{"id", "inst.b"},
                          {"asset_id", "asset.b"},
                          {"feature_id", "well"},
                          {"anchor_id", nullptr},
                          {"position_mm", point(5000, 0, 3000)},
                          {"yaw_millideg", 0},
                          {"scale_permille", array({500, 1000, 2000})},
                          {"route_tags", json::Value::array()},
                          {"disclosure", "public_static"}});
  // The empty layout digest is a slot for seal_scene(), which replaces the value of an existing
  // member and never adds one.
  return object({{"schema", "tessary.public_scene/1"},
                 {"content_id", "fixture.content"},
                 {"world_layout_sha256", ""},
                 {"basis", "x_east_y_up_z_south_mm"},
                 {"datum_mm", 42000},
                 {"position_origin", "absolute_world"},
                 {"instances", array({a, b})}});
}

// The second asset and its dependency must be in place before seal(), because the scope is
// generated from the manifest's assets. The source identity set in the pin is the one
// fixture_layout() writes into the document.
WorldChain::WorldChain() : layout(fixture_layout()), scene(fixture_scene()) {
  PackAsset& b = pack.add_asset("b");
  b.depends_on = {"asset.a"};
  pin.source = fixture_source();
  pin.rules_sha256 = std::string(64, 'f');
  seal();
}

// Each step reads what the one before it produced. Were the scope sealed before the scene, for
// instance, it would record the digest and size of the previous scene text.
void WorldChain::seal() {
  seal_layout();
  seal_scene();
  seal_scope();
  seal_pack();
}

void WorldChain::seal_layout() {
  layout_text = text_of(layout);
  pin.layout_sha256 = sha256(layout_text);
}

void WorldChain::seal_scene() {
  // A test may replace the whole scene with a value that is not an object; it is then serialised
  // as it stands. If a test has removed the digest member, it stays removed.
  if (scene.is_object()) {
    for (json::Member& m : scene.as_object()) {
      if (m.key == "world_layout_sha256") m.value = sha256(layout_text);
    }
  }
  scene_text = text_of(scene);
}

// Derives the scope entirely from the manifest and the two sealed texts, so whatever was assigned
// to `scope` directly is lost here; lasting changes go through scope_edit.
void WorldChain::seal_scope() {
  const DesktopPackManifest& manifest = pack.manifest;
  auto payload = [&](const GameplayReference& ref) {
    const auto found = std::find_if(manifest.payloads.begin(), manifest.payloads.end(),
                                    [&](const PackPayload& p) { return p.id == ref.payload; });
    // An asset that names a payload absent from the manifest is a mistake in the fixture itself,
    // so it throws instead of yielding a scope that admission would judge.
    if (found == manifest.payloads.end()) throw std::logic_error("no payload " + ref.payload);
    return object({{"id", ref.id}, {"sha256", found->sha256}, {"bytes", found->bytes}});
  };
  // Sorting pointers puts the scope entries in id order while the manifest keeps its own order,
  // which tests rely on when they index assets.
  std::vector<const PackAsset*> assets;
  for (const PackAsset& asset : manifest.assets) assets.push_back(&asset);
  std::sort(assets.begin(), assets.end(), [](const PackAsset* x, const PackAsset* y) { return x->id < y->id; });
  json::Value entries = json::Value::array();
  for (const PackAsset* asset : assets) {
    // The dependency list is copied for the same reason: only the scope's version is sorted. For
    // asset.b it holds just "asset.a".
    std::vector<std::string> deps = asset->depends_on;
    std::sort(deps.begin(), deps.end());
    json::Value dependencies = json::Value::array();
    for (const std::string& d : deps) dependencies.push(d);
    entries.push(object({{"asset_id", asset->id},
                         {"dependencies", dependencies},
                         {"collision", payload(asset->collision)},
                         {"interaction", payload(asset->interaction)}}));
  }
  scope = object({{"schema", "tessary.semantic_scope/1"},
                  {"content_id", manifest.content_id},
                  {"world_layout", byte_ref(layout_text)},
                  {"scene", byte_ref(scene_text)},
                  {"assets", entries}});
  // The edit runs after the rebuild and before serialisation, so it survives every reseal and is
  // covered by the scope's digest.
  if (scope_edit) scope_edit(scope);
  scope_text = text_of(scope);
}

void WorldChain::seal_pack() {
  // The revision has to be set before the manifest is written, since it is part of the text whose
  // SHA-256 becomes pack_pin.
  pack.manifest.content_revision = sha256(scope_text);
  pack_pin = pack.write_manifest();
}

// A layout edit changes the layout digest and through it the scene text, the scope text and the
// manifest, so the full chain is sealed again.
void WorldChain::mutate_layout(const std::function<void(json::Value&)>& edit) {
  edit(layout);
  seal();
}

void WorldChain::mutate_scene(const std::function<void(json::Value&)>& edit) {
  edit(scene);
  seal();
}

void WorldChain::mutate_scope(const std::function<void(json::Value&)>& edit) {
  // The earlier edit is captured by value and called first, so edits accumulate: after two calls,
  // each later seal applies the first and then the second to a freshly built scope.
  auto previous = scope_edit;
  scope_edit = [previous, edit](json::Value& s) {
    if (previous) previous(s);
    edit(s);
  };
  seal();
}

// Reads the pack from disk with the pin of the last seal. A refusal throws, because callers want a
// usable pack and not a result to assert on.
AdmittedPack WorldChain::admitted_pack() const {
  auto admitted = sl_content::admit_pack(pack.root(), "pack.json", pack_pin, AssetProfile::Compact);
  if (!admitted) throw std::logic_error("fixture pack refused: " + admitted.error().to_string());
  return std::move(*admitted);
}

std::expected<AdmittedWorld, WorldImportError> WorldChain::admit_world() const {
  return sl_content::admit_world(bytes_of(layout_text), pin);
}

// Only the scene's refusal is returned to the test. A refused world throws, so a broken layout
// cannot pass for the scene refusal a test expects.
std::expected<AdmittedScene, SceneRefusal> WorldChain::admit_scene() const {
  auto world = admit_world();
  if (!world) throw std::logic_error("fixture world refused: " + to_string(world.error()));
  return sl_content::admit_scene(admitted_pack(), bytes_of(scope_text), bytes_of(scene_text), bytes_of(layout_text),
                                 *world);
}

}  // namespace sl_content::testing
