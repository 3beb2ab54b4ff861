#pragma once
// sl_content/house: the house creation document ("house_creation.json"): the rules a proposed
// house name must meet and the trinity, the fixed-width roster of a house.
//
//   auto rules = HouseCreation::load(root / "house_creation.json");
//   if (!rules) return fail(rules.error().to_string());
//   // "invalid house-creation document: the trinity authors 2 member(s); decision row 129 pins 3, ..."
//
// Each of the three records is decoded straight from the text, as an object or as an array of its
// values in declared order; a member given twice is refused.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sl_platform/json.hpp"

namespace sl_content {

inline constexpr std::uint32_t HOUSE_CREATION_SCHEMA_VERSION = 1;
// The number of members of a house's roster.
inline constexpr std::size_t TRINITY_WIDTH = 3;

// HouseCreationError
struct HouseCreationError {
  enum class Kind : std::uint8_t { Read, Parse, Version, Invalid };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse: the path as displayed
  std::string source;           // Read: the system's text; Parse: the JSON reader's message
  std::uint32_t found = 0;      // Version
  std::uint32_t supported = 0;  // Version (always 1)
  std::string reason;           // Invalid

  // "{path}: {source}" (Read, Parse), "house-creation schema version {found}, this build reads
  // {supported}", "invalid house-creation document: {reason}".
  std::string to_string() const;

  friend bool operator==(const HouseCreationError&, const HouseCreationError&) = default;
};

struct NameRules {
  std::uint32_t min_chars = 0;
  std::uint32_t max_chars = 0;
  std::string allowed_chars;
  std::vector<std::string> reserved;
  std::vector<std::string> filtered;

  friend bool operator==(const NameRules&, const NameRules&) = default;
};

struct TrinityMember {
  std::string role;
  std::string archetype;

  friend bool operator==(const TrinityMember&, const TrinityMember&) = default;
};

// HouseCreation
// The document; members in their declared (and written) order.
struct HouseCreation {
  std::uint32_t schema_version = 0;
  std::string _note;
  NameRules name;
  std::vector<TrinityMember> trinity;

  // HouseCreation::load
  // Reads the file whole as UTF-8 (Read), decodes it (Parse), checks the version (Version) and
  // validates it (Invalid).
  static std::expected<HouseCreation, HouseCreationError> load(const std::filesystem::path& path);

  // HouseCreation::validate
  // The rules in their fixed order, the roster's width first; the first failure as Invalid.
  // Whether the trinity's archetypes exist is the content pack's check.
  std::expected<void, HouseCreationError> validate() const;

  // The written form: {schema_version, _note, name {five members}, trinity [{role, archetype}]}.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const HouseCreation&, const HouseCreation&) = default;
};

}  // namespace sl_content
