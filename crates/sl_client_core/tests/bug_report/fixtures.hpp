/*
 * Supplies report documents, scenes and reordered JSON to the bug-report tests. Small helpers make
 * digests, evidence references and actors, which the larger builders assemble; full_context, for
 * example, goes into full_draft. Scene collects known rows and hands them out as a SceneView, and
 * reversed rebuilds a JSON value with its object members in the opposite order. Tests search the
 * written documents for exact fragments, so a changed value here can break a search there.
 */
#pragma once
// Builders of report documents for the bug-report tests: every builder returns a valid document
// with every member filled, so a test changes the one member that shows its case.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sl_client_core/bug_report.hpp"
#include "sl_client_core/view.hpp"
#include "sl_platform/json.hpp"

namespace bug_report_fixtures {

namespace br = sl_client_core::bug_report;
namespace json = sl_platform::json;

inline const std::string ID = "0123456789abcdef0123456789abcdef";

// 64 lower-case hex digits made of one repeated digit.
inline std::string digest(char digit) { return std::string(64, digit); }

inline br::ReportContext full_context() {
  // Starts with everything unavailable and then fills in members, so one that is not assigned
  // below stays unavailable.
  br::ReportContext ctx = br::ReportContext::unavailable(br::Platform::Linux);
  ctx.build = br::Available<br::BuildContext>::known(
      {digest('a'), std::string(40, 'b'), br::Available<bool>::known(false)});
  ctx.render =
      br::Available<br::RenderContext>::known({br::Renderer::Vulkan, br::Profile::Compact});
  ctx.packs = {{"tessary.fixture", digest('c'), br::Profile::Compact},
               {"town:green-1", digest('d'), br::Profile::Hd}};
  ctx.rules_ref = br::Available<std::string>::known(digest('1'));
  ctx.content_ref = br::Available<std::string>::known(digest('2'));
  ctx.session_correlation = br::Available<std::string>::known(digest('3'));
  ctx.place_ref = br::Available<std::string>::known("green.square");
  ctx.cell_refs = br::Available<std::vector<std::string>>::known({"cell:0_0", "cell:0_1"});
  br::SceneContext scene;
  scene.tick = 4242;
  // The second numbers of the two views, 3 and 2, add up to the 5 actors set below. Keep the sum
  // in step when changing either.
  scene.views = {{0, 3}, {1, 2}};
  scene.actors = 5;
  scene.selected = br::Available<br::SelectedRow>::known({1, 1});
  ctx.scene = br::Available<br::SceneContext>::known(scene);
  ctx.outcome = br::Available<br::ClientOutcome>::known(br::ClientOutcome::Reconnected);
  return ctx;
}

// The draft refusal test relies on the default size: it searches the written text for a byte count
// of 1024.
inline br::EvidenceRef evidence_ref(char digit, std::uint64_t bytes = 1024) {
  return {digest(digit), bytes};
}

inline br::Draft full_draft() {
  br::Draft d;
  d.schema = std::string(br::DRAFT_SCHEMA);
  d.id = ID;
  d.created_unix_ms = 1700000000000;
  d.updated_unix_ms = 1700000005000;
  // The quotes and the line feed here, and the tab in the reproduction, cannot stand raw in a JSON
  // string, so a round trip also exercises the escaping.
  d.description = "The gate \"north\" stays shut\nafter the bell.";
  d.expected = "It opens.";
  d.reproduction = "1. Walk north\t2. Wait";
  d.category = br::Category::WorldAsset;
  d.context = full_context();
  // Three different states: consent with an artifact, an artifact without consent, and consent
  // whose artifact is missing.
  d.evidence = {
      {br::EvidenceKind::DisclosedHighlight, true,
       br::Available<br::EvidenceRef>::known(evidence_ref('e', 900))},
      {br::EvidenceKind::Screenshot, false,
       br::Available<br::EvidenceRef>::known(evidence_ref('f', 2097152))},
      {br::EvidenceKind::SanitizedDiagnostics, true,
       br::Available<br::EvidenceRef>::unknown(br::Unavailable::MissingEvidence)},
  };
  return d;
}

// A draft with nothing optional: no texts, no category, no evidence, an unavailable context.
inline br::Draft minimal_draft() {
  br::Draft d;
  d.schema = std::string(br::DRAFT_SCHEMA);
  d.id = ID;
  d.created_unix_ms = 0;
  d.updated_unix_ms = 0;
  // Tests replace this one-letter text by searching for the written member, so it has to stay as
  // it is.
  d.description = "x";
  d.context = br::ReportContext::unavailable(br::Platform::Windows);
  return d;
}

inline br::SnapshotActor actor(std::uint16_t view, std::uint16_t row) {
  br::SnapshotActor a;
  a.view = view;
  a.row = row;
  // The negative first coordinate exercises signed numbers, and the snapshot tests search for this
  // exact pair.
  a.position_mm = {-1500, 2750};
  return a;
}

inline br::DisclosedSnapshot full_snapshot() {
  br::DisclosedSnapshot s;
  s.schema = std::string(br::SNAPSHOT_SCHEMA);
  s.tick = 99;
  s.partial = false;
  s.selected = br::Available<br::SelectedRow>::known({0, 1});
  br::SnapshotActor a = actor(0, 0);
  // The values of this actor sit at the ends of their types: the smallest signed 16-bit number,
  // the largest unsigned 16-bit one and, in the catalog, the largest unsigned 32-bit and 64-bit
  // ones.
  a.facing_ddeg = -32768;
  a.presentation = 65535;
  a.catalog = br::SnapshotCatalog{4294967295u, 18446744073709551615ull};
  br::SnapshotActor b = actor(0, 1);
  // The smallest 32-bit value is built by subtraction, because 2147483648 does not fit an int and
  // the minus sign is applied after the literal.
  b.position_mm = {-2147483647 - 1, 2147483647};
  br::SnapshotActor c = actor(1, 0);
  // Presentation and catalog stay unset here, so the last actor is written with null members,
  // which the snapshot tests search for.
  c.facing_ddeg = 900;
  s.actors = {a, b, c};
  return s;
}

inline br::SanitizedDiagnostics full_diagnostics() {
  br::SanitizedDiagnostics d;
  d.schema = std::string(br::DIAGNOSTICS_SCHEMA);
  d.render = {br::Renderer::Dx12, br::Profile::Standard};
  d.window =
      br::Available<br::DiagnosticWindow>::known({60000, 3600, 16600, 17000, 33000, 50000, 2});
  return d;
}

// A scene of known rows, yielded in the order given.
struct Scene {
  std::vector<sl_client_core::KnownRow> rows;
  std::optional<sl_client_core::ActiveUnit> active;
  std::optional<sl_intent::CatalogIdentity> catalog;
  std::uint64_t tick = 7;

  // The returned reference lets a test adjust the row, but it points into the vector and is good
  // only until a later add makes the vector grow. Row 3 of stream 2 is placed at {30, -2}, so rows
  // can be told apart by position.
  sl_client_core::KnownRow& add(std::uint64_t stream, std::uint16_t local_id) {
    auto row = sl_client_core::KnownRow::fresh({stream, local_id});
    row.position_mm = {static_cast<std::int32_t>(local_id) * 10,
                       -static_cast<std::int32_t>(stream)};
    rows.push_back(row);
    return rows.back();
  }
  // `count` live rows of one stream.
  void add_many(std::uint64_t stream, std::size_t count) {
    // Reserving up front means the adds below do not reallocate.
    rows.reserve(rows.size() + count);
    // Ids run from 0 and are cut to 16 bits, so a count above 65,536 would repeat keys.
    for (std::size_t i = 0; i < count; ++i) add(stream, static_cast<std::uint16_t>(i));
  }
  // Does not check that the row was added, so a test can also select one that is not in the scene.
  void select(std::uint64_t stream, std::uint16_t local_id) {
    active = sl_client_core::ActiveUnit{{stream, local_id}, sl_intent::UnitId{}, std::nullopt};
  }
  sl_client_core::SceneView view() const {
    return sl_client_core::SceneView(catalog, sl_client_core::CameraView{}, active, rows, tick);
  }
};

// Every object's members in reverse order, at every depth.
inline json::Value reversed(const json::Value& v) {
  // The order of array items carries meaning, so it is kept; only the objects inside the items are
  // turned round.
  if (v.is_array()) {
    json::Array items;
    for (const auto& item : v.as_array()) items.push_back(reversed(item));
    return json::Value(std::move(items));
  }
  if (v.is_object()) {
    json::Object members;
    const auto& src = v.as_object();
    for (auto it = src.rbegin(); it != src.rend(); ++it)
      members.push_back({it->key, reversed(it->value), {}});
    return json::Value(std::move(members));
  }
  // Numbers, strings, booleans and null have no members and are copied unchanged.
  return v;
}

}  // namespace bug_report_fixtures
