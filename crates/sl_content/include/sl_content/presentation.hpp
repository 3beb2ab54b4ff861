#pragma once
// The presentation catalog ("presentation_catalog.json"): every appearance the server may
// disclose, its rules and its identity.
//
//   auto catalog = PresentationCatalog::load(data_root / "presentation_catalog.json");
//   if (!catalog) return fail(catalog.error().to_string());
//   CatalogBinding{catalog->identity(), catalog->ids()};
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sl_intent/presentation.hpp"
#include "sl_platform/json.hpp"

namespace sl_content {

inline constexpr std::uint32_t CATALOG_SCHEMA_VERSION = 1;
inline constexpr std::uint64_t CATALOG_DEFINITION_LIMIT = 65535;
inline constexpr std::size_t WORN_PIECE_LIMIT = 24;

enum class GroundAnchor : std::uint8_t { Feet, Centre };

// "feet" or "centre".
std::string_view as_str(GroundAnchor anchor) noexcept;

struct WornPiece {
  std::string slot;
  std::string asset;
  friend bool operator==(const WornPiece&, const WornPiece&) = default;
};

struct PresentationDef {
  std::uint16_t id = 0;
  std::string semantic;
  std::int32_t height_mm = 0;
  GroundAnchor ground_anchor = GroundAnchor::Feet;
  std::string default_clip;
  std::vector<WornPiece> wears;
  friend bool operator==(const PresentationDef&, const PresentationDef&) = default;
};

struct CatalogError {
  enum class Kind : std::uint8_t { Read, Parse, UnknownSchemaVersion, TooManyDefinitions, Invalid };

  Kind kind = Kind::Read;
  std::string path;        // Read, Parse
  std::string detail;      // Read, Parse (the system's or the reader's text), Invalid (the rule)
  std::uint32_t found = 0;      // UnknownSchemaVersion
  std::uint32_t supported = 0;  // UnknownSchemaVersion (always 1)
  std::uint64_t count = 0;      // TooManyDefinitions
  std::uint64_t limit = 0;      // TooManyDefinitions (always 65535)
  std::string catalog_id;       // Invalid: the catalog's id as stored

  std::string to_string() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

struct PresentationCatalog {
  std::uint32_t schema_version = 0;
  std::string catalog_id;
  std::uint32_t catalog_version = 0;
  std::vector<PresentationDef> definitions;

  // Reads, decodes, checks the version and validates the document at `path`.
  static std::expected<PresentationCatalog, CatalogError> load(const std::filesystem::path& path);
  // The catalog's rules in order; the first failure. Does not look at schema_version.
  std::expected<void, CatalogError> validate() const;
  // FNV-1a over the definitions in ascending id order (validate first).
  sl_intent::CatalogIdentity identity() const;
  // The non-zero ids, ascending.
  std::vector<sl_intent::PresentationDefId> ids() const;
  bool has_id(sl_intent::PresentationDefId id) const;
  // The written form: keys in declaration order, `wears` always present, anchors as names.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const PresentationCatalog&, const PresentationCatalog&) = default;
};

}  // namespace sl_content
