#pragma once
// The population manifest ("population.json"): how many residents of each archetype a cell boots
// with, and the arithmetic that scales those counts to another total.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sl_content {

inline constexpr std::uint32_t POPULATION_SCHEMA_VERSION = 1;

struct PopulationEntry {
  std::string archetype;
  std::uint32_t count = 0;
  friend bool operator==(const PopulationEntry&, const PopulationEntry&) = default;
};

struct PopulationError {
  enum class Kind : std::uint8_t { Read, Parse, UnsupportedVersion, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse
  std::string source;           // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;      // UnsupportedVersion
  std::uint32_t supported = 0;  // UnsupportedVersion (always 1)
  std::string message;          // Unusable: the rule

  std::string to_string() const;
  friend bool operator==(const PopulationError&, const PopulationError&) = default;
};

struct PopulationManifest {
  std::uint32_t schema_version = 0;
  std::vector<PopulationEntry> entries;

  static std::expected<PopulationManifest, PopulationError> load(const std::filesystem::path& path);
  std::expected<void, PopulationError> validate() const;
  // The sum of all counts.
  std::uint64_t total() const noexcept;
  // A new manifest whose counts keep the proportions of these, floored, summing to exactly
  // `target` (the remainder goes to the last entry). Never fails; does not validate.
  PopulationManifest scaled_to(std::uint32_t target) const;

  friend bool operator==(const PopulationManifest&, const PopulationManifest&) = default;
};

}  // namespace sl_content
