/*
 * Reads a zone asset document under a byte cap and admits it only when its internal references
 * hold. The bounded read yields a decoded ZoneAssets whose content is still unchecked; admission
 * starts from that and checks the version, the library's ground, the borrowed clips, the library's
 * clip bindings, the map's own rules and finally the assets the map places. The first failure ends
 * the work and comes back as a ZoneDocumentError carrying the displayed path. Admission keeps
 * lookup sets that view strings inside the document, so the document must stay unchanged while
 * they are in use.
 */
#include "sl_platform/text.hpp"
#include "sl_content/asset.hpp"

#include <algorithm>
#include <unordered_set>

#include "content_dir.hpp"
#include "document.hpp"
#include "sl_platform/fs.hpp"
#include "zone_read.hpp"

namespace sl_content {

namespace json = sl_platform::json;
namespace fs = sl_platform::fs;
using document::fill;

namespace {

// Shared by all the record readers below, so a nested record is read under the same options as the
// document that holds it.
constexpr json::RecordOptions RECORD{.array_form = true};

}  // namespace

// Record readers are found by argument-dependent lookup, so they live in this namespace.
static json::Status json_read(const json::Value& v, ZoneClip& out) {
  return json::RecordReader(v, "ZoneClip", RECORD).required("asset", out.asset).required("clip", out.clip).finish();
}

static json::Status json_read(const json::Value& v, ZoneLibrary& out) {
  return json::RecordReader(v, "ZoneLibrary", RECORD)
      .required("ground", out.ground)
      .required("clips", out.clips)
      .finish();
}

static json::Status json_read(const json::Value& v, ZoneFog& out) {
  return json::RecordReader(v, "ZoneFog", RECORD)
      .required("colour_rgb", out.colour_rgb)
      .required("why", out.why)
      .finish();
}

static json::Status json_read(const json::Value& v, ZoneCamera& out) {
  return json::RecordReader(v, "ZoneCamera", RECORD).required("rig", out.rig).required("why", out.why).finish();
}

static json::Status json_read(const json::Value& v, BorrowedClips& out) {
  return json::RecordReader(v, "BorrowedClips", RECORD)
      .required("pack", out.pack)
      .required("member", out.member)
      .required("clips", out.clips)
      .required("why", out.why)
      .finish();
}

// The three defaulted members may be left out. Admission takes empty borrowed_clips as an asset
// that borrows nothing and skips it.
static json::Status json_read(const json::Value& v, ZoneAsset& out) {
  return json::RecordReader(v, "ZoneAsset", RECORD)
      .required("id", out.id)
      .required("kind", out.kind)
      .required("pack", out.pack)
      .required("member", out.member)
      .defaulted("clips", out.clips)
      .defaulted("borrowed_clips", out.borrowed_clips)
      .defaulted("binds_to", out.binds_to)
      .required("material_operation", out.material_operation)
      .required("why", out.why)
      .finish();
}

// The version is decoded along with everything else, so admission can compare it only once the
// whole document has fitted this shape. A document that does not fit fails earlier, as NotJson.
static json::Status json_read(const json::Value& v, ZoneAssets& out) {
  return json::RecordReader(v, "ZoneAssets", RECORD)
      .required("schema_version", out.schema_version)
      .required("zone", out.zone)
      .required("_note", out._note)
      .required("library", out.library)
      .required("fog", out.fog)
      .required("camera", out.camera)
      .required("assets", out.assets)
      .required("map", out.map)
      .finish();
}

// ---------------------------------------------------------------------------------------------
// ZoneDocumentError

ZoneDocumentError ZoneDocumentError::read_failed(std::string path, std::string source) {
  // This factory and those below fill only the fields their kind's message uses and leave the rest
  // at their defaults. Equality compares all fields, so a stray value in an unused one would make
  // two otherwise equal errors differ.
  ZoneDocumentError e;
  e.kind = Kind::ReadFailed;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

ZoneDocumentError ZoneDocumentError::not_json(std::string path, std::string source) {
  ZoneDocumentError e;
  e.kind = Kind::NotJson;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

ZoneDocumentError ZoneDocumentError::unsupported_version(std::string path, std::string label, std::uint32_t found,
                                                         std::uint32_t supported) {
  ZoneDocumentError e;
  e.kind = Kind::UnsupportedVersion;
  e.path = std::move(path);
  e.label = std::move(label);
  e.found = found;
  e.supported = supported;
  return e;
}

ZoneDocumentError ZoneDocumentError::count_mismatch(std::string path, std::string label, std::string field,
                                                    std::uint64_t count, std::uint64_t declared) {
  // Also used for references, with 0 held against 1 declared when a required entry is absent.
  ZoneDocumentError e;
  e.kind = Kind::CountMismatch;
  e.path = std::move(path);
  e.label = std::move(label);
  e.field = std::move(field);
  e.count = count;
  e.declared = declared;
  return e;
}

ZoneDocumentError ZoneDocumentError::out_of_bound(std::string path, std::string label, std::string field,
                                                  std::int64_t held, std::int64_t bound) {
  ZoneDocumentError e;
  e.kind = Kind::OutOfBound;
  e.path = std::move(path);
  e.label = std::move(label);
  e.field = std::move(field);
  e.held = held;
  e.bound = bound;
  return e;
}

ZoneDocumentError ZoneDocumentError::not_admitted(std::string path, std::string label, std::string field,
                                                  std::string value, std::string admits) {
  ZoneDocumentError e;
  e.kind = Kind::NotAdmitted;
  e.path = std::move(path);
  e.label = std::move(label);
  e.field = std::move(field);
  e.value = std::move(value);
  e.admits = std::move(admits);
  return e;
}

ZoneDocumentError ZoneDocumentError::over_cap(std::string path, std::string label, std::uint64_t bytes,
                                              std::uint64_t cap) {
  // The byte count may be a lower bound and not the exact file size; read_capped_json explains
  // when.
  ZoneDocumentError e;
  e.kind = Kind::OverCap;
  e.path = std::move(path);
  e.label = std::move(label);
  e.bytes = bytes;
  e.cap = cap;
  return e;
}

// The placeholders are filled in order, so the argument lists must follow the wording. A layers
// value of 9 against a bound of 8 reads "field `layers` holds 9, outside the bound 8".
std::string ZoneDocumentError::to_string() const {
  switch (kind) {
    case Kind::ReadFailed:
    case Kind::NotJson: return fill("{}: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("{}: {} schema_version found {}, supported {}. The pack was written by a tool this build does not "
                  "know, and a document read at the wrong version is worse than one refused",
                  {path, label, std::to_string(found), std::to_string(supported)});
    case Kind::CountMismatch:
      return fill("{}: {} field `{}` holds {} values against the {} its own declared count asks for",
                  {path, label, field, std::to_string(count), std::to_string(declared)});
    case Kind::OutOfBound:
      return fill("{}: {} field `{}` holds {}, outside the bound {} this kind admits",
                  {path, label, field, std::to_string(held), std::to_string(bound)});
    case Kind::NotAdmitted:
      return fill("{}: {} field `{}` holds {}, and this kind admits only {}", {path, label, field, value, admits});
    case Kind::OverCap:
      return fill("{}: {} payload is {} bytes against the {}-byte cap. ADR-0026 \u00a7 Abuse: a byte cap per artifact "
                  "is enforced at bake time and again at load, so a decompression bomb fails the cap rather than the "
                  "process",
                  {path, label, std::to_string(bytes), std::to_string(cap)});
  }
  // Reached only by a kind with no case above.
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading and admission

std::expected<ZoneAssets, ZoneDocumentError> read_capped_json(const std::filesystem::path& path,
                                                              std::string_view label) {
  const std::string shown = document::display_path(path);
  auto meta = content_dir::metadata(path);
  if (!meta) return std::unexpected(ZoneDocumentError::read_failed(shown, meta.error().message()));
  // Refuses an oversized regular file before any of it is read. Exactly 16777216 bytes passes and
  // 16777217 does not. The size of anything but a regular file is not judged here; the bounded
  // read below limits it.
  if (meta->regular && meta->size > MAX_ZONE_DOCUMENT_BYTES) {
    return std::unexpected(ZoneDocumentError::over_cap(shown, std::string(label), meta->size, MAX_ZONE_DOCUMENT_BYTES));
  }
  // The read is bounded too: a file that grew since its metadata was read is still refused.
  auto bytes = fs::read_file_bounded(path.native(), MAX_ZONE_DOCUMENT_BYTES);
  if (!bytes) {
    // Only a FileTooLarge without a system error code counts as hitting the cap. With a code it is
    // the system's own failure and is reported as ReadFailed.
    if (bytes.error().kind == fs::IoKind::FileTooLarge && bytes.error().os_code == 0) {
      // The read stops at the cap, so the true length is unknown and starts as the smallest one
      // over it, 16777217. A fresh size replaces it only if larger: a file now at 20000000 bytes
      // reports that, while one that has shrunk or vanished keeps 16777217. The reported size
      // therefore always exceeds the cap.
      std::uint64_t length = MAX_ZONE_DOCUMENT_BYTES + 1;
      if (auto now = content_dir::metadata(path); now && now->size > length) length = now->size;
      return std::unexpected(ZoneDocumentError::over_cap(shown, std::string(label), length, MAX_ZONE_DOCUMENT_BYTES));
    }
    return std::unexpected(ZoneDocumentError::read_failed(shown, bytes.error().message()));
  }
  // Declared outside the block so that the parsed JSON tree is freed at the block's end and only
  // the decoded record lives on.
  ZoneAssets document;
  {
    // Swapping with an empty vector gives the buffer's memory back, which clear() need not do. Up
    // to 16 MiB is thus released before decoding starts.
    auto value = json::parse(std::span<const std::uint8_t>(*bytes), json::RECORD_PARSE_OPTIONS);
    // The bytes are not needed past the parse.
    std::vector<std::uint8_t>().swap(*bytes);
    if (!value) return std::unexpected(ZoneDocumentError::not_json(shown, value.error().to_string()));
    // Valid JSON with the wrong shape shares the NotJson kind; the source text says what did not
    // fit.
    if (auto st = json_read(*value, document); !st) {
      return std::unexpected(ZoneDocumentError::not_json(shown, st.error().to_string()));
    }
  }
  return document;
}

// The caller gets either a fully admitted document or an error, never a partly checked one. The
// order of the checks decides which fault is reported when there are several.
std::expected<ZoneAssets, ZoneDocumentError> admit_zone_assets(const std::filesystem::path& path) {
  auto read = read_capped_json(path, "zone_assets");
  if (!read) return std::unexpected(std::move(read.error()));
  ZoneAssets& doc = *read;
  const std::string shown = document::display_path(path);
  auto not_admitted = [&](std::string_view label, std::string field, std::string value, std::string admits) {
    return std::unexpected(ZoneDocumentError::not_admitted(shown, std::string(label), std::move(field),
                                                           std::move(value), std::move(admits)));
  };

  // Precedes the content rules, since those are written for this one version.
  if (doc.schema_version != ZONE_ASSETS_SCHEMA_VERSION) {
    return std::unexpected(
        ZoneDocumentError::unsupported_version(shown, "zone_assets", doc.schema_version, ZONE_ASSETS_SCHEMA_VERSION));
  }

  // Hash sets in place of linear searches: the same answers, in time linear in the document.
  std::unordered_set<std::string_view> asset_ids;
  // The set holds views of the ids, not copies, so doc.assets must not be altered while it is in
  // use.
  asset_ids.reserve(doc.assets.size());
  for (const ZoneAsset& asset : doc.assets) asset_ids.insert(asset.id);

  // The ground must be one of the zone's own assets. A miss is reported as a count: 0 matching
  // entries where 1 is needed.
  if (!asset_ids.contains(doc.library.ground)) {
    return std::unexpected(ZoneDocumentError::count_mismatch(shown, "library.ground", "library", 0, 1));
  }

  // One set serves all assets and is cleared for each, so a clip name is compared only with the
  // clips of the asset that borrows it.
  std::unordered_set<std::string_view> own_clips;
  for (const ZoneAsset& asset : doc.assets) {
    if (asset.borrowed_clips.empty()) continue;
    own_clips.clear();
    own_clips.insert(asset.clips.begin(), asset.clips.end());
    for (const BorrowedClips& borrowed : asset.borrowed_clips) {
      // A borrowing entry that lists no clips is refused; an asset that borrows nothing leaves the
      // entry out.
      if (borrowed.clips.empty()) {
        return std::unexpected(
            ZoneDocumentError::count_mismatch(shown, "borrowed_clips.clips", "assets.borrowed_clips", 0, 1));
      }
      // Finds the first clash in document order. If crow has its own clip idle and borrows walk
      // and idle, walk passes and the error names crow.idle.
      const auto again = std::find_if(borrowed.clips.begin(), borrowed.clips.end(),
                                      [&](const std::string& clip) { return own_clips.contains(clip); });
      if (again != borrowed.clips.end()) {
        return not_admitted("zone_assets", "assets.borrowed_clips.clips", fill("{}.{}", {asset.id, *again}),
                            "a clip name this asset does not already import itself");
      }
    }
  }

  // Holds the full names of own and borrowed clips alike, so the library may bind either. These
  // strings are built here and exist nowhere in the document, so the set owns them instead of
  // viewing them.
  std::unordered_set<std::string> qualified;
  for (const ZoneAsset& asset : doc.assets) {
    for (const std::string& clip : asset.clips) qualified.insert(fill("{}.{}", {asset.id, clip}));
    for (const BorrowedClips& borrowed : asset.borrowed_clips) {
      for (const std::string& clip : borrowed.clips) qualified.insert(fill("{}.{}", {asset.id, clip}));
    }
  }
  std::unordered_set<std::string_view> bound;
  bound.reserve(doc.library.clips.size());
  for (const ZoneClip& entry : doc.library.clips) {
    // Checked before the clip name, so an unknown asset is reported as such and not as a bad clip.
    if (!asset_ids.contains(entry.asset)) {
      return not_admitted("zone_assets", "library.clips.asset", entry.asset, "an asset id this zone's own list declares");
    }
    // The clip must start with its own asset's id and a dot. For asset crow, crow.idle passes,
    // while crowd.idle has a d where the dot belongs. The length comparison comes first and keeps
    // the index in range. The set alone would not do: it spans all assets, so gull.idle could be
    // found there under an entry for crow.
    const bool own = entry.clip.size() > entry.asset.size() && entry.clip.starts_with(entry.asset) &&
                     entry.clip[entry.asset.size()] == '.';
    if (!own || !qualified.contains(entry.clip)) {
      return not_admitted("zone_assets", "library.clips.clip", entry.clip, "a clip this asset's own clips array declares");
    }
    // The insert reports false when the name is already present, which is how a second binding of
    // one clip is caught.
    if (!bound.insert(entry.clip).second) {
      return not_admitted("zone_assets", "library.clips.clip", entry.clip,
                          "each clip bound once; the same clip twice binds nothing new");
    }
  }

  // The map checks its own rules without knowing the asset list, so the ids its placements use are
  // compared separately below.
  if (auto ok = doc.map.validate(path); !ok) return std::unexpected(std::move(ok.error()));

  // Labelled zone_map although the check sits here, because the member at fault belongs to the
  // map.
  for (const ScenePlacement& placement : doc.map.placements) {
    if (!asset_ids.contains(placement.asset)) {
      return not_admitted("zone_map", "map.placements.asset", placement.asset,
                          "an asset id this zone's own list declares");
    }
  }
  // Moves the document out from under doc and the sets of views. That is sound because none of
  // them is read again; destroying a view does not touch the text it pointed to.
  return std::move(*read);
}

}  // namespace sl_content
