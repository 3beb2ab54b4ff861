// Disclosed rows and the scene view.
#include "sl_client_core/view.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <tuple>

#include "saturating.hpp"
#include "sl_client_core/lib.hpp"
#include "sl_intent/math.hpp"

namespace sl_client_core {

using sl_intent::Band;

// ------------------------------------------------------------------------------------------
// Scene view
// ------------------------------------------------------------------------------------------

std::optional<ActorView> ActorIter::next() noexcept {
  // pos_ moves on before the row is judged, so the next call resumes after the row returned last.
  // Once the rows run out, further calls keep returning nullopt.
  while (pos_ < rows_.size()) {
    const KnownRow& row = rows_[pos_++];
    if (row.withdrawn) continue;
    ActorView actor;
    actor.key = row.key;
    actor.transform.position_mm = row.position_mm;
    // Facing is passed on for near and mid rows only. In any other band it keeps its default, even
    // if the row still holds a facing from an earlier record.
    if (row.band == Band::Near || row.band == Band::Mid) actor.transform.facing_ddeg = row.facing_ddeg;
    actor.asset.catalog = catalog_;
    actor.asset.presentation = row.presentation;
    actor.band = row.band;
    return actor;
  }
  return std::nullopt;
}

SceneView ClientCore::scene() const noexcept {
  std::optional<sl_intent::CatalogIdentity> catalog;
  // After a mismatch the view gets no identity at all, as if no catalog were held.
  if (catalog_ && !catalog_mismatched_) catalog = catalog_->identity;

  CameraView camera;
  camera.rig = rig_;
  if (const auto* point = rig_.attachment.as_point()) {
    camera.attachment_position_mm = PositionMm{point->x_mm, point->y_mm};
  } else if (const auto* entity = rig_.attachment.as_entity()) {
    const RowKey key{entity->handle.raw(), entity->local_id};
    // The lower bound is only an insertion point, so the key still has to be compared. An entity
    // whose row is missing or withdrawn leaves the attachment position unset.
    const std::size_t at = row_lower_bound(key);
    if (at < known_.size() && known_[at].key == key && !known_[at].withdrawn)
      camera.attachment_position_mm = known_[at].position_mm;
  }

  std::optional<ActiveUnit> active;
  if (const auto row = active_unit_row()) {
    active = ActiveUnit{known_[*row].key, sl_intent::UnitId::from_raw(active_unit_),
                        predicted_position_mm_};
  }
  return SceneView(catalog, camera, active, known_, client_tick_);
}

std::uint32_t ClientCore::ordinal_of(std::uint64_t stream) const noexcept {
  for (const StreamState& s : streams_)
    if (s.handle.raw() == stream) return s.ordinal;
  // Only a replay core rebuilt from a keyframe that left streams out holds rows of unknown
  // streams; they rank as the oldest.
  return 0;
}

std::optional<std::size_t> ClientCore::active_unit_row() const noexcept {
  // 0 means no active unit, and row units have 8 bits. Without the upper limit the cast would turn
  // 257 into 1 and match the rows of a different unit.
  if (active_unit_ == 0 || active_unit_ > 255) return std::nullopt;
  const auto unit = static_cast<std::uint8_t>(active_unit_);
  std::optional<std::size_t> best;
  std::tuple<bool, std::uint32_t, std::uint64_t> best_rank{};
  std::uint64_t run_stream = 0;
  std::uint32_t run_ordinal = 0;
  bool have_run = false;
  for (std::size_t i = 0; i < known_.size(); ++i) {
    const KnownRow& row = known_[i];
    // The lookup is cached per run of equal streams, which works because known_ is sorted by key.
    if (!have_run || row.key.stream != run_stream) {
      run_stream = row.key.stream;
      run_ordinal = ordinal_of(run_stream);
      have_run = true;
    }
    // row.unit is optional, and an empty optional is unequal to every number, so rows without a
    // unit are skipped here too.
    if (row.unit != unit) continue;
    const std::tuple<bool, std::uint32_t, std::uint64_t> rank{!row.withdrawn, run_ordinal, row.tick};
    // The later row in key order wins a full tie.
    if (!best || rank >= best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

// ------------------------------------------------------------------------------------------
// Row operations
// ------------------------------------------------------------------------------------------

std::size_t ClientCore::row_lower_bound(RowKey key) const noexcept {
  // Needs known_ in ascending key order. apply_row and withdraw_row keep that order by inserting a
  // new row exactly at this index, which equals known_.size() when all keys are smaller.
  const auto it = std::lower_bound(known_.begin(), known_.end(), key,
                                   [](const KnownRow& row, const RowKey& k) { return row.key < k; });
  return static_cast<std::size_t>(it - known_.begin());
}

// Returns a half-open range. With rows of streams 4, 4 and 7, stream 4 gives {0, 2} and stream 5
// gives the empty range {2, 2}. Local id 0 is the smallest, so the lower bound lands on the
// stream's first row.
std::pair<std::size_t, std::size_t> ClientCore::stream_row_range(std::uint64_t stream) const noexcept {
  const std::size_t lo = row_lower_bound(RowKey{stream, 0});
  const auto it = std::upper_bound(
      known_.begin() + static_cast<std::ptrdiff_t>(lo), known_.end(), stream,
      [](std::uint64_t s, const KnownRow& row) { return s < row.key.stream; });
  return {lo, static_cast<std::size_t>(it - known_.begin())};
}

// Merges one record into the table. Optional fields missing from the record leave the row's
// earlier values alone, while band, tick and the withdrawn mark are set each time.
void ClientCore::apply_row(sl_intent::SubscriptionHandle handle, const sl_intent::StateRecord& record,
                           std::uint64_t tick) {
  const RowKey key{handle.raw(), record.local_id};
  std::size_t at = row_lower_bound(key);
  bool fresh = false;
  if (at == known_.size() || known_[at].key != key) {
    known_.insert(known_.begin() + static_cast<std::ptrdiff_t>(at), KnownRow::fresh(key));
    fresh = true;
  }
  // Taken after the insertion, which may move the rows and would invalidate an earlier reference.
  KnownRow& row = known_[at];

  if (record.position_mm) {
    const PositionMm to = *record.position_mm;
    // A newly inserted row has no earlier place to measure from, so its first position records no
    // step and leaves moved_tick alone.
    if (fresh) {
      row.position_mm = to;
    } else if (to != row.position_mm) {
      // dx^2 + dz^2 of two 32-bit coordinates can exceed 63 bits; the square saturates, and
      // the length is its root (at most 3,037,000,499, so it always fits 32 bits).
      const std::int64_t dx = static_cast<std::int64_t>(to.first) - row.position_mm.first;
      const std::int64_t dz = static_cast<std::int64_t>(to.second) - row.position_mm.second;
      std::int64_t sq = std::numeric_limits<std::int64_t>::max();
      std::int64_t dx2 = 0;
      std::int64_t dz2 = 0;
      if (!__builtin_mul_overflow(dx, dx, &dx2) && !__builtin_mul_overflow(dz, dz, &dz2)) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(dx2, dz2, &sum)) sq = sum;
      }
      // A move of 3,000 by 4,000 mm gives a step of 5,000 mm.
      row.step_mm = static_cast<std::uint32_t>(sl_intent::isqrt(sq));
      // A moved_tick of 0 means no move has been recorded, so the first one has no duration. After
      // it, moves at ticks 40 and 46 give 6 step ticks.
      if (row.moved_tick != 0) {
        // A tick at or before the last move counts as zero elapsed time instead of wrapping, and
        // the result is capped to fit 32 bits.
        const std::uint64_t elapsed = tick > row.moved_tick ? tick - row.moved_tick : 0;
        row.step_ticks = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
      } else {
        row.step_ticks = 0;
      }
      // Set only after the elapsed time has been taken from the old value.
      row.moved_tick = tick;
      row.position_mm = to;
    }
  }
  if (record.facing_ddeg) row.facing_ddeg = *record.facing_ddeg;
  if (record.unit) row.unit = record.unit;
  if (record.health) row.health = record.health;
  if (record.presentation) row.presentation = record.presentation;
  row.band = record.band;
  row.tick = tick;
  // A new record brings a ghost back to life.
  row.withdrawn = false;
}

// A withdrawn row stays in the table with its last values and becomes a ghost until expire_ghosts
// drops it. A key the table does not know is inserted as a ghost straight away.
void ClientCore::withdraw_row(sl_intent::SubscriptionHandle handle, std::uint16_t local_id,
                              std::uint64_t tick) {
  const RowKey key{handle.raw(), local_id};
  const std::size_t at = row_lower_bound(key);
  if (at == known_.size() || known_[at].key != key)
    known_.insert(known_.begin() + static_cast<std::ptrdiff_t>(at), KnownRow::fresh(key));
  known_[at].withdrawn = true;
  // The ghost's age in expire_ghosts is counted from this tick.
  known_[at].tick = tick;
}

// Deletes the rows at once, leaving no ghosts. For a stream without rows the range is empty and
// nothing changes.
void ClientCore::remove_stream_rows(std::uint64_t stream) noexcept {
  const auto [lo, hi] = stream_row_range(stream);
  known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(lo),
               known_.begin() + static_cast<std::ptrdiff_t>(hi));
}

// kept_ids must be in ascending order, because it is searched by bisection. Rows 1, 2 and 5 with
// kept ids 2 and 5 leave 2 and 5; an empty list removes all rows of the stream.
void ClientCore::prune_stream(std::uint64_t stream, std::span<const std::uint16_t> kept_ids) noexcept {
  const auto [lo, hi] = stream_row_range(stream);
  const auto first = known_.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = known_.begin() + static_cast<std::ptrdiff_t>(hi);
  // remove_if keeps the remaining rows in their relative order, so the table stays sorted.
  const auto kept_end = std::remove_if(first, last, [&](const KnownRow& row) {
    return !std::binary_search(kept_ids.begin(), kept_ids.end(), row.key.local_id);
  });
  known_.erase(kept_end, last);
}

void ClientCore::expire_ghosts(std::uint64_t tick) noexcept {
  std::erase_if(known_, [&](const KnownRow& row) {
    // A row stamped later than the given tick has age 0. A ghost goes as soon as its age equals
    // GHOST_EXPIRY_TICKS; live rows stay whatever their age.
    const std::uint64_t age = tick > row.tick ? tick - row.tick : 0;
    return row.withdrawn && age >= GHOST_EXPIRY_TICKS;
  });
}

// Withdraws the rows in earlier streams whose unit number this stream shows live, so that such a
// unit does not appear live in both.
void ClientCore::displace_units(std::uint64_t stream) {
  // Indexed by the 8-bit unit number, so 256 bits cover every value.
  std::bitset<256> units;
  const auto [lo, hi] = stream_row_range(stream);
  for (std::size_t i = lo; i < hi; ++i)
    if (known_[i].unit && !known_[i].withdrawn) units.set(*known_[i].unit);
  if (units.none()) return;

  const std::uint32_t ordinal = ordinal_of(stream);
  auto withdraw_in = [&](std::size_t lo_row, std::size_t hi_row) {
    for (std::size_t j = lo_row; j < hi_row; ++j) {
      KnownRow& row = known_[j];
      if (!row.withdrawn && row.unit && units.test(*row.unit)) {
        // row.tick is left as it was, so the ghost's age runs from the row's last update and not
        // from its displacement.
        row.withdrawn = true;
        sat::inc(displaced_rows_);
      }
    }
  };
  // Only rows of streams first seen earlier are looked at; each stream's rows are one range of
  // the sorted table.
  for (const StreamState& s : streams_) {
    // A stream with an equal ordinal is not earlier, so its rows stay.
    if (s.handle.raw() == stream || s.ordinal >= ordinal) continue;
    const auto [from, to] = stream_row_range(s.handle.raw());
    withdraw_in(from, to);
  }
  // Rows of streams the core does not hold (a replay rebuilt from a keyframe that left streams
  // out) rank as ordinal 0.
  if (ordinal > 0 && known_.size() > 0) {
    std::size_t i = 0;
    // Steps from one stream's run to the next. The range contains row i, so `to` is greater than i
    // and the loop ends. Withdrawing only marks rows, which keeps the indexes valid.
    while (i < known_.size()) {
      const std::uint64_t run = known_[i].key.stream;
      const auto [from, to] = stream_row_range(run);
      bool held = false;
      for (const StreamState& s : streams_) held = held || s.handle.raw() == run;
      if (!held) withdraw_in(from, to);
      i = to;
    }
  }
}

}  // namespace sl_client_core
