// [SECTION] index: catalog binding, errors, construction, seeding, camera, recording,
// keyframes, replay.
#include "sl_client_core/lib.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <tuple>

#include "ring/keyframe_codec.hpp"
#include "saturating.hpp"
#include "sl_client_core/surfaces.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_core {

namespace text = sl_platform::text;
using sl_intent::Action;

// ------------------------------------------------------------------------------------------
// [SECTION] catalog binding
// ------------------------------------------------------------------------------------------

bool CatalogBinding::declares(sl_intent::PresentationDefId id) const noexcept {
  // Needs ids in ascending order. In an unsorted list a declared id could be missed, and
  // apply_state and open_recording would then refuse valid rows.
  return std::binary_search(ids.begin(), ids.end(), id);
}

// ------------------------------------------------------------------------------------------
// [SECTION] errors
// ------------------------------------------------------------------------------------------

std::string_view variant_name(ClientErrorKind kind) noexcept {
  switch (kind) {
    case ClientErrorKind::SequenceExhausted: return "SequenceExhausted";
    case ClientErrorKind::InvalidSequenceInitialization: return "InvalidSequenceInitialization";
    case ClientErrorKind::Unbound: return "Unbound";
    case ClientErrorKind::NoChordForAction: return "NoChordForAction";
    case ClientErrorKind::OffHash: return "OffHash";
    case ClientErrorKind::NotBuilt: return "NotBuilt";
    case ClientErrorKind::NotCompound: return "NotCompound";
    case ClientErrorKind::NotSprint: return "NotSprint";
    case ClientErrorKind::Wire: return "Wire";
    case ClientErrorKind::CatalogMismatch: return "CatalogMismatch";
    case ClientErrorKind::UnknownPresentation: return "UnknownPresentation";
    case ClientErrorKind::NoSuchRow: return "NoSuchRow";
    case ClientErrorKind::EmptyLine: return "EmptyLine";
    case ClientErrorKind::NotOffered: return "NotOffered";
  }
  // Reached only for a value outside the enumerators listed above.
  return "ClientError";
}

// Builds the text from the variant name plus whatever fields that variant carries. Kinds without a
// branch reach finish with no field added.
std::string debug_form(const ClientError& error) {
  const std::string_view name = variant_name(error.kind());
  text::DebugStruct out(name);
  if (const auto* e = error.get_if<client_error::OffHash>()) {
    out.raw("action", sl_intent::variant_name(e->action));
  } else if (const auto* e1 = error.get_if<client_error::NotBuilt>()) {
    out.raw("action", sl_intent::variant_name(e1->action)).field("row", e1->row);
  } else if (const auto* e2 = error.get_if<client_error::NotCompound>()) {
    out.raw("walk", sl_intent::variant_name(e2->walk)).raw("turn", sl_intent::variant_name(e2->turn));
  } else if (const auto* e3 = error.get_if<client_error::NotSprint>()) {
    out.raw("action", sl_intent::variant_name(e3->action));
  } else if (const auto* e4 = error.get_if<client_error::Wire>()) {
    // Wire is printed as a tuple, so this branch returns its own builder and leaves the struct
    // builder unused.
    return text::DebugTuple(name).raw(sl_intent::to_string(e4->error)).finish();
  } else if (const auto* e5 = error.get_if<client_error::CatalogMismatch>()) {
    out.raw("found", sl_intent::debug_form(e5->found))
        .raw("holding", sl_intent::debug_form(e5->holding));
  } else if (const auto* e6 = error.get_if<client_error::UnknownPresentation>()) {
    out.raw("found", sl_intent::debug_form(e6->found)).field("catalog_defs", e6->catalog_defs);
  } else if (const auto* e7 = error.get_if<client_error::NoSuchRow>()) {
    out.field("local_id", e7->local_id);
  }
  return out.finish();
}

std::ostream& operator<<(std::ostream& out, const ClientError& error) {
  return out << debug_form(error);
}

// ------------------------------------------------------------------------------------------
// [SECTION] construction and seeding
// ------------------------------------------------------------------------------------------

ClientCore::ClientCore(sl_intent::BindingSet bindings)
    : bindings_(std::move(bindings)),
      panel_(sl_intent::PanelOptions::defaults()),
      ring_(RecordingRing::with_capacity(RING_BYTES)) {
  // issue_order and apply_revoked evict the oldest entry at their caps before pushing, so with
  // this capacity their pushes need no reallocation.
  predictions_.reserve(MAX_PREDICTIONS);
  orders_.reserve(MAX_ORDERS);
  notices_.reserve(MAX_NOTICES);
  keyframe_streams_.reserve(KEYFRAME_MAX_STREAMS);
  refresh_fields();
  fields_.set(slots::PERSISTENT_KEY, FieldValue::Key{keys::VALUE_OFF});
  fields_.set(slots::PERSISTENT_TEXT, FieldValue::Text{sl_intent::WireText::empty()});
}

void ClientCore::bind_catalog(CatalogBinding binding) {
  // Replaces the catalog and lifts the block that a mismatch puts on State frames. Rows already in
  // the known table are not checked against the new catalog here; open_recording does that itself
  // before binding.
  catalog_ = std::move(binding);
  catalog_mismatched_ = false;
}

CoreResult<void> ClientCore::on_catalog_identity(const sl_intent::CatalogIdentity& identity) {
  // With no catalog bound there is nothing to compare, so any identity is accepted.
  if (!catalog_ || identity == catalog_->identity) return {};
  // Outlives this call: apply_state reads the flag and refuses later State frames.
  catalog_mismatched_ = true;
  sat::inc(catalog_refusals_);
  return std::unexpected(ClientError(client_error::CatalogMismatch{identity, catalog_->identity}));
}

// Chooses the first sequence number, and works only on a core that has handled no input or frame
// and has used no number. Zero is refused because next - 1 would wrap to the largest 32-bit value.
CoreResult<void> ClientCore::initialize_next_intent_seq(std::uint32_t next) {
  if (next == 0 || touched_ || last_intent_seq_ != 0)
    return std::unexpected(ClientError(client_error::InvalidSequenceInitialization{}));
  // The field holds the last number used, so a start at 500 is stored as 499.
  last_intent_seq_ = next - 1;
  // Makes a second call fail. The sequence check alone would not do so after next = 1, which
  // leaves last_intent_seq_ at 0.
  touched_ = true;
  return {};
}

void ClientCore::set_perspective_third(bool third) noexcept {
  // Sets or clears the bit outright instead of flipping it as replay_tick does, so applying the
  // same camera sample twice gives the same state.
  toggles_ = third ? static_cast<std::uint8_t>(toggles_ | TOGGLE_PERSPECTIVE)
                   : static_cast<std::uint8_t>(toggles_ & ~TOGGLE_PERSPECTIVE);
}

// ------------------------------------------------------------------------------------------
// [SECTION] camera and recording
// ------------------------------------------------------------------------------------------

std::expected<void, RecordTooLarge> ClientCore::record_camera(const CameraSample& sample) noexcept {
  // The ring's refusal is handed to the caller here, whereas frames and keyframes that the ring
  // refuses are silently left out.
  const auto bytes = sample.encode();
  return ring_.push(RecordKind::Camera, bytes, client_tick_, 0, client_tick_);
}

std::expected<Recording, NoKeyframe> ClientCore::recording() const {
  // Starts at the oldest keyframe still held, because open_recording accepts only a recording
  // whose first record is a keyframe. With none in the ring, the current tick is passed on and
  // export_from decides the result.
  const std::uint64_t from = ring_.oldest_keyframe_tick().value_or(client_tick_);
  return ring_.export_from(from, ring_context_);
}

// ------------------------------------------------------------------------------------------
// [SECTION] keyframes
// ------------------------------------------------------------------------------------------

void ClientCore::select_keyframe_streams(std::vector<KeyframeStream>& out) const {
  // The caller's vector is refilled, not replaced, so keyframe_check can reuse its storage from
  // one keyframe to the next.
  out.clear();
  out.reserve(std::min(streams_.size(), KEYFRAME_MAX_STREAMS));
  auto to_keyframe = [](const StreamState& s) {
    return KeyframeStream{s.handle, s.generation, s.last_seq, s.ordinal, s.baselines};
  };
  if (streams_.size() <= KEYFRAME_MAX_STREAMS) {
    for (const StreamState& s : streams_) out.push_back(to_keyframe(s));
    return;
  }

  // More streams than a keyframe holds: rank them by (newest stream, has a live row, touched,
  // ordinal), keep the 64 highest and emit those in ascending ordinal order.
  std::uint32_t newest = 0;
  // The highest ordinal marks the stream added last, which the ranking puts ahead of all others.
  for (const StreamState& s : streams_) newest = std::max(newest, s.ordinal);
  std::vector<bool> live(streams_.size(), false);
  {
    std::size_t i = 0;
    // Consumes the known rows in runs of equal stream, so streams_ is searched once per run with a
    // live row and not once per row. A run whose rows are all withdrawn leaves the stream
    // unmarked.
    while (i < known_.size()) {
      const std::uint64_t stream = known_[i].key.stream;
      bool any_live = false;
      for (; i < known_.size() && known_[i].key.stream == stream; ++i)
        any_live = any_live || !known_[i].withdrawn;
      if (!any_live) continue;
      for (std::size_t s = 0; s < streams_.size(); ++s)
        if (streams_[s].handle.raw() == stream) live[s] = true;
    }
  }
  std::vector<std::size_t> order(streams_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Tuples compare from left to right. A stream with a live row therefore beats a more recently
  // touched one without, and the ordinal settles what remains equal.
  auto rank = [&](std::size_t i) {
    const StreamState& s = streams_[i];
    return std::tuple{s.ordinal == newest, static_cast<bool>(live[i]), s.touched, s.ordinal};
  };
  // Only the kept front part needs sorting. The early return above guarantees more than
  // KEYFRAME_MAX_STREAMS entries, so the middle iterator is within range.
  std::partial_sort(order.begin(), order.begin() + KEYFRAME_MAX_STREAMS, order.end(),
                    [&](std::size_t a, std::size_t b) { return rank(a) > rank(b); });
  order.resize(KEYFRAME_MAX_STREAMS);
  // The ranking only chose the streams; the output goes back to ascending ordinals.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return streams_[a].ordinal < streams_[b].ordinal;
  });
  for (std::size_t i : order) out.push_back(to_keyframe(streams_[i]));
}

// Copies the state that from_keyframe restores into a free-standing snapshot. keyframe_check fills
// the same set of values for the encoder, so a value added to one belongs in the other and in
// from_keyframe too.
Keyframe ClientCore::keyframe() const {
  Keyframe k;
  if (catalog_) k.catalog = catalog_->identity;
  k.known = known_;
  k.predictions = predictions_;
  k.orders = orders_;
  select_keyframe_streams(k.streams);
  k.rig = rig_;
  k.predictions_made = prediction_counters_.predictions_made;
  k.context = ring_context_;
  k.controlled_since_tick = controlled_since_tick_;
  k.predicted_position_mm = predicted_position_mm_;
  k.active_unit = active_unit_;
  k.controlled_unit = controlled_unit_;
  return k;
}

// Writes a keyframe into the ring when one is due and schedules the next. It runs at the end of
// every on_downstream call, so most calls return early once a keyframe has been written within the
// period.
void ClientCore::keyframe_check() {
  // Before the first heartbeat, client_tick_ has not been set by a heartbeat, so no schedule is
  // started.
  if (!heartbeat_handle_) return;
  // The first check after a heartbeat makes the current tick the due tick, so a keyframe is
  // written at once.
  if (!next_keyframe_tick_) next_keyframe_tick_ = client_tick_;
  if (client_tick_ < *next_keyframe_tick_) return;

  // Encoded straight from the core's tables through reused scratch buffers.
  select_keyframe_streams(keyframe_streams_);
  detail::KeyframeParts parts;
  if (catalog_) parts.catalog = catalog_->identity;
  parts.known = known_;
  parts.predictions = predictions_;
  parts.orders = orders_;
  parts.streams = keyframe_streams_;
  parts.rig = rig_;
  parts.predictions_made = prediction_counters_.predictions_made;
  parts.context = ring_context_;
  parts.controlled_since_tick = controlled_since_tick_;
  parts.predicted_position_mm = predicted_position_mm_;
  parts.active_unit = active_unit_;
  parts.controlled_unit = controlled_unit_;
  // Sized to the exact encoded length first, because the writer fills the buffer it is given.
  keyframe_bytes_.resize(detail::keyframe_record_len(parts));
  detail::write_keyframe_record(parts, keyframe_bytes_);
  // A keyframe larger than the ring is simply not recorded.
  (void)ring_.push(RecordKind::Keyframe, keyframe_bytes_, client_tick_, client_tick_, client_tick_);

  // Counts whole periods missed, so a jump yields one keyframe and the schedule keeps its grid.
  // With P for the period and a due tick of 100, tick 100 gives k = 0 and next 100 + P; tick 100 +
  // 2P gives k = 2 and next 100 + 3P.
  const std::uint64_t k = (client_tick_ - *next_keyframe_tick_) / KEYFRAME_PERIOD_TICKS;
  next_keyframe_tick_ = sat::add(*next_keyframe_tick_, sat::mul(k + 1, KEYFRAME_PERIOD_TICKS));
}

// ------------------------------------------------------------------------------------------
// [SECTION] replay
// ------------------------------------------------------------------------------------------

ClientCore ClientCore::from_keyframe(sl_intent::BindingSet bindings, const Keyframe& keyframe,
                                     std::uint64_t tick) {
  // The restored core starts with a fresh ring of its own; only the values copied below come from
  // the keyframe.
  ClientCore core(std::move(bindings));
  core.known_ = keyframe.known;
  // A keyframe that did not come from a core may hold rows out of order or twice; the table
  // must stay sorted without duplicates (the later entry of a key wins).
  std::stable_sort(core.known_.begin(), core.known_.end(),
                   [](const KnownRow& a, const KnownRow& b) { return a.key < b.key; });
  {
    auto out = core.known_.begin();
    for (auto it = core.known_.begin(); it != core.known_.end(); ++it) {
      // out stands one past the last kept row. For sorted keys A, B, B the second B overwrites the
      // first, leaving A and the later B; the stable sort is what keeps equal keys in their input
      // order.
      if (out != core.known_.begin() && std::prev(out)->key == it->key) {
        *std::prev(out) = *it;
      } else {
        *out++ = *it;
      }
    }
    core.known_.erase(out, core.known_.end());
  }
  const std::span<const Prediction> predictions = keyframe.predictions;
  // A list over the cap keeps its tail, so the table stays within the capacity reserved by the
  // constructor.
  const auto kept_predictions = predictions.size() > MAX_PREDICTIONS
                                    ? predictions.last(MAX_PREDICTIONS)
                                    : predictions;
  core.predictions_.assign(kept_predictions.begin(), kept_predictions.end());
  const std::span<const Order> orders = keyframe.orders;
  // issue_order appends at the back, so the tail kept here holds the newest orders.
  const auto kept_orders = orders.size() > MAX_ORDERS ? orders.last(MAX_ORDERS) : orders;
  core.orders_.assign(kept_orders.begin(), kept_orders.end());
  core.rig_ = keyframe.rig;
  core.ring_context_ = keyframe.context;
  core.prediction_counters_.predictions_made = keyframe.predictions_made;
  core.predicted_position_mm_ = keyframe.predicted_position_mm;
  core.active_unit_ = keyframe.active_unit;
  core.controlled_unit_ = keyframe.controlled_unit;
  core.controlled_since_tick_ = keyframe.controlled_since_tick;

  // All restored streams share one touch stamp, so ordinals and live rows rank them until new
  // frames arrive. admit_head advances the clock before stamping, which puts a stream that
  // receives a frame ahead of the untouched ones.
  sat::inc(core.admission_.touch_clock);
  core.streams_.reserve(keyframe.streams.size());
  for (const KeyframeStream& s : keyframe.streams) {
    StreamState state;
    state.handle = s.handle;
    state.generation = s.generation;
    state.last_seq = s.last_seq;
    state.ordinal = s.ordinal;
    state.baselines = s.baselines;
    state.touched = core.admission_.touch_clock;
    core.streams_.push_back(state);
  }

  core.client_tick_ = tick;
  // The recording already opens with a keyframe at this tick, so the next one is due a full period
  // later.
  core.next_keyframe_tick_ = sat::add(tick, KEYFRAME_PERIOD_TICKS);
  core.refresh_fields();
  return core;
}

// Feeds an intent that was already built and numbered back into the core. It runs the same
// prediction hook as finish_frame but neither resolves bindings nor spends a sequence number, and
// it records the bytes as they came.
CoreResult<sl_intent::IntentFrame> ClientCore::apply_recorded_intent(
    std::span<const std::uint8_t> bytes) {
  touched_ = true;
  auto frame = sl_intent::decode_intent_frame(bytes);
  if (!frame) return std::unexpected(ClientError(client_error::Wire{frame.error()}));
  // Only moves forward: with 9 stored, a recorded frame numbered 7 leaves 9, so later intents do
  // not reuse a number.
  last_intent_seq_ = std::max(last_intent_seq_, frame->seq);
  prediction_hook(*frame);
  (void)ring_.push(RecordKind::Intent, bytes, client_tick_, 0, client_tick_);
  return *frame;
}

std::string ReplayRefusal::message() const {
  switch (kind) {
    case Kind::OpeningKeyframeCursor: return "opening keyframe/cursor";
    case Kind::RecordedCatalogDiffers: return "recorded catalog differs";
    case Kind::RecordedKnownRowBound: return "recorded known-row bound";
    case Kind::CameraRecord: return "recorded camera sample";
    // open_recording attaches the core's error to this kind; the plain text covers a refusal built
    // without one.
    case Kind::Core: return core ? debug_form(*core) : std::string("core refusal");
  }
  return "opening keyframe/cursor";
}

// Rebuilds a core as it stood after the record at cursor. The opening keyframe is checked and
// restored, then records 1 to cursor are replayed in order; cursor 0 returns the keyframe state
// alone. The first failure ends the replay, and the refusal carries the index of the record
// concerned.
std::expected<ClientCore, ReplayRefusal> open_recording(const Recording& recording,
                                                        std::size_t cursor,
                                                        const CatalogBinding& binding,
                                                        const sl_intent::BindingSet& bindings) {
  using Kind = ReplayRefusal::Kind;
  auto refuse = [](Kind kind, std::size_t record) {
    return std::unexpected(ReplayRefusal{kind, record, std::nullopt});
  };
  const auto& records = recording.records;
  // The empty test must come first, because front() on an empty vector is undefined. The cursor is
  // an index, so it must be below the record count.
  if (records.empty() || records.front().kind != RecordKind::Keyframe || cursor >= records.size())
    return refuse(Kind::OpeningKeyframeCursor, 0);
  const std::optional<Keyframe> keyframe = decode_keyframe(records.front().payload);
  if (!keyframe) return refuse(Kind::OpeningKeyframeCursor, 0);

  // Checked before from_keyframe, so an oversized table is not copied and sorted.
  if (keyframe->known.size() > REPLAY_KNOWN_ROW_BOUND)
    return refuse(Kind::RecordedKnownRowBound, 0);
  // A keyframe taken without a catalog is refused as well, since its rows cannot be matched to the
  // binding.
  if (!keyframe->catalog || *keyframe->catalog != binding.identity)
    return refuse(Kind::RecordedCatalogDiffers, 0);
  // These rows enter the table directly through from_keyframe and bypass the per-row check in
  // apply_state, so they are checked here.
  for (const KnownRow& row : keyframe->known)
    if (row.presentation && !binding.declares(*row.presentation))
      return refuse(Kind::RecordedCatalogDiffers, 0);

  ClientCore core = ClientCore::from_keyframe(bindings, *keyframe, records.front().tick);
  // Must come before the loop: without a bound catalog, apply_state would skip its presentation
  // check and on_catalog_identity would accept any identity.
  core.bind_catalog(binding);

  // Record 0 is the keyframe restored above, and the record at cursor is itself included.
  for (std::size_t i = 1; i <= cursor; ++i) {
    const RingRecord& record = records[i];
    switch (record.kind) {
      case RecordKind::Downstream: {
        auto applied = core.on_downstream(record.payload);
        if (!applied) return std::unexpected(ReplayRefusal{Kind::Core, i, applied.error()});
        break;
      }
      case RecordKind::Intent: {
        auto applied = core.apply_recorded_intent(record.payload);
        if (!applied) return std::unexpected(ReplayRefusal{Kind::Core, i, applied.error()});
        break;
      }
      case RecordKind::Camera: {
        const auto sample = CameraSample::decode(record.payload);
        if (!sample) return refuse(Kind::CameraRecord, i);
        // A camera record supplies the rig and the perspective bit together, as absolute values
        // and not as changes.
        core.set_rig(sample->rig());
        core.set_perspective_third(sample->perspective_third);
        break;
      }
      case RecordKind::Keyframe:
        // A later keyframe is a snapshot, not an input; the records replayed so far have already
        // produced the state.
        break;
    }
    // Tested after each record, so the refusal names the one that pushed the table over the bound.
    if (core.known().size() > REPLAY_KNOWN_ROW_BOUND) return refuse(Kind::RecordedKnownRowBound, i);
  }
  return core;
}

}  // namespace sl_client_core
