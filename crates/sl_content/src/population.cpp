/*
 * Loads, checks and rescales a list that pairs archetype names with head counts. Loading runs in a
 * fixed order: read the text, decode it through the json_read overloads, compare the schema
 * version, then validate the rows. The first step that fails decides the error kind, and each kind
 * fills just the fields its message prints. Scaling takes the entries as they are and returns a
 * new manifest, leaving the source unchanged.
 */
#include "sl_platform/text.hpp"
#include "sl_content/population.hpp"

#include <algorithm>
#include <limits>

#include "document.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

// Records may be written as arrays as well as objects, and a member that a reader does not name is
// refused rather than skipped.
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

std::unexpected<PopulationError> unusable(std::string message) {
  PopulationError e;
  e.kind = PopulationError::Kind::Unusable;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

}  // namespace

json::Status json_read(const json::Value& v, PopulationEntry& out) {
  return json::RecordReader(v, "PopulationEntry", STRICT)
      .required("archetype", out.archetype)
      .required("count", out.count)
      .finish();
}

json::Status json_read(const json::Value& v, PopulationManifest& out) {
  return json::RecordReader(v, "PopulationManifest", STRICT)
      .required("schema_version", out.schema_version)
      .required("entries", out.entries)
      .finish();
}

std::string PopulationError::to_string() const {
  switch (kind) {
    case Kind::Read: return fill("cannot read population {}: {}", {path, source});
    case Kind::Parse: return fill("population {} is not valid: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("population schema_version {} is not readable by this binary (supports {})",
                  {std::to_string(found), std::to_string(supported)});
    case Kind::Unusable: return fill("population manifest is unusable: {}", {message});
  }
  return {};
}

std::expected<PopulationManifest, PopulationError> PopulationManifest::load(const std::filesystem::path& path) {
  PopulationError e;
  e.path = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    e.kind = PopulationError::Kind::Read;
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto manifest = document::decode<PopulationManifest>(*text);
  if (!manifest) {
    e.kind = PopulationError::Kind::Parse;
    e.source = std::move(manifest.error());
    return std::unexpected(std::move(e));
  }
  // The version is compared after the full strict decode, so a document whose members do not fit
  // is reported as Parse whatever version it declares.
  if (manifest->schema_version != POPULATION_SCHEMA_VERSION) {
    PopulationError v;
    v.kind = PopulationError::Kind::UnsupportedVersion;
    v.found = manifest->schema_version;
    v.supported = POPULATION_SCHEMA_VERSION;
    return std::unexpected(std::move(v));
  }
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

std::expected<void, PopulationError> PopulationManifest::validate() const {
  if (entries.empty()) return unusable("no entries; a world that boots empty has nothing for the tick to advance");
  // The views point into the entries' own strings, which stay in place because this method is
  // const. Names are compared exactly, so two that differ in case count as different.
  std::vector<std::string_view> accepted;
  accepted.reserve(entries.size());
  for (const PopulationEntry& entry : entries) {
    if (sl_platform::text::is_blank(entry.archetype)) return unusable("an entry names no archetype");
    if (std::find(accepted.begin(), accepted.end(), entry.archetype) != accepted.end()) {
      return unusable(fill("archetype {} appears twice; one row per kind, or two rows disagree about the population",
                           {sl_platform::text::quoted(entry.archetype)}));
    }
    accepted.push_back(entry.archetype);
  }
  return {};
}

std::uint64_t PopulationManifest::total() const noexcept {
  std::uint64_t sum = 0;
  for (const PopulationEntry& entry : entries) sum += entry.count;
  return sum;
}

// Shares target out in proportion to the counts, rounding each share down and giving what is left
// to the last entry. Counts 3, 3 and 4 scaled to 5 become 1, 1 and 2, and the missing 1 makes the
// last 3. An empty manifest stays empty, so its total does not reach target.
PopulationManifest PopulationManifest::scaled_to(std::uint32_t target) const {
  const std::uint64_t sum = total();
  // With a sum of 0 every share is 0 whatever the divisor, so 1 just avoids dividing by zero. The
  // whole target then lands on the last entry.
  const std::uint64_t divisor = sum == 0 ? 1 : sum;
  PopulationManifest out;
  out.schema_version = schema_version;
  out.entries.reserve(entries.size());
  std::uint64_t scaled_sum = 0;
  for (const PopulationEntry& entry : entries) {
    // Both factors are below 2^32, so the product is exact in 64 bits.
    const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t{entry.count} * target / divisor, U32_MAX);
    scaled_sum += scaled;
    out.entries.push_back(PopulationEntry{entry.archetype, static_cast<std::uint32_t>(scaled)});
  }
  if (!out.entries.empty()) {
    // The comparison comes first because the subtraction is unsigned and would wrap if the shares
    // ever exceeded target.
    const std::uint64_t remainder = scaled_sum >= target ? 0 : target - scaled_sum;
    PopulationEntry& last = out.entries.back();
    last.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{last.count} + remainder, U32_MAX));
  }
  return out;
}

}  // namespace sl_content
