/*
 * Reads the house-creation document, checks its rules and turns it back into JSON.
 * HouseCreation::load takes the text through decoding, where the json_read overloads fill the
 * records, then compares the schema version and lastly calls validate. Each failure comes back as
 * a HouseCreationError whose kind tells to_string which of the other fields to print.
 */
#include "sl_platform/text.hpp"
#include "sl_content/house.hpp"

#include "document.hpp"

namespace sl_content {

namespace json = sl_platform::json;
using document::fill;

// Record readers are found by argument-dependent lookup, so they live in this namespace.
static json::Status json_read(const json::Value& v, NameRules& out) {
  return json::RecordReader(v, "NameRules", {.array_form = true})
      .required("min_chars", out.min_chars)
      .required("max_chars", out.max_chars)
      .required("allowed_chars", out.allowed_chars)
      .required("reserved", out.reserved)
      .required("filtered", out.filtered)
      .finish();
}

static json::Status json_read(const json::Value& v, TrinityMember& out) {
  return json::RecordReader(v, "TrinityMember", {.array_form = true})
      .required("role", out.role)
      .required("archetype", out.archetype)
      .finish();
}

static json::Status json_read(const json::Value& v, HouseCreation& out) {
  return json::RecordReader(v, "HouseCreation", {.array_form = true})
      .required("schema_version", out.schema_version)
      .required("_note", out._note)
      .required("name", out.name)
      .required("trinity", out.trinity)
      .finish();
}

// Reads just the fields that belong to the kind, so code that builds an error must fill those:
// path and source for Read and Parse, found and supported for Version, reason for Invalid.
std::string HouseCreationError::to_string() const {
  switch (kind) {
    case Kind::Read:
    case Kind::Parse: return fill("{}: {}", {path, source});
    case Kind::Version:
      return fill("house-creation schema version {}, this build reads {}",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::Invalid: return "invalid house-creation document: " + reason;
  }
  // Reached only when kind matches no case above.
  return {};
}

std::expected<HouseCreation, HouseCreationError> HouseCreation::load(const std::filesystem::path& path) {
  const std::string shown = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    HouseCreationError e;
    e.kind = HouseCreationError::Kind::Read;
    e.path = shown;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto doc = document::decode<HouseCreation>(*text);
  if (!doc) {
    HouseCreationError e;
    e.kind = HouseCreationError::Kind::Parse;
    e.path = shown;
    e.source = std::move(doc.error());
    return std::unexpected(std::move(e));
  }
  // The version is compared after decoding, so a document of another version is reported as
  // Version only if it still has the members and types read here; otherwise it has already failed
  // as Parse.
  if (doc->schema_version != HOUSE_CREATION_SCHEMA_VERSION) {
    HouseCreationError e;
    e.kind = HouseCreationError::Kind::Version;
    e.found = doc->schema_version;
    e.supported = HOUSE_CREATION_SCHEMA_VERSION;
    return std::unexpected(std::move(e));
  }
  // Errors from validate are passed on unchanged and carry a reason but no path.
  if (auto ok = doc->validate(); !ok) return std::unexpected(std::move(ok.error()));
  // The move avoids copying the word lists and the trinity out of the expected.
  return std::move(*doc);
}

// Checks the decoded values in a fixed order and reports the first broken rule only, so a document
// with two mistakes needs two runs to show both.
std::expected<void, HouseCreationError> HouseCreation::validate() const {
  auto invalid = [](std::string reason) {
    HouseCreationError e;
    e.kind = HouseCreationError::Kind::Invalid;
    e.reason = std::move(reason);
    return std::unexpected(std::move(e));
  };
  if (trinity.size() != TRINITY_WIDTH) {
    return invalid(fill("the trinity authors {} member(s); decision row 129 pins {}, and a roster of another width is "
                        "a number this document proposed rather than one a decision took",
                        {std::to_string(trinity.size()), std::to_string(TRINITY_WIDTH)}));
  }
  if (name.allowed_chars.empty()) {
    return invalid("the allowed character set is empty, so every proposed name is refused and no house can ever be "
                   "created");
  }
  // Both ends of the window belong to it: 3..=3 passes and 4..=3 is refused. A max_chars of 0
  // needs no test of its own, because a min_chars of at least 1 already exceeds it.
  if (name.min_chars == 0 || name.min_chars > name.max_chars) {
    return invalid(fill("the name length window is {}..={}, which admits nothing",
                        {std::to_string(name.min_chars), std::to_string(name.max_chars)}));
  }
  if (name.reserved.empty() || name.filtered.empty()) {
    return invalid("the reserved-word list or the content filter is empty; decision row 102 and ADR-0031 section 5 "
                   "both name a list, and an empty one reads as a rule and is none");
  }
  for (const TrinityMember& member : trinity) {
    // Only blankness is tested here, since this document cannot see the archetypes;
    // ContentPack::load checks that each name is held by the pack.
    if (sl_platform::text::is_blank(member.archetype)) return invalid("a trinity member names no archetype");
  }
  return {};
}

// Writes the same member names that the json_read overloads require, so a member renamed or added
// there must change here too if the output is to load again.
json::Value HouseCreation::to_json() const {
  json::Value rules = json::Value::object();
  rules.insert("min_chars", name.min_chars);
  rules.insert("max_chars", name.max_chars);
  rules.insert("allowed_chars", name.allowed_chars);
  json::Value reserved = json::Value::array();
  for (const std::string& word : name.reserved) reserved.push(word);
  rules.insert("reserved", std::move(reserved));
  json::Value filtered = json::Value::array();
  for (const std::string& word : name.filtered) filtered.push(word);
  rules.insert("filtered", std::move(filtered));

  json::Value roster = json::Value::array();
  for (const TrinityMember& member : trinity) {
    json::Value entry = json::Value::object();
    entry.insert("role", member.role);
    entry.insert("archetype", member.archetype);
    roster.push(std::move(entry));
  }

  json::Value out = json::Value::object();
  out.insert("schema_version", schema_version);
  out.insert("_note", _note);
  out.insert("name", std::move(rules));
  out.insert("trinity", std::move(roster));
  return out;
}

}  // namespace sl_content
