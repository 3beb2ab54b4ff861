#pragma once
// The world header ("world.json"): which cell a content data directory describes and how its
// clock and calendar run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace sl_content {

inline constexpr std::uint32_t WORLD_HEADER_SCHEMA_VERSION = 2;
inline constexpr std::uint32_t HOURS_PER_DAY = 24;

struct WorldHeaderError {
  enum class Kind : std::uint8_t { Read, Parse, UnsupportedVersion, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse
  std::string source;           // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;      // UnsupportedVersion
  std::uint32_t supported = 0;  // UnsupportedVersion (always 2)
  std::string message;          // Unusable: the rule

  std::string to_string() const;
  friend bool operator==(const WorldHeaderError&, const WorldHeaderError&) = default;
};

struct WorldHeader {
  std::uint32_t schema_version = 0;
  std::uint16_t cell_id = 0;
  std::uint64_t origin_tick = 0;
  std::uint32_t ticks_per_day = 0;
  std::uint32_t days_per_season = 0;
  std::uint32_t seasons_per_year = 0;
  std::uint64_t world_seed = 0;
  std::int32_t bounds_mm = 0;
  std::string zone;
  std::uint16_t layer = 0;

  static std::expected<WorldHeader, WorldHeaderError> load(const std::filesystem::path& path);
  // The rules in order; the first failure as Unusable.
  std::expected<void, WorldHeaderError> validate() const;

  friend bool operator==(const WorldHeader&, const WorldHeader&) = default;
};

}  // namespace sl_content
