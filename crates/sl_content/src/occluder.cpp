/*
 * Loads the authored occluder boxes and refuses a set whose values or recorded hash do not hold.
 * OccluderMap::load reads and decodes the text, compares the schema version and calls validate,
 * which checks the ranges and then hashes the rows again to compare the result with content_hash.
 * The hash functions take plain values instead of a map, so a hash can be computed before a map
 * exists. All failures travel as OccluderError, with kind choosing the fields that to_string
 * prints.
 */
#include "sl_platform/text.hpp"
#include "sl_content/occluder.hpp"

#include <limits>

#include "document.hpp"
#include "fnv.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

// Refuse turns a member that the reader does not list into an error, so a misspelled or extra
// member cannot slip by unnoticed.
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

std::unexpected<OccluderError> unusable(std::string detail) {
  OccluderError e;
  e.kind = OccluderError::Kind::Unusable;
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

}  // namespace

json::Status json_read(const json::Value& v, OccluderBox& out) {
  return json::RecordReader(v, "OccluderBox", STRICT)
      .required("min_x_mm", out.min_x_mm)
      .required("min_y_mm", out.min_y_mm)
      .required("max_x_mm", out.max_x_mm)
      .required("max_y_mm", out.max_y_mm)
      .required("height_mm", out.height_mm)
      .required("note", out.note)
      .finish();
}

json::Status json_read(const json::Value& v, OccluderMap& out) {
  return json::RecordReader(v, "OccluderMap", STRICT)
      .required("schema_version", out.schema_version)
      .required("pitch_mm", out.pitch_mm)
      .required("target_reveal_height_mm", out.target_reveal_height_mm)
      .required("content_hash", out.content_hash)
      .required("boxes", out.boxes)
      .finish();
}

std::string OccluderError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read occluders {}: {}", {path, source});
    case Kind::Parse: return fill("occluders {} are not valid: {}", {path, source});
    case Kind::UnknownSchemaVersion:
      return fill("occluder schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::HashMismatch:
      return fill(
          "the occluder set records content_hash {} and its own rows hash to {}. Occluders are authored data with a "
          "recorded hash (ADR-0033 decision 4): a set whose hash does not match the rows beside it is either an "
          "edit nobody rebaked or a set this server did not author",
          {recorded, computed});
    case Kind::Unusable: return fill("the occluder set is unusable: {}", {detail});
  }
  return {};
}

// Feeds the numbers to FNV-1a as 32-bit words in a fixed order: a leading constant, the two map
// values, the box count, then five words per box. Changing that order or adding a word changes the
// result for existing sets and so invalidates their recorded hashes. The order of the boxes
// matters, while their notes are left out, so rewording a note keeps the hash.
std::uint64_t occluder_rows_hash(std::int32_t pitch_mm, std::int32_t target_reveal_height_mm,
                                 const std::vector<OccluderBox>& boxes) {
  Fnv1a64 h;
  // A fixed word, independent of the map's schema_version member.
  h.be32(std::uint32_t{1});
  h.be32(pitch_mm);
  h.be32(target_reveal_height_mm);
  const std::uint64_t count = boxes.size();
  // The count is capped instead of cut to its low 32 bits, which would make 2^32 boxes hash with a
  // count of 0.
  h.be32(count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(count));
  for (const OccluderBox& b : boxes) {
    h.be32(b.min_x_mm);
    h.be32(b.min_y_mm);
    h.be32(b.max_x_mm);
    h.be32(b.max_y_mm);
    h.be32(b.height_mm);
  }
  return h.value();
}

std::string occluder_rows_hash_text(std::int32_t pitch_mm, std::int32_t target_reveal_height_mm,
                                    const std::vector<OccluderBox>& boxes) {
  const std::uint64_t hash = occluder_rows_hash(pitch_mm, target_reveal_height_mm, boxes);
  std::string out(16, '0');
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Writes four bits at a time from the right: for 0x2f, i = 0 puts 'f' at index 15, i = 1 puts
  // '2' at index 14, and the rest become '0'. The text therefore has 16 lower-case digits, leading
  // zeros included.
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = DIGITS[(hash >> (4 * i)) & 0xf];
  return out;
}

std::uint64_t OccluderMap::rows_hash() const { return occluder_rows_hash(pitch_mm, target_reveal_height_mm, boxes); }

std::expected<OccluderMap, OccluderError> OccluderMap::load(const std::filesystem::path& path) {
  // Shared by the read and parse failures, which both print the path; the version failure builds
  // its own error without one.
  OccluderError e;
  e.path = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    e.kind = OccluderError::Kind::Read;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto map = document::decode<OccluderMap>(*text);
  if (!map) {
    e.kind = OccluderError::Kind::Parse;
    e.source = std::move(map.error());
    return std::unexpected(std::move(e));
  }
  if (map->schema_version != OCCLUDER_SCHEMA_VERSION) {
    OccluderError v;
    v.kind = OccluderError::Kind::UnknownSchemaVersion;
    v.found = map->schema_version;
    v.supported = OCCLUDER_SCHEMA_VERSION;
    return std::unexpected(std::move(v));
  }
  if (auto valid = map->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*map);
}

// The hash is compared last, so a bad range or a blank note is reported as such even when the hash
// is stale too.
std::expected<void, OccluderError> OccluderMap::validate() const {
  if (pitch_mm < 1) {
    return unusable(fill("pitch_mm is {}; a height column of no width has no occlusion to sample",
                         {std::to_string(pitch_mm)}));
  }
  if (target_reveal_height_mm < 1) {
    return unusable(fill("target_reveal_height_mm is {}; a target revealed at ground level is revealed through every "
                         "rise, and this is the one authored tolerance the rule has (ADR-0033 decision 3)",
                         {std::to_string(target_reveal_height_mm)}));
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const OccluderBox& b = boxes[i];
    const std::string index = std::to_string(i);
    // Equal corners pass: a box from 500 to 500 is accepted, and one from 501 to 500 is refused.
    if (b.min_x_mm > b.max_x_mm || b.min_y_mm > b.max_y_mm) {
      return unusable(fill("occluder {} is inverted: it covers no column and would read as authored cover that is "
                           "not there",
                           {index}));
    }
    if (b.height_mm < 1) {
      return unusable(fill("occluder {} is {} mm high; an occluder that rises nowhere hides nothing and is a row "
                           "nobody meant to author",
                           {index, std::to_string(b.height_mm)}));
    }
    if (sl_platform::text::is_blank(b.note)) {
      return unusable(fill("occluder {} carries no note; an authored wall nobody named is a vision change nobody can "
                           "review",
                           {index}));
    }
  }
  const std::string computed = occluder_rows_hash_text(pitch_mm, target_reveal_height_mm, boxes);
  // This compares text, so a content_hash with upper-case digits or without its leading zeros is a
  // mismatch even if its value is the same.
  if (computed != content_hash) {
    OccluderError e;
    e.kind = OccluderError::Kind::HashMismatch;
    e.recorded = content_hash;
    e.computed = computed;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace sl_content
