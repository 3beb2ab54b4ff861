/*
 * Loads one archetype file into an Archetype that has passed its content rules, or returns an
 * ArchetypeError for the first failure. The JSON is parsed into a generic value first, and the
 * schema version is probed on that value before the record is decoded, so a document of another
 * version is refused by its version even when its members differ. The content rules and the
 * comparison of file stem and id then run on the decoded record. The rules can also be applied to
 * a value built in memory, and the JSON writer emits the members the reader requires.
 */
#include "sl_platform/text.hpp"
#include "sl_content/archetype.hpp"

#include "document.hpp"

namespace sl_content {

namespace json = sl_platform::json;
using document::fill;

// Record readers are found by argument-dependent lookup, so they live in this namespace.
static json::Status json_read(const json::Value& v, Archetype& out) {
  // Every member is required, so a file that leaves one out is refused as Parse and no default
  // stands in for it. In load, the version has already been accepted when this runs.
  return json::RecordReader(v, "Archetype")
      .required("schema_version", out.schema_version)
      .required("id", out.id)
      .required("speed_mm_per_tick", out.speed_mm_per_tick)
      .required("leg_ticks", out.leg_ticks)
      .required("spacing_mm", out.spacing_mm)
      .required("sight_range_mm", out.sight_range_mm)
      .required("eye_height_mm", out.eye_height_mm)
      .required("max_health", out.max_health)
      .required("hit_volume_mm", out.hit_volume_mm)
      .required("presentation", out.presentation)
      .required("sprint_scale_permille", out.sprint_scale_permille)
      .finish();
}

namespace {

// The document's schema_version when it is an unsigned integer that fits 32 bits; 0 otherwise.
std::uint32_t probe_version(const json::Value& document) {
  // A document that is not an object has no members to search. It counts as version 0, as does one
  // whose version is missing.
  if (!document.is_object()) return 0;
  const json::Value* version = document.find("schema_version");
  // The kind is tested before the conversion, so -1 or the string "1" gives 0. An unsigned
  // 4294967296 passes this test but does not fit 32 bits, and the fallback below turns it into 0.
  if (version == nullptr || version->kind() != json::Kind::UInt) return 0;
  return version->integer_as<std::uint32_t>().value_or(0);
}

ArchetypeError read_error(std::string path, std::string source) {
  ArchetypeError e;
  e.kind = ArchetypeError::Kind::Read;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

// Serves two failures in load: text that is not JSON, and JSON that does not fit the record. The
// source text tells them apart.
ArchetypeError parse_error(std::string path, std::string source) {
  ArchetypeError e;
  e.kind = ArchetypeError::Kind::Parse;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

}  // namespace

std::string ArchetypeError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read archetype {}: {}", {path, source});
    case Kind::Parse: return fill("archetype {} is not valid: {}", {path, source});
    case Kind::Version:
      return fill("archetype schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::StemMismatch:
      return fill("archetype file {}.json declares id {}; the stem and the id are one name", {stem, id});
    case Kind::Unusable: return fill("archetype {} is unusable: {}", {id, reason});
  }
  // Reached only by a kind with no case above.
  return {};
}

std::expected<Archetype, ArchetypeError> Archetype::load(const std::filesystem::path& path) {
  const std::string shown = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) return std::unexpected(read_error(shown, std::move(text.error())));
  // The later of two repeated members is the one decoded.
  auto value = json::parse(*text, {.duplicates = json::Duplicates::LastWins});
  if (!value) return std::unexpected(parse_error(shown, value.error().to_string()));
  // Has to come before json_read: a missing or added member in a document of another version would
  // otherwise surface as a Parse error and hide the real cause. An unreadable version is reported
  // as found 0.
  const std::uint32_t version = probe_version(*value);
  if (version != ARCHETYPE_SCHEMA_VERSION) {
    ArchetypeError e;
    e.kind = ArchetypeError::Kind::Version;
    e.found = version;
    e.supported = ARCHETYPE_SCHEMA_VERSION;
    return std::unexpected(std::move(e));
  }
  Archetype archetype;
  if (auto st = json_read(*value, archetype); !st) return std::unexpected(parse_error(shown, st.error().to_string()));
  // Placed ahead of the stem comparison, so an archetype with a blank id is reported as Unusable.
  if (auto ok = archetype.validate(); !ok) return std::unexpected(std::move(ok.error()));
  std::string stem = document::file_stem(path);
  // Exact comparison: wolf.json must declare wolf, and Wolf is a mismatch.
  if (stem != archetype.id) {
    ArchetypeError e;
    e.kind = ArchetypeError::Kind::StemMismatch;
    e.stem = std::move(stem);
    e.id = archetype.id;
    return std::unexpected(std::move(e));
  }
  return archetype;
}

// Returns at the first broken rule, so a record with several faults reports one at a time, in the
// order below. Neither the schema version nor the file name is looked at here; load covers both.
std::expected<void, ArchetypeError> Archetype::validate() const {
  // Copies the id into the error, which therefore stays usable after the archetype is gone.
  auto unusable = [&](std::string reason) {
    ArchetypeError e;
    e.kind = ArchetypeError::Kind::Unusable;
    e.id = id;
    e.reason = std::move(reason);
    return std::unexpected(std::move(e));
  };
  if (sl_platform::text::is_blank(id)) return unusable("id is empty");
  if (leg_ticks == 0) return unusable("leg_ticks is 0; a leg of no ticks would turn every tick and never move");
  // Zero is admitted, so an archetype may stand still; only a negative speed is refused.
  if (speed_mm_per_tick < 0) {
    return unusable(fill("speed_mm_per_tick is {}; speed is a magnitude and the heading carries the sign",
                         {std::to_string(speed_mm_per_tick)}));
  }
  if (spacing_mm <= 0) {
    return unusable(fill("spacing_mm is {}; two instances placed on one point are one entity", {std::to_string(spacing_mm)}));
  }
  // Only the lower end is checked here. A very large range passes, and code that does arithmetic
  // with it must apply its own upper limit.
  if (sight_range_mm <= 0) {
    return unusable(fill("sight_range_mm is {}; a kind that sees nothing is disclosed nothing and may \n act on "
                         "nothing, which is content nobody authored on purpose (ADR-0033 \n decision 3). The upper "
                         "bound is arithmetic rather than content and lives \n with the predicate, in sl_vision",
                         {std::to_string(sight_range_mm)}));
  }
  if (eye_height_mm <= 0) {
    return unusable(fill("eye_height_mm is {}; the eye is an offset above the source's own ground, and \n an eye at "
                         "ground level starts the chord under the first column it would have \n to clear (ADR-0033 "
                         "decision 3)",
                         {std::to_string(eye_height_mm)}));
  }
  if (max_health <= 0) {
    return unusable(fill("max_health is {}; a kind that spawns already dead has no death transition to make, and the "
                         "one combat model is written around the transition rather than around the corpse (ADR-0010 "
                         "decision 5)",
                         {std::to_string(max_health)}));
  }
  // Zero is the one value refused; whether another number names an existing appearance is not
  // checked here.
  if (presentation == 0) {
    return unusable("presentation is 0; zero is the reserved `no definition` value on the wire and in a keyframe, so "
                    "an archetype that claimed it would be disclosed as an appearance no catalog can hold (ADR-0013's "
                    "identity clause)");
  }
  if (hit_volume_mm <= 0) {
    return unusable(fill("hit_volume_mm is {}; a kind with no hit volume is unhittable by construction, because the "
                         "server resolves an aim point against the volume and never against a claim (ADR-0010 "
                         "decision 5)",
                         {std::to_string(hit_volume_mm)}));
  }
  // A scale equal to WALK_PERMILLE passes, giving a sprint no faster than the walk; one permille
  // less is refused.
  if (sprint_scale_permille < WALK_PERMILLE) {
    return unusable(fill("sprint_scale_permille is {}; a sprint is at least the walk ({} permille), because a held "
                         "sprint key that slowed the unit is content nobody authored on purpose (m3-01q)",
                         {std::to_string(sprint_scale_permille), std::to_string(WALK_PERMILLE)}));
  }
  return {};
}

// Does not validate first, so a record that breaks the rules is written as it stands and would be
// refused when loaded again.
json::Value Archetype::to_json() const {
  json::Value out = json::Value::object();
  out.insert("schema_version", schema_version);
  out.insert("id", id);
  out.insert("speed_mm_per_tick", speed_mm_per_tick);
  out.insert("leg_ticks", leg_ticks);
  out.insert("spacing_mm", spacing_mm);
  out.insert("sight_range_mm", sight_range_mm);
  out.insert("eye_height_mm", eye_height_mm);
  out.insert("max_health", max_health);
  out.insert("hit_volume_mm", hit_volume_mm);
  out.insert("presentation", presentation);
  out.insert("sprint_scale_permille", sprint_scale_permille);
  return out;
}

}  // namespace sl_content
