/*
 * Loads the header that describes one world cell: its calendar, seed, extent and zone.
 * WorldHeader::load reads the text, decodes it, compares the schema version and then runs
 * validate, stopping at the first failure with a WorldHeaderError whose kind names the stage.
 * Calendar rules in validate guard later divisions, so a header built by other means needs the
 * same call before its calendar is used.
 */
#include "sl_platform/text.hpp"
#include "sl_content/world.hpp"

#include "document.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

std::unexpected<WorldHeaderError> unusable(std::string message) {
  WorldHeaderError e;
  e.kind = WorldHeaderError::Kind::Unusable;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

}  // namespace

// Every member is required, so a header cannot fall back on a default for a value left out.
json::Status json_read(const json::Value& v, WorldHeader& out) {
  return json::RecordReader(v, "WorldHeader", STRICT)
      .required("schema_version", out.schema_version)
      .required("cell_id", out.cell_id)
      .required("origin_tick", out.origin_tick)
      .required("ticks_per_day", out.ticks_per_day)
      .required("days_per_season", out.days_per_season)
      .required("seasons_per_year", out.seasons_per_year)
      .required("world_seed", out.world_seed)
      .required("bounds_mm", out.bounds_mm)
      .required("zone", out.zone)
      .required("layer", out.layer)
      .finish();
}

std::string WorldHeaderError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read world header {}: {}", {path, source});
    case Kind::Parse: return fill("world header {} is not valid: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("world header schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::Unusable: return fill("world header is unusable: {}", {message});
  }
  return {};
}

std::expected<WorldHeader, WorldHeaderError> WorldHeader::load(const std::filesystem::path& path) {
  WorldHeaderError e;
  e.path = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    e.kind = WorldHeaderError::Kind::Read;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto header = document::decode<WorldHeader>(*text);
  if (!header) {
    e.kind = WorldHeaderError::Kind::Parse;
    e.source = std::move(header.error());
    return std::unexpected(std::move(e));
  }
  // A header of another version with other members already failed in the decode as Parse; this
  // catches one that has the same shape.
  if (header->schema_version != WORLD_HEADER_SCHEMA_VERSION) {
    WorldHeaderError v;
    v.kind = WorldHeaderError::Kind::UnsupportedVersion;
    v.found = header->schema_version;
    v.supported = WORLD_HEADER_SCHEMA_VERSION;
    return std::unexpected(std::move(v));
  }
  if (auto valid = header->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*header);
}

std::expected<void, WorldHeaderError> WorldHeader::validate() const {
  // Has to come first: 0 leaves no remainder and would pass the whole-hours test below.
  if (ticks_per_day == 0) {
    return unusable("ticks_per_day is 0; a day of no ticks makes every calendar value a division by zero");
  }
  // Each hour must have the same whole number of ticks. Taking 24 hours, 48000 ticks give 2000 an
  // hour, while 1000 would leave 16 over.
  if (ticks_per_day % HOURS_PER_DAY != 0) {
    return unusable(fill("ticks_per_day {} is not a whole number of the {} hours in a day, so hour_of_day would lose "
                         "ticks at the last hour",
                         {std::to_string(ticks_per_day), std::to_string(HOURS_PER_DAY)}));
  }
  if (days_per_season == 0 || seasons_per_year == 0) {
    return unusable(fill("days_per_season {} and seasons_per_year {} must both be at least 1",
                         {std::to_string(days_per_season), std::to_string(seasons_per_year)}));
  }
  // A half-extent of 1 is the smallest accepted.
  if (bounds_mm < 1) {
    return unusable(fill("bounds_mm is {}; the playable square needs a positive half-extent", {std::to_string(bounds_mm)}));
  }
  if (sl_platform::text::is_blank(zone)) return unusable("zone is empty; a cell owns one authored zone (ADR-0041 decision 1)");
  // The zone is a bare name, so both separators are refused on every platform, along with a
  // leading dot, which covers "..". A dot further in passes: "harbor.v2" is accepted, ".harbor"
  // and "a/b" are not.
  if (zone.find('/') != std::string::npos || zone.find('\\') != std::string::npos || zone.starts_with('.')) {
    return unusable(fill("zone {} is a path rather than the stem of a document under data/zones/",
                         {sl_platform::text::quoted(zone)}));
  }
  return {};
}

}  // namespace sl_content
