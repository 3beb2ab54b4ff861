#pragma once
// The spectate channel floors ("spectate_channels.json"): a minimum relay delay per channel class,
// and the worst-case byte rate and relay queue length every relay is budgeted for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_platform/json.hpp"

namespace sl_content {

inline constexpr std::uint32_t SPECTATE_SCHEMA_VERSION = 1;
inline constexpr std::string_view SPECTATE_FILE_NAME = "spectate_channels.json";

enum class ChannelClass : std::uint8_t { Casual, Competitive };

// "casual" or "competitive"; also the display form.
std::string_view as_str(ChannelClass channel_class) noexcept;

struct ChannelFloor {
  ChannelClass channel_class = ChannelClass::Casual;  // the document's "class"
  std::uint32_t delay_s = 0;
  std::string why;
  friend bool operator==(const ChannelFloor&, const ChannelFloor&) = default;
};

struct SpectateError {
  enum class Kind : std::uint8_t { Read, Parse, UnsupportedVersion, Unusable };

  Kind kind = Kind::Read;
  std::string path;             // Read: the full path; Parse: the file name
  std::string source;           // Read: the system's text; Parse: the reader's message
  std::uint32_t found = 0;      // UnsupportedVersion
  std::uint32_t supported = 0;  // UnsupportedVersion (always 1)
  std::string message;          // Unusable: the rule

  std::string to_string() const;
  friend bool operator==(const SpectateError&, const SpectateError&) = default;
};

struct SpectateChannels {
  std::uint32_t schema_version = 0;
  std::string _note;
  std::uint64_t worst_case_bytes_per_s = 0;
  std::string worst_case_why;
  std::uint32_t relay_queue_frames = 0;
  std::string relay_queue_why;
  std::vector<ChannelFloor> channels;

  // "spectate_channels.json" under the content data directory.
  static std::expected<SpectateChannels, SpectateError> load(const std::filesystem::path& content_dir);
  static std::expected<SpectateChannels, SpectateError> load_file(const std::filesystem::path& path);
  static std::expected<SpectateChannels, SpectateError> parse(std::string_view text);
  std::expected<void, SpectateError> validate() const;
  // The serialised form: keys in declaration order, classes as their names.
  sl_platform::json::Value to_json() const;

  friend bool operator==(const SpectateChannels&, const SpectateChannels&) = default;
};

}  // namespace sl_content
