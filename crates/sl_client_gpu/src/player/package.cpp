/*
 * Checks that a directory on disk holds exactly the package its manifest describes. verify_package
 * decodes the document strictly, tests its head, hashes each listed payload, and then walks the
 * tree to find anything missing or extra. The set of lowercased listed paths ties these phases
 * together: the payload loop fills it, the required files and expected directories are taken from
 * it, and the walk must arrive at an equal set. Content that breaks a rule gives one fixed
 * refusal, while a failed file operation keeps its IoError, so callers can tell the two apart.
 */
#include "sl_client_gpu/player/package.hpp"

#include <cstring>
#include <memory>
#include <set>

#include "sl_account/player_signin.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"
#include "sl_transport/discovery.hpp"

namespace sl_client_gpu::player::package {

namespace json = sl_platform::json;
namespace fs = sl_platform::fs;

// Strict readers of the document, found by the JSON layer through the record types.
static json::Status json_read(const json::Value& v, Payload& out) {
  return json::RecordReader(v, "Payload")
      .required("path", out.path)
      .required("bytes", out.bytes)
      .required("sha256", out.sha256)
      .finish();
}

// discovery_host is the one optional field here; whether it may be absent depends on the schema
// and is settled in head_is_valid.
static json::Status json_read(const json::Value& v, Manifest& out) {
  return json::RecordReader(v, "Manifest")
      .required("schema", out.schema)
      .required("release", out.release)
      .required("platform", out.platform)
      .required("profile", out.profile)
      .required("authorize_endpoint", out.authorize_endpoint)
      .required("client_id", out.client_id)
      .required("visual_sha256", out.visual_sha256)
      .required_with("files",
                     [&out](const json::Value& files) {
                       // The count bound is a head rule, checked after decoding; reading is
                       // bounded by the document's size.
                       return json::read_array(files, out.files, MAX_DOCUMENT_BYTES);
                     })
      .optional("discovery_host", out.discovery_host)
      .finish();
}

namespace {

// The bare std::unexpected converts to a PackageResult of any value type, so the same two helpers
// serve every function here.
std::unexpected<PackageError> refuse() { return std::unexpected(package_refused()); }
std::unexpected<PackageError> os(const fs::IoError& e) { return std::unexpected(PackageError{false, e}); }

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Folds only ASCII letters, whatever the locale. Paths are compared in this form, so names that
// differ only in case count as one, as they would on a file system that ignores case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The slash is not in the set, so this applies to single components and never to whole paths.
bool portable_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Adds a slash only where one is needed. An empty name therefore yields the directory with exactly
// one trailing slash added if absent, which the walk uses to measure its prefix.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The schema decides about the discovery host: the first must not carry one, the second must carry
// one that parses. An unknown schema is refused.
bool head_is_valid(const Manifest& m) {
  if (m.schema == SCHEMA_V1) {
    if (m.discovery_host) return false;
  } else if (m.schema == SCHEMA_V2) {
    if (!m.discovery_host || !sl_transport::DiscoveryHost::parse(*m.discovery_host)) return false;
  } else {
    return false;
  }
  if (m.platform != PLATFORM) return false;
  if (m.profile != "standard") return false;
  if (m.release.empty() || m.release.size() > MAX_RELEASE_BYTES) return false;
  for (const char c : m.release)
    if (!portable_byte(c)) return false;
  if (!is_sha256_hex(m.visual_sha256)) return false;
  if (m.files.empty() || m.files.size() > MAX_FILES) return false;
  return sl_account::player_signin::validate_provider(m.authorize_endpoint, m.client_id).has_value();
}

}  // namespace

std::string PackageError::display() const { return refused ? std::string(REFUSAL_TEXT) : io.message(); }

std::string PackageError::debug() const {
  if (refused) return "Custom { kind: Other, error: " + sl_platform::text::quoted(REFUSAL_TEXT) + " }";
  // Without a system code only the kind is printed, and the stored message is left out.
  if (io.os_code == 0)
    return "Kind(" + std::string(fs::io_kind_name(io.kind)) + ")";
  return "Os { code: " + std::to_string(io.os_code) + ", kind: " + std::string(fs::io_kind_name(io.kind)) +
         ", message: " + sl_platform::text::quoted(std::strerror(io.os_code)) + " }";
}

// A default PackageError is the refusal. It carries no detail, so a caller cannot learn which rule
// failed.
PackageError package_refused() noexcept { return PackageError{}; }

bool is_portable_component(std::string_view c) noexcept {
  if (c.empty()) return false;
  // The leading dot rules out "." and "..", and with them any step out of the package. Windows
  // drops a trailing dot, which would let two spellings name one file.
  if (c.front() == '.' || c.back() == '.') return false;
  // Windows reserves device names even with an extension, so only the part before the first dot
  // counts. "Con.txt" has the stem "con" and is refused.
  const std::string stem = lower(c.substr(0, c.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // Exactly four characters are needed: "com1.log" is refused, while "com10" passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  for (const char ch : c)
    if (!portable_byte(ch)) return false;
  return true;
}

bool is_portable_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > MAX_PATH_BYTES) return false;
  // For "visual/pack.json" the slash is at 6, so "visual" is tested, then "pack.json" from 7 on. A
  // leading, trailing or doubled slash produces an empty component and fails, so absolute paths
  // are refused too.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (!is_portable_component(path.substr(start, slash == path.npos ? path.npos : slash - start))) return false;
    if (slash == path.npos) return true;
    start = slash + 1;
  }
}

// Digests are compared as text, so uppercase digits are refused here rather than failing later as
// a mismatch.
bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 65'536;

// plain_metadata's rules over metadata already read.
PackageResult<fs::FileInfo> plain(const fs::FileInfo& info, bool want_dir) {
  if (info.kind == fs::EntryKind::Symlink) return refuse();
  if ((info.kind == fs::EntryKind::Directory) != want_dir) return refuse();
  // Sockets, pipes and devices pass the line above, being no directories, and are stopped here.
  if (!want_dir && info.kind != fs::EntryKind::Regular) return refuse();
  // A file with a second hard link can be changed through a name outside the package.
  if (!want_dir && info.links != 1) return refuse();
  return info;
}

// hash_payload after its first step: `before` is the path's plain metadata, read just now. The
// bytes read are appended to `copy` when it is given.
PackageResult<std::string> hash_read(const std::string& path, std::uint64_t expected, const fs::FileInfo& before,
                                     std::span<std::uint8_t> buffer, std::vector<std::uint8_t>* copy = nullptr) {
  // Tested before the file is opened, which also caps the memory reserved for the copy.
  if (before.size != expected || expected > MAX_PAYLOAD_BYTES) return refuse();
  auto file = fs::open_regular(path);
  if (!file) return os(file.error());
  if (copy != nullptr) copy->reserve(static_cast<std::size_t>(expected));
  sl_platform::crypto::Sha256 hasher;
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) return os(n.error());
    if (*n == 0) break;
    // The file may have grown since its size was read. Stopping at the first excess byte bounds
    // the read, and doing so before the update keeps the copy within the expected size. With
    // 100,000 expected, reads of 65,536 and 34,464 just fit.
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(*n), &total) || total > expected) return refuse();
    hasher.update(buffer.first(*n));
    if (copy != nullptr) copy->insert(copy->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Catches a file that ended early.
  if (total != expected) return refuse();
  // A second look at the path: it must still be a plain file with one link and the same size once
  // reading is done.
  auto after = plain_metadata(path, false);
  if (!after) return std::unexpected(after.error());
  if (after->size != expected) return refuse();
  return sl_platform::crypto::sha256_hex(hasher.finish());
}

}  // namespace

PackageResult<fs::FileInfo> plain_metadata(const std::string& path, bool want_dir) {
  auto info = fs::entry_info(path);
  if (!info) return os(info.error());
  return plain(*info, want_dir);
}

// Returns the digest without judging it; comparing it with the manifest is left to the caller.
PackageResult<std::string> hash_payload(const std::string& path, std::uint64_t expected) {
  auto before = plain_metadata(path, false);
  if (!before) return std::unexpected(before.error());
  // The buffer starts uninitialized, which is fine because only the bytes just read are used.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_BYTES);
  return hash_read(path, expected, *before, std::span(buffer.get(), READ_BUFFER_BYTES));
}

// keep is written only when everything has passed; on failure it stays as it was. root itself must
// be a real directory, not a link to one.
PackageResult<Manifest> verify_package(const std::string& root, sl_content::VerifiedFiles* keep) {
  // 1-3: the directory and the bounded document.
  if (auto st = plain_metadata(root, true); !st) return std::unexpected(st.error());
  const std::string document = join(root, DOCUMENT_NAME);
  auto doc_info = plain_metadata(document, false);
  if (!doc_info) return std::unexpected(doc_info.error());
  if (doc_info->size > MAX_DOCUMENT_BYTES) return refuse();
  // Read through the bound: a document that grew since its size was checked is refused.
  auto bytes = fs::read_file_bounded(document, MAX_DOCUMENT_BYTES);
  if (!bytes) {
    // Without a system code this is the reader's own bound being hit, so it is a refusal; with one
    // it is reported as a system error.
    if (bytes.error().kind == fs::IoKind::FileTooLarge && bytes.error().os_code == 0) return refuse();
    return os(bytes.error());
  }

  // 4-5: strict decoding and the head.
  auto value = json::parse(*bytes, json::RECORD_PARSE_OPTIONS);
  if (!value) return refuse();
  Manifest manifest;
  if (auto st = json_read(*value, manifest); !st) return refuse();
  if (!head_is_valid(manifest)) return refuse();

  // 6: every listed payload, in list order, hashed through one read buffer.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_BYTES);
  std::set<std::string> listed;
  std::uint64_t total = 0;
  // Collected locally so that a later failure hands the caller no partial set.
  sl_content::VerifiedFiles kept;
  std::uint64_t kept_total = 0;
  for (const Payload& payload : manifest.files) {
    // The document may not list itself: the walk passes over it, so the two sets could never
    // match.
    if (!is_portable_path(payload.path) || payload.path == DOCUMENT_NAME || !is_sha256_hex(payload.sha256))
      return refuse();
    // "Visual/a.bin" and "visual/a.bin" fold to the same key, so the second is refused.
    if (!listed.insert(lower(payload.path)).second) return refuse();
    // Sums declared sizes before any of this payload is read. hash_read holds each file to its
    // declared size, so the limit also covers the bytes read.
    if (__builtin_add_overflow(total, payload.bytes, &total) || total > MAX_TOTAL_BYTES) return refuse();
    // Every component a plain directory and the last a plain file, whose metadata is then
    // hash_payload's first look at it.
    std::string path = root;
    fs::FileInfo file;
    // "standard/pack.json" is checked as the directory "standard" and then as the file inside it,
    // so no link in the middle of a path is accepted.
    for (std::size_t start = 0;;) {
      const std::size_t slash = payload.path.find('/', start);
      path = join(path, std::string_view(payload.path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                : slash - start));
      const bool last = slash == std::string::npos;
      auto st = plain_metadata(path, !last);
      if (!st) return std::unexpected(st.error());
      if (last) {
        file = *st;
        break;
      }
      start = slash + 1;
    }
    // A payload too large for the space left is still hashed, only not kept: with 100 bytes left,
    // one of 150 is passed over and a later one of 80 is kept. kept_total never exceeds
    // KEEP_BYTES, so the subtraction cannot wrap.
    const bool keeping = keep != nullptr && lower(payload.path) != lower(EXECUTABLE_NAME) &&
                         payload.bytes <= KEEP_BYTES - kept_total;
    std::vector<std::uint8_t> payload_bytes;
    auto digest = hash_read(path, payload.bytes, file, std::span(buffer.get(), READ_BUFFER_BYTES),
                            keeping ? &payload_bytes : nullptr);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != payload.sha256) return refuse();
    if (keeping) {
      kept_total += payload.bytes;
      // Keyed by the full path under root as joined here, not by the manifest's relative path.
      // Both moves come after the last use of path and digest.
      kept.add(std::move(path), {std::move(payload_bytes), std::move(*digest)});
    }
  }

  // 7-8: the required payloads and the directories they imply.
  for (const std::string_view required :
       {lower(EXECUTABLE_NAME), std::string("realm.kit"), std::string("standard/pack.json"),
        std::string("visual/pack.json")})
    if (!listed.contains(std::string(required))) return refuse();
  // "visual/a/b.png" contributes "visual" and "visual/a". A directory that no payload implies,
  // even an empty one, is refused by the walk.
  std::set<std::string> directories;
  for (const std::string& path : listed)
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      directories.insert(path.substr(0, slash));

  // 9-10: the walk finds exactly the listed files and their directories.
  std::vector<std::string> pending{root};
  std::set<std::string> seen;
  std::size_t entries = 0;
  // For root "/opt/game" this is 10, so "/opt/game/visual/pack.json" is cut to "visual/pack.json",
  // the form used in the manifest.
  const std::size_t root_prefix = join(root, "").size();
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // Opened without following a final link, so a directory swapped for one since its check is
    // not listed through it.
    auto opened = fs::Dir::open_no_follow(dir);
    if (!opened) return os(opened.error());
    auto listing = opened->list();
    if (!listing) return os(listing.error());
    for (const fs::DirEntry& entry : *listing) {
      const std::string path = join(dir, entry.name);
      // One look at the entry: its own metadata, then plain_metadata's rules over it.
      auto info = fs::entry_info(path);
      if (!info) return os(info.error());
      // Counts directories and the document as well, so the walk ends however the tree is filled.
      if (++entries > MAX_WALK_ENTRIES) return refuse();
      const std::string relative = path.substr(root_prefix);
      if (info->kind == fs::EntryKind::Directory) {
        if (auto st = plain(*info, true); !st) return std::unexpected(st.error());
        // Replacement characters from an invalid name cannot match a listed directory, since
        // listed paths are plain ASCII.
        if (!directories.contains(lower(sl_platform::text::utf8_lossy(relative)))) return refuse();
        pending.push_back(path);
      } else {
        if (auto st = plain(*info, false); !st) return std::unexpected(st.error());
        if (!sl_platform::text::is_valid_utf8(relative)) return refuse();
        // The path is relative to root, so only the document at the top is passed over; a file of
        // that name deeper down counts as a payload.
        if (relative == DOCUMENT_NAME) continue;
        if (!seen.insert(lower(relative)).second) return refuse();
      }
      if (pending.size() > MAX_PENDING_DIRECTORIES || seen.size() > MAX_FILES) return refuse();
    }
  }
  // Equality catches both a listed file that is gone and a file that was never listed.
  if (seen != listed) return refuse();
  if (keep != nullptr) *keep = std::move(kept);
  return manifest;
}

}  // namespace sl_client_gpu::player::package
