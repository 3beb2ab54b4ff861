/*
 * Loads a terrain map from JSON: a cell pitch, a default cost and rectangles that carry their own
 * cost. TerrainMap::load reads the bytes, decodes them through the json_read overloads, compares
 * the schema version and calls validate, and a map is returned only when all four steps succeed.
 * Errors name their stage through kind, which tells to_string which of the other fields to print.
 */
#include "sl_platform/text.hpp"
#include "sl_content/terrain.hpp"

#include "document.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

// Refusing unknown members turns a misspelt key into a Parse error.
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

std::unexpected<TerrainError> unusable(std::string message) {
  TerrainError e;
  e.kind = TerrainError::Kind::Unusable;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

}  // namespace

json::Status json_read(const json::Value& v, TerrainRegion& out) {
  return json::RecordReader(v, "TerrainRegion", STRICT)
      .required("min_x_mm", out.min_x_mm)
      .required("min_y_mm", out.min_y_mm)
      .required("max_x_mm", out.max_x_mm)
      .required("max_y_mm", out.max_y_mm)
      .required("cost", out.cost)
      .required("note", out.note)
      .finish();
}

json::Status json_read(const json::Value& v, TerrainMap& out) {
  return json::RecordReader(v, "TerrainMap", STRICT)
      .required("schema_version", out.schema_version)
      .required("pitch_mm", out.pitch_mm)
      .required("default_cost", out.default_cost)
      .required("regions", out.regions)
      .finish();
}

std::string TerrainError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read terrain {}: {}", {path, source});
    case Kind::Parse: return fill("terrain {} is not valid: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("terrain schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::Unusable: return fill("terrain is unusable: {}", {message});
  }
  return {};
}

std::expected<TerrainMap, TerrainError> TerrainMap::load(const std::filesystem::path& path) {
  // One error object serves both the read and the decode failure, since both report the path. The
  // version error is built afresh because its message uses found and supported only.
  TerrainError e;
  e.path = document::display_path(path);
  auto bytes = document::read_bytes(path);
  if (!bytes) {
    e.kind = TerrainError::Kind::Read;
    e.source = std::move(bytes.error());
    return std::unexpected(std::move(e));
  }
  // Bytes that are not UTF-8 are refused by the decoding, as a Parse error.
  auto map = document::decode<TerrainMap>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!map) {
    e.kind = TerrainError::Kind::Parse;
    e.source = std::move(map.error());
    return std::unexpected(std::move(e));
  }
  // Comes before validate so that limits of this version are not applied to a file written for
  // another.
  if (map->schema_version != TERRAIN_SCHEMA_VERSION) {
    TerrainError v;
    v.kind = TerrainError::Kind::UnsupportedVersion;
    v.found = map->schema_version;
    v.supported = TERRAIN_SCHEMA_VERSION;
    return std::unexpected(std::move(v));
  }
  if (auto valid = map->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*map);
}

std::expected<void, TerrainError> TerrainMap::validate() const {
  const std::string ceiling = std::to_string(TERRAIN_COST_CEILING);
  if (pitch_mm <= 0) {
    return unusable(fill("pitch_mm is {}; a navigation cell of no width has no gradient", {std::to_string(pitch_mm)}));
  }
  // Zero is refused here but accepted as a region's cost below: the ground outside the regions has
  // to be passable, while a region may block.
  if (default_cost == 0 || default_cost > TERRAIN_COST_CEILING) {
    return unusable(fill("default_cost is {}; the open world must be passable and cost at most {} (ADR-0016: a "
                         "terrain cost of 1 to 4)",
                         {std::to_string(default_cost), ceiling}));
  }
  // Regions are checked in file order and the zero-based index goes into the message. An empty
  // list is valid.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const TerrainRegion& r = regions[i];
    const std::string index = std::to_string(i);
    if (r.cost > TERRAIN_COST_CEILING) {
      return unusable(fill("region {} costs {}, past the {} ceiling ADR-0016 integrates fields over",
                           {index, std::to_string(r.cost), ceiling}));
    }
    // Equal edges pass, so a region from 500 to 500 is accepted while 501 to 500 is refused. One
    // inverted axis is enough.
    if (r.min_x_mm > r.max_x_mm || r.min_y_mm > r.max_y_mm) {
      return unusable(fill("region {} is inverted: it covers no cell and would read as authored terrain that is not "
                           "there",
                           {index}));
    }
    // A note of spaces alone counts as missing, whatever the cost.
    if (sl_platform::text::is_blank(r.note)) {
      return unusable(fill("region {} carries no note; a blocked rectangle nobody named is a denial of service "
                           "authored in JSON (ADR-0016 § Abuse)",
                           {index}));
    }
  }
  return {};
}

}  // namespace sl_content
