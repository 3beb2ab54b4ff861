#pragma once
// Asset packs: the pack manifest ("tessary.asset_pack/1"), pack paths, bounded hashed reads and
// pack admission.
//
// Trust flows only from the caller's pin. `admit_pack` reads the manifest under the pin, parses
// and validates it, checks the profile, then reads and hashes every payload against the manifest
// before an `AdmittedPack` exists. After admission every payload read is bounded and hashed again,
// unless the caller handed over the bytes it had just checked itself (`VerifiedFiles`).
//
//   auto pack = sl_content::admit_pack("/srv/packs/town", "pack.json", pin, AssetProfile::Compact);
//   if (!pack) return fail(pack.error().to_string());   // "ManifestHash: manifest does not match caller pin"
//   auto glb = pack->read_payload("mesh.glider");          // bytes, verified again
//
// Paths on disk: every pack path is walked one part at a time from a directory descriptor without
// following links, so a symbolic link anywhere below the root is refused when it is met; payloads
// are opened non-blocking as regular files only (a FIFO or a device is refused, never waited on).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_platform/fs.hpp"

namespace sl_content {

// ---------------------------------------------------------------------------------------------
// Errors

enum class AdmissionErrorCode : std::uint8_t {
  Limit,
  Json,
  UnsupportedSchema,
  InvalidManifest,
  ProfileMismatch,
  UnsafePath,
  Dependency,
  ManifestHash,
  PayloadHash,
  MissingPayload,
  ProfileParity,
  Io,
};

std::string_view admission_error_code_name(AdmissionErrorCode code) noexcept;

// The one refusal of manifest parsing, pack admission and payload re-reads.
struct AdmissionError {
  AdmissionErrorCode code = AdmissionErrorCode::Io;
  std::string detail;

  // "ManifestHash: manifest does not match caller pin".
  std::string to_string() const;
  // AdmissionError { code: ManifestHash, detail: "manifest does not match caller pin" }
  std::string debug() const;

  friend bool operator==(const AdmissionError&, const AdmissionError&) = default;
};

template <class T>
using AdmissionResult = std::expected<T, AdmissionError>;

// ---------------------------------------------------------------------------------------------
// Manifest records

inline constexpr std::string_view PACK_SCHEMA = "tessary.asset_pack/1";
inline constexpr std::size_t MANIFEST_BYTE_LIMIT = 1048576;
inline constexpr std::uint64_t PAYLOAD_BYTE_LIMIT = 268435456;
inline constexpr std::uint64_t PACK_BYTE_LIMIT = 1073741824;
inline constexpr std::size_t MAX_PAYLOADS = 4096;
inline constexpr std::size_t MAX_ASSETS = 1024;
inline constexpr std::size_t MAX_PRODUCER_MANIFESTS = 16;
inline constexpr std::size_t MAX_DEPENDENCIES = 64;
inline constexpr std::size_t MAX_LODS = 8;
inline constexpr std::size_t MAX_MATERIALS = 32;
inline constexpr std::size_t MAX_LOD_MATERIAL_SLOTS = 32;

enum class AssetProfile : std::uint8_t { Standard, Hd, Compact };
enum class PayloadKind : std::uint8_t { Mesh, Texture, Collision, Interaction, Provenance };
enum class PayloadFormat : std::uint8_t { Glb2, Png, Json };
enum class MaterialModel : std::uint8_t { PbrMetallicRoughness, Unlit };
enum class AlphaMode : std::uint8_t { Opaque, Mask, Blend };

// The JSON spellings: "standard", "hd", "compact"; "mesh", ...; "glb2", "png", "json";
// "pbr_metallic_roughness", "unlit"; "opaque", "mask", "blend".
std::string_view as_str(AssetProfile profile) noexcept;
std::string_view as_str(PayloadKind kind) noexcept;
std::string_view as_str(PayloadFormat format) noexcept;
std::string_view as_str(MaterialModel model) noexcept;
std::string_view as_str(AlphaMode mode) noexcept;
// The profile whose JSON spelling is `name` (exact), if any.
std::optional<AssetProfile> asset_profile_from_str(std::string_view name) noexcept;

struct Coordinates {
  std::string units;
  std::string up;
  std::string forward;
  std::string handedness;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Producer {
  std::string repository;
  std::string revision;
  std::vector<std::string> manifests;
  friend bool operator==(const Producer&, const Producer&) = default;
};

struct PackPayload {
  std::string id;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  PayloadKind kind = PayloadKind::Mesh;
  PayloadFormat format = PayloadFormat::Glb2;
  friend bool operator==(const PackPayload&, const PackPayload&) = default;
};

struct PackMaterial {
  std::string id;
  MaterialModel model = MaterialModel::PbrMetallicRoughness;
  AlphaMode alpha_mode = AlphaMode::Opaque;
  std::uint16_t alpha_cutoff_permille = 0;
  std::uint16_t metallic_permille = 0;
  std::uint16_t roughness_permille = 0;
  bool double_sided = false;
  std::optional<std::string> base_color_texture;
  friend bool operator==(const PackMaterial&, const PackMaterial&) = default;
};

struct PackLod {
  std::uint8_t level = 0;
  std::uint32_t min_distance_mm = 0;
  std::string mesh;
  std::vector<std::string> materials;
  friend bool operator==(const PackLod&, const PackLod&) = default;
};

struct GameplayReference {
  std::string id;
  std::string payload;
  friend bool operator==(const GameplayReference&, const GameplayReference&) = default;
};

struct PackAsset {
  std::string id;
  std::vector<std::string> depends_on;
  std::vector<PackLod> lods;
  std::vector<PackMaterial> materials;
  GameplayReference collision;
  GameplayReference interaction;
  friend bool operator==(const PackAsset&, const PackAsset&) = default;
};

struct DesktopPackManifest {
  std::string schema;
  std::string pack_id;
  std::string content_id;
  std::string content_revision;
  AssetProfile profile = AssetProfile::Standard;
  Producer producer;
  Coordinates coordinates;
  std::vector<PackPayload> payloads;
  std::vector<PackAsset> assets;
  friend bool operator==(const DesktopPackManifest&, const DesktopPackManifest&) = default;
};

// ---------------------------------------------------------------------------------------------
// Text shapes

// a-z, 0-9, ".", "_", ":", "-".
bool is_stable_identity_byte(std::uint8_t byte) noexcept;
// 1 to 128 bytes, first byte a-z, every byte a stable identity byte.
bool is_stable_identity(std::string_view text) noexcept;
// 0-9, a-f.
bool is_pack_hex_byte(std::uint8_t byte) noexcept;
// Exactly `length` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;
// ASCII letters, digits, ".", "_", "-".
bool is_path_component_byte(std::uint8_t byte) noexcept;

// ---------------------------------------------------------------------------------------------
// Manifest parsing and validation

// Bounds (1 MiB), decodes (unknown and repeated keys refused; the detail names line and column)
// and validates a manifest.
AdmissionResult<DesktopPackManifest> parse_manifest(std::span<const std::uint8_t> bytes);
// Every structural rule, in a fixed order; the first failure is returned.
AdmissionResult<void> validate_manifest(const DesktopPackManifest& manifest);
// Success when 1 <= count <= maximum, else Limit "{name}: count outside 1..={maximum}".
AdmissionResult<void> check_count(std::size_t count, std::size_t maximum, std::string_view name);

// The validation's map of payloads by id and its set of referenced payload ids.
struct PayloadIndex {
  std::map<std::string, const PackPayload*, std::less<>> payloads;
  std::set<std::string, std::less<>> referenced;
};
// MissingPayload (detail: the id) when absent; InvalidManifest "{id}: wrong payload kind" when the
// kind differs; otherwise marks the payload referenced.
AdmissionResult<void> require_payload(PayloadIndex& index, std::string_view id, PayloadKind kind);

// ---------------------------------------------------------------------------------------------
// Pack paths and bounded reads

// UnsafePath "nonportable relative path: {path}" unless the path is portable: 1 to 240 bytes, at
// most 16 "/"-separated parts, no empty, ".", ".." or dot-ended part, only path component bytes,
// no reserved device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case, before the first dot).
AdmissionResult<void> check_relative_path(std::string_view path);

// A file opened under a pack root.
struct OpenedFile {
  sl_platform::fs::File file;
  std::string path;  // the root joined with the relative path (canonical: no link on the way)
};

// Opens `relative` under the canonical root without following any link. Refusals: UnsafePath
// "nonportable relative path: {}" (path rule), UnsafePath "linked path: {relative}" (a link in any
// part below the root), Io "{relative}: {system text}", Limit "payload is not a bounded regular
// file" (the final entry is not a regular file).
AdmissionResult<OpenedFile> open_under_root(const sl_platform::fs::Dir& root, std::string_view root_path,
                                            std::string_view relative);

struct BoundedRead {
  std::vector<std::uint8_t> bytes;  // empty unless kept
  std::string digest;               // SHA-256 of all bytes read, 64 lower-case hex digits
  std::uint64_t length = 0;
};

// Reads a regular file of at most `limit` bytes under the root in 64 KiB chunks while hashing it.
// Limit "payload is not a bounded regular file" when it is not a regular file or is longer than
// `limit` before reading; Limit "file grew beyond byte limit" when more than `limit` bytes arrive.
AdmissionResult<BoundedRead> read_bounded_file(const sl_platform::fs::Dir& root, std::string_view relative,
                                               std::uint64_t limit, bool keep);
// The same under a root given by path (opened for this call).
AdmissionResult<BoundedRead> read_bounded_file(const std::string& root, std::string_view relative,
                                               std::uint64_t limit, bool keep);

// Files a caller has just read whole and checked against digests of its own (a player package's
// listing), by the path they were read at. An admission given them takes a listed file's bytes and
// SHA-256 from here rather than reading and hashing it again; a file not listed is read from disk.
class VerifiedFiles {
 public:
  struct File {
    std::vector<std::uint8_t> bytes;
    std::string sha256;  // 64 lower-case hex digits
  };
  void add(std::string path, File file) { files_.insert_or_assign(std::move(path), std::move(file)); }
  // The file read at exactly `path`, or null.
  const File* find(std::string_view path) const;

 private:
  std::map<std::string, File, std::less<>> files_;
};

// ---------------------------------------------------------------------------------------------
// Admission

// An asset pack that passed admission. Immutable; any number of threads may read payloads at once.
// Copies share the open root directory.
class AdmittedPack {
 public:
  const DesktopPackManifest& manifest() const noexcept { return manifest_; }
  // SHA-256 of the manifest file, equal to the caller's pin.
  const std::string& manifest_sha256() const noexcept { return manifest_sha256_; }
  // The canonical pack root.
  const std::string& root() const noexcept { return root_path_; }

  // The payload's complete bytes, read, bounded and hashed again: MissingPayload (detail: the id)
  // for an unknown id, PayloadHash "{id}: bytes differ from admitted payload" when the file changed.
  AdmissionResult<std::vector<std::uint8_t>> read_payload(std::string_view id) const;

  // Success when both packs list the same asset ids and every asset has the same collision and
  // interaction references (gameplay identity, and the kind, SHA-256 and size of the payload);
  // otherwise ProfileParity naming the first difference.
  AdmissionResult<void> check_profile_parity(const AdmittedPack& other) const;

 private:
  friend AdmissionResult<AdmittedPack> admit_pack(const std::string& root, std::string_view manifest,
                                                  std::string_view expected_sha256, AssetProfile profile,
                                                  std::shared_ptr<const VerifiedFiles> verified);
  AdmittedPack() = default;

  std::string root_path_;
  std::shared_ptr<const sl_platform::fs::Dir> root_dir_;
  std::shared_ptr<const VerifiedFiles> verified_;
  DesktopPackManifest manifest_;
  std::string manifest_sha256_;
};

// Admits the pack at `root` whose manifest is the pack-relative file `manifest` (normally
// "pack.json"), trusted when its SHA-256 equals `expected_sha256`, for `profile`. Files listed in
// `verified` under the canonical root are taken from there, at admission and by read_payload.
AdmissionResult<AdmittedPack> admit_pack(const std::string& root, std::string_view manifest,
                                         std::string_view expected_sha256, AssetProfile profile,
                                         std::shared_ptr<const VerifiedFiles> verified = nullptr);

}  // namespace sl_content
