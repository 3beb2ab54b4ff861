/*
 * Captures the actors of a scene into a bounded snapshot and admits snapshots from bytes. Capture
 * replaces stream ids with small view numbers and gives each actor a row within its view, so the
 * output refers to actors by (view, row) alone. to_bytes feeds its own output through parse, so
 * written and read snapshots meet the same rules.
 */
#include "sl_client_core/bug_report/snapshot.hpp"

#include <utility>

#include "sl_client_core/bug_report/canonical.hpp"
#include "sl_client_core/bug_report/json.hpp"

namespace sl_client_core::bug_report {

DisclosedSnapshot DisclosedSnapshot::capture(const SceneView& scene) {
  struct ViewSlot {
    std::uint64_t stream;
    std::uint16_t next_row;
  };
  DisclosedSnapshot out;
  out.schema = std::string(SNAPSHOT_SCHEMA);
  out.tick = scene.tick();
  out.selected = Available<SelectedRow>::unknown(Unavailable::NoSelection);
  out.actors.reserve(MAX_SNAPSHOT_ACTORS);
  std::vector<ViewSlot> views;
  views.reserve(MAX_SNAPSHOT_VIEWS);
  const auto& active = scene.active_unit();
  for (auto it = scene.actors(); const auto actor = it.next();) {
    // Tested once a further actor has turned up, so a scene with exactly the maximum is complete
    // and not marked partial.
    if (out.actors.size() == MAX_SNAPSHOT_ACTORS) {
      out.partial = true;
      break;
    }
    // Views are numbered in order of first appearance, rows within each view. Actors from streams
    // 70, 12, 70 become (0,0), (1,0), (0,1).
    std::size_t index = 0;
    while (index < views.size() && views[index].stream != actor->key.stream) ++index;
    if (index == views.size()) {
      // Ends the whole walk, so later actors of views already listed are left out too.
      if (views.size() == MAX_SNAPSHOT_VIEWS) {
        out.partial = true;
        break;
      }
      views.push_back(ViewSlot{actor->key.stream, 0});
    }
    SnapshotActor taken;
    taken.view = static_cast<std::uint16_t>(index);
    taken.row = views[index].next_row;
    // At most 128 actors in all, so a view's row counter never wraps.
    views[index].next_row = static_cast<std::uint16_t>(taken.row + 1);
    if (active && active->key == actor->key) {
      out.selected = Available<SelectedRow>::known(SelectedRow{taken.view, taken.row});
    }
    // The disclosed position, never a predicted one, also for the active unit.
    taken.position_mm = {actor->transform.position_mm.first, actor->transform.position_mm.second};
    taken.facing_ddeg = actor->transform.facing_ddeg;
    if (actor->asset.presentation) taken.presentation = actor->asset.presentation->raw();
    if (actor->asset.catalog) {
      taken.catalog =
          SnapshotCatalog{actor->asset.catalog->version, actor->asset.catalog->semantic_hash};
    }
    out.actors.push_back(std::move(taken));
  }
  // An active unit was not met before the walk was cut short, so the reason becomes Capacity. With
  // a full walk it stays NoSelection.
  if (out.partial && active && !out.selected.is_known()) {
    out.selected = Available<SelectedRow>::unknown(Unavailable::Capacity);
  }
  return out;
}

std::expected<std::string, InvalidReport> DisclosedSnapshot::to_bytes() const {
  std::string bytes = write_compact(*this);
  // The parsed copy is dropped; only its verdict counts. This is where a capture over the byte or
  // row limits is turned into an error.
  if (auto admitted = parse(bytes); !admitted) return std::unexpected(admitted.error());
  return bytes;
}

std::expected<DisclosedSnapshot, InvalidReport> DisclosedSnapshot::parse(
    std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<DisclosedSnapshot, InvalidReport> DisclosedSnapshot::parse(std::string_view bytes) {
  if (bytes.size() > MAX_SNAPSHOT_BYTES) return std::unexpected(InvalidReport::Capacity);
  auto admitted = parse_canonical<DisclosedSnapshot>(bytes);
  if (!admitted) return std::unexpected(admitted.error());
  const DisclosedSnapshot& doc = *admitted;
  if (doc.schema != SNAPSHOT_SCHEMA) return std::unexpected(InvalidReport::Version);
  if (doc.actors.size() > MAX_SNAPSHOT_ACTORS) return std::unexpected(InvalidReport::Capacity);
  for (std::size_t i = 0; i < doc.actors.size(); ++i) {
    const auto& a = doc.actors[i];
    if (a.view >= MAX_SNAPSHOT_VIEWS || a.row >= MAX_SNAPSHOT_ROWS)
      return std::unexpected(InvalidReport::Evidence);
    // A pair seen twice would make a selection ambiguous. The actor limit above bounds this
    // pairwise search.
    for (std::size_t j = 0; j < i; ++j) {
      if (doc.actors[j].view == a.view && doc.actors[j].row == a.row) {
        return std::unexpected(InvalidReport::Evidence);
      }
    }
  }
  // A known selection must point at a listed actor; an unavailable one has nothing to match and
  // passes.
  if (const auto* selected = doc.selected.value()) {
    bool found = false;
    for (const auto& a : doc.actors) {
      if (a.view == selected->view && a.row == selected->row) {
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(InvalidReport::Evidence);
  }
  return admitted;
}

}  // namespace sl_client_core::bug_report
