/*
 * Loads daily routines and checks that their timelines hold together. A routine declares tagged
 * locations and a run of entries, each with a start, a duration, a state and the tag of a
 * location. Loading reads, decodes, compares the version, matches the id to the file name and then
 * validates. Whether the entries fill a whole day is a separate check, since the day length comes
 * from the caller and not from the document.
 */
#include "sl_platform/text.hpp"
#include "sl_content/routine.hpp"

#include <algorithm>
#include <limits>

#include "document.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

}  // namespace

json::Status json_read(const json::Value& v, RoutineLocation& out) {
  return json::RecordReader(v, "RoutineLocation", STRICT)
      .required("tag", out.tag)
      .required("x_mm", out.x_mm)
      .required("z_mm", out.z_mm)
      .finish();
}

// The four values are the ones before `leaf`. Adding a null as the fifth makes the second call
// miss the size test and reach the reader, which treats that member as optional.
json::Status json_read(const json::Value& v, RoutineEntry& out) {
  // An entry array of four values leaves `leaf` none.
  if (v.is_array() && v.as_array().size() == 4) return json_read(document::with_element(v, json::Value()), out);
  return json::RecordReader(v, "RoutineEntry", STRICT)
      .required("start_tick_of_day", out.start_tick_of_day)
      .required("duration_ticks", out.duration_ticks)
      .required("state", out.state)
      .required("location_tag", out.location_tag)
      .optional("leaf", out.leaf)
      .finish();
}

json::Status json_read(const json::Value& v, RoutineDoc& out) {
  return json::RecordReader(v, "RoutineDoc", STRICT)
      .required("schema_version", out.schema_version)
      .required("id", out.id)
      .required("archetype", out.archetype)
      .required("jitter_span_ticks", out.jitter_span_ticks)
      .required("locations", out.locations)
      .required("entries", out.entries)
      .finish();
}

std::string RoutineError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read routine {}: {}", {path, source});
    case Kind::Parse: return fill("routine {} is not valid: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("routine {} declares schema_version {}; this binary supported {}. An unknown version fails loudly "
                  "(ADR-0018 rule 2)",
                  {path, std::to_string(found), std::to_string(supported)});
    case Kind::IdMismatch:
      return fill("routine {} declares id {} but its file stem is {}; the on-disk directory is the source of truth, "
                  "so the two may not disagree (ADR-0025)",
                  {path, id, stem});
    case Kind::Rule: return fill("routine {}: {}", {id, message});
    case Kind::DayCoverage:
      return fill("routine {} covers {} ticks and a day is {}; a timeline must tile the day with no gaps and no "
                  "overlaps, and an NPC in a gap would be defaulted into a silent idle (ADR-0015 § Abuse)",
                  {id, std::to_string(covered), std::to_string(ticks_per_day)});
  }
  return {};
}

std::expected<RoutineDoc, RoutineError> RoutineDoc::load(const std::filesystem::path& path) {
  RoutineError e;
  e.path = document::display_path(path);
  auto bytes = document::read_bytes(path);
  if (!bytes) {
    e.kind = RoutineError::Kind::Read;
    e.source = std::move(bytes.error());
    return std::unexpected(std::move(e));
  }
  // Bytes that are not UTF-8 are refused by the decoding, as a Parse error.
  auto doc = document::decode<RoutineDoc>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) {
    e.kind = RoutineError::Kind::Parse;
    e.source = std::move(doc.error());
    return std::unexpected(std::move(e));
  }
  // From here on the same error object is reused, so version and id failures still carry the path
  // that their messages print.
  if (doc->schema_version != ROUTINE_SCHEMA_VERSION) {
    e.kind = RoutineError::Kind::UnsupportedVersion;
    e.found = doc->schema_version;
    e.supported = ROUTINE_SCHEMA_VERSION;
    return std::unexpected(std::move(e));
  }
  // The stem must equal the id exactly: a file named baker.json has to declare the id baker. This
  // runs before validate, so a wrong id is reported as a mismatch even when other rules are broken
  // too.
  std::string stem = document::file_stem(path);
  if (stem != doc->id) {
    e.kind = RoutineError::Kind::IdMismatch;
    e.id = doc->id;
    e.stem = std::move(stem);
    return std::unexpected(std::move(e));
  }
  if (auto valid = doc->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*doc);
}

// Checks the rules that need nothing from outside the document and returns the first one broken.
// Locations go first because the entries are resolved against them. Passing does not mean that the
// day is full, which is for check_covers_day to say.
std::expected<void, RoutineError> RoutineDoc::validate() const {
  using sl_platform::text::is_blank;
  // Stamps each failure with this routine's id, which is all the message has to name it by, as the
  // path is not known here.
  auto rule = [&](std::string message) {
    RoutineError e;
    e.kind = RoutineError::Kind::Rule;
    e.id = id;
    e.message = std::move(message);
    return std::unexpected(std::move(e));
  };
  if (is_blank(id)) return rule("id is empty");
  if (is_blank(archetype)) return rule("archetype is empty");
  if (locations.empty()) {
    return rule("no locations; every entry names a tag and a tag that resolves to nothing is an NPC walking to nowhere");
  }
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const std::string& tag = locations[i].tag;
    if (is_blank(tag)) return rule(fill("location {} has an empty tag", {std::to_string(i)}));
    // Just the locations before this one are searched, so a tag does not match itself and a clash
    // is found at the second of the two.
    const auto earlier = locations.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::any_of(locations.begin(), earlier, [&](const RoutineLocation& l) { return l.tag == tag; })) {
      return rule(fill("location tag {} is declared twice; a tag that resolves to two points is two different days",
                       {tag}));
    }
  }
  if (entries.empty()) return rule("the timeline is empty; a routine with no entry tiles no day");
  // The tick at which the next entry has to start, beginning at 0. After entries lasting 100 and
  // 50 it is 150, so a third entry starting at 160 leaves a gap and one starting at 140 overlaps,
  // and both are refused. It is 64 bits wide so that adding 32-bit durations does not wrap.
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RoutineEntry& entry = entries[i];
    const std::string index = std::to_string(i);
    // Refusing zero here also keeps the shortest duration below at 1 or more, so a routine with no
    // jitter passes the jitter test.
    if (entry.duration_ticks == 0) {
      return rule(fill("entry {} lasts 0 ticks; an entry nothing is ever inside is a transition into itself", {index}));
    }
    if (entry.start_tick_of_day != cursor) {
      return rule(fill("entry {} starts at {} and the previous one ends at {}; the timeline must tile the day with no "
                       "gap and no overlap",
                       {index, std::to_string(entry.start_tick_of_day), std::to_string(cursor)}));
    }
    if (is_blank(entry.state)) return rule(fill("entry {} has an empty state", {index}));
    if (std::none_of(locations.begin(), locations.end(),
                     [&](const RoutineLocation& l) { return l.tag == entry.location_tag; })) {
      // The list of declared tags is built just for the message, once the lookup has failed.
      std::string declared;
      for (std::size_t j = 0; j < locations.size(); ++j) {
        if (j > 0) declared += ", ";
        declared += locations[j].tag;
      }
      return rule(fill("entry {} names location tag {}, which this routine does not declare; it declares [{}]",
                       {index, entry.location_tag, declared}));
    }
    cursor += entry.duration_ticks;
  }
  // The starting maximum is replaced by a real duration, because an empty timeline has already
  // been refused.
  std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
  for (const RoutineEntry& entry : entries) shortest = std::min(shortest, entry.duration_ticks);
  // The limit is strict: with a shortest entry of 50 ticks, a jitter of 49 passes and one of 50 is
  // refused.
  if (jitter_span_ticks >= shortest) {
    return rule(fill("jitter_span_ticks is {} and the shortest entry lasts {}; a jitter as wide as an entry would slip "
                     "an NPC past the entry after next and reorder its day",
                     {std::to_string(jitter_span_ticks), std::to_string(shortest)}));
  }
  return {};
}

// Compares the summed durations with the length of the day. It does not look at the starts, so
// entries of 600 and 400 satisfy a day of 1000 wherever they are placed, and the absence of gaps
// rests on validate. load does not call this, so a caller that knows the day length has to.
std::expected<void, RoutineError> RoutineDoc::check_covers_day(std::uint32_t ticks_per_day) const {
  std::uint64_t sum = 0;
  for (const RoutineEntry& entry : entries) sum += entry.duration_ticks;
  // The sum is 64 bits wide, so a total too large for 32 bits is seen as too large and does not
  // wrap round to a match.
  if (sum == ticks_per_day) return {};
  RoutineError e;
  e.kind = RoutineError::Kind::DayCoverage;
  e.id = id;
  e.covered = sum;
  e.ticks_per_day = ticks_per_day;
  return std::unexpected(std::move(e));
}

}  // namespace sl_content
