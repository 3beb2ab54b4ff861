#pragma once
// sl_content/archetype: one kind of actor per document of the "archetypes" directory: how fast it
// walks and sprints, how far it sees, its health, hit volume and presentation definition.
//
//   auto orc = Archetype::load(root / "archetypes" / "orc.json");
//   if (!orc) return fail(orc.error().to_string());  // "archetype orc is unusable: leg_ticks is 0; ..."
//   orc->to_json();                                   // the eleven members in declared order
//
// The document is read as a generic JSON value first, so a member given twice keeps its last
// value; the version is probed on that value before the record is decoded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "sl_platform/json.hpp"

namespace sl_content {

inline constexpr std::uint32_t ARCHETYPE_SCHEMA_VERSION = 5;
// A sprint is at least the walk: the least `sprint_scale_permille`.
inline constexpr std::int32_t WALK_PERMILLE = 1000;

// ArchetypeError
// The failure of one archetype file. Each kind carries what its message shows.
struct ArchetypeError {
  enum class Kind : std::uint8_t { Read, Parse, Version, StemMismatch, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse: the file's path as displayed
  std::string source;           // Read: the system's text; Parse: the JSON reader's message
  std::uint32_t found = 0;      // Version
  std::uint32_t supported = 0;  // Version (always 5)
  std::string stem;             // StemMismatch
  std::string id;               // StemMismatch, Unusable: the id as written
  std::string reason;           // Unusable

  // "cannot read archetype {path}: {source}", "archetype {path} is not valid: {source}",
  // "archetype schema_version {found} is not readable by this binary (supports {supported})",
  // "archetype file {stem}.json declares id {id}; the stem and the id are one name",
  // "archetype {id} is unusable: {reason}".
  std::string to_string() const;

  friend bool operator==(const ArchetypeError&, const ArchetypeError&) = default;
};

// Archetype
// One archetype document; members in their declared (and written) order.
struct Archetype {
  std::uint32_t schema_version = 0;
  std::string id;
  std::int32_t speed_mm_per_tick = 0;
  std::uint32_t leg_ticks = 0;
  std::int32_t spacing_mm = 0;
  std::int32_t sight_range_mm = 0;
  std::int32_t eye_height_mm = 0;
  std::int32_t max_health = 0;
  std::int32_t hit_volume_mm = 0;
  std::uint16_t presentation = 0;
  std::int32_t sprint_scale_permille = 0;

  // Archetype::load
  // Reads the file whole as UTF-8 (Read), reads one generic JSON value (Parse), probes the
  // version (Version; anything but an unsigned integer that fits 32 bits counts as 0), decodes the
  // record (Parse), validates it (Unusable) and compares the file's stem with `id`
  // (StemMismatch).
  static std::expected<Archetype, ArchetypeError> load(const std::filesystem::path& path);

  // Archetype::validate
  // The rules in their fixed order (not member order); the first failure as Unusable.
  std::expected<void, ArchetypeError> validate() const;

  // The written form: an object with the eleven members in declared order.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const Archetype&, const Archetype&) = default;
};

}  // namespace sl_content
