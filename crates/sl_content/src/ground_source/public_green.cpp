/*
 * Reads two JSON documents, the cook and the collision, into plain structs. The bytes are parsed
 * to a value tree, and the json_read overload for the wanted type then copies members out of it
 * through a record reader. All overloads share one set of options, so the same leniency about
 * unknown keys holds for each record. A failure at either stage comes back as the JSON library's
 * own error.
 */
#include "sl_content/ground_source/public_green.hpp"

namespace sl_content::ground_source::public_green {
namespace {

namespace json = sl_platform::json;

// Every key required, unknown keys skipped, the array form with exactly one value per key.
constexpr json::RecordOptions LENIENT{.array_form = true, .unknown = json::UnknownMembers::Skip};

// The type T selects the json_read overload. A record that fails part way may leave `out` partly
// filled, but it is dropped here and only the error is returned.
template <class T>
json::Result<T> read_document(std::span<const std::uint8_t> bytes) {
  // Every member is kept, so a known key given twice is refused by the record reader while a
  // repeated unknown key is skipped like any other.
  auto value = json::parse(bytes, {.duplicates = json::Duplicates::KeepAll});
  if (!value) return std::unexpected(std::move(value.error()));
  T out{};
  if (auto st = json_read(*value, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace

// The array form has no keys to match by, so the order of the required calls is part of the
// accepted format, here and in the overloads below; reordering them changes which value lands in
// which field. The outcome of the whole chain is the status that finish returns.
json::Status json_read(const json::Value& v, Role& out) {
  return json::RecordReader(v, "Role", LENIENT)
      .required("instance", out.instance)
      .required("asset", out.asset)
      .required("shape", out.shape)
      .required("triangle", out.triangle)
      .required("vertices_eus_mm", out.vertices_eus_mm)
      .finish();
}

json::Status json_read(const json::Value& v, Closure& out) {
  return json::RecordReader(v, "Closure", LENIENT)
      .required("instance", out.instance)
      .required("asset", out.asset)
      .required("bounds", out.bounds)
      .required("intersects_crop", out.intersects_crop)
      .finish();
}

json::Status json_read(const json::Value& v, Blocker& out) {
  return json::RecordReader(v, "Blocker", LENIENT)
      .required("instance", out.instance)
      .required("bounds", out.bounds)
      .finish();
}

json::Status json_read(const json::Value& v, Building& out) {
  return json::RecordReader(v, "Building", LENIENT)
      .required("building", out.building)
      .required("bounds", out.bounds)
      .finish();
}

// Only the record's form is decided here. Whether the values agree with other data, such as the
// building bounds with the town document, is left to the checks that take them.
json::Status json_read(const json::Value& v, Cook& out) {
  return json::RecordReader(v, "Cook", LENIENT)
      .required("support_roles", out.support_roles)
      .required("support_instances", out.support_instances)
      .required("safe_component_cells", out.safe_component_cells)
      .required("complete_scene_closure", out.complete_scene_closure)
      .required("blockers", out.blockers)
      .required("buildings", out.buildings)
      .required("transitions", out.transitions)
      .finish();
}

json::Status json_read(const json::Value& v, Shape& out) {
  return json::RecordReader(v, "Shape", LENIENT)
      .required("id", out.id)
      .required("kind", out.kind)
      .required("vertices_mm", out.vertices_mm)
      .required("triangles", out.triangles)
      .finish();
}

json::Status json_read(const json::Value& v, Collision& out) {
  return json::RecordReader(v, "Collision", LENIENT)
      .required("asset_id", out.asset_id)
      .required("schema", out.schema)
      .required("basis", out.basis)
      .required("shapes", out.shapes)
      .finish();
}

// These two are the entry points for whole documents; both start from raw bytes and return either
// a complete struct or an error.
json::Result<Cook> read_cook(std::span<const std::uint8_t> bytes) { return read_document<Cook>(bytes); }

json::Result<Collision> read_collision(std::span<const std::uint8_t> bytes) {
  return read_document<Collision>(bytes);
}

}  // namespace sl_content::ground_source::public_green
