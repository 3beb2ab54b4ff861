#pragma once
// Routine documents (the "routines" directory): one authored day of a non-player character, a
// timeline that must tile the day.
//
//   auto routine = RoutineDoc::load(data_root / "routines" / "dawn_shift.json");
//   routine->check_covers_day(world.ticks_per_day);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sl_content {

inline constexpr std::uint32_t ROUTINE_SCHEMA_VERSION = 1;

struct RoutineLocation {
  std::string tag;
  std::int32_t x_mm = 0;
  std::int32_t z_mm = 0;
  friend bool operator==(const RoutineLocation&, const RoutineLocation&) = default;
};

struct RoutineEntry {
  std::uint32_t start_tick_of_day = 0;
  std::uint32_t duration_ticks = 0;
  std::string state;
  std::string location_tag;
  std::optional<std::string> leaf;
  friend bool operator==(const RoutineEntry&, const RoutineEntry&) = default;
};

struct RoutineError {
  enum class Kind : std::uint8_t { Read, Parse, UnsupportedVersion, IdMismatch, Rule, DayCoverage };

  Kind kind = Kind::Read;
  std::string path;                 // Read, Parse, UnsupportedVersion, IdMismatch
  std::string source;               // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;          // UnsupportedVersion
  std::uint32_t supported = 0;      // UnsupportedVersion (always 1)
  std::string id;                   // IdMismatch (the declared id), Rule, DayCoverage
  std::string stem;                 // IdMismatch
  std::string message;              // Rule
  std::uint64_t covered = 0;        // DayCoverage
  std::uint32_t ticks_per_day = 0;  // DayCoverage

  std::string to_string() const;
  friend bool operator==(const RoutineError&, const RoutineError&) = default;
};

struct RoutineDoc {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string archetype;
  std::uint32_t jitter_span_ticks = 0;
  std::vector<RoutineLocation> locations;
  std::vector<RoutineEntry> entries;

  // Reads, decodes, checks the version, the id against the file stem and the rules.
  static std::expected<RoutineDoc, RoutineError> load(const std::filesystem::path& path);
  std::expected<void, RoutineError> validate() const;
  // DayCoverage unless the durations sum to exactly `ticks_per_day`.
  std::expected<void, RoutineError> check_covers_day(std::uint32_t ticks_per_day) const;

  friend bool operator==(const RoutineDoc&, const RoutineDoc&) = default;
};

}  // namespace sl_content
