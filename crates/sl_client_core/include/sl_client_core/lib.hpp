#pragma once
// sl_client_core/lib: the client core, the single-threaded model of what the server disclosed.
//
// A `ClientCore` admits and applies downstream frames, exposes the disclosed scene and the
// camera rig, turns each tick of input into one intent frame, and keeps a bounded recording ring
// from which highlights are exported and replayed. It performs no I/O, starts no thread and is
// never reset: an owner drops it and builds a new one.
//
//   ClientCore core(bindings);                    // the Parts' `ClientCore::new`
//   core.initialize_next_intent_seq(next);        // before any frame, intent or ack
//   core.bind_catalog({identity, {id1, id2}});
//   auto frame = core.on_downstream(bytes);       // Downstream or ClientError
//   auto view = core.scene();                     // actors, active unit, camera, tick
//   auto intent = core.replay_tick(TickStep::one({Action::Cycle, 1, 0}));
//
// Per downstream frame the core runs, in order: decode and dispatch, the ring record, the
// keyframe check, the UI field refresh. The core bounds none of its stream, row and
// acknowledgement tables: its owner checks them after every frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sl_client_core/camera.hpp"
#include "sl_client_core/compound.hpp"
#include "sl_client_core/control.hpp"
#include "sl_client_core/downstream.hpp"
#include "sl_client_core/fields.hpp"
#include "sl_client_core/predict.hpp"
#include "sl_client_core/ring.hpp"
#include "sl_client_core/spectate.hpp"
#include "sl_client_core/track.hpp"
#include "sl_client_core/view.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/codec.hpp"
#include "sl_intent/downstream.hpp"
#include "sl_intent/presentation.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

// ------------------------------------------------------------------------------------------
// Catalog binding
// ------------------------------------------------------------------------------------------

// The catalog an owner binds: its identity and the definitions it declares, strictly ascending.
struct CatalogBinding {
  sl_intent::CatalogIdentity identity;
  std::vector<sl_intent::PresentationDefId> ids;

  // Whether `id` is among `ids` (binary search; `ids` must be ascending).
  bool declares(sl_intent::PresentationDefId id) const noexcept;

  friend bool operator==(const CatalogBinding&, const CatalogBinding&) = default;
};

// ------------------------------------------------------------------------------------------
// ClientError
// ------------------------------------------------------------------------------------------

// The variants of ClientError, in declaration order.
enum class ClientErrorKind : std::uint8_t {
  SequenceExhausted,
  InvalidSequenceInitialization,
  Unbound,
  NoChordForAction,
  OffHash,
  NotBuilt,
  NotCompound,
  NotSprint,
  Wire,
  CatalogMismatch,
  UnknownPresentation,
  NoSuchRow,
  EmptyLine,
  NotOffered,
};

// "SequenceExhausted", "OffHash", ...
std::string_view variant_name(ClientErrorKind kind) noexcept;

namespace client_error {
struct SequenceExhausted {
  friend constexpr bool operator==(const SequenceExhausted&, const SequenceExhausted&) = default;
};
struct InvalidSequenceInitialization {
  friend constexpr bool operator==(const InvalidSequenceInitialization&,
                                   const InvalidSequenceInitialization&) = default;
};
struct Unbound {
  friend constexpr bool operator==(const Unbound&, const Unbound&) = default;
};
struct NoChordForAction {
  friend constexpr bool operator==(const NoChordForAction&, const NoChordForAction&) = default;
};
struct OffHash {
  sl_intent::Action action = sl_intent::Action::MoveAxis;
  friend constexpr bool operator==(const OffHash&, const OffHash&) = default;
};
struct NotBuilt {
  sl_intent::Action action = sl_intent::Action::MoveAxis;
  std::string_view row;  // the action's deferral tag (a static text)
  friend constexpr bool operator==(const NotBuilt&, const NotBuilt&) = default;
};
struct NotCompound {
  sl_intent::Action walk = sl_intent::Action::MoveAxis;
  sl_intent::Action turn = sl_intent::Action::Aim;
  friend constexpr bool operator==(const NotCompound&, const NotCompound&) = default;
};
struct NotSprint {
  sl_intent::Action action = sl_intent::Action::MoveAxis;
  friend constexpr bool operator==(const NotSprint&, const NotSprint&) = default;
};
struct Wire {
  sl_intent::WireError error;
  friend constexpr bool operator==(const Wire&, const Wire&) = default;
};
struct CatalogMismatch {
  sl_intent::CatalogIdentity found;
  sl_intent::CatalogIdentity holding;
  friend constexpr bool operator==(const CatalogMismatch&, const CatalogMismatch&) = default;
};
struct UnknownPresentation {
  sl_intent::PresentationDefId found;
  std::uint64_t catalog_defs = 0;
  friend constexpr bool operator==(const UnknownPresentation&,
                                   const UnknownPresentation&) = default;
};
struct NoSuchRow {
  std::uint16_t local_id = 0;
  friend constexpr bool operator==(const NoSuchRow&, const NoSuchRow&) = default;
};
struct EmptyLine {
  friend constexpr bool operator==(const EmptyLine&, const EmptyLine&) = default;
};
struct NotOffered {
  friend constexpr bool operator==(const NotOffered&, const NotOffered&) = default;
};
}  // namespace client_error

// The core's refusal; a plain copyable value whose alternatives follow ClientErrorKind.
struct ClientError {
  using Value =
      std::variant<client_error::SequenceExhausted, client_error::InvalidSequenceInitialization,
                   client_error::Unbound, client_error::NoChordForAction, client_error::OffHash,
                   client_error::NotBuilt, client_error::NotCompound, client_error::NotSprint,
                   client_error::Wire, client_error::CatalogMismatch,
                   client_error::UnknownPresentation, client_error::NoSuchRow,
                   client_error::EmptyLine, client_error::NotOffered>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, ClientError>)
  constexpr ClientError(T&& alternative) noexcept : value(std::forward<T>(alternative)) {}

  constexpr ClientErrorKind kind() const noexcept {
    return static_cast<ClientErrorKind>(value.index());
  }
  template <class T>
  constexpr const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend constexpr bool operator==(const ClientError&, const ClientError&) = default;
};

// The debug form: the variant name; for named fields "Name { field: value }" (texts quoted,
// nested values in their own debug forms); for Wire "Wire(<WireError text form>)". Examples:
// "OffHash { action: Perspective }", "NotBuilt { action: Jump, row: \"decision row 215\" }",
// "Wire(Truncated { need: 1, got: 0 })",
// "UnknownPresentation { found: PresentationDefId(5), catalog_defs: 1 }".
std::string debug_form(const ClientError& error);
std::ostream& operator<<(std::ostream& out, const ClientError& error);

template <class T>
using CoreResult = std::expected<T, ClientError>;

// ------------------------------------------------------------------------------------------
// ClientCore
// ------------------------------------------------------------------------------------------

class ClientCore {
 public:
  // The capacity of the recording ring of every core.
  static constexpr std::size_t RING_BYTES = RING_CAPACITY_BYTES;

  // A new core with the initial values: unbound, no streams or rows, tick 0, the default rig,
  // an empty 4 MiB ring; the field table refreshed, slot 43 "ui.value.off" and slot 44 the empty
  // text. Never fails.
  explicit ClientCore(sl_intent::BindingSet bindings);

  ClientCore(ClientCore&&) noexcept = default;
  ClientCore& operator=(ClientCore&&) noexcept = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // ---- Catalog and sequence seeding --------------------------------------------------------

  // Replaces any previous binding and clears the mismatch flag. Never fails.
  void bind_catalog(CatalogBinding binding);
  // Accepts `identity` when no catalog is bound or it equals the bound identity; otherwise sets
  // the mismatch flag, counts a catalog refusal and refuses with CatalogMismatch { found:
  // identity, holding: bound identity }. The bound catalog stays.
  CoreResult<void> on_catalog_identity(const sl_intent::CatalogIdentity& identity);
  // The bound catalog, or nullptr.
  const CatalogBinding* catalog() const noexcept { return catalog_ ? &*catalog_ : nullptr; }
  bool catalog_mismatched() const noexcept { return catalog_mismatched_; }
  std::uint64_t catalog_refusals() const noexcept { return catalog_refusals_; }
  // Seeds the intent sequence so the next intent carries `next`. Refused with
  // InvalidSequenceInitialization when `next` is 0, the core was touched (any downstream frame,
  // tick or intent) or the sequence is not at 0.
  CoreResult<void> initialize_next_intent_seq(std::uint32_t next);
  // Whether any downstream frame, tick step, sequence advance or seeding has happened.
  bool touched() const noexcept { return touched_; }

  // ---- Downstream ---------------------------------------------------------------------------

  // Applies one encoded downstream frame and returns it decoded, also when it was stale.
  // Errors: Wire (undecodable), CatalogMismatch / UnknownPresentation (a state frame refused by
  // the catalog check, or a differing Catalog frame). Refused frames are still recorded, the
  // keyframe check still runs and the fields are still refreshed.
  CoreResult<sl_intent::Downstream> on_downstream(std::span<const std::uint8_t> bytes);
  // State and drop frames not admitted.
  std::uint64_t stale_frames() const noexcept { return admission_.stale_frames; }
  // The number of streams held; `stream_states` lists them in order of first appearance.
  std::size_t streams() const noexcept { return streams_.size(); }
  std::span<const StreamState> stream_states() const noexcept { return streams_; }
  // The known rows, sorted by key, ghosts included.
  std::span<const KnownRow> known() const noexcept { return known_; }
  // The number of queued acknowledgements; `pending_ack_list` lists them oldest first.
  std::size_t pending_acks() const noexcept { return pending_acks_.size(); }
  std::span<const PendingAck> pending_ack_list() const noexcept { return pending_acks_; }
  // The oldest queued acknowledgement as an Ack intent stamped with the next sequence and the
  // client tick; none when nothing is queued or the sequence is exhausted (the ack stays).
  std::optional<sl_intent::IntentFrame> take_ack();
  // The tick of the last Heartbeat (0 before the first).
  std::uint64_t client_tick() const noexcept { return client_tick_; }
  std::optional<sl_intent::SubscriptionHandle> heartbeat_handle() const noexcept {
    return heartbeat_handle_;
  }
  const AdmissionCounters& admission_counters() const noexcept { return admission_; }
  const std::optional<ResyncNote>& resync_note() const noexcept { return resync_note_; }
  // Rows withdrawn because a later-seen stream disclosed the same unit.
  std::uint64_t displaced_rows() const noexcept { return displaced_rows_; }

  // ---- Scene view ---------------------------------------------------------------------------

  // The disclosed scene: catalog (none when unbound or mismatched), camera, active unit, rows
  // and tick. Borrows the core.
  SceneView scene() const noexcept;

  // ---- Intents ------------------------------------------------------------------------------

  // One tick of input: resolves the step through the bindings, handles local actions, refuses
  // deferred ones, otherwise builds one intent frame with the next sequence and records it.
  CoreResult<sl_intent::IntentFrame> replay_tick(const TickStep& step);
  // Writes `frame` into `out` (MAX_FRAME_BYTES) and returns its length; the writer's refusal
  // comes back as Wire.
  CoreResult<std::size_t> encode(const sl_intent::IntentFrame& frame,
                                 std::span<std::uint8_t> out) const noexcept;
  bool sequence_exhausted() const noexcept;
  std::uint32_t last_intent_seq() const noexcept { return last_intent_seq_; }
  // The local third-person flag (bit 0 of the toggle byte) and the sheathed toggle (bit 1).
  bool perspective_third() const noexcept { return (toggles_ & TOGGLE_PERSPECTIVE) != 0; }
  void set_perspective_third(bool third) noexcept;
  bool sheathed() const noexcept { return (toggles_ & TOGGLE_SHEATHED) != 0; }

  std::uint32_t active_unit() const noexcept { return active_unit_; }
  std::uint32_t controlled_unit() const noexcept { return controlled_unit_; }
  std::uint64_t controlled_since_tick() const noexcept { return controlled_since_tick_; }
  std::span<const Prediction> predictions() const noexcept { return predictions_; }
  std::optional<PositionMm> predicted_position_mm() const noexcept {
    return predicted_position_mm_;
  }
  std::uint64_t last_reconcile_tick() const noexcept { return last_reconcile_tick_; }
  const PredictionCounters& prediction_counters() const noexcept { return prediction_counters_; }

  // Re-applies a recorded intent frame during a replay: decodes it (refusal: Wire), raises the
  // last sequence to its seq, runs the prediction hook and records it. Sends nothing.
  CoreResult<sl_intent::IntentFrame> apply_recorded_intent(std::span<const std::uint8_t> bytes);

  // ---- Orders, outcomes, notices, texts, spectate lines ------------------------------------

  std::span<const Order> orders() const noexcept { return orders_; }
  std::span<const Notice> notices() const noexcept { return notices_; }
  const std::optional<TerminalRecord>& last_outcome() const noexcept { return last_outcome_; }
  const std::optional<TerminalRecord>& last_refusal() const noexcept { return last_refusal_; }
  const TextState& texts() const noexcept { return texts_; }
  const SpectateBoard& spectate() const noexcept { return spectate_; }
  // Effected, rejected and cancelled outcomes, in that order.
  std::array<std::uint64_t, 3> terminal_counts() const noexcept {
    return {outcomes_.effected, outcomes_.rejected, outcomes_.cancelled};
  }
  const OutcomeCounters& outcome_counters() const noexcept { return outcomes_; }

  // ---- UI fields and options ----------------------------------------------------------------

  const FieldTable& fields() const noexcept { return fields_; }
  std::optional<std::uint32_t> last_active_stream() const noexcept { return last_active_stream_; }
  std::uint64_t active_stream_changes() const noexcept { return active_stream_changes_; }
  const sl_intent::PanelOptions& panel() const noexcept { return panel_; }
  const sl_intent::BindingSet& bindings() const noexcept { return bindings_; }

  // ---- Camera -------------------------------------------------------------------------------

  CameraRig rig() const noexcept { return rig_; }
  // Replaces the rig exactly as given; records nothing and refreshes nothing.
  void set_rig(const CameraRig& rig) noexcept { rig_ = rig; }
  const TargetLock& lock() const noexcept { return lock_; }
  // Records a camera sample in the ring with header ticks (client tick, 0, client tick).
  std::expected<void, RecordTooLarge> record_camera(const CameraSample& sample) noexcept;

  // ---- Recording ----------------------------------------------------------------------------

  const RecordingRing& ring() const noexcept { return ring_; }
  const RingContext& ring_context() const noexcept { return ring_context_; }
  std::optional<std::uint64_t> next_keyframe_tick() const noexcept { return next_keyframe_tick_; }
  // Exports the ring from its oldest retained keyframe (or from the client tick when it holds
  // none, which is refused with NoKeyframe { client tick, 0 }).
  std::expected<Recording, NoKeyframe> recording() const;
  // The keyframe of the core (at most 64 streams, ranked when there are more).
  Keyframe keyframe() const;
  // A new core rebuilt from a keyframe at `tick`: rows, predictions, orders, rig, ring context,
  // unit state and streams restored (each stream stamped with one new touch), client tick =
  // `tick`, next keyframe at tick + 300; everything else initial (no catalog, no heartbeat).
  // Rows are put back in key order without duplicates. Cannot fail.
  static ClientCore from_keyframe(sl_intent::BindingSet bindings, const Keyframe& keyframe,
                                  std::uint64_t tick);

 private:
  static constexpr std::uint8_t TOGGLE_PERSPECTIVE = 0x01;
  static constexpr std::uint8_t TOGGLE_SHEATHED = 0x02;

  // Dispatch (downstream.cpp).
  CoreResult<void> dispatch(const sl_intent::Downstream& frame, std::span<const std::uint8_t> bytes);
  CoreResult<void> apply_state(const sl_intent::StateHead& head, std::span<const std::uint8_t> bytes);
  CoreResult<void> apply_drop(const sl_intent::StateHead& head, std::span<const std::uint8_t> bytes);
  bool admit_head(const sl_intent::StateHead& head);
  void queue_ack(sl_intent::SubscriptionHandle handle, std::uint32_t seq);
  std::size_t find_or_add_stream(sl_intent::SubscriptionHandle handle);

  // Rows (view.cpp).
  std::size_t row_lower_bound(RowKey key) const noexcept;
  std::pair<std::size_t, std::size_t> stream_row_range(std::uint64_t stream) const noexcept;
  void apply_row(sl_intent::SubscriptionHandle handle, const sl_intent::StateRecord& record,
                 std::uint64_t tick);
  void withdraw_row(sl_intent::SubscriptionHandle handle, std::uint16_t local_id, std::uint64_t tick);
  void remove_stream_rows(std::uint64_t stream) noexcept;
  void prune_stream(std::uint64_t stream, std::span<const std::uint16_t> kept_ids) noexcept;
  void expire_ghosts(std::uint64_t tick) noexcept;
  void displace_units(std::uint64_t stream);
  std::uint32_t ordinal_of(std::uint64_t stream) const noexcept;
  // Index of the active unit's row (the search of the scene view), or none.
  std::optional<std::size_t> active_unit_row() const noexcept;

  // Intents and prediction (predict.cpp, compound.cpp).
  CoreResult<std::uint32_t> advance_sequence() noexcept;
  CoreResult<sl_intent::IntentFrame> build_single(sl_intent::Action action, std::int32_t first,
                                                  std::int32_t second);
  sl_intent::IntentFrame finish_frame(sl_intent::IntentKind kind, std::uint32_t seq);
  CoreResult<sl_intent::Action> resolve(sl_intent::Action requested) const;
  void prediction_hook(const sl_intent::IntentFrame& frame);
  void predict_movement(std::uint32_t seq, std::int32_t x, std::int32_t z, bool sprint);
  void acknowledge_prediction(std::uint32_t seq, std::uint64_t tick) noexcept;
  void effect_prediction(std::uint32_t seq, std::uint64_t tick) noexcept;
  void forget_prediction(std::uint32_t seq) noexcept;
  void reconcile(PositionMm position, std::uint64_t tick);
  void active_unit_rule(std::uint8_t unit, std::uint64_t tick) noexcept;

  // Orders and outcomes (control.cpp).
  void issue_order(std::uint32_t seq, std::uint32_t unit);
  void settle_order(std::uint32_t seq, bool effected) noexcept;
  void apply_terminal(const sl_intent::Downstream::Terminal& terminal);
  void apply_revoked(const sl_intent::Downstream::Revoked& revoked);

  // Fields (surfaces.cpp).
  void refresh_fields() noexcept;

  // Recording (lib.cpp).
  void keyframe_check();
  void select_keyframe_streams(std::vector<KeyframeStream>& out) const;

  // Input bindings and catalog.
  sl_intent::BindingSet bindings_;
  sl_intent::PanelOptions panel_;
  std::optional<CatalogBinding> catalog_;
  bool catalog_mismatched_ = false;
  std::uint64_t catalog_refusals_ = 0;
  bool touched_ = false;

  // Clock and intent sequence.
  std::uint64_t client_tick_ = 0;
  std::optional<sl_intent::SubscriptionHandle> heartbeat_handle_;
  std::uint32_t last_intent_seq_ = 0;

  // Streams, rows and acknowledgements.
  std::vector<StreamState> streams_;
  std::vector<KnownRow> known_;
  std::vector<PendingAck> pending_acks_;
  std::optional<ResyncNote> resync_note_;
  AdmissionCounters admission_;
  std::uint64_t displaced_rows_ = 0;

  // Active unit, pending intents and prediction.
  std::uint32_t active_unit_ = 0;
  std::uint32_t controlled_unit_ = 0;
  std::uint64_t controlled_since_tick_ = 0;
  std::vector<Prediction> predictions_;
  std::optional<PositionMm> predicted_position_mm_;
  std::int32_t prediction_step_mm_ = 0;
  std::uint32_t sprint_permille_ = 1000;
  std::uint64_t last_reconcile_tick_ = 0;
  std::uint16_t primary_code_ = 0;
  sl_intent::PrimaryMode primary_mode_ = sl_intent::PrimaryMode::Mode1;
  std::uint8_t toggles_ = 0;
  PredictionCounters prediction_counters_;

  // Orders, outcomes, notices, texts and spectate lines.
  std::vector<Order> orders_;
  std::vector<Notice> notices_;
  std::optional<TerminalRecord> last_outcome_;
  std::optional<TerminalRecord> last_refusal_;
  TextState texts_;
  SpectateBoard spectate_;
  OutcomeCounters outcomes_;

  // UI field surfaces.
  FieldTable fields_;
  std::optional<std::uint32_t> last_active_stream_;
  std::uint64_t active_stream_changes_ = 0;

  // Camera and recording.
  CameraRig rig_;
  TargetLock lock_;
  RecordingRing ring_;
  RingContext ring_context_{};
  std::optional<std::uint64_t> next_keyframe_tick_;

  // Scratch space of the keyframe check, reused so a keyframe allocates only when the row
  // table has grown past every earlier keyframe.
  std::vector<KeyframeStream> keyframe_streams_;
  std::vector<std::uint8_t> keyframe_bytes_;
};

// ------------------------------------------------------------------------------------------
// Opening a recording for replay
// ------------------------------------------------------------------------------------------

// The most known rows a replay core may hold after any step.
inline constexpr std::size_t REPLAY_KNOWN_ROW_BOUND = 8192;

// Why a recording could not be opened at a cursor.
struct ReplayRefusal {
  enum class Kind : std::uint8_t {
    OpeningKeyframeCursor,   // no records, first not a keyframe, cursor past the end, or an
                             // undecodable keyframe
    RecordedCatalogDiffers,  // keyframe catalog absent or different, or an undeclared presentation
    RecordedKnownRowBound,   // more than 8192 known rows
    CameraRecord,            // a camera record that is not a 39-byte camera-track record
    Core,                    // the replay core refused a record (`core` holds its refusal)
  };
  Kind kind = Kind::OpeningKeyframeCursor;
  std::size_t record = 0;             // index of the record the refusal concerns
  std::optional<ClientError> core;    // for Kind::Core

  // "opening keyframe/cursor", "recorded catalog differs", "recorded known-row bound",
  // "recorded camera sample", or for Core the core's debug form.
  std::string message() const;
  friend bool operator==(const ReplayRefusal&, const ReplayRefusal&) = default;
};

// Builds the replay of `recording` at `cursor` (the index of the last record applied; 0
// applies nothing after the starting keyframe): decodes the first record's keyframe, checks it
// against `binding`, builds a core with `ClientCore::from_keyframe` at the keyframe record's tick,
// binds `binding`, then applies records 1..=cursor (downstream frames, recorded intents, camera
// samples; later keyframes are skipped), checking the known-row bound after each. Nothing of a
// refused replay survives.
std::expected<ClientCore, ReplayRefusal> open_recording(const Recording& recording,
                                                        std::size_t cursor,
                                                        const CatalogBinding& binding,
                                                        const sl_intent::BindingSet& bindings);

}  // namespace sl_client_core
