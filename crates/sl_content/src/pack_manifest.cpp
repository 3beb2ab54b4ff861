/*
 * Admits a content pack from a root directory: the JSON manifest is read, compared with the
 * caller's SHA-256 pin, parsed and validated, and then each payload it lists is hashed against its
 * recorded digest and length. Reads pass through one bounded reader, or are answered from an
 * optional set of files already held in memory, under the same path rule and size bound. An
 * AdmittedPack is built only after these checks succeed, and it keeps the directory handle so that
 * later payload reads repeat the hash check. Two admitted packs can then be compared for equal
 * gameplay content. Failures come back as an AdmissionError with a code and a detail, and the
 * first one found ends the work.
 */
#include "sl_content/pack_manifest.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
namespace fs = sl_platform::fs;

AdmissionError error(AdmissionErrorCode code, std::string detail) { return AdmissionError{code, std::move(detail)}; }

std::unexpected<AdmissionError> fail(AdmissionErrorCode code, std::string detail) {
  return std::unexpected(error(code, std::move(detail)));
}

// In this table and the four below, a name's position is the numeric value of its enumerator:
// as_str indexes by the value and asset_profile_from_str casts the index back. Reordering a table
// or an enum alone would silently swap names.
constexpr std::string_view PROFILE_NAMES[] = {"standard", "hd", "compact"};
constexpr std::string_view KIND_NAMES[] = {"mesh", "texture", "collision", "interaction", "provenance"};
constexpr std::string_view FORMAT_NAMES[] = {"glb2", "png", "json"};
constexpr std::string_view MODEL_NAMES[] = {"pbr_metallic_roughness", "unlit"};
constexpr std::string_view ALPHA_NAMES[] = {"opaque", "mask", "blend"};

// Refusing unknown members makes a misspelt or extra key an error at parse time instead of a value
// that is quietly ignored.
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

// Collision, interaction and provenance share the default branch, so a new kind is expected to be
// JSON unless it gets a case of its own.
PayloadFormat required_format(PayloadKind kind) noexcept {
  switch (kind) {
    case PayloadKind::Mesh: return PayloadFormat::Glb2;
    case PayloadKind::Texture: return PayloadFormat::Png;
    default: return PayloadFormat::Json;
  }
}

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale. It
// serves to compare paths, not to rewrite them.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Windows treats these device names as reserved whatever their case or extension, so only the part
// before the first dot counts. "nul.txt" gives NUL and "com1.tar.gz" gives COM1, both reserved;
// "com0" and "com10" are not.
bool is_reserved_stem(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Returns the bare error, so callers wrap it in std::unexpected for whichever result type they
// have.
AdmissionError unsafe(std::string_view what, std::string_view path) {
  std::string detail(what);
  detail += path;
  return error(AdmissionErrorCode::UnsafePath, std::move(detail));
}

AdmissionError io_error(std::string_view relative, const fs::IoError& e) {
  std::string detail(relative);
  detail += ": ";
  detail += e.message();
  return error(AdmissionErrorCode::Io, std::move(detail));
}

// Shared by the refusals for a non-regular file and for one over its bound, both on disk and from
// memory, so the caller sees the same text in each case.
const std::string NOT_BOUNDED = "payload is not a bounded regular file";

// A pack-relative path under the root's path.
std::string joined(std::string_view root_path, std::string_view relative) {
  // An empty root leaves the relative path as it is, and a root ending in a slash gets no second
  // one: "/" with "a.glb" gives "/a.glb". The result doubles as the lookup key for verified files,
  // so its spelling matters.
  std::string path(root_path);
  if (!path.empty() && path.back() != '/') path += '/';
  path += relative;
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON readers of the manifest records (found by argument-dependent lookup)

json::Status json_read(const json::Value& v, AssetProfile& out) {
  return json::read_enum(v, out, "AssetProfile", PROFILE_NAMES);
}
json::Status json_read(const json::Value& v, PayloadKind& out) {
  return json::read_enum(v, out, "PayloadKind", KIND_NAMES);
}
json::Status json_read(const json::Value& v, PayloadFormat& out) {
  return json::read_enum(v, out, "PayloadFormat", FORMAT_NAMES);
}
json::Status json_read(const json::Value& v, MaterialModel& out) {
  return json::read_enum(v, out, "MaterialModel", MODEL_NAMES);
}
json::Status json_read(const json::Value& v, AlphaMode& out) {
  return json::read_enum(v, out, "AlphaMode", ALPHA_NAMES);
}

json::Status json_read(const json::Value& v, Coordinates& out) {
  // The four values are taken as plain text here; validate_manifest later accepts just one
  // combination of them.
  return json::RecordReader(v, "Coordinates", STRICT)
      .required("units", out.units)
      .required("up", out.up)
      .required("forward", out.forward)
      .required("handedness", out.handedness)
      .finish();
}

json::Status json_read(const json::Value& v, Producer& out) {
  return json::RecordReader(v, "Producer", STRICT)
      .required("repository", out.repository)
      .required("revision", out.revision)
      .required("manifests", out.manifests)
      .finish();
}

json::Status json_read(const json::Value& v, PackPayload& out) {
  return json::RecordReader(v, "PackPayload", STRICT)
      .required("id", out.id)
      .required("path", out.path)
      .required("bytes", out.bytes)
      .required("sha256", out.sha256)
      .required("kind", out.kind)
      .required("format", out.format)
      .finish();
}

json::Status json_read(const json::Value& v, PackMaterial& out) {
  // The base colour texture is the one member of the manifest records that may be left out; when
  // present, it must name a texture payload.
  return json::RecordReader(v, "PackMaterial", STRICT)
      .required("id", out.id)
      .required("model", out.model)
      .required("alpha_mode", out.alpha_mode)
      .required("alpha_cutoff_permille", out.alpha_cutoff_permille)
      .required("metallic_permille", out.metallic_permille)
      .required("roughness_permille", out.roughness_permille)
      .required("double_sided", out.double_sided)
      .optional("base_color_texture", out.base_color_texture)
      .finish();
}

json::Status json_read(const json::Value& v, PackLod& out) {
  return json::RecordReader(v, "PackLod", STRICT)
      .required("level", out.level)
      .required("min_distance_mm", out.min_distance_mm)
      .required("mesh", out.mesh)
      .required("materials", out.materials)
      .finish();
}

json::Status json_read(const json::Value& v, GameplayReference& out) {
  return json::RecordReader(v, "GameplayReference", STRICT)
      .required("id", out.id)
      .required("payload", out.payload)
      .finish();
}

json::Status json_read(const json::Value& v, PackAsset& out) {
  return json::RecordReader(v, "PackAsset", STRICT)
      .required("id", out.id)
      .required("depends_on", out.depends_on)
      .required("lods", out.lods)
      .required("materials", out.materials)
      .required("collision", out.collision)
      .required("interaction", out.interaction)
      .finish();
}

json::Status json_read(const json::Value& v, DesktopPackManifest& out) {
  // Only the shape is settled here, with nested records going to the overloads above. Rules about
  // values and cross-references wait for validate_manifest, which needs the whole record.
  return json::RecordReader(v, "DesktopPackManifest", STRICT)
      .required("schema", out.schema)
      .required("pack_id", out.pack_id)
      .required("content_id", out.content_id)
      .required("content_revision", out.content_revision)
      .required("profile", out.profile)
      .required("producer", out.producer)
      .required("coordinates", out.coordinates)
      .required("payloads", out.payloads)
      .required("assets", out.assets)
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Errors and names

std::string_view admission_error_code_name(AdmissionErrorCode code) noexcept {
  // There is no default label, so a compiler that checks switches can point out an enumerator
  // without a name. The return after the switch covers values outside the enum.
  switch (code) {
    case AdmissionErrorCode::Limit: return "Limit";
    case AdmissionErrorCode::Json: return "Json";
    case AdmissionErrorCode::UnsupportedSchema: return "UnsupportedSchema";
    case AdmissionErrorCode::InvalidManifest: return "InvalidManifest";
    case AdmissionErrorCode::ProfileMismatch: return "ProfileMismatch";
    case AdmissionErrorCode::UnsafePath: return "UnsafePath";
    case AdmissionErrorCode::Dependency: return "Dependency";
    case AdmissionErrorCode::ManifestHash: return "ManifestHash";
    case AdmissionErrorCode::PayloadHash: return "PayloadHash";
    case AdmissionErrorCode::MissingPayload: return "MissingPayload";
    case AdmissionErrorCode::ProfileParity: return "ProfileParity";
    case AdmissionErrorCode::Io: return "Io";
  }
  return "Io";
}

// Gives, for example, "Limit: manifest exceeds byte limit".
std::string AdmissionError::to_string() const {
  std::string out(admission_error_code_name(code));
  out += ": ";
  out += detail;
  return out;
}

std::string AdmissionError::debug() const {
  return sl_platform::text::DebugStruct("AdmissionError")
      .raw("code", admission_error_code_name(code))
      .field("detail", detail)
      .finish();
}

// The value indexes the table directly, so it must be a declared enumerator; the same holds for
// the four overloads below.
std::string_view as_str(AssetProfile profile) noexcept { return PROFILE_NAMES[static_cast<std::size_t>(profile)]; }
std::string_view as_str(PayloadKind kind) noexcept { return KIND_NAMES[static_cast<std::size_t>(kind)]; }
std::string_view as_str(PayloadFormat format) noexcept { return FORMAT_NAMES[static_cast<std::size_t>(format)]; }
std::string_view as_str(MaterialModel model) noexcept { return MODEL_NAMES[static_cast<std::size_t>(model)]; }
std::string_view as_str(AlphaMode mode) noexcept { return ALPHA_NAMES[static_cast<std::size_t>(mode)]; }

// The match is exact and case-sensitive: "hd" is found, "HD" gives nullopt.
std::optional<AssetProfile> asset_profile_from_str(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(PROFILE_NAMES); ++i) {
    if (PROFILE_NAMES[i] == name) return static_cast<AssetProfile>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text shapes

bool is_stable_identity_byte(std::uint8_t b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' || b == ':' || b == '-';
}

// Accepts 1 to 128 bytes starting with a lowercase letter. "oak:chair-2" passes, while "2oak" and
// "Oak" do not. With no uppercase allowed, two identities cannot differ by case alone.
bool is_stable_identity(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const auto first = static_cast<std::uint8_t>(text[0]);
  if (first < 'a' || first > 'z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_stable_identity_byte(static_cast<std::uint8_t>(c)); });
}

// Uppercase digits are refused so that a digest has a single spelling and can be compared as a
// plain string.
bool is_pack_hex_byte(std::uint8_t b) noexcept { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); }

// The length must match exactly: 64 digits for a SHA-256, or 40 as the shorter form permitted for
// a producer revision.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_pack_hex_byte(static_cast<std::uint8_t>(c)); });
}

// Leaves out the slash, backslash, colon, space and non-ASCII bytes. The slash is handled by the
// caller, which splits on it first.
bool is_path_component_byte(std::uint8_t b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
         b == '-';
}

// ---------------------------------------------------------------------------------------------
// Manifest

AdmissionResult<DesktopPackManifest> parse_manifest(std::span<const std::uint8_t> bytes) {
  // Checked before parsing, so the parser's work and memory are bounded by the limit.
  if (bytes.size() > MANIFEST_BYTE_LIMIT) return fail(AdmissionErrorCode::Limit, "manifest exceeds byte limit");
  // Every member is kept so the record reader reports a repeated key where it occurs.
  auto value = json::parse(bytes, {.duplicates = json::Duplicates::KeepAll});
  if (!value) return fail(AdmissionErrorCode::Json, value.error().to_string());
  DesktopPackManifest manifest;
  if (auto st = json_read(*value, manifest); !st) return fail(AdmissionErrorCode::Json, st.error().to_string());
  // A manifest handed back has therefore passed both the shape and the value rules, and later code
  // can rely on its references resolving.
  if (auto valid = validate_manifest(manifest); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

// Zero is refused as well as an excess, and both report Limit. Use it only for lists that must not
// be empty; dependency lists may be, so they have their own test.
AdmissionResult<void> check_count(std::size_t count, std::size_t maximum, std::string_view name) {
  if (count >= 1 && count <= maximum) return {};
  std::string detail(name);
  detail += ": count outside 1..=";
  detail += std::to_string(maximum);
  return fail(AdmissionErrorCode::Limit, std::move(detail));
}

// Resolves a reference and records it in one step. An id that is listed but has another kind is
// InvalidManifest, while an unknown id is MissingPayload.
AdmissionResult<void> require_payload(PayloadIndex& index, std::string_view id, PayloadKind kind) {
  const auto found = index.payloads.find(id);
  if (found == index.payloads.end()) return fail(AdmissionErrorCode::MissingPayload, std::string(id));
  if (found->second->kind != kind) {
    return fail(AdmissionErrorCode::InvalidManifest, std::string(id) + ": wrong payload kind");
  }
  // Recorded only once the kind matches. Step 8 of validate_manifest compares the number of
  // recorded ids with the number of payloads, so a reference checked without this call would make
  // its payload look unused.
  index.referenced.insert(found->first);
  return {};
}

// Stops at the first broken rule. The order matters: payloads are indexed before anything refers
// to them, and asset ids are proven unique before the dependency pass maps them to positions. The
// sets and maps below hold views and pointers into m, so they live only as long as this call.
AdmissionResult<void> validate_manifest(const DesktopPackManifest& m) {
  using C = AdmissionErrorCode;
  // 1. Schema.
  if (m.schema != PACK_SCHEMA) {
    return fail(C::UnsupportedSchema, "expected " + std::string(PACK_SCHEMA) + ", found " + m.schema);
  }
  // 2. Identities and the producer revision.
  if (!is_stable_identity(m.pack_id) || !is_stable_identity(m.content_id) || !is_lower_hex(m.content_revision, 64) ||
      !is_stable_identity(m.producer.repository) ||
      !(is_lower_hex(m.producer.revision, 40) || is_lower_hex(m.producer.revision, 64))) {
    return fail(C::InvalidManifest, "invalid stable identity or immutable producer revision");
  }
  // 3. Coordinates.
  if (m.coordinates != Coordinates{"metres", "+y", "+z", "right"}) {
    return fail(C::InvalidManifest, "cooked coordinates must be metres, +y up, +z forward, right handed");
  }
  // 4. Counts.
  if (auto r = check_count(m.payloads.size(), MAX_PAYLOADS, "payloads"); !r) return r;
  // Bounding the counts first also bounds the loops that follow.
  if (auto r = check_count(m.assets.size(), MAX_ASSETS, "assets"); !r) return r;
  if (auto r = check_count(m.producer.manifests.size(), MAX_PRODUCER_MANIFESTS, "producer manifests"); !r) return r;

  // 5. Payloads.
  PayloadIndex index;
  // Holds the paths folded to lowercase, because "Tex/A.png" and "tex/a.png" are one file on a
  // case-insensitive file system. Such a pair is refused as a duplicate.
  std::set<std::string, std::less<>> lower_paths;
  std::uint64_t total = 0;
  for (const PackPayload& p : m.payloads) {
    if (auto r = check_relative_path(p.path); !r) return r;
    if (!is_stable_identity(p.id) || !is_lower_hex(p.sha256, 64) || index.payloads.contains(p.id) ||
        !lower_paths.insert(ascii_lower(p.path)).second) {
      return fail(C::InvalidManifest, "invalid or duplicate payload identity/hash/path");
    }
    index.payloads.emplace(p.id, &p);
    // An empty payload is refused too. This test has to precede the addition below, so that one
    // huge size cannot distort the total.
    if (p.bytes < 1 || p.bytes > PAYLOAD_BYTE_LIMIT) return fail(C::Limit, p.id + ": invalid payload size");
    total += p.bytes;
    // Tested after each addition rather than at the end, so the sum exceeds the pack limit by at
    // most one payload before the loop stops.
    if (total > PACK_BYTE_LIMIT) return fail(C::Limit, "pack exceeds byte limit");
    if (p.format != required_format(p.kind)) return fail(C::InvalidManifest, p.id + ": unsupported payload format for kind");
  }

  // 6. Producer manifests.
  std::set<std::string_view> producer_seen;
  // These names are payload ids, not file paths, and each must resolve to a provenance payload.
  for (const std::string& name : m.producer.manifests) {
    if (!producer_seen.insert(name).second) return fail(C::InvalidManifest, "duplicate producer manifest");
    if (auto r = require_payload(index, name, PayloadKind::Provenance); !r) return r;
  }

  // 7. Assets.
  using Triple = std::tuple<PayloadKind, std::string_view, std::uint64_t>;
  // Lives outside the asset loop because a gameplay identity may be shared between assets. The
  // stored kind, digest and size are what later uses are compared with.
  std::map<std::string_view, Triple> gameplay;
  std::set<std::string_view> asset_ids;
  for (const PackAsset& a : m.assets) {
    if (!is_stable_identity(a.id) || !asset_ids.insert(a.id).second) {
      return fail(C::InvalidManifest, "invalid or duplicate asset ID");
    }
    if (a.depends_on.size() > MAX_DEPENDENCIES) return fail(C::Limit, "too many asset dependencies");
    for (std::size_t i = 0; i < a.depends_on.size(); ++i) {
      const std::string& dep = a.depends_on[i];
      // Searches only the entries before i, so the first occurrence passes and the repeat fails:
      // in [a, b, a] the search at index 2 finds index 0. At index 0 the range is empty and
      // nothing is repeated.
      const bool repeated = std::find(a.depends_on.begin(), a.depends_on.begin() + static_cast<std::ptrdiff_t>(i),
                                      dep) != a.depends_on.begin() + static_cast<std::ptrdiff_t>(i);
      // Catches an asset that depends on itself. Longer cycles, and names that no asset has, are
      // left to step 9.
      if (!is_stable_identity(dep) || dep == a.id || repeated) {
        return fail(C::Dependency, "invalid or duplicate dependency");
      }
    }
    if (auto r = check_count(a.lods.size(), MAX_LODS, "LODs"); !r) return r;
    if (auto r = check_count(a.materials.size(), MAX_MATERIALS, "materials"); !r) return r;

    // Created anew for each asset, so material ids must be unique within an asset but may recur in
    // another.
    std::set<std::string_view> material_ids;
    for (const PackMaterial& mat : a.materials) {
      // The three factors are whole parts per thousand with 1000 as the largest value, so 250
      // stands for a quarter.
      if (!is_stable_identity(mat.id) || !material_ids.insert(mat.id).second || mat.alpha_cutoff_permille > 1000 ||
          mat.metallic_permille > 1000 || mat.roughness_permille > 1000) {
        return fail(C::InvalidManifest, "invalid material ID or parameter");
      }
      if (mat.base_color_texture) {
        if (auto r = require_payload(index, *mat.base_color_texture, PayloadKind::Texture); !r) return r;
      }
    }

    for (std::size_t i = 0; i < a.lods.size(); ++i) {
      const PackLod& lod = a.lods[i];
      // The first distance must be zero and later ones strictly greater than their predecessor: 0,
      // 5000, 20000 passes, while 0, 5000, 5000 fails. The index test also keeps i - 1 from being
      // evaluated for the first entry.
      const bool distance_ok = i == 0 ? lod.min_distance_mm == 0 : lod.min_distance_mm > a.lods[i - 1].min_distance_mm;
      // The level must equal the position in the list, which rules out gaps, repeats and reordered
      // entries.
      if (lod.level != i || !distance_ok) {
        return fail(C::InvalidManifest, "LODs must start at level/distance zero and increase");
      }
      if (auto r = check_count(lod.materials.size(), MAX_LOD_MATERIAL_SLOTS, "LOD material slots"); !r) return r;
      // Slots may name the same material more than once, but it must be one of this asset's own,
      // which is why the materials are gathered first.
      for (const std::string& slot : lod.materials) {
        if (!material_ids.contains(slot)) return fail(C::InvalidManifest, "LOD references unknown material");
      }
      if (auto r = require_payload(index, lod.mesh, PayloadKind::Mesh); !r) return r;
    }

    const std::pair<const GameplayReference*, PayloadKind> references[] = {
        {&a.collision, PayloadKind::Collision},
        {&a.interaction, PayloadKind::Interaction},
    };
    for (const auto& [ref, kind] : references) {
      if (!is_stable_identity(ref->id)) return fail(C::InvalidManifest, "invalid gameplay identity");
      if (auto r = require_payload(index, ref->payload, kind); !r) return r;
      // The lookup can be dereferenced without a test because require_payload has just found this
      // id.
      const PackPayload& payload = *index.payloads.find(ref->payload)->second;
      const Triple triple{kind, payload.sha256, payload.bytes};
      // An existing entry is left in place, so the comparison is with the first use. Two assets
      // may share an identity through different payload ids if kind, digest and size agree. Using
      // one identity for both collision and interaction fails, since the kinds differ.
      const auto [at, inserted] = gameplay.emplace(ref->id, triple);
      if (!inserted && at->second != triple) {
        return fail(C::InvalidManifest, "one gameplay identity references different bytes or kinds");
      }
    }
  }

  // 8. Every payload referenced.
  if (index.referenced.size() < m.payloads.size()) return fail(C::InvalidManifest, "unreferenced payload in pack");

  // 9. Dependencies: passes over the assets in ascending byte order of their ids; an asset whose
  // dependencies are all resolved becomes resolved at once, so later assets of the same pass may
  // rely on it.
  std::vector<std::size_t> order(m.assets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The ids are unique by now, so the order is fully determined, and with several faults present
  // the one reported does not depend on how the manifest lists its assets.
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return m.assets[x].id < m.assets[y].id; });
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < m.assets.size(); ++i) position.emplace(m.assets[i].id, i);
  std::vector<std::vector<std::size_t>> deps(m.assets.size());
  std::vector<bool> resolved(m.assets.size(), false);
  std::size_t resolved_count = 0;
  bool first_pass = true;
  // If a needs b and b needs c, the passes resolve c, then b, then a. If c needs b and b needs a,
  // one pass is enough. A pass either resolves something or returns, so the loop ends.
  for (;;) {
    std::size_t newly = 0;
    for (const std::size_t i : order) {
      if (resolved[i]) continue;
      const PackAsset& a = m.assets[i];
      // Nothing is resolved before its own first visit, so this pass fills the list of every
      // asset. An unknown name is thus reported before any cycle is. The names are turned into
      // positions once and reused in later passes.
      if (first_pass) {
        for (const std::string& dep : a.depends_on) {
          const auto found = position.find(dep);
          if (found == position.end()) return fail(C::Dependency, "missing dependency: " + dep);
          deps[i].push_back(found->second);
        }
      }
      // An empty list satisfies this at once, so assets without dependencies resolve in the first
      // pass. The list must be filled beforehand, or an asset would seem to have none.
      if (std::all_of(deps[i].begin(), deps[i].end(), [&](std::size_t d) { return resolved[d]; })) {
        resolved[i] = true;
        ++newly;
      }
    }
    first_pass = false;
    resolved_count += newly;
    if (resolved_count == m.assets.size()) return {};
    // No progress with assets left over means that they form a cycle or depend on one. If a needs
    // b and b needs a, the first pass already resolves nothing.
    if (newly == 0) return fail(C::Dependency, "cyclic asset dependencies");
  }
}

// ---------------------------------------------------------------------------------------------
// Pack paths and bounded reads

AdmissionResult<void> check_relative_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(unsafe("nonportable relative path: ", path)); };
  if (path.empty() || path.size() > 240) return refuse();
  // Counts components as slashes plus one, so "a/b/c" has three; at most 16 are accepted.
  if (std::count(path.begin(), path.end(), '/') + 1 > 16) return refuse();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty case covers a leading slash, a doubled one and a trailing one: for "a/" the last
    // part starts at the end of the text and is empty. A trailing dot is refused because Windows
    // drops it, which would make "a." and "a" the same file.
    if (part.empty() || part == "." || part == ".." || part.back() == '.') return refuse();
    for (const char c : part) {
      if (!is_path_component_byte(static_cast<std::uint8_t>(c))) return refuse();
    }
    // Applied to directories as well as the file name, so "aux/mesh.glb" is refused.
    if (is_reserved_stem(part)) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The file is opened through the directory handle; root_path only serves to build the path that is
// returned with it.
AdmissionResult<OpenedFile> open_under_root(const fs::Dir& root, std::string_view root_path,
                                            std::string_view relative) {
  // Must come before the walk, so that the walk receives only relative paths made of plain
  // components.
  if (auto r = check_relative_path(relative); !r) return std::unexpected(std::move(r.error()));
  auto file = fs::open_regular_beneath(root, relative);
  if (!file) {
    // A link on the way is a path fault, whereas a directory or device at the end is reported as
    // Limit, just like a file that is too large.
    switch (file.error().fault) {
      case fs::WalkFault::Link: return std::unexpected(unsafe("linked path: ", relative));
      case fs::WalkFault::NotRegular: return fail(AdmissionErrorCode::Limit, NOT_BOUNDED);
      case fs::WalkFault::Io: return std::unexpected(io_error(relative, file.error().io));
    }
  }
  // No part of the walk can be a link, "." or "..", so the joined path is the canonical one and
  // lies under the root.
  return OpenedFile{std::move(*file), joined(root_path, relative)};
}

// Hashes the file in chunks and returns its digest and length, with the contents only when keep is
// set. Without it, memory use stays at one chunk whatever the file size.
AdmissionResult<BoundedRead> read_bounded_file(const fs::Dir& root, std::string_view relative, std::uint64_t limit,
                                               bool keep) {
  // The root path is left empty because only the open file is used here, not the joined path.
  auto opened = open_under_root(root, "", relative);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const fs::File& file = opened->file;
  // Asked of the open file rather than the path, so the answer concerns the same file that is read
  // below.
  auto info = file.info();
  if (!info) return fail(AdmissionErrorCode::Io, info.error().message());
  if (info->kind != fs::EntryKind::Regular || info->size > limit) return fail(AdmissionErrorCode::Limit, NOT_BOUNDED);

  BoundedRead out;
  // The size seen now is only a hint (the file may grow while it is read), so the buffer grows
  // by doubling but never past the bound: the largest allocation is at most `limit` bytes.
  if (keep) out.bytes.reserve(static_cast<std::size_t>(info->size));
  sl_platform::crypto::Sha256 hasher;
  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t total = 0;
  for (;;) {
    // Never ask for more than one byte past the bound.
    std::size_t want = buffer.size();
    // The extra byte is how an overlong file is noticed. With a limit of 100, the first request is
    // for 101 bytes, and receiving them all exceeds the limit. Once total equals the limit, one
    // byte is still requested, and only an empty read confirms the end. The subtraction cannot
    // wrap because total never passes the limit at this point, and the strict comparison keeps the
    // request within the buffer.
    if (limit - total < want) want = static_cast<std::size_t>(limit - total) + 1;
    auto n = file.read_some(std::span(buffer.data(), want));
    if (!n) return fail(AdmissionErrorCode::Io, n.error().message());
    if (*n == 0) break;
    total += *n;
    // Tested before hashing and storing, so no byte beyond the limit reaches the result.
    if (total > limit) return fail(AdmissionErrorCode::Limit, "file grew beyond byte limit");
    const std::span<const std::uint8_t> chunk(buffer.data(), *n);
    hasher.update(chunk);
    if (keep) {
      if (out.bytes.capacity() - out.bytes.size() < chunk.size()) {
        // total already includes this chunk, so the new capacity is large enough for it. With a
        // capacity of 65536, a total of 100000 and a limit of 150000, it grows to 131072; the next
        // growth would double to 262144 and is cut to 150000. Left to itself, insert could
        // allocate more than the limit.
        const std::uint64_t doubled = std::max<std::uint64_t>(2 * out.bytes.capacity(), total);
        out.bytes.reserve(static_cast<std::size_t>(std::min(doubled, limit)));
      }
      out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
    }
  }
  out.digest = sl_platform::crypto::sha256_hex(hasher.finish());
  // The number of bytes read, which may differ from the size seen on opening.
  out.length = total;
  return out;
}

// Opens the root for this one read. Callers with several files do better to open the directory
// once and use the other overload.
AdmissionResult<BoundedRead> read_bounded_file(const std::string& root, std::string_view relative, std::uint64_t limit,
                                               bool keep) {
  auto dir = fs::Dir::open(root);
  if (!dir) return fail(AdmissionErrorCode::Io, dir.error().message());
  return read_bounded_file(*dir, relative, limit, keep);
}

// The path must be spelt exactly as joined builds it from the canonical root. The pointer refers
// to the stored entry and is null when there is none.
const VerifiedFiles::File* VerifiedFiles::find(std::string_view path) const {
  const auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

namespace {

// read_bounded_file, answered from `verified` when it holds the file. Such a file was read at this
// canonical path as a plain regular file, so only the path rule and the bound are left to check.
AdmissionResult<BoundedRead> read_pack_file(const fs::Dir& root, std::string_view root_path,
                                            const VerifiedFiles* verified, std::string_view relative,
                                            std::uint64_t limit, bool keep) {
  // Without a set of verified files, or when the set does not hold this one, the read goes to
  // disk, so the set may be partial.
  const VerifiedFiles::File* file = verified == nullptr ? nullptr : verified->find(joined(root_path, relative));
  if (file == nullptr) return read_bounded_file(root, relative, limit, keep);
  // read_bounded_file applies this rule itself, but a hit bypasses it, and the outcome must not
  // depend on where the bytes come from.
  if (auto r = check_relative_path(relative); !r) return std::unexpected(std::move(r.error()));
  if (file->bytes.size() > limit) return fail(AdmissionErrorCode::Limit, NOT_BOUNDED);
  BoundedRead out;
  if (keep) out.bytes = file->bytes;
  // The stored digest is passed on without hashing again. Callers still compare it with the
  // manifest or the pin.
  out.digest = file->sha256;
  out.length = file->bytes.size();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Admission

AdmissionResult<AdmittedPack> admit_pack(const std::string& root, std::string_view manifest,
                                         std::string_view expected_sha256, AssetProfile profile,
                                         std::shared_ptr<const VerifiedFiles> verified) {
  using C = AdmissionErrorCode;
  // Checked before any file access, so a malformed pin is reported as such and not as a mismatch.
  if (!is_lower_hex(expected_sha256, 64)) return fail(C::ManifestHash, "invalid expected manifest SHA-256");
  // The canonical form is what the verified files are keyed by; a root given through a link or
  // with ".." would otherwise miss them.
  auto canonical = fs::canonicalize(root);
  if (!canonical) return fail(C::Io, canonical.error().message());
  auto dir = fs::Dir::open(*canonical);
  if (!dir) return fail(C::Io, dir.error().message());

  auto manifest_read = read_pack_file(*dir, *canonical, verified.get(), manifest, MANIFEST_BYTE_LIMIT, true);
  if (!manifest_read) return std::unexpected(std::move(manifest_read.error()));
  // Comes before parsing, so only bytes that match the pin reach the parser. The same buffer is
  // hashed and parsed, so a change on disk in between has no effect.
  if (manifest_read->digest != expected_sha256) return fail(C::ManifestHash, "manifest does not match caller pin");
  auto parsed = parse_manifest(manifest_read->bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->profile != profile) return fail(C::ProfileMismatch, "pack does not match requested profile");

  for (const PackPayload& p : parsed->payloads) {
    // Tested before the read, so this case gets its own message rather than a size or hash
    // failure.
    if (p.path == manifest) return fail(C::InvalidManifest, "manifest cannot be its own payload");
    // The declared size is the read limit, so a longer file fails as Limit without being read to
    // its end, and a shorter one fails the comparison below. The contents are dropped, since this
    // pass only needs the digest.
    auto read = read_pack_file(*dir, *canonical, verified.get(), p.path, p.bytes, false);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->digest != p.sha256 || read->length != p.bytes) {
      return fail(C::PayloadHash, p.id + ": payload hash/length mismatch");
    }
  }

  // Filled only after the last check. The canonical path, the directory and the digest are moved
  // from here on and were last read above.
  AdmittedPack pack;
  pack.root_path_ = std::move(*canonical);
  pack.root_dir_ = std::make_shared<const fs::Dir>(std::move(*dir));
  pack.manifest_ = std::move(*parsed);
  pack.manifest_sha256_ = std::move(manifest_read->digest);
  pack.verified_ = std::move(verified);
  return pack;
}

// Reads and hashes the payload again on each call, because a file on disk may have changed since
// admission. Nothing is cached, so callers that need the bytes repeatedly should keep them.
AdmissionResult<std::vector<std::uint8_t>> AdmittedPack::read_payload(std::string_view id) const {
  const auto found = std::find_if(manifest_.payloads.begin(), manifest_.payloads.end(),
                                  [&](const PackPayload& p) { return p.id == id; });
  if (found == manifest_.payloads.end()) return fail(AdmissionErrorCode::MissingPayload, std::string(id));
  auto read = read_pack_file(*root_dir_, root_path_, verified_.get(), found->path, found->bytes, true);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->digest != found->sha256 || read->length != found->bytes) {
    return fail(AdmissionErrorCode::PayloadHash, found->id + ": bytes differ from admitted payload");
  }
  // The explicit move is needed because the bytes are a member of the read result, not a local
  // variable, and would otherwise be copied.
  return std::move(read->bytes);
}

// Requires the same asset ids in both packs and, for each asset, equal collision and interaction
// content. Meshes, textures, materials and LODs are not compared, so they may differ between
// profiles.
AdmissionResult<void> AdmittedPack::check_profile_parity(const AdmittedPack& other) const {
  using Assets = std::map<std::string_view, const PackAsset*>;
  // Keyed by id, so the order in which the two manifests list their assets makes no difference.
  auto assets_of = [](const DesktopPackManifest& m) {
    Assets out;
    for (const PackAsset& a : m.assets) out.emplace(a.id, &a);
    return out;
  };
  auto payload_of = [](const DesktopPackManifest& m, std::string_view id) -> const PackPayload* {
    for (const PackPayload& p : m.payloads) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  const Assets mine = assets_of(manifest_);
  const Assets theirs = assets_of(other.manifest_);
  // The first asset id, in byte order, that only one of the packs lists.
  auto a = mine.begin();
  // Both maps are walked in step. With {a, c} here and {a, b, c} in the other pack, a matches,
  // then c meets b, and the smaller one, b, is reported.
  auto b = theirs.begin();
  while (a != mine.end() || b != theirs.end()) {
    if (b == theirs.end() || (a != mine.end() && a->first < b->first)) {
      return fail(AdmissionErrorCode::ProfileParity, "asset " + std::string(a->first) + " is not in both packs");
    }
    if (a == mine.end() || b->first < a->first) {
      return fail(AdmissionErrorCode::ProfileParity, "asset " + std::string(b->first) + " is not in both packs");
    }
    ++a;
    ++b;
  }
  // Each payload id is looked up in its own pack and the ids themselves are not compared. What
  // must agree is the gameplay identity and the payload's kind, digest and size.
  auto same = [&](const GameplayReference& x, const GameplayReference& y) {
    const PackPayload* px = payload_of(manifest_, x.payload);
    const PackPayload* py = payload_of(other.manifest_, y.payload);
    if (px == nullptr || py == nullptr) return false;
    return x.id == y.id && px->kind == py->kind && px->sha256 == py->sha256 && px->bytes == py->bytes;
  };
  for (const auto& [id, asset] : mine) {
    // Cannot throw, because the walk above has shown that both maps hold the same ids.
    const PackAsset* peer = theirs.at(id);
    if (!same(asset->collision, peer->collision)) {
      return fail(AdmissionErrorCode::ProfileParity, std::string(id) + ": collision reference differs");
    }
    if (!same(asset->interaction, peer->interaction)) {
      return fail(AdmissionErrorCode::ProfileParity, std::string(id) + ": interaction reference differs");
    }
  }
  return {};
}

}  // namespace sl_content
