#pragma once
// The terrain map ("terrain.json"): the movement-cost field of one cell.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sl_content {

inline constexpr std::uint32_t TERRAIN_SCHEMA_VERSION = 1;
// The highest terrain cost; 0 marks a rectangle impassable.
inline constexpr std::uint8_t TERRAIN_COST_CEILING = 4;

struct TerrainRegion {
  std::int32_t min_x_mm = 0;
  std::int32_t min_y_mm = 0;
  std::int32_t max_x_mm = 0;
  std::int32_t max_y_mm = 0;
  std::uint8_t cost = 0;
  std::string note;
  friend bool operator==(const TerrainRegion&, const TerrainRegion&) = default;
};

struct TerrainError {
  enum class Kind : std::uint8_t { Read, Parse, UnsupportedVersion, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse
  std::string source;           // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;      // UnsupportedVersion
  std::uint32_t supported = 0;  // UnsupportedVersion (always 1)
  std::string message;          // Unusable: the rule

  std::string to_string() const;
  friend bool operator==(const TerrainError&, const TerrainError&) = default;
};

struct TerrainMap {
  std::uint32_t schema_version = 0;
  std::int32_t pitch_mm = 0;
  std::uint8_t default_cost = 0;
  std::vector<TerrainRegion> regions;

  static std::expected<TerrainMap, TerrainError> load(const std::filesystem::path& path);
  // Does not look at schema_version.
  std::expected<void, TerrainError> validate() const;

  friend bool operator==(const TerrainMap&, const TerrainMap&) = default;
};

}  // namespace sl_content
