#pragma once
// bug_report/snapshot: the disclosed scene snapshot ("tessary.disclosed_report_snapshot/1"), the
// evidence of kind DisclosedHighlight.
//
// Actors are addressed by view and row ordinals in capture order; no stream handle or row id is
// kept.
//
//   auto snap = DisclosedSnapshot::capture(core.scene());   // never fails; bounds set `partial`
//   auto bytes = snap.to_bytes();                          // always bytes that parse() admits
//   auto back = DisclosedSnapshot::parse(*bytes);          // *back == snap
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/bug_report/context.hpp"
#include "sl_client_core/bug_report/model.hpp"
#include "sl_client_core/view.hpp"

namespace sl_client_core::bug_report {

inline constexpr std::string_view SNAPSHOT_SCHEMA = "tessary.disclosed_report_snapshot/1";

// SnapshotCatalog: the catalog identity that defines an actor's presentation.
struct SnapshotCatalog {
  std::uint32_t version = 0;
  std::uint64_t semantic_hash = 0;

  friend bool operator==(const SnapshotCatalog&, const SnapshotCatalog&) = default;
};

// SnapshotActor: one captured actor.
struct SnapshotActor {
  std::uint16_t view = 0;                     // below 32
  std::uint16_t row = 0;                      // below 128
  std::array<std::int32_t, 2> position_mm{};  // disclosed ground position, east first
  std::optional<std::int16_t> facing_ddeg;
  std::optional<std::uint16_t> presentation;
  std::optional<SnapshotCatalog> catalog;

  friend bool operator==(const SnapshotActor&, const SnapshotActor&) = default;
};

// DisclosedSnapshot
struct DisclosedSnapshot {
  std::string schema;
  std::uint64_t tick = 0;
  bool partial = false;
  Available<SelectedRow> selected;
  std::vector<SnapshotActor> actors;  // at most 128

  friend bool operator==(const DisclosedSnapshot&, const DisclosedSnapshot&) = default;

  // capture
  // Takes up to 128 actors of up to 32 streams in the order the scene yields them; hitting either
  // bound sets `partial` and stops. An active unit left out by a partial capture is unavailable
  // with reason Capacity; one that is not disclosed at all (and not cut off) has reason
  // NoSelection.
  static DisclosedSnapshot capture(const SceneView& scene);

  // to_bytes
  // The compact JSON form, re-admitted through parse() before it is handed out.
  // Errors: those of parse().
  [[nodiscard]] std::expected<std::string, InvalidReport> to_bytes() const;

  // parse
  // Errors, first broken rule decides: Capacity (more than 131072 bytes, before reading), Malformed
  // (canonical admission), Version (schema), Capacity (more than 128 actors), Evidence (view 32 or
  // more, row 128 or more, a repeated (view, row) pair, a known `selected` that names no actor).
  [[nodiscard]] static std::expected<DisclosedSnapshot, InvalidReport> parse(
      std::string_view bytes);
  [[nodiscard]] static std::expected<DisclosedSnapshot, InvalidReport> parse(
      std::span<const std::uint8_t> bytes);
};

}  // namespace sl_client_core::bug_report
