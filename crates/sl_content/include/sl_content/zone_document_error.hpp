#pragma once
// The error of a zone asset document and of the zone map inside it (the bounded read, the
// document's admission and the map's rules), part of sl_content/asset. Kept in a header of its own
// because the zone map (sl_content/zone) reports it and the zone asset document holds a zone map.
#include <cstdint>
#include <string>

namespace sl_content {

// The largest zone asset document file that is read.
inline constexpr std::uint64_t MAX_ZONE_DOCUMENT_BYTES = 16777216;

// ZoneDocumentError
// Every kind names the document's path as displayed; content refusals also name a label (the
// document that refused, "zone_assets" or "zone_map", or a dotted member name) and the dotted
// member at fault.
struct ZoneDocumentError {
  enum class Kind : std::uint8_t {
    ReadFailed,
    NotJson,
    UnsupportedVersion,
    CountMismatch,
    OutOfBound,
    NotAdmitted,
    OverCap,
  };

  Kind kind = Kind::ReadFailed;
  std::string path;
  std::string source;            // ReadFailed: the system's text; NotJson: the JSON reader's message
  std::string label;             // every kind but ReadFailed and NotJson
  std::string field;             // CountMismatch, OutOfBound, NotAdmitted
  std::uint32_t found = 0;       // UnsupportedVersion
  std::uint32_t supported = 0;   // UnsupportedVersion
  std::uint64_t count = 0;       // CountMismatch: the number held
  std::uint64_t declared = 0;    // CountMismatch
  std::int64_t held = 0;         // OutOfBound
  std::int64_t bound = 0;        // OutOfBound
  std::string value;             // NotAdmitted: the offending value
  std::string admits;            // NotAdmitted: the rule
  std::uint64_t bytes = 0;       // OverCap
  std::uint64_t cap = 0;         // OverCap

  static ZoneDocumentError read_failed(std::string path, std::string source);
  static ZoneDocumentError not_json(std::string path, std::string source);
  static ZoneDocumentError unsupported_version(std::string path, std::string label, std::uint32_t found,
                                               std::uint32_t supported);
  static ZoneDocumentError count_mismatch(std::string path, std::string label, std::string field, std::uint64_t count,
                                          std::uint64_t declared);
  static ZoneDocumentError out_of_bound(std::string path, std::string label, std::string field, std::int64_t held,
                                        std::int64_t bound);
  static ZoneDocumentError not_admitted(std::string path, std::string label, std::string field, std::string value,
                                        std::string admits);
  static ZoneDocumentError over_cap(std::string path, std::string label, std::uint64_t bytes, std::uint64_t cap);

  // The message of the kind, e.g. "{path}: {label} field `{field}` holds {held}, outside the bound
  // {bound} this kind admits".
  std::string to_string() const;

  friend bool operator==(const ZoneDocumentError&, const ZoneDocumentError&) = default;
};

}  // namespace sl_content
