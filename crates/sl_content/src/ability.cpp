/*
 * Turns one ability file into a checked Ability, or into an AbilityError that names the first
 * thing found wrong. Loading reads the text, decodes the record, compares the schema version,
 * applies the content rules and last compares the file's stem with the id. The content rules look
 * only at values in memory, so they can also be applied to an ability that came from no file.
 * Writing to JSON emits the same eight members the reader requires, so a member added on one side
 * belongs on the other too.
 */
#include "sl_platform/text.hpp"
#include "sl_content/ability.hpp"

#include "document.hpp"

namespace sl_content {

namespace json = sl_platform::json;
using document::fill;

// Record readers are found by argument-dependent lookup, so they live in this namespace.
static json::Status json_read(const json::Value& v, Ability& out) {
  return json::RecordReader(v, "Ability", {.array_form = true})
      .required("schema_version", out.schema_version)
      .required("id", out.id)
      .required("strike_range_mm", out.strike_range_mm)
      .required("strike_damage", out.strike_damage)
      .required("projectile_range_mm", out.projectile_range_mm)
      .required("projectile_damage", out.projectile_damage)
      .required("projectile_speed_mm_per_tick", out.projectile_speed_mm_per_tick)
      .required("cooldown_ticks", out.cooldown_ticks)
      .finish();
}


std::string AbilityError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read ability {}: {}", {path, source});
    case Kind::Parse: return fill("ability {} is not valid: {}", {path, source});
    case Kind::Version:
      return fill("ability schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::StemMismatch:
      return fill("ability file {}.json declares id {}; the stem and the id are one name", {stem, id});
    case Kind::Unusable: return fill("ability {} is unusable: {}", {id, reason});
  }
  // Reached only by a kind with no case above; the text is then empty.
  return {};
}

std::expected<Ability, AbilityError> Ability::load(const std::filesystem::path& path) {
  const std::string shown = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    AbilityError e;
    e.kind = AbilityError::Kind::Read;
    e.path = shown;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto ability = document::decode<Ability>(*text);
  if (!ability) {
    AbilityError e;
    e.kind = AbilityError::Kind::Parse;
    e.path = shown;
    e.source = std::move(ability.error());
    return std::unexpected(std::move(e));
  }
  // The whole record is decoded before this check, so a file of another version gets here only if
  // it still fits the current members. One that does not fit is reported as Parse.
  if (ability->schema_version != ABILITY_SCHEMA_VERSION) {
    AbilityError e;
    e.kind = AbilityError::Kind::Version;
    e.found = ability->schema_version;
    e.supported = ABILITY_SCHEMA_VERSION;
    return std::unexpected(std::move(e));
  }
  // Runs before the stem check, so a blank id is refused as Unusable and not as a name mismatch.
  if (auto ok = ability->validate(); !ok) return std::unexpected(std::move(ok.error()));
  std::string stem = document::file_stem(path);
  // The file bolt.json must declare the id bolt; if it declares spark, the error carries both
  // names, stem bolt and id spark.
  if (stem != ability->id) {
    AbilityError e;
    e.kind = AbilityError::Kind::StemMismatch;
    e.stem = std::move(stem);
    e.id = ability->id;
    return std::unexpected(std::move(e));
  }
  return std::move(*ability);
}

std::expected<void, AbilityError> Ability::validate() const {
  auto unusable = [&](std::string reason) {
    AbilityError e;
    e.kind = AbilityError::Kind::Unusable;
    e.id = id;
    e.reason = std::move(reason);
    return std::unexpected(std::move(e));
  };
  // Comes first because the refusals below identify the ability by its id.
  if (sl_platform::text::is_blank(id)) return unusable("id is empty");
  if (strike_range_mm <= 0) {
    return unusable(fill("strike_range_mm is {}; an ability that reaches nowhere can never resolve, which is content "
                         "nobody authored on purpose",
                         {std::to_string(strike_range_mm)}));
  }
  // Equal ranges pass: with a strike range of 2000, a projectile range of 1999 is refused and 2000
  // is admitted. The strike range is already known to be above 0 here, so passing this check makes
  // the projectile range positive as well.
  if (projectile_range_mm < strike_range_mm) {
    return unusable(fill("projectile_range_mm is {} and strike_range_mm is {}; the two shapes are one ability and the "
                         "far shape starts where the near one stops, so a projectile range under the strike range "
                         "leaves a band no shape covers",
                         {std::to_string(projectile_range_mm), std::to_string(strike_range_mm)}));
  }
  if (projectile_speed_mm_per_tick <= 0) {
    return unusable(fill("projectile_speed_mm_per_tick is {}; a projectile that never travels never arrives, and the "
                         "tick it resolves on would be unreachable",
                         {std::to_string(projectile_speed_mm_per_tick)}));
  }
  // Zero damage passes for either shape. The message shows both values, whichever of them is
  // negative.
  if (strike_damage < 0 || projectile_damage < 0) {
    return unusable(fill("damage is {} and {}; damage is a magnitude and healing is a different decision from this one",
                         {std::to_string(strike_damage), std::to_string(projectile_damage)}));
  }
  if (cooldown_ticks == 0) {
    return unusable("cooldown_ticks is 0; an ability with no window resolves once per admitted intent and the "
                    "per-session rate cap becomes the only bound on damage");
  }
  return {};
}

json::Value Ability::to_json() const {
  json::Value out = json::Value::object();
  out.insert("schema_version", schema_version);
  out.insert("id", id);
  out.insert("strike_range_mm", strike_range_mm);
  out.insert("strike_damage", strike_damage);
  out.insert("projectile_range_mm", projectile_range_mm);
  out.insert("projectile_damage", projectile_damage);
  out.insert("projectile_speed_mm_per_tick", projectile_speed_mm_per_tick);
  out.insert("cooldown_ticks", cooldown_ticks);
  return out;
}

}  // namespace sl_content
