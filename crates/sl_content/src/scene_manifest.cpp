// Semantic scope and public scene: strict decoding and admission.
//
// [SECTION] Readers
// [SECTION] Pre-scan and shape
// [SECTION] Checks
// [SECTION] Admission
//
#include "sl_platform/text.hpp"
#include "sl_content/scene_manifest.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "document.hpp"

namespace sl_content {

namespace json = sl_platform::json;

// ---------------------------------------------------------------------------------------------
// [SECTION] Readers
//
// Objects only; unknown and repeated members refused. Found by argument-dependent lookup, so they
// live in this namespace.

static json::Status json_read(const json::Value& v, ByteRef& out) {
  return json::RecordReader(v, "ByteRef").required("sha256", out.sha256).required("bytes", out.bytes).finish();
}

static json::Status json_read(const json::Value& v, GameplayRef& out) {
  return json::RecordReader(v, "GameplayRef")
      .required("id", out.id)
      .required("sha256", out.sha256)
      .required("bytes", out.bytes)
      .finish();
}

static json::Status json_read(const json::Value& v, SemanticAsset& out) {
  return json::RecordReader(v, "SemanticAsset")
      .required("asset_id", out.asset_id)
      .required("dependencies", out.dependencies)
      .required("collision", out.collision)
      .required("interaction", out.interaction)
      .finish();
}

// Only the number of assets is limited here, by the cap given to read_array; the lambda is what
// carries that cap, since a plain required() call has no place for it.
static json::Status json_read(const json::Value& v, SemanticScope& out) {
  return json::RecordReader(v, "SemanticScope")
      .required("schema", out.schema)
      .required("content_id", out.content_id)
      .required("world_layout", out.world_layout)
      .required("scene", out.scene)
      .required_with("assets", [&out](const json::Value& assets) { return json::read_array(assets, out.assets, MAX_SCOPE_ASSETS); })
      .finish();
}

static json::Status json_read(const json::Value& v, Placement& out) {
  return json::RecordReader(v, "Placement")
      .required("id", out.id)
      .required("asset_id", out.asset_id)
      .required("feature_id", out.feature_id)
      .optional("anchor_id", out.anchor_id)
      .required("position_mm", out.position_mm)
      .required("yaw_millideg", out.yaw_millideg)
      .required("scale_permille", out.scale_permille)
      .required("route_tags", out.route_tags)
      .required("disclosure", out.disclosure)
      .finish();
}

static json::Status json_read(const json::Value& v, Scene& out) {
  return json::RecordReader(v, "Scene")
      .required("schema", out.schema)
      .required("content_id", out.content_id)
      .required("world_layout_sha256", out.world_layout_sha256)
      .required("basis", out.basis)
      .required("datum_mm", out.datum_mm)
      .required("position_origin", out.position_origin)
      .required_with("instances",
                     [&out](const json::Value& instances) {
                       return json::read_array(instances, out.instances, MAX_SCENE_INSTANCES);
                     })
      .finish();
}

namespace {

// json_read is picked by T, and its status is reduced to an empty optional, so callers learn that
// a document failed but not where.
template <class T>
std::optional<T> decode_value(const json::Value& value) {
  T out;
  if (!json_read(value, out)) return std::nullopt;
  return out;
}

// Checks form alone: parse and typed read. The size cap, nesting scan, hashes and cross references
// belong to admit_scene, so a value from SemanticScope::decode or Scene::decode is not an admitted
// one.
template <class T>
std::optional<T> decode_bytes(std::span<const std::uint8_t> bytes) {
  auto value = json::parse(bytes, json::RECORD_PARSE_OPTIONS);
  if (!value) return std::nullopt;
  return decode_value<T>(*value);
}

}  // namespace

std::optional<SemanticScope> SemanticScope::decode(std::span<const std::uint8_t> bytes) {
  return decode_bytes<SemanticScope>(bytes);
}

std::optional<Scene> Scene::decode(std::span<const std::uint8_t> bytes) { return decode_bytes<Scene>(bytes); }

// Accepts 1 to 128 characters, led by a to z. For example "oak:2-b" passes while "2oak", "Oak" and
// "oak tree" fail. The empty test comes first because front() on an empty view is undefined.
bool is_scene_identity(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string_view scene_refusal_name(SceneRefusal refusal) noexcept {
  // No default label, so a compiler can warn when a new enumerator has no name; the empty string
  // is left for values outside the enumeration.
  switch (refusal) {
    case SceneRefusal::Document: return "Document";
    case SceneRefusal::Version: return "Version";
    case SceneRefusal::Revision: return "Revision";
    case SceneRefusal::Reference: return "Reference";
    case SceneRefusal::Bounds: return "Bounds";
  }
  return "";
}

std::string to_string(SceneRefusal refusal) {
  std::string out = "public scene refused: ";
  out += scene_refusal_name(refusal);
  return out;
}

namespace {

template <class T = void>
using Checked = std::expected<T, SceneRefusal>;

std::unexpected<SceneRefusal> refuse(SceneRefusal refusal) { return std::unexpected(refusal); }

// ---------------------------------------------------------------------------------------------
// [SECTION] Pre-scan and shape

constexpr std::uint8_t MAX_NESTING = 32;

// First gate for both sidecars, ordered from cheap to costly: size, then a nesting scan over the
// raw bytes, then the parse. Too long or too deep is Bounds, while unbalanced, unparsable or
// non-object input is Document.
Checked<json::Value> prescan_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > MAX_SIDECAR_BYTES) return refuse(SceneRefusal::Bounds);
  switch (document::scan_nesting(bytes, MAX_NESTING)) {
    case document::NestingScan::TooDeep: return refuse(SceneRefusal::Bounds);
    case document::NestingScan::Unbalanced: return refuse(SceneRefusal::Document);
    case document::NestingScan::Ok: break;
  }
  // Repeated members are kept so that the typed reader refuses them.
  auto value = json::parse(bytes, json::RECORD_PARSE_OPTIONS);
  if (!value || !value->is_object()) return refuse(SceneRefusal::Document);
  return std::move(*value);
}

Checked<> has_object_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_object()) return refuse(SceneRefusal::Document);
  return {};
}

// Returns a pointer into object, so the array is usable only while the parsed value lives. Length
// is tested before the elements are visited, which makes an overlong array Bounds even when it
// also holds non-objects.
Checked<const json::Array*> bounded_object_array(const json::Value& object, std::string_view name,
                                                 std::size_t maximum) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_array()) return refuse(SceneRefusal::Document);
  const json::Array& items = member->as_array();
  if (items.size() > maximum) return refuse(SceneRefusal::Bounds);
  if (!std::all_of(items.begin(), items.end(), [](const json::Value& item) { return item.is_object(); })) {
    return refuse(SceneRefusal::Document);
  }
  return &items;
}

// Looks at the raw tree before the typed decode, because decode_value gives one undivided failure:
// with the count tested first, an asset list over the cap is reported as Bounds and not as
// Document.
Checked<SemanticScope> parse_scope(std::span<const std::uint8_t> bytes) {
  auto value = prescan_sidecar(bytes);
  if (!value) return std::unexpected(value.error());
  if (auto ok = has_object_member(*value, "world_layout"); !ok) return std::unexpected(ok.error());
  if (auto ok = has_object_member(*value, "scene"); !ok) return std::unexpected(ok.error());
  auto assets = bounded_object_array(*value, "assets", MAX_SCOPE_ASSETS);
  if (!assets) return std::unexpected(assets.error());
  for (const json::Value& asset : **assets) {
    if (auto ok = has_object_member(asset, "collision"); !ok) return std::unexpected(ok.error());
    if (auto ok = has_object_member(asset, "interaction"); !ok) return std::unexpected(ok.error());
  }
  auto scope = decode_value<SemanticScope>(*value);
  if (!scope) return refuse(SceneRefusal::Document);
  return std::move(*scope);
}

Checked<Scene> parse_scene(std::span<const std::uint8_t> bytes) {
  auto value = prescan_sidecar(bytes);
  if (!value) return std::unexpected(value.error());
  auto instances = bounded_object_array(*value, "instances", MAX_SCENE_INSTANCES);
  if (!instances) return std::unexpected(instances.error());
  for (const json::Value& instance : **instances) {
    // The typed reader treats anchor_id as optional, so leaving it out would pass there. Here the
    // member has to be written in every instance; its value is judged later by the decode and by
    // check_placements.
    if (instance.find("anchor_id") == nullptr) return refuse(SceneRefusal::Document);
  }
  auto scene = decode_value<Scene>(*value);
  if (!scene) return refuse(SceneRefusal::Document);
  return std::move(*scene);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Checks

Checked<> check_byte_ref(const ByteRef& ref, std::span<const std::uint8_t> bytes) {
  // The cap precedes the hash, and so does the length: a file of the wrong size is refused without
  // hashing it. Oversized input is Bounds even if the pinned length agrees with it.
  if (bytes.size() > MAX_SIDECAR_BYTES) return refuse(SceneRefusal::Bounds);
  if (ref.bytes != bytes.size()) return refuse(SceneRefusal::Revision);
  if (ref.sha256 != sha256(bytes)) return refuse(SceneRefusal::Revision);
  return {};
}

// Every text an identity, each strictly above the one before in byte order.
template <class Texts, class Project>
Checked<> ids_ascending(const Texts& texts, Project project) {
  // Points at the last text instead of copying it, so `project` must return a reference into the
  // range, never to a temporary.
  const std::string* previous = nullptr;
  for (const auto& item : texts) {
    const std::string& text = project(item);
    // Strict order also rules out duplicates: "oak", "oak" fails. Order is by bytes and not by
    // number, so "a10" must come before "a2". An empty list passes.
    if (!is_scene_identity(text) || (previous != nullptr && !(*previous < text))) return refuse(SceneRefusal::Reference);
    previous = &text;
  }
  return {};
}

Checked<> ids_ascending(const std::vector<std::string>& texts) {
  return ids_ascending(texts, [](const std::string& s) -> const std::string& { return s; });
}

Checked<> check_gameplay_ref(const GameplayRef& pinned, const GameplayReference& reference,
                             const DesktopPackManifest& manifest) {
  // The pack names its payload indirectly: the id comes from the reference, but hash and size come
  // from the payload entry it points to. A reference to no payload is Reference; a pin that
  // disagrees is Revision.
  const auto payload = std::find_if(manifest.payloads.begin(), manifest.payloads.end(),
                                    [&](const PackPayload& p) { return p.id == reference.payload; });
  if (payload == manifest.payloads.end()) return refuse(SceneRefusal::Reference);
  if (pinned.id != reference.id || pinned.sha256 != payload->sha256 || pinned.bytes != payload->bytes) {
    return refuse(SceneRefusal::Revision);
  }
  return {};
}

// Proves that scope and pack list the same assets. Equal counts, strictly ascending and thus
// distinct scope ids, and a successful lookup for each leave no pack asset over. With pack ids a,
// b, c: the list a, b fails on count, a, b, b on order, and a, b, d on lookup.
Checked<> check_scope_assets(const SemanticScope& scope, const DesktopPackManifest& manifest) {
  std::map<std::string_view, const PackAsset*> pack_assets;
  for (const PackAsset& asset : manifest.assets) pack_assets.emplace(asset.id, &asset);
  if (scope.assets.size() != pack_assets.size()) return refuse(SceneRefusal::Reference);
  if (auto ok = ids_ascending(scope.assets, [](const SemanticAsset& a) -> const std::string& { return a.asset_id; });
      !ok) {
    return ok;
  }
  for (const SemanticAsset& asset : scope.assets) {
    const auto found = pack_assets.find(asset.asset_id);
    if (found == pack_assets.end()) return refuse(SceneRefusal::Reference);
    const PackAsset& pack_asset = *found->second;
    if (auto ok = ids_ascending(asset.dependencies); !ok) return ok;
    // Compared as sets because only the scope list is held to ascending order; the pack may list
    // depends_on in another order.
    const std::set<std::string_view> pinned(asset.dependencies.begin(), asset.dependencies.end());
    const std::set<std::string_view> declared(pack_asset.depends_on.begin(), pack_asset.depends_on.end());
    if (pinned != declared) return refuse(SceneRefusal::Reference);
    if (auto ok = check_gameplay_ref(asset.collision, pack_asset.collision, manifest); !ok) return ok;
    if (auto ok = check_gameplay_ref(asset.interaction, pack_asset.interaction, manifest); !ok) return ok;
  }
  return {};
}

bool all_within(const std::array<std::int32_t, 3>& values, std::int64_t low, std::int64_t high) {
  return std::all_of(values.begin(), values.end(), [&](std::int32_t v) { return v >= low && v <= high; });
}

// Indexes assets, anchors and routes once, then tests the instances in list order. The first
// failure ends the walk, so the refusal returned depends on the order of the tests below.
Checked<> check_placements(const Scene& scene, const DesktopPackManifest& manifest, const AdmittedWorld& world) {
  std::set<std::string_view> asset_ids;
  for (const PackAsset& asset : manifest.assets) asset_ids.insert(asset.id);
  std::map<std::string_view, const Anchor*> anchors;
  for (const Anchor& anchor : world.anchors()) anchors.emplace(anchor.id, &anchor);
  std::set<std::string_view> route_ids;
  for (const Route& route : world.routes()) route_ids.insert(route.id);

  if (auto ok = ids_ascending(scene.instances, [](const Placement& p) -> const std::string& { return p.id; }); !ok) {
    return ok;
  }
  for (const Placement& placement : scene.instances) {
    if (placement.disclosure != "public_static") return refuse(SceneRefusal::Version);
    // Yaw stays below one full turn: 359999 passes, 360000 is refused.
    if (placement.yaw_millideg >= 360000) return refuse(SceneRefusal::Bounds);
    if (!all_within(placement.position_mm, -WORLD_COORDINATE_BOUND_MM, WORLD_COORDINATE_BOUND_MM)) {
      return refuse(SceneRefusal::Bounds);
    }
    // 1000 is natural size, so every axis may run from a thousandth to ten times it; zero would
    // flatten the instance.
    if (!std::all_of(placement.scale_permille.begin(), placement.scale_permille.end(),
                     [](std::uint32_t s) { return s >= 1 && s <= 10000; })) {
      return refuse(SceneRefusal::Bounds);
    }
    if (placement.route_tags.size() > MAX_ROUTE_TAGS) return refuse(SceneRefusal::Bounds);
    if (!asset_ids.contains(placement.asset_id)) return refuse(SceneRefusal::Reference);
    if (!world.has_feature(placement.feature_id)) return refuse(SceneRefusal::Reference);
    // An anchor is optional, but a named one must exist and belong to the same feature as the
    // placement.
    if (placement.anchor_id) {
      const auto anchor = anchors.find(*placement.anchor_id);
      if (anchor == anchors.end() || anchor->second->feature != placement.feature_id) {
        return refuse(SceneRefusal::Reference);
      }
    }
    // Strict order means a tag cannot repeat; the loop after it then checks that each names a
    // route in this world.
    if (auto ok = ids_ascending(placement.route_tags); !ok) return ok;
    for (const std::string& tag : placement.route_tags) {
      if (!route_ids.contains(tag)) return refuse(SceneRefusal::Reference);
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] Admission

std::expected<AdmittedScene, SceneRefusal> admit_scene(const AdmittedPack& pack, std::span<const std::uint8_t> scope_bytes,
                                                       std::span<const std::uint8_t> scene_bytes,
                                                       std::span<const std::uint8_t> layout_bytes,
                                                       const AdmittedWorld& world) {
  // Admission follows a chain of hashes: the pack pins the scope, the scope pins layout and scene
  // bytes, and the layout hash must match the admitted world. Each document is used for reference
  // checks only after its link holds. Any refusal returns at once with no partial scene.
  const DesktopPackManifest& manifest = pack.manifest();

  auto scope = parse_scope(scope_bytes);
  if (!scope) return std::unexpected(scope.error());
  if (scope->schema != SEMANTIC_SCOPE_SCHEMA) return refuse(SceneRefusal::Version);
  // Runs after the parse and schema test, so a malformed scope is reported as Bounds, Document or
  // Version before its hash is compared.
  if (sha256(scope_bytes) != manifest.content_revision) return refuse(SceneRefusal::Revision);
  if (scope->content_id != manifest.content_id) return refuse(SceneRefusal::Revision);
  if (auto ok = check_byte_ref(scope->world_layout, layout_bytes); !ok) return std::unexpected(ok.error());
  if (auto ok = check_byte_ref(scope->scene, scene_bytes); !ok) return std::unexpected(ok.error());
  // The layout bytes already match the scope. This ties the world object to the same bytes, so
  // anchors, routes and features are looked up in the layout that was pinned.
  if (scope->world_layout.sha256 != world.layout_sha256()) return refuse(SceneRefusal::Revision);
  if (auto ok = check_scope_assets(*scope, manifest); !ok) return std::unexpected(ok.error());

  auto scene = parse_scene(scene_bytes);
  if (!scene) return std::unexpected(scene.error());
  if (scene->schema != PUBLIC_SCENE_SCHEMA) return refuse(SceneRefusal::Version);
  if (scene->basis != WORLD_BASIS) return refuse(SceneRefusal::Version);
  if (scene->position_origin != "absolute_world") return refuse(SceneRefusal::Version);
  // datum_mm is tested twice with different outcomes: here against the fixed constant, giving
  // Version, and below against the loaded world, giving Revision.
  if (scene->datum_mm != PLACE_DATUM_MM) return refuse(SceneRefusal::Version);
  if (scene->content_id != scope->content_id) return refuse(SceneRefusal::Revision);
  if (scene->world_layout_sha256 != world.layout_sha256()) return refuse(SceneRefusal::Revision);
  if (scene->datum_mm != world.datum_mm()) return refuse(SceneRefusal::Revision);
  if (auto ok = check_placements(*scene, manifest, world); !ok) return std::unexpected(ok.error());

  // Filled in only after every check has passed. Both revisions are copied in, so the result
  // records which pack and layout it was admitted against.
  AdmittedScene admitted;
  admitted.content_revision_ = manifest.content_revision;
  admitted.layout_revision_ = world.layout_sha256();
  admitted.placements_ = std::move(scene->instances);
  admitted.datum_mm_ = scene->datum_mm;
  return admitted;
}

}  // namespace sl_content
