// Downstream admission and dispatch.
#include "sl_client_core/downstream.hpp"

#include <algorithm>
#include <array>

#include "saturating.hpp"
#include "sl_client_core/lib.hpp"

namespace sl_client_core {

using sl_intent::Downstream;
using sl_intent::StateFamily;
using sl_intent::StateHead;

// Decodes and dispatches one frame, then offers its bytes to the ring whether it was applied or
// refused. The keyframe check and field refresh run in either case, so an error return does not
// mean that the core is unchanged.
CoreResult<Downstream> ClientCore::on_downstream(std::span<const std::uint8_t> bytes) {
  touched_ = true;
  // A heartbeat moves client_tick_ during dispatch, so the tick from before is kept for the record
  // beside the one after.
  const std::uint64_t tick_before = client_tick_;

  // Placeholder value; each branch below assigns the real result.
  CoreResult<Downstream> result = std::unexpected(ClientError(client_error::Unbound{}));
  // Stays 0 for a refused frame and for the kinds that have no branch below.
  std::uint64_t frame_tick = 0;
  auto decoded = sl_intent::decode_downstream(bytes);
  if (!decoded) {
    result = std::unexpected(ClientError(client_error::Wire{decoded.error()}));
  } else if (auto dispatched = dispatch(*decoded, bytes); !dispatched) {
    result = std::unexpected(dispatched.error());
  } else {
    result = *decoded;
    if (const auto* ack = decoded->get_if<Downstream::Acknowledged>()) {
      frame_tick = ack->tick;
    } else if (const auto* beat = decoded->get_if<Downstream::Heartbeat>()) {
      frame_tick = beat->tick;
    } else if (const auto* state = decoded->get_if<Downstream::State>()) {
      frame_tick = state->head.world_tick;
    } else if (const auto* drop = decoded->get_if<Downstream::ViewDrop>()) {
      frame_tick = drop->head.world_tick;
    }
  }

  // Our own ring refusals are ignored: a refused record is simply not in the history.
  (void)ring_.push(RecordKind::Downstream, bytes, tick_before, frame_tick, client_tick_);
  // Runs after the push, so a keyframe written now follows the frame whose effects it already
  // holds. In the other order, a replay opening at that keyframe would apply the frame a second
  // time.
  keyframe_check();
  refresh_fields();
  return result;
}

// State, ViewDrop and Catalog frames can be refused here; the other kinds end in success.
CoreResult<void> ClientCore::dispatch(const Downstream& frame, std::span<const std::uint8_t> bytes) {
  return std::visit(
      [&](const auto& f) -> CoreResult<void> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Downstream::Acknowledged>) {
          admission_.acks_received += 1;  // wraps
          acknowledge_prediction(f.seq, f.tick);
        } else if constexpr (std::is_same_v<T, Downstream::Dropped>) {
          admission_.drops_received += 1;  // wraps
          // A dropped intent is undone like a rejected one in apply_terminal: its prediction is
          // forgotten and its order settled as not effected.
          forget_prediction(f.seq);
          settle_order(f.seq, false);
        } else if constexpr (std::is_same_v<T, Downstream::Heartbeat>) {
          heartbeat_handle_ = f.handle;
          // This tick is what finish_frame stamps on outgoing intents and what keyframe_check
          // measures its period against.
          client_tick_ = f.tick;
          expire_ghosts(f.tick);
        } else if constexpr (std::is_same_v<T, Downstream::State>) {
          return apply_state(f.head, bytes);
        } else if constexpr (std::is_same_v<T, Downstream::ViewDrop>) {
          return apply_drop(f.head, bytes);
        } else if constexpr (std::is_same_v<T, Downstream::Terminal>) {
          apply_terminal(f);
        } else if constexpr (std::is_same_v<T, Downstream::Revoked>) {
          apply_revoked(f);
        } else if constexpr (std::is_same_v<T, Downstream::Catalog>) {
          return on_catalog_identity(f.identity);
        } else if constexpr (std::is_same_v<T, Downstream::RowText>) {
          texts_.row_local_id = f.local_id;
          texts_.row_text = f.text;
          sat::inc(texts_.row_texts);
        } else if constexpr (std::is_same_v<T, Downstream::BroadcastText>) {
          texts_.broadcast = f.text;
          sat::inc(texts_.broadcasts);
        } else if constexpr (std::is_same_v<T, Downstream::SpectateLine>) {
          spectate_.collect(f.index, f.count, f.text);
        } else if constexpr (std::is_same_v<T, Downstream::SpectateEnd>) {
          spectate_.end();
        }
        return {};
      },
      frame.value);
}

CoreResult<void> ClientCore::apply_state(const StateHead& head, std::span<const std::uint8_t> bytes) {
  // 1. Catalog check, before admission: a refused frame creates and stamps no stream.
  if (catalog_) {
    // Once on_catalog_identity has seen a mismatch, State frames are refused until bind_catalog
    // clears the flag.
    if (catalog_mismatched_) {
      sat::inc(catalog_refusals_);
      return std::unexpected(
          ClientError(client_error::CatalogMismatch{catalog_->identity, catalog_->identity}));
    }
    auto rows = sl_intent::StateRecords::create(bytes);
    if (!rows) return std::unexpected(ClientError(client_error::Wire{rows.error()}));
    // One undeclared presentation refuses the whole frame, so every row is checked before the
    // first is applied.
    while (auto row = rows->next()) {
      if (row->presentation && !catalog_->declares(*row->presentation)) {
        sat::inc(catalog_refusals_);
        return std::unexpected(ClientError(client_error::UnknownPresentation{
            *row->presentation, static_cast<std::uint64_t>(catalog_->ids.size())}));
      }
    }
  }

  // 2. Admission; a stale frame changes nothing further.
  if (!admit_head(head)) return {};

  // 3. The rows (already validated by the decoder).
  auto rows = sl_intent::StateRecords::create(bytes);
  if (!rows) return std::unexpected(ClientError(client_error::Wire{rows.error()}));
  const std::uint64_t stream = head.handle.raw();
  const std::uint64_t tick = head.world_tick;

  // 4. A full frame withdraws nothing: rows it omits are removed outright.
  if (head.family == StateFamily::Full) {
    std::array<std::uint16_t, sl_intent::MAX_FRAME_RECORDS> ids{};
    std::size_t count = 0;
    // Walks a copy, so that rows still stands at the first record for the loop in step 5.
    auto walk = *rows;
    while (auto row = walk.next()) ids[count++] = row->local_id;
    std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    prune_stream(stream, std::span<const std::uint16_t>(ids.data(), count));
  }

  // 5. Controlled rows feed the active-unit rule and reconciliation before they apply.
  while (auto row = rows->next()) {
    if (row->controlled) {
      if (row->unit) active_unit_rule(*row->unit, tick);
      if (row->position_mm) reconcile(*row->position_mm, tick);
    }
    apply_row(head.handle, *row, tick);
    sat::inc(admission_.rows_applied);
  }

  // 6-7.
  displace_units(stream);
  // Reached only once the frame is admitted and its rows applied, so stale and refused frames are
  // not acknowledged.
  queue_ack(head.handle, head.seq);
  return {};
}

CoreResult<void> ClientCore::apply_drop(const StateHead& head, std::span<const std::uint8_t> bytes) {
  if (!admit_head(head)) return {};
  auto ids = sl_intent::decode_drop_ids(bytes);
  if (!ids) return std::unexpected(ClientError(client_error::Wire{ids.error()}));
  for (std::uint16_t id : *ids) withdraw_row(head.handle, id, head.world_tick);
  queue_ack(head.handle, head.seq);
  return {};
}

// Returns an index rather than a reference, because adding to streams_ can move its elements. A
// further stream gets the largest known ordinal plus one, saturating, so ordinals 0 and 4 are
// followed by 5 and the highest marks the newest stream.
std::size_t ClientCore::find_or_add_stream(sl_intent::SubscriptionHandle handle) {
  for (std::size_t i = 0; i < streams_.size(); ++i)
    if (streams_[i].handle == handle) return i;
  StreamState s;
  s.handle = handle;
  if (!streams_.empty()) {
    std::uint32_t largest = 0;
    for (const StreamState& known : streams_) largest = std::max(largest, known.ordinal);
    s.ordinal = sat::add(largest, std::uint32_t{1});
  }
  streams_.push_back(s);
  return streams_.size() - 1;
}

// Decides whether a frame may change the tables. An older generation, a delta of a newer
// generation, a sequence number not above the last one, or an unknown baseline makes it stale;
// each is counted under its own reason and in the total. Callers return success on false, since
// staleness is not an error.
bool ClientCore::admit_head(const StateHead& head) {
  const std::size_t index = find_or_add_stream(head.handle);
  sat::inc(admission_.touch_clock);
  // Stamped before the stale checks, so a stream that receives only stale frames still ranks as
  // recently touched in select_keyframe_streams.
  streams_[index].touched = admission_.touch_clock;
  if (head.family == StateFamily::Full) sat::inc(admission_.full_frames);

  auto stale = [&](std::uint64_t& reason) {
    sat::inc(admission_.stale_frames);
    sat::inc(reason);
    return false;
  };

  StreamState& s = streams_[index];
  if (head.generation < s.generation) return stale(admission_.stale_older_generation);
  if (head.generation > s.generation) {
    if (head.family == StateFamily::Delta) return stale(admission_.stale_newer_delta);
    // A full frame starts the new generation at once; the reset stands even if the frame
    // turns out stale below.
    s.generation = head.generation;
    // Numbering restarts with the generation: after last_seq 90, a full frame of the next
    // generation with seq 1 passes the check below. If it names a nonzero baseline it is stale,
    // because the baselines were just emptied.
    s.last_seq = 0;
    s.baselines.clear();
    remove_stream_rows(head.handle.raw());
  }
  StreamState& st = streams_[index];
  if (head.seq <= st.last_seq) return stale(admission_.stale_old_seq);
  // Baseline 0 skips the lookup; other values must name a sequence number still kept in baselines.
  if (head.baseline_seq != 0 && !st.baselines.contains(head.baseline_seq)) {
    // An existing note is not overwritten, so it keeps describing the first missing baseline.
    if (!resync_note_) {
      resync_note_ = ResyncNote{st.ordinal, head.seq, head.baseline_seq, st.last_seq,
                                static_cast<std::uint16_t>(std::min<std::size_t>(
                                    st.baselines.size(), 65535))};
    }
    return stale(admission_.stale_missing_baseline);
  }
  st.last_seq = head.seq;
  // The admitted frame can now serve as the baseline of later ones.
  st.baselines.push(head.seq);
  return true;
}

// Holds one pending entry per handle. A newer sequence number replaces the old one in place, so
// the stream keeps its turn in the queue.
void ClientCore::queue_ack(sl_intent::SubscriptionHandle handle, std::uint32_t seq) {
  for (PendingAck& ack : pending_acks_) {
    if (ack.handle == handle) {
      ack.seq = seq;
      return;
    }
  }
  pending_acks_.push_back(PendingAck{handle, seq});
}

std::optional<sl_intent::IntentFrame> ClientCore::take_ack() {
  if (pending_acks_.empty()) return std::nullopt;
  // Taken before the entry is removed, so the acknowledgement stays queued if no sequence number
  // can be had. The caller sees the same empty result as for an empty queue.
  auto seq = advance_sequence();
  if (!seq) return std::nullopt;
  const PendingAck ack = pending_acks_.front();
  pending_acks_.erase(pending_acks_.begin());
  return sl_intent::IntentFrame{sl_intent::IntentKind::Ack{ack.seq}, client_tick_, *seq};
}

}  // namespace sl_client_core
