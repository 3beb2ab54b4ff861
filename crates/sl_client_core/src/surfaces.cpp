// The refresh of the UI field surfaces.
#include "sl_client_core/surfaces.hpp"

#include <array>
#include <tuple>

#include "saturating.hpp"
#include "sl_client_core/aim.hpp"
#include "sl_client_core/lib.hpp"

namespace sl_client_core {
namespace {

using sl_intent::Action;
using sl_intent::Band;

// The switch has no default, so a band that none of the cases names falls through to the key for
// no band.
std::string_view band_key(Band band) noexcept {
  switch (band) {
    case Band::Near: return keys::BAND_NEAR;
    case Band::Mid: return keys::BAND_MID;
    case Band::Far: return keys::BAND_FAR;
  }
  return keys::BAND_NONE;
}

// Metres with one decimal from millimetres: v / 100 rounded half away from zero.
std::int64_t decimetres(std::int32_t mm) noexcept {
  // Widened first, because adding 50 near the 32-bit limit would overflow. Division truncates
  // toward zero, so the 50 takes the sign of v: 149 gives 1, 150 gives 2 and -150 gives -2.
  const std::int64_t v = mm;
  return v >= 0 ? (v + 50) / 100 : (v - 50) / 100;
}

}  // namespace

// Each slot handled here is written on every path, with a placeholder where there is no data, so
// no value from an earlier refresh stays behind. Besides fields_, the call changes only
// last_active_stream_ and active_stream_changes_.
void ClientCore::refresh_fields() noexcept {
  // 1. Unit slots: one row for each of the three smallest unit numbers, ascending, preferring
  //    (live, later-seen stream, newer tick); on a full tie the earlier row keeps its slot.
  struct UnitSlot {
    std::size_t row = 0;
    std::uint8_t unit = 0;
    // Tuples compare from the left, so a live row of an old stream outranks a withdrawn row of a
    // newer stream whatever their ticks.
    std::tuple<bool, std::uint32_t, std::uint64_t> rank{};
  };
  std::array<std::optional<UnitSlot>, 3> unit_slots{};
  std::int64_t live = 0;
  std::uint64_t run_stream = 0;
  std::uint32_t run_ordinal = 0;
  bool have_run = false;
  for (std::size_t i = 0; i < known_.size(); ++i) {
    const KnownRow& row = known_[i];
    // Counted before the unit test, so live rows without a unit number are part of the total.
    if (!row.withdrawn) ++live;
    if (!row.unit) continue;
    // The slots hold ascending units: a larger unit than the last of three full slots can
    // neither join nor replace one.
    if (unit_slots[2] && *row.unit > unit_slots[2]->unit) continue;
    // known_ is sorted by key, so the rows of one stream are adjacent. The ordinal is looked up
    // once per run instead of searching streams_ for each row.
    if (!have_run || row.key.stream != run_stream) {
      run_stream = row.key.stream;
      run_ordinal = ordinal_of(run_stream);
      have_run = true;
    }
    const UnitSlot candidate{i, *row.unit, {!row.withdrawn, run_ordinal, row.tick}};
    bool placed = false;
    for (auto& slot : unit_slots) {
      if (slot && slot->unit == candidate.unit) {
        if (candidate.rank > slot->rank) slot = candidate;
        placed = true;
        break;
      }
    }
    if (placed) continue;
    // Inserts in ascending order and pushes out the largest unit when the slots are full: units 3,
    // 5, 9 and a new 4 become 3, 4, 5.
    for (std::size_t s = 0; s < unit_slots.size(); ++s) {
      if (!unit_slots[s] || unit_slots[s]->unit > candidate.unit) {
        // Copies from the back, so that no slot is overwritten before it has been moved.
        for (std::size_t back = unit_slots.size() - 1; back > s; --back)
          unit_slots[back] = unit_slots[back - 1];
        unit_slots[s] = candidate;
        break;
      }
    }
  }
  for (std::size_t s = 0; s < unit_slots.size(); ++s) {
    if (!unit_slots[s]) {
      fields_.set(slots::UNIT + s, FieldValue::Int{0});
      fields_.set(slots::BAND + s, FieldValue::Key{keys::BAND_NONE});
      fields_.set(slots::HEALTH + s, FieldValue::Key{keys::VALUE_UNKNOWN});
      fields_.set(slots::PRESENCE + s, FieldValue::Key{keys::PRESENCE_EMPTY});
      continue;
    }
    const KnownRow& row = known_[unit_slots[s]->row];
    fields_.set(slots::UNIT + s, FieldValue::Int{unit_slots[s]->unit});
    fields_.set(slots::BAND + s, FieldValue::Key{band_key(row.band)});
    // Health is optional in a row. A missing value shows as unknown, which keeps it apart from a
    // real health of 0.
    if (row.health) {
      fields_.set(slots::HEALTH + s, FieldValue::Int{*row.health});
    } else {
      fields_.set(slots::HEALTH + s, FieldValue::Key{keys::VALUE_UNKNOWN});
    }
    fields_.set(slots::PRESENCE + s,
                FieldValue::Key{row.withdrawn ? keys::PRESENCE_GHOSTING : keys::PRESENCE_LIVE});
  }
  fields_.set(slots::LIVE_ROWS, FieldValue::Int{live});
  fields_.set(slots::KNOWN_ROWS, FieldValue::Int{static_cast<std::int64_t>(known_.size())});

  // 2. Order, outcome, notice and texts.
  if (predictions_.empty()) {
    fields_.set(slots::ORDER_STATUS, FieldValue::Key{keys::ORDER_IDLE});
    fields_.set(slots::ORDER_PROGRESS, FieldValue::Progress{0, 0});
    fields_.set(slots::ORDER_ACK_TICK, FieldValue::Int{0});
  } else if (const Prediction& newest = predictions_.back(); !newest.ack_tick) {
    fields_.set(slots::ORDER_STATUS, FieldValue::Key{keys::ORDER_ISSUED});
    fields_.set(slots::ORDER_PROGRESS, FieldValue::Progress{0, 0});
    fields_.set(slots::ORDER_ACK_TICK, FieldValue::Int{0});
  } else {
    const std::uint64_t c = *newest.ack_tick;
    // The order is acknowledged for tick c but the client has not reached it. Progress runs from
    // the last reconcile tick to c: with reconcile 100, c 110 and client tick 104 it is 4 of 10.
    if (client_tick_ < c) {
      // Limiting d to c keeps the unsigned c - d below from wrapping when the last reconcile lies
      // after c.
      const std::uint64_t d = std::min(last_reconcile_tick_, c);
      // A client tick at or before d counts as no progress; the plain unsigned difference would
      // wrap to a huge number.
      const std::uint64_t done = client_tick_ > d ? client_tick_ - d : 0;
      fields_.set(slots::ORDER_STATUS, FieldValue::Key{keys::ORDER_ACKNOWLEDGED});
      fields_.set(slots::ORDER_PROGRESS, FieldValue::Progress{sat::to_i64(done), sat::to_i64(c - d)});
    } else {
      fields_.set(slots::ORDER_STATUS, FieldValue::Key{keys::ORDER_EFFECTING});
      fields_.set(slots::ORDER_PROGRESS, FieldValue::Progress{1, 1});
    }
    fields_.set(slots::ORDER_ACK_TICK, FieldValue::Int{sat::to_i64(c)});
  }

  std::string_view outcome = keys::OUTCOME_NONE;
  if (last_outcome_) {
    switch (last_outcome_->outcome) {
      case sl_intent::TerminalOutcome::Kind::Effected: outcome = keys::OUTCOME_EFFECTED; break;
      case sl_intent::TerminalOutcome::Kind::Rejected: outcome = keys::OUTCOME_REJECTED; break;
      case sl_intent::TerminalOutcome::Kind::Cancelled: outcome = keys::OUTCOME_CANCELLED; break;
    }
  }
  fields_.set(slots::LAST_OUTCOME, FieldValue::Key{outcome});

  // Looked up once and used twice: for the notice just below and for the active unit fields in
  // step 3.
  const std::optional<std::size_t> active_row = active_unit_row();
  std::string_view notice = keys::NOTICE_NONE;
  // One notice is shown, by precedence: an active unit without a row hides the rest, then comes
  // the newest entry of notices_, and the last refusal shows only when notices_ is empty.
  if (active_unit_ != 0 && !active_row) {
    notice = keys::NOTICE_UNIT_UNPLACED;
  } else if (!notices_.empty()) {
    switch (notices_.back().reason) {
      case sl_intent::RevokeReason::Displaced: notice = keys::NOTICE_DISPLACED; break;
      case sl_intent::RevokeReason::Revoked: notice = keys::NOTICE_REVOKED; break;
      case sl_intent::RevokeReason::Expired: notice = keys::NOTICE_EXPIRED; break;
    }
  } else if (last_refusal_) {
    notice = last_refusal_->outcome == sl_intent::TerminalOutcome::Kind::Cancelled
                 ? keys::NOTICE_WITHDRAWN
                 : keys::NOTICE_REJECTED;
  }
  fields_.set(slots::NOTICE, FieldValue::Key{notice});
  // The count does not follow that precedence: two notices and a refusal give 3, though only one
  // of them is shown. An unplaced unit adds nothing.
  fields_.set(slots::NOTICE_COUNT,
              FieldValue::Int{static_cast<std::int64_t>(notices_.size()) + (last_refusal_ ? 1 : 0)});
  fields_.set(slots::BROADCAST_TEXT, FieldValue::Text{texts_.broadcast});
  fields_.set(slots::BROADCAST_COUNT, FieldValue::Int{sat::to_i64(texts_.broadcasts)});
  fields_.set(slots::ROW_TEXT, FieldValue::Text{texts_.row_text});
  fields_.set(slots::ROW_TEXT_LOCAL_ID, FieldValue::Int{texts_.row_local_id});
  fields_.set(slots::ROW_TEXT_COUNT, FieldValue::Int{sat::to_i64(texts_.row_texts)});
  fields_.set(slots::CLIENT_TICK, FieldValue::Int{sat::to_i64(client_tick_)});

  // 3. Active unit.
  if (active_row) {
    const KnownRow& row = known_[*active_row];
    const std::uint32_t ordinal = ordinal_of(row.key.stream);
    // Counts a change between two placed readings. With no active row last_active_stream_ is kept,
    // so a unit that disappears and returns on the same stream adds nothing, while one that
    // returns on another stream adds one.
    if (last_active_stream_ && *last_active_stream_ != ordinal) sat::inc(active_stream_changes_);
    last_active_stream_ = ordinal;
    fields_.set(slots::ACTIVE_STREAM, FieldValue::Int{ordinal});
    // Fixed takes the number of decimals and the scaled integer: 12,340 mm becomes 123 with one
    // decimal, shown as 12.3.
    fields_.set(slots::ACTIVE_EAST, FieldValue::Fixed{1, decimetres(row.position_mm.first)});
    // position_mm is a pair without a vertical part, so the height is a constant zero.
    fields_.set(slots::ACTIVE_HEIGHT, FieldValue::Fixed{1, 0});
    fields_.set(slots::ACTIVE_SOUTH, FieldValue::Fixed{1, decimetres(row.position_mm.second)});
    const std::int32_t m = facing_millideg(row.facing_ddeg);
    // Adding half a unit before dividing rounds to the nearest degree and the nearest 45-degree
    // sector. For m = 359,600 these are 360 and 8, and the remainders fold both to 0. A change of
    // the sector width must keep the index within COMPASS.
    fields_.set(slots::ACTIVE_HEADING,
                FieldValue::Heading{((m + 500) / 1000) % 360, keys::COMPASS[((m + 22500) / 45000) % 8]});
  } else {
    // Ordinal 0 is a possible result of ordinal_of, so the absence of a stream needs a value
    // outside the ordinals.
    fields_.set(slots::ACTIVE_STREAM, FieldValue::Int{-1});
    for (std::size_t s : {slots::ACTIVE_EAST, slots::ACTIVE_HEIGHT, slots::ACTIVE_SOUTH,
                          slots::ACTIVE_HEADING})
      fields_.set(s, FieldValue::Key{keys::VALUE_UNKNOWN});
  }
  fields_.set(slots::ACTIVE_STREAM_CHANGES, FieldValue::Int{sat::to_i64(active_stream_changes_)});

  // 4. Panel and chords.
  fields_.set(slots::TEXT_SCALE, FieldValue::Int{panel_.text_scale()});
  fields_.set(slots::PALETTE, FieldValue::Key{sl_intent::label_key(panel_.palette)});
  constexpr std::array<std::pair<std::size_t, Action>, 5> chords = {{
      {slots::CHORD_MOVE_AXIS, Action::MoveAxis},
      {slots::CHORD_AIM, Action::Aim},
      {slots::CHORD_CYCLE, Action::Cycle},
      {slots::CHORD_PRIMARY, Action::Primary},
      {slots::CHORD_PERSPECTIVE, Action::Perspective},
  }};
  // An action without a binding still gets its slot written, with an empty label, so a chord that
  // was removed does not stay on show.
  for (const auto& [slot, action] : chords) {
    const auto chord = bindings_.chord_for(action);
    fields_.set(slot, FieldValue::Chord::label(chord.value_or(std::string_view{})));
  }
}

}  // namespace sl_client_core
