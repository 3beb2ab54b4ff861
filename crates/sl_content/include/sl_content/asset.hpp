#pragma once
// sl_content/asset: the zone asset document ("zones/<zone>.json"): the zone's own asset list with
// the clips each asset imports or borrows, its library, fog, camera and, as `map`, its zone map;
// the bounded reader of the file and the document's admission, which resolves every name inside
// the one document.
//
//   auto assets = admit_zone_assets(root / "zones" / "green.json");
//   if (!assets) return fail(assets.error().to_string());
//   // ".../green.json: zone_assets field `library.clips.clip` holds a.c, and this kind admits
//   //  only each clip bound once; the same clip twice binds nothing new"
//
// Every record is decoded as an object or as an array of its values in declared order; a member
// given twice or not declared is refused. Nothing encodes these records.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_content/zone.hpp"
#include "sl_content/zone_document_error.hpp"

namespace sl_content {

inline constexpr std::uint32_t ZONE_ASSETS_SCHEMA_VERSION = 6;

struct ZoneClip {
  std::string asset;
  std::string clip;  // "{asset}.{clip name}"
  friend bool operator==(const ZoneClip&, const ZoneClip&) = default;
};

struct ZoneLibrary {
  std::string ground;
  std::vector<ZoneClip> clips;
  friend bool operator==(const ZoneLibrary&, const ZoneLibrary&) = default;
};

struct ZoneFog {
  std::uint32_t colour_rgb = 0;
  std::string why;
  friend bool operator==(const ZoneFog&, const ZoneFog&) = default;
};

struct ZoneCamera {
  std::string rig;
  std::string why;
  friend bool operator==(const ZoneCamera&, const ZoneCamera&) = default;
};

struct BorrowedClips {
  std::string pack;
  std::string member;
  std::vector<std::string> clips;
  std::string why;
  friend bool operator==(const BorrowedClips&, const BorrowedClips&) = default;
};

// ZoneAsset
// `clips`, `borrowed_clips` and `binds_to` are empty when absent (object form only).
struct ZoneAsset {
  std::string id;
  std::string kind;
  std::string pack;
  std::string member;
  std::vector<std::string> clips;
  std::vector<BorrowedClips> borrowed_clips;
  std::vector<std::string> binds_to;
  std::string material_operation;
  std::string why;
  friend bool operator==(const ZoneAsset&, const ZoneAsset&) = default;
};

// ZoneAssets
// The whole document, members in declared order.
struct ZoneAssets {
  std::uint32_t schema_version = 0;
  std::string zone;
  std::string _note;
  ZoneLibrary library;
  ZoneFog fog;
  ZoneCamera camera;
  std::vector<ZoneAsset> assets;
  ZoneMap map;
  friend bool operator==(const ZoneAssets&, const ZoneAssets&) = default;
};

// read_capped_json
// Reads the file at `path` and decodes it as one zone asset document. The file's metadata first
// (ReadFailed); a length above MAX_ZONE_DOCUMENT_BYTES is OverCap before anything is read; the
// read itself never takes more than the cap plus one byte, so a file that grows meanwhile is
// OverCap too (ReadFailed for any other read failure); then the decoding (NotJson). `label` names
// the document in an OverCap refusal.
std::expected<ZoneAssets, ZoneDocumentError> read_capped_json(const std::filesystem::path& path,
                                                              std::string_view label);

// admit_zone_assets
// Reads (read_capped_json with "zone_assets") and admits the document at `path`: version 6, the
// ground, every borrowing, the library's clips, the zone map's rules, the map's placements, in
// that order; the first refusal is returned. On success the document comes back whole.
std::expected<ZoneAssets, ZoneDocumentError> admit_zone_assets(const std::filesystem::path& path);

}  // namespace sl_content
