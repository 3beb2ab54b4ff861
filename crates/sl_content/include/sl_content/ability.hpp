#pragma once
// sl_content/ability: one ability per document of the "abilities" directory: a near strike shape,
// a far projectile shape that starts where the strike stops, their damages and a cooldown.
//
//   auto fire = Ability::load(root / "abilities" / "fire.json");
//   if (!fire) return fail(fire.error().to_string());  // "ability fire is unusable: cooldown_ticks is 0; ..."
//
// The record is decoded straight from the text, as an object or as an array of its eight values
// in declared order; a member given twice is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "sl_platform/json.hpp"

namespace sl_content {

inline constexpr std::uint32_t ABILITY_SCHEMA_VERSION = 1;

// AbilityError
// The failure of one ability file. Each kind carries what its message shows.
struct AbilityError {
  enum class Kind : std::uint8_t { Read, Parse, Version, StemMismatch, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse: the file's path as displayed
  std::string source;           // Read: the system's text; Parse: the JSON reader's message
  std::uint32_t found = 0;      // Version
  std::uint32_t supported = 0;  // Version (always 1)
  std::string stem;             // StemMismatch
  std::string id;               // StemMismatch, Unusable: the id as written
  std::string reason;           // Unusable

  // "cannot read ability {path}: {source}", "ability {path} is not valid: {source}",
  // "ability schema_version {found} is not readable by this binary (supports {supported})",
  // "ability file {stem}.json declares id {id}; the stem and the id are one name",
  // "ability {id} is unusable: {reason}".
  std::string to_string() const;

  friend bool operator==(const AbilityError&, const AbilityError&) = default;
};

// Ability
// One ability document; members in their declared (and written) order.
struct Ability {
  std::uint32_t schema_version = 0;
  std::string id;
  std::int32_t strike_range_mm = 0;
  std::int32_t strike_damage = 0;
  std::int32_t projectile_range_mm = 0;
  std::int32_t projectile_damage = 0;
  std::int32_t projectile_speed_mm_per_tick = 0;
  std::uint32_t cooldown_ticks = 0;

  // Ability::load
  // Reads the file whole as UTF-8 (Read), decodes the record (Parse), checks the version
  // (Version), validates (Unusable) and compares the file's stem with `id` (StemMismatch).
  static std::expected<Ability, AbilityError> load(const std::filesystem::path& path);

  // Ability::validate
  // The rules in their fixed order; the first failure as Unusable.
  std::expected<void, AbilityError> validate() const;

  // The written form: an object with the eight members in declared order.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const Ability&, const Ability&) = default;
};

}  // namespace sl_content
