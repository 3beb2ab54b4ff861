#pragma once
// sl_client_core/view: the disclosed rows and the scene view built over them.
//
// Every row an admitted state frame discloses is kept in one table of `KnownRow`s, sorted by
// `RowKey` (stream, then local id). Withdrawn rows stay as ghosts until a heartbeat 600 ticks
// later. Readers see the table only through `SceneView`, a borrowed read-only view that
// `ClientCore::scene` builds on demand.
//
//   auto view = core.scene();
//   for (auto it = view.actors(); auto actor = it.next();) draw(actor->key, actor->transform);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "sl_client_core/camera.hpp"
#include "sl_intent/presentation.hpp"
#include "sl_intent/replication.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

// A position on the world plane, millimetres: (x, z) for rows, (x, y) for rig points.
using PositionMm = std::pair<std::int32_t, std::int32_t>;

// Ghosts are removed by a heartbeat this many ticks (or more) after their withdrawal.
inline constexpr std::uint64_t GHOST_EXPIRY_TICKS = 600;

// Stream (the raw subscription handle) and local id; ordered by stream, then local id.
struct RowKey {
  std::uint64_t stream = 0;
  std::uint16_t local_id = 0;
  friend constexpr auto operator<=>(const RowKey&, const RowKey&) = default;
};

// One disclosed row.
struct KnownRow {
  RowKey key;
  std::uint64_t tick = 0;        // world tick of the last frame that applied or withdrew it
  std::uint64_t moved_tick = 0;  // world tick of the last position change; 0 before any
  PositionMm position_mm{0, 0};
  std::uint32_t step_mm = 0;     // length of the last position change
  std::uint32_t step_ticks = 0;  // ticks between the last two position changes
  std::int16_t facing_ddeg = 0;
  std::optional<std::uint8_t> unit;
  std::optional<std::uint16_t> health;
  std::optional<sl_intent::PresentationDefId> presentation;
  sl_intent::Band band = sl_intent::Band::Far;
  bool withdrawn = false;  // a ghost

  // A row as first named: everything zero or absent, band Far, live.
  static constexpr KnownRow fresh(RowKey key) noexcept {
    KnownRow row;
    row.key = key;
    return row;
  }

  friend constexpr bool operator==(const KnownRow&, const KnownRow&) = default;
};

// The camera as the view reports it.
struct CameraView {
  CameraRig rig;
  // Where the rig is attached on the world plane: a point's (x, y), or the position of a live
  // entity row; none while an entity attachment names no live row.
  std::optional<PositionMm> attachment_position_mm;
};

// The disclosed active unit.
struct ActiveUnit {
  RowKey key;  // the unit's row
  sl_intent::UnitId unit;
  std::optional<PositionMm> predicted_position_mm;
};

struct ActorTransform {
  PositionMm position_mm{0, 0};
  std::optional<std::int16_t> facing_ddeg;  // none for Far rows
  friend constexpr bool operator==(const ActorTransform&, const ActorTransform&) = default;
};

struct ActorAsset {
  std::optional<sl_intent::CatalogIdentity> catalog;
  std::optional<sl_intent::PresentationDefId> presentation;
  friend constexpr bool operator==(const ActorAsset&, const ActorAsset&) = default;
};

// One live actor.
struct ActorView {
  RowKey key;
  ActorTransform transform;
  ActorAsset asset;
  sl_intent::Band band = sl_intent::Band::Far;
  friend constexpr bool operator==(const ActorView&, const ActorView&) = default;
};

// The live rows in key order. Allocates nothing; borrows the core's row table.
class ActorIter {
 public:
  ActorIter(std::span<const KnownRow> rows,
            std::optional<sl_intent::CatalogIdentity> catalog) noexcept
      : rows_(rows), catalog_(catalog) {}

  // The next live actor (ghosts are skipped), or none at the end.
  std::optional<ActorView> next() noexcept;

  // (0, rows not yet walked, ghosts included).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const noexcept {
    return {0, rows_.size() - pos_};
  }

 private:
  std::span<const KnownRow> rows_;
  std::optional<sl_intent::CatalogIdentity> catalog_;
  std::size_t pos_ = 0;
};

// A borrowed, read-only view of one core; it must not outlive the core, and no core operation
// may run while it is in use.
class SceneView {
 public:
  SceneView(std::optional<sl_intent::CatalogIdentity> catalog, CameraView camera,
            std::optional<ActiveUnit> active_unit, std::span<const KnownRow> rows,
            std::uint64_t tick) noexcept
      : catalog_(catalog), camera_(camera), active_unit_(active_unit), rows_(rows), tick_(tick) {}

  // The bound catalog's identity; none when unbound or while a mismatch stands.
  const std::optional<sl_intent::CatalogIdentity>& catalog() const noexcept { return catalog_; }
  const CameraView& camera() const noexcept { return camera_; }
  const std::optional<ActiveUnit>& active_unit() const noexcept { return active_unit_; }
  // The core's client tick.
  std::uint64_t tick() const noexcept { return tick_; }
  // Every known row, ghosts included, in key order.
  std::span<const KnownRow> rows() const noexcept { return rows_; }
  ActorIter actors() const noexcept { return ActorIter(rows_, catalog_); }

 private:
  std::optional<sl_intent::CatalogIdentity> catalog_;
  CameraView camera_;
  std::optional<ActiveUnit> active_unit_;
  std::span<const KnownRow> rows_;
  std::uint64_t tick_ = 0;
};

}  // namespace sl_client_core
