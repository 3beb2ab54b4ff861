/*
 * Loads, validates, fingerprints and writes a catalog of presentation definitions, each with an
 * id, a physical height, an anchor, a default clip and worn pieces. Loading reads, decodes,
 * compares the schema version and validates, stopping at the first failure. The identity pairs the
 * authored catalog version with a hash of the definitions that does not depend on the order in
 * which a valid document lists them. Lookups scan the definitions directly, with no index to keep
 * in step.
 */
#include "sl_platform/text.hpp"
#include "sl_content/presentation.hpp"

#include <algorithm>
#include <set>

#include "document.hpp"
#include "fnv.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

// The position of each name must equal the value of its enumerator, because as_str uses the anchor
// as an index here. Reordering either side alone would swap the names.
constexpr std::string_view ANCHOR_NAMES[] = {"feet", "centre"};
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

// Copies the catalog id into the error so that the message can say which catalog was refused. The
// path is not known here and stays unset.
std::unexpected<CatalogError> invalid(const PresentationCatalog& c, std::string detail) {
  CatalogError e;
  e.kind = CatalogError::Kind::Invalid;
  e.catalog_id = c.catalog_id;
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

}  // namespace

json::Status json_read(const json::Value& v, GroundAnchor& out) {
  return json::read_enum(v, out, "GroundAnchor", ANCHOR_NAMES);
}

json::Status json_read(const json::Value& v, WornPiece& out) {
  return json::RecordReader(v, "WornPiece", STRICT).required("slot", out.slot).required("asset", out.asset).finish();
}

// An array of five values holds everything before `wears`. It is read again with an empty array
// added as the sixth, so the size test no longer matches and the second call goes to the reader. A
// new field placed before `wears` would change both the count tested here and the position of that
// added value.
json::Status json_read(const json::Value& v, PresentationDef& out) {
  // The array form may stop before `wears`.
  if (v.is_array() && v.as_array().size() == 5) return json_read(document::with_element(v, json::Value::array()), out);
  return json::RecordReader(v, "PresentationDef", STRICT)
      .required("id", out.id)
      .required("semantic", out.semantic)
      .required("height_mm", out.height_mm)
      .required("ground_anchor", out.ground_anchor)
      .required("default_clip", out.default_clip)
      .defaulted("wears", out.wears)
      .finish();
}

json::Status json_read(const json::Value& v, PresentationCatalog& out) {
  return json::RecordReader(v, "PresentationCatalog", STRICT)
      .required("schema_version", out.schema_version)
      .required("catalog_id", out.catalog_id)
      .required("catalog_version", out.catalog_version)
      .required("definitions", out.definitions)
      .finish();
}

// The anchor must be one of the named enumerators, since the index is not checked against the
// array.
std::string_view as_str(GroundAnchor anchor) noexcept { return ANCHOR_NAMES[static_cast<std::size_t>(anchor)]; }

std::string CatalogError::to_string() const {
  switch (kind) {
    case Kind::Read:
    case Kind::Parse: return fill("{}: {}", {path, detail});
    case Kind::UnknownSchemaVersion:
      return fill(
          "presentation catalog schema_version {}; this build reads {}. An unknown version is refused by name "
          "rather than defaulted (Law 5, ADR-0018)",
          {std::to_string(found), std::to_string(supported)});
    case Kind::TooManyDefinitions:
      return fill("the catalog holds {} definitions and a public presentation id names at most {}",
                  {std::to_string(count), std::to_string(limit)});
    case Kind::Invalid: return fill("presentation catalog {}: {}", {catalog_id, detail});
  }
  return {};
}

std::expected<PresentationCatalog, CatalogError> PresentationCatalog::load(const std::filesystem::path& path) {
  CatalogError e;
  e.path = document::display_path(path);
  auto text = document::read_text(path);
  if (!text) {
    e.kind = CatalogError::Kind::Read;
    e.detail = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto catalog = document::decode<PresentationCatalog>(*text);
  if (!catalog) {
    e.kind = CatalogError::Kind::Parse;
    e.detail = std::move(catalog.error());
    return std::unexpected(std::move(e));
  }
  if (catalog->schema_version != CATALOG_SCHEMA_VERSION) {
    CatalogError v;
    v.kind = CatalogError::Kind::UnknownSchemaVersion;
    v.found = catalog->schema_version;
    v.supported = CATALOG_SCHEMA_VERSION;
    return std::unexpected(std::move(v));
  }
  // Validation errors carry the catalog id but not the path, which is why a fresh error is passed
  // on instead of the one started above.
  if (auto valid = catalog->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*catalog);
}

// Reports the first broken rule in document order. The schema version is not looked at here, so a
// catalog built in memory can pass with any version, and load makes that comparison itself.
std::expected<void, CatalogError> PresentationCatalog::validate() const {
  using sl_platform::text::is_blank;
  if (is_blank(catalog_id)) return invalid(*this, "catalog_id is empty");
  if (definitions.empty()) return invalid(*this, "the catalog holds no definition, so every disclosed identity would refuse");
  // Tested before the definitions are walked, so an oversized catalog is reported by its count and
  // not by whichever of its rows is wrong first.
  if (definitions.size() > CATALOG_DEFINITION_LIMIT) {
    CatalogError e;
    e.kind = CatalogError::Kind::TooManyDefinitions;
    e.count = definitions.size();
    e.limit = CATALOG_DEFINITION_LIMIT;
    return std::unexpected(std::move(e));
  }
  // One flag for each 16-bit id, so a repeated id is found by a single lookup. The id is used as
  // an index without a further check and must stay below 65536.
  std::vector<bool> seen(65536, false);
  for (const PresentationDef& d : definitions) {
    const std::string id = std::to_string(d.id);
    if (d.id == 0) {
      return invalid(*this,
                     "a definition claims the reserved id 0; zero means `no definition` on the wire and in a keyframe, "
                     "so an authored zero would be indistinguishable from an absent field");
    }
    if (seen[d.id]) {
      return invalid(*this, fill("two definitions claim id {}; a public id names one appearance, and a duplicate "
                                 "makes which one arbitrary",
                                 {id}));
    }
    seen[d.id] = true;
    if (is_blank(d.semantic)) {
      return invalid(*this, fill("definition {} has an empty semantic name, so nothing says what it is", {id}));
    }
    if (d.height_mm < 1) {
      return invalid(*this, fill("definition {} has height_mm {}; the height is the common physical scale a sprite "
                                 "and a mesh are both cut to, and a non-positive one is content nobody authored on "
                                 "purpose",
                                 {id, std::to_string(d.height_mm)}));
    }
    if (is_blank(d.default_clip)) return invalid(*this, fill("definition {} names no default clip", {id}));
    if (d.wears.size() > WORN_PIECE_LIMIT) {
      return invalid(*this, fill("definition {} wears {} piece(s) and the bound is {}: a loadout fills at most one "
                                 "of each authored slot, and a list past the bound is a loadout nobody assembled",
                                 {id, std::to_string(d.wears.size()), std::to_string(WORN_PIECE_LIMIT)}));
    }
    // Made anew for each definition, so two definitions may fill the same slot. The views borrow
    // the slot strings, which outlive the set.
    std::set<std::string_view> slots;
    for (const WornPiece& piece : d.wears) {
      if (is_blank(piece.slot) || is_blank(piece.asset)) {
        return invalid(*this, fill("definition {} wears a piece with an empty slot or asset", {id}));
      }
      // insert reports false in `second` when the slot is already there, which makes one call both
      // the test and the record.
      if (!slots.insert(piece.slot).second) {
        return invalid(*this, fill("definition {} wears two pieces in slot {}; a slot holds one piece, and two would "
                                   "make which one is drawn arbitrary",
                                   {id, piece.slot}));
      }
    }
  }
  return {};
}

// Hashes the definitions in id order and the pieces of each in slot order. A catalog that lists
// ids 7 and 3 therefore gives the same hash as one that lists 3 and 7. The catalog id and schema
// version are not hashed, and catalog_version travels beside the hash as its own field.
sl_intent::CatalogIdentity PresentationCatalog::identity() const {
  std::vector<const PresentationDef*> order;
  order.reserve(definitions.size());
  for (const PresentationDef& d : definitions) order.push_back(&d);
  // Sorting pointers leaves the catalog untouched. The stable sort matters just for a catalog that
  // has not been validated, where definitions sharing an id keep their document order.
  std::stable_sort(order.begin(), order.end(),
                   [](const PresentationDef* a, const PresentationDef* b) { return a->id < b->id; });
  Fnv1a64 h;
  std::vector<const WornPiece*> pieces;
  for (const PresentationDef* d : order) {
    // The order and width of these writes define the hash. Moving, widening or dropping one
    // changes the identity of catalogs whose content is the same.
    h.be16(d->id);
    h.bytes(d->semantic);
    h.be32(d->height_mm);
    // Written as an explicit 0 or 1 and not as the enumerator's value, so renumbering the enum
    // would leave the hash alone. A further anchor kind would share the 1 with the present second
    // one until it gets a value here.
    h.byte(d->ground_anchor == GroundAnchor::Feet ? 0 : 1);
    h.bytes(d->default_clip);
    // Emptied and refilled for each definition, so one buffer serves the whole loop.
    pieces.clear();
    for (const WornPiece& p : d->wears) pieces.push_back(&p);
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const WornPiece* a, const WornPiece* b) { return a->slot < b->slot; });
    for (const WornPiece* p : pieces) {
      h.bytes(p->slot);
      h.bytes(p->asset);
    }
  }
  return sl_intent::CatalogIdentity{catalog_version, h.value()};
}

// Returns the ids in ascending order, whatever the document order.
std::vector<sl_intent::PresentationDefId> PresentationCatalog::ids() const {
  std::vector<sl_intent::PresentationDefId> out;
  out.reserve(definitions.size());
  for (const PresentationDef& d : definitions) {
    // A raw id that from_raw does not accept is left out, so the result can be shorter than the
    // definitions.
    if (auto id = sl_intent::PresentationDefId::from_raw(d.id)) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool PresentationCatalog::has_id(sl_intent::PresentationDefId id) const {
  return std::any_of(definitions.begin(), definitions.end(),
                     [&](const PresentationDef& d) { return d.id == id.raw(); });
}

// Uses the same member names as the json_read overloads, so a change to a name must be made on
// both sides. `wears` is written even when it is empty, although the reader can do without it.
// Definitions and pieces keep their document order here, unlike in identity.
json::Value PresentationCatalog::to_json() const {
  json::Value defs = json::Value::array();
  for (const PresentationDef& d : definitions) {
    json::Value wears = json::Value::array();
    for (const WornPiece& p : d.wears) {
      json::Value piece = json::Value::object();
      piece.insert("slot", p.slot);
      piece.insert("asset", p.asset);
      wears.push(std::move(piece));
    }
    json::Value def = json::Value::object();
    def.insert("id", d.id);
    def.insert("semantic", d.semantic);
    def.insert("height_mm", d.height_mm);
    def.insert("ground_anchor", as_str(d.ground_anchor));
    def.insert("default_clip", d.default_clip);
    def.insert("wears", std::move(wears));
    defs.push(std::move(def));
  }
  json::Value out = json::Value::object();
  out.insert("schema_version", schema_version);
  out.insert("catalog_id", catalog_id);
  out.insert("catalog_version", catalog_version);
  out.insert("definitions", std::move(defs));
  return out;
}

}  // namespace sl_content
