#pragma once
// The occluder map ("occluders.json"): boxes on the ground plane that hide what stands behind
// them, the two numbers of the vision rule, and a recorded hash of the rows.
//
//   OccluderMap map{1, 1000, 1500, "", {}};
//   map.content_hash = occluder_rows_hash_text(map.pitch_mm, map.target_reveal_height_mm, map.boxes);
//   map.validate();   // success: "628d2197b807ec18"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sl_content {

inline constexpr std::uint32_t OCCLUDER_SCHEMA_VERSION = 1;

struct OccluderBox {
  std::int32_t min_x_mm = 0;
  std::int32_t min_y_mm = 0;
  std::int32_t max_x_mm = 0;
  std::int32_t max_y_mm = 0;
  std::int32_t height_mm = 0;
  std::string note;
  friend bool operator==(const OccluderBox&, const OccluderBox&) = default;
};

struct OccluderError {
  enum class Kind : std::uint8_t { Read, Parse, UnknownSchemaVersion, HashMismatch, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read, Parse
  std::string source;           // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;      // UnknownSchemaVersion
  std::uint32_t supported = 0;  // UnknownSchemaVersion (always 1)
  std::string recorded;         // HashMismatch: content_hash as written
  std::string computed;         // HashMismatch: the 16-digit rows hash
  std::string detail;           // Unusable: the rule

  std::string to_string() const;
  friend bool operator==(const OccluderError&, const OccluderError&) = default;
};

// 64-bit FNV-1a over big-endian words: 1, pitch, reveal height, box count (saturated to 32 bits),
// then each box's bounds and height. Notes never enter the hash.
std::uint64_t occluder_rows_hash(std::int32_t pitch_mm, std::int32_t target_reveal_height_mm,
                                 const std::vector<OccluderBox>& boxes);
// The hash as 16 lower-case hexadecimal digits, zero-padded.
std::string occluder_rows_hash_text(std::int32_t pitch_mm, std::int32_t target_reveal_height_mm,
                                    const std::vector<OccluderBox>& boxes);

struct OccluderMap {
  std::uint32_t schema_version = 0;
  std::int32_t pitch_mm = 0;
  std::int32_t target_reveal_height_mm = 0;
  std::string content_hash;
  std::vector<OccluderBox> boxes;

  static std::expected<OccluderMap, OccluderError> load(const std::filesystem::path& path);
  // Row rules in order, then the recorded hash; does not look at schema_version.
  std::expected<void, OccluderError> validate() const;
  std::uint64_t rows_hash() const;

  friend bool operator==(const OccluderMap&, const OccluderMap&) = default;
};

}  // namespace sl_content
