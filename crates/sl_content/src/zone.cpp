/*
 * Turns the JSON form of a zone map into its structs, then checks the rules that decoding does not
 * cover. The json_read overloads hand nested records to one another through RecordReader, from the
 * map down to its portals, endpoints, placements and spawn tags. ZoneMap::validate works on the
 * filled struct and returns the first broken rule as an error with the path, the field and the
 * value held. It has to run after decoding, because a map that decodes may still have zero layers
 * or a repeated portal id.
 */
#include "sl_platform/text.hpp"
#include "sl_content/zone.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "document.hpp"
#include "zone_read.hpp"

namespace sl_content {

namespace json = sl_platform::json;

namespace {

// With the array form allowed, the order of the calls in a reader is also the order of the array
// elements, so reordering them changes which documents decode.
constexpr json::RecordOptions RECORD{.array_form = true};
// read_enum gets only these names, so their order has to follow the order of the ResidentAnchor
// enumerators.
constexpr std::array<std::string_view, 2> RESIDENT_ANCHOR_NAMES = {"extent", "spawn_point"};

// Widened before the sign is flipped, since -2147483648 has no positive 32-bit counterpart; here
// it gives 2147483648.
std::int64_t magnitude(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

}  // namespace

// Record readers are found by argument-dependent lookup, so they live in this namespace.
static json::Status json_read(const json::Value& v, Point& out) {
  return json::RecordReader(v, "Point", RECORD).required("x_mm", out.x_mm).required("z_mm", out.z_mm).finish();
}

static json::Status json_read(const json::Value& v, PortalEndpoint& out) {
  return json::RecordReader(v, "PortalEndpoint", RECORD)
      .required("layer", out.layer)
      .required("x_mm", out.x_mm)
      .required("z_mm", out.z_mm)
      .finish();
}

static json::Status json_read(const json::Value& v, Portal& out) {
  return json::RecordReader(v, "Portal", RECORD).required("id", out.id).required("endpoints", out.endpoints).finish();
}

static json::Status json_read(const json::Value& v, ScenePlacement& out) {
  return json::RecordReader(v, "ScenePlacement", RECORD)
      .required("asset", out.asset)
      .required("layer", out.layer)
      .required("x_mm", out.x_mm)
      .required("z_mm", out.z_mm)
      .required("yaw_millideg", out.yaw_millideg)
      .finish();
}

// The two rare members may be left out of a document; whether they fit together is settled later,
// in validate.
static json::Status json_read(const json::Value& v, SpawnTag& out) {
  return json::RecordReader(v, "SpawnTag", RECORD)
      .required("tag", out.tag)
      .required("archetype", out.archetype)
      .required("at", out.at)
      .required("spread_mm", out.spread_mm)
      .required("max_alive", out.max_alive)
      .required("respawn_ticks", out.respawn_ticks)
      .optional("rare_archetype", out.rare_archetype)
      .defaulted("rare_probability_bp", out.rare_probability_bp)
      .required("why", out.why)
      .finish();
}

static json::Status json_read(const json::Value& v, ResidentAnchor& out) {
  return json::read_enum(v, out, "ResidentAnchor", RESIDENT_ANCHOR_NAMES);
}

// Not static, unlike its neighbours, because the zone asset document decodes its map through it.
// Portals must be present even when there are none, while absent spawns, residents and placements
// leave the struct's defaults in place.
json::Status json_read(const json::Value& v, ZoneMap& out) {
  return json::RecordReader(v, "ZoneMap", RECORD)
      .required("_note", out._note)
      .required("layers", out.layers)
      .required("portals", out.portals)
      .required("spawn_point", out.spawn_point)
      .required("recovery_ticks", out.recovery_ticks)
      .defaulted("spawns", out.spawns)
      .defaulted("residents", out.residents)
      .defaulted("placements", out.placements)
      .finish();
}

// Stops at the first broken rule, so the order of the checks decides what is reported when several
// are broken: map-wide numbers, then portals, placements and spawns.
std::expected<void, ZoneDocumentError> ZoneMap::validate(const std::filesystem::path& path) const {
  const std::string shown = document::display_path(path);
  // The bound is whichever limit was crossed, so a zero recovery_ticks is reported against 1, its
  // minimum.
  auto out_of_bound = [&](std::string field, std::int64_t held, std::int64_t bound) {
    return std::unexpected(ZoneDocumentError::out_of_bound(shown, "zone_map", std::move(field), held, bound));
  };
  auto not_admitted = [&](std::string field, std::string value, std::string admits) {
    return std::unexpected(
        ZoneDocumentError::not_admitted(shown, "zone_map", std::move(field), std::move(value), std::move(admits)));
  };

  if (layers == 0 || layers > MAX_ZONE_LAYERS) return out_of_bound("layers", layers, MAX_ZONE_LAYERS);
  if (recovery_ticks == 0) return out_of_bound("recovery_ticks", 0, 1);

  // Layers count from zero: with 3 layers the top index is 2, and an endpoint on layer 3 is
  // refused against 2. The zero check above keeps this from becoming -1.
  const std::int64_t top_layer = static_cast<std::int64_t>(layers) - 1;
  // Holds views into the portals' own id strings, which this const method leaves unchanged while
  // the set lives.
  std::unordered_set<std::string_view> portal_ids;
  for (const Portal& portal : portals) {
    if (!portal_ids.insert(portal.id).second) {
      return not_admitted("portals.id", portal.id, "one row per portal id in a zone's table");
    }
    if (portal.endpoints.size() != 2) {
      return std::unexpected(
          ZoneDocumentError::count_mismatch(shown, "zone_map", "portals.endpoints", portal.endpoints.size(), 2));
    }
    for (const PortalEndpoint& endpoint : portal.endpoints) {
      if (endpoint.layer >= layers) return out_of_bound("portals.endpoints.layer", endpoint.layer, top_layer);
    }
  }

  // The size is checked before the loop, so an oversized list is refused without looking at its
  // rows.
  if (placements.size() > MAX_ZONE_PLACEMENTS) {
    return out_of_bound("placements", static_cast<std::int64_t>(placements.size()), MAX_ZONE_PLACEMENTS);
  }
  for (const ScenePlacement& placement : placements) {
    if (placement.layer >= layers) return out_of_bound("placements.layer", placement.layer, top_layer);
    // The limit is inclusive and the same in both directions, but the error carries the signed
    // yaw.
    if (magnitude(placement.yaw_millideg) > MAX_ZONE_YAW_MILLIDEG) {
      return out_of_bound("placements.yaw_millideg", placement.yaw_millideg, MAX_ZONE_YAW_MILLIDEG);
    }
  }

  if (spawns.size() > MAX_ZONE_SPAWN_TAGS) {
    return out_of_bound("spawns", static_cast<std::int64_t>(spawns.size()), MAX_ZONE_SPAWN_TAGS);
  }
  std::unordered_set<std::string_view> tags;
  // Collects main and rare archetypes alike across the rows, so a name used in one role cannot
  // return in the other.
  std::unordered_set<std::string_view> archetypes;
  for (const SpawnTag& spawn : spawns) {
    if (!tags.insert(spawn.tag).second) {
      return not_admitted("spawns.tag", spawn.tag, "one row per spawn tag id in a zone");
    }
    if (spawn.max_alive == 0 || spawn.max_alive > MAX_TAG_ALIVE) {
      return out_of_bound("spawns.max_alive", spawn.max_alive, MAX_TAG_ALIVE);
    }
    if (spawn.respawn_ticks == 0) return out_of_bound("spawns.respawn_ticks", 0, 1);
    if (spawn.spread_mm < 1) return out_of_bound("spawns.spread_mm", spawn.spread_mm, 1);
    if (spawn.rare_probability_bp > MAX_RARE_PROBABILITY_BP) {
      return out_of_bound("spawns.rare_probability_bp", spawn.rare_probability_bp, MAX_RARE_PROBABILITY_BP);
    }
    // Both sides must agree. No alternate at 250 bp is false against true and is refused, as is an
    // alternate at 0 bp; both or neither pass.
    if (spawn.rare_archetype.has_value() != (spawn.rare_probability_bp > 0)) {
      return not_admitted("spawns.rare_archetype",
                          document::fill("{} at {} bp", {sl_platform::text::debug(spawn.rare_archetype),
                                                         std::to_string(spawn.rare_probability_bp)}),
                          "an alternate archetype and a non-zero probability, or neither");
    }
    if (!archetypes.insert(spawn.archetype).second) {
      return not_admitted("spawns.archetype", spawn.archetype, "one archetype belongs to at most one spawn tag of a zone");
    }
    // Runs after the row's main archetype went in, so a row naming "wolf" as both fails here on
    // its second insert.
    if (spawn.rare_archetype && !archetypes.insert(*spawn.rare_archetype).second) {
      return not_admitted("spawns.archetype", *spawn.rare_archetype,
                          "one archetype belongs to at most one spawn tag of a zone");
    }
  }
  return {};
}

}  // namespace sl_content
