#pragma once
// sl_client_core/ring: the recording ring, keyframes and the recording container.
//
// Every core keeps a bounded history in a byte ring of fixed capacity (4 MiB for every core):
// each downstream frame it was given, each intent frame it built, a keyframe every 300 ticks
// and the camera samples its host records. Each record is a 32-byte little-endian header
// (tag, payload length, three ticks, three zero bytes) followed by its payload; the oldest
// records are evicted whole when room is needed. An export (`Recording`) starts at a keyframe;
// the recording container is its byte form; a replay rebuilds a core from it.
//
//   auto ring = RecordingRing::with_capacity(1 << 20);
//   ring.push(RecordKind::Keyframe, bytes, 100, 100, 100);
//   auto rec = ring.export_from(100, RingContext{});       // starts at that keyframe
//   auto file = write_highlight_recording(*rec);
//   read_highlight_recording(file) == *rec;                // true
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sl_client_core/camera.hpp"
#include "sl_client_core/control.hpp"
#include "sl_client_core/downstream.hpp"
#include "sl_client_core/predict.hpp"
#include "sl_client_core/view.hpp"
#include "sl_intent/presentation.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

// ------------------------------------------------------------------------------------------
// Records
// ------------------------------------------------------------------------------------------

// The capacity of every core's ring.
inline constexpr std::size_t RING_CAPACITY_BYTES = 4 * 1024 * 1024;
// The smallest ring.
inline constexpr std::size_t RING_MIN_CAPACITY_BYTES = 128;
// The header in front of every record, in the ring and in the container.
inline constexpr std::size_t RECORD_HEADER_BYTES = 32;
// The schema version of every recording.
inline constexpr std::uint32_t RECORDING_SCHEMA_VERSION = 8;

// What a record's payload is. The record tag (first header byte) is the value plus one.
enum class RecordKind : std::uint8_t { Downstream = 0, Intent = 1, Keyframe = 2, Camera = 3 };

constexpr std::uint8_t record_tag(RecordKind kind) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
}
// The kind of a tag; none for 0 and 5 to 255.
constexpr std::optional<RecordKind> kind_of_tag(std::uint8_t tag) noexcept {
  if (tag < 1 || tag > 4) return std::nullopt;
  return static_cast<RecordKind>(tag - 1);
}

// One record as exported.
//   Downstream: (client tick before, the frame's server tick or 0, client tick after)
//   Intent:     (client tick, 0, client tick)
//   Keyframe:   (client tick, client tick, client tick)
//   Camera:     (client tick, 0, client tick)
struct RingRecord {
  RecordKind kind = RecordKind::Downstream;
  std::uint64_t first_tick = 0;
  std::uint64_t frame_tick = 0;
  std::uint64_t tick = 0;  // the tick the record is filed under
  std::vector<std::uint8_t> payload;
  friend bool operator==(const RingRecord&, const RingRecord&) = default;
};

// Four words the core keeps beside its ring; they travel in every keyframe and recording.
using RingContext = std::array<std::uint32_t, 4>;

// An exported history: the records from its starting keyframe to the newest, oldest first.
struct Recording {
  std::vector<RingRecord> records;
  std::uint64_t from_tick = 0;      // the tick the export was asked for
  std::uint64_t keyframe_tick = 0;  // the tick of the starting keyframe
  RingContext context{};
  std::uint32_t schema_version = RECORDING_SCHEMA_VERSION;
  friend bool operator==(const Recording&, const Recording&) = default;
};

// A push whose record (payload plus header) exceeds the ring's capacity.
struct RecordTooLarge {
  std::size_t needed = 0;
  std::size_t capacity = 0;
  friend constexpr bool operator==(const RecordTooLarge&, const RecordTooLarge&) = default;
};

// An export for which no retained keyframe lies at or before `tick`.
struct NoKeyframe {
  std::uint64_t tick = 0;
  std::uint64_t keyframes = 0;  // keyframes the ring retains
  // "no keyframe precedes tick {tick}; the ring holds {keyframes} keyframe(s), all later. ..."
  std::string message() const;
  friend constexpr bool operator==(const NoKeyframe&, const NoKeyframe&) = default;
};

// ------------------------------------------------------------------------------------------
// RecordingRing
// ------------------------------------------------------------------------------------------

// A byte ring of whole records, oldest first. The buffer is allocated once at its full size;
// a push allocates nothing. Retained records lie back to back from `head`, wrapping; a header
// or payload may itself be split by the wrap.
class RecordingRing {
 public:
  // An empty ring of max(capacity, 128) zero bytes.
  static RecordingRing with_capacity(std::size_t capacity);

  // Appends one record, evicting the oldest records while the new one does not fit.
  // Errors: RecordTooLarge { payload + 32, capacity } when it can never fit (also for a
  // payload longer than a 32-bit length can say); the ring is then unchanged.
  std::expected<void, RecordTooLarge> push(RecordKind kind, std::span<const std::uint8_t> payload,
                                           std::uint64_t first_tick, std::uint64_t frame_tick,
                                           std::uint64_t tick) noexcept;

  // The retained records, oldest first (copies).
  std::vector<RingRecord> records() const;
  // The tick of the oldest retained keyframe.
  std::optional<std::uint64_t> oldest_keyframe_tick() const noexcept;
  // The records from the newest keyframe filed at or before `tick` to the newest record.
  // Errors: NoKeyframe { tick, retained keyframes }.
  std::expected<Recording, NoKeyframe> export_from(std::uint64_t tick,
                                                   const RingContext& context) const;

  std::size_t capacity() const noexcept { return buffer_.size(); }
  std::size_t head() const noexcept { return head_; }
  std::size_t used() const noexcept { return used_; }
  std::size_t record_count() const noexcept { return records_; }
  std::size_t keyframe_count() const noexcept { return keyframes_; }
  // The raw storage (for inspection).
  std::span<const std::uint8_t> buffer() const noexcept { return buffer_; }

 private:
  explicit RecordingRing(std::size_t capacity) : buffer_(capacity, 0) {}
  void evict_oldest() noexcept;
  void write_at(std::size_t pos, std::span<const std::uint8_t> bytes) noexcept;
  void read_at(std::size_t pos, std::span<std::uint8_t> out) const noexcept;

  struct Header {
    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    std::uint64_t first_tick = 0;
    std::uint64_t frame_tick = 0;
    std::uint64_t tick = 0;
  };
  Header header_at(std::size_t pos) const noexcept;

  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
  std::size_t records_ = 0;
  std::size_t keyframes_ = 0;
};

// ------------------------------------------------------------------------------------------
// Keyframes
// ------------------------------------------------------------------------------------------

// The keyframe cadence, in ticks.
inline constexpr std::uint64_t KEYFRAME_PERIOD_TICKS = 300;
// The fixed head of a keyframe record.
inline constexpr std::size_t KEYFRAME_HEAD_BYTES = 103;
inline constexpr std::size_t KEYFRAME_PREDICTION_BYTES = 21;
inline constexpr std::size_t KEYFRAME_ORDER_BYTES = 8;
inline constexpr std::size_t KEYFRAME_STREAM_BYTES = 21;  // plus 4 per baseline
inline constexpr std::size_t KEYFRAME_ROW_BYTES = 35;
// The most streams a keyframe holds.
inline constexpr std::size_t KEYFRAME_MAX_STREAMS = 64;

// A StreamState without its touched stamp.
struct KeyframeStream {
  sl_intent::SubscriptionHandle handle;
  std::uint32_t generation = 0;
  std::uint32_t last_seq = 0;
  std::uint32_t ordinal = 0;
  BaselineWindow baselines;
  friend constexpr bool operator==(const KeyframeStream&, const KeyframeStream&) = default;
};

// A snapshot of a core from which a replay can start. Rows read back from a keyframe record
// have `moved_tick`, `step_mm` and `step_ticks` 0.
struct Keyframe {
  std::optional<sl_intent::CatalogIdentity> catalog;
  std::vector<KnownRow> known;
  std::vector<Prediction> predictions;
  std::vector<Order> orders;
  std::vector<KeyframeStream> streams;
  CameraRig rig;
  std::uint64_t predictions_made = 0;
  RingContext context{};
  std::uint64_t controlled_since_tick = 0;
  std::optional<PositionMm> predicted_position_mm;
  std::uint32_t active_unit = 0;
  std::uint32_t controlled_unit = 0;
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};

// The keyframe record: the 103-byte little-endian head (the catalog in its 12-byte big-endian
// form), then the predictions (21 bytes each), orders (8), streams (21 + 4 per baseline) and
// rows (35). Writes at most the newest 64 predictions, the newest 8 orders and the first 64
// streams, so that the record always reads back. Never fails.
std::vector<std::uint8_t> encode_keyframe(const Keyframe& keyframe);

// The keyframe of a record, or nothing when the bytes are not one: shorter than the head, more
// than 64 predictions, 8 orders or 64 streams, an entry cut short, more than 16 baselines in a
// stream, or a row flag byte with any of bits 2 to 7 set. Every bound is checked in 64-bit
// arithmetic against the input. Odd presence, attachment and band bytes read as absent, `Point`
// and `Far`; bytes after the last row are ignored.
std::optional<Keyframe> decode_keyframe(std::span<const std::uint8_t> bytes);

// ------------------------------------------------------------------------------------------
// Recording container
// ------------------------------------------------------------------------------------------

inline constexpr std::size_t CONTAINER_HEADER_BYTES = 44;

// The container reader's refusal.
struct RecordingError {
  enum class Kind : std::uint8_t { Torn, SchemaVersion };
  Kind kind = Kind::Torn;
  std::uint64_t bytes = 0;     // Torn: the input length
  std::uint64_t declared = 0;  // Torn: the length the input needs
  std::uint32_t found = 0;     // SchemaVersion
  std::uint32_t supported = 0; // SchemaVersion: 8

  static constexpr RecordingError torn(std::uint64_t bytes, std::uint64_t declared) noexcept {
    return {Kind::Torn, bytes, declared, 0, 0};
  }
  static constexpr RecordingError schema_version(std::uint32_t found,
                                                 std::uint32_t supported) noexcept {
    return {Kind::SchemaVersion, 0, 0, found, supported};
  }

  // "a recording of {bytes} bytes declares {declared}; a short artifact is a torn one and is
  // refused rather than replayed" or "recording schema_version {found} is not readable by this
  // build (supports {supported})".
  std::string message() const;
  // "Torn { bytes: 43, declared: 44 }", "SchemaVersion { found: 7, supported: 8 }".
  std::string debug_form() const;

  friend constexpr bool operator==(const RecordingError&, const RecordingError&) = default;
};

// The container bytes of a recording: a 44-byte little-endian header (schema version, total
// length, from tick, keyframe tick, context, record count) and the records, each with its
// 32-byte header. Never fails; lengths are written as 32-bit numbers, which every recording a
// core exports fits.
std::vector<std::uint8_t> write_highlight_recording(const Recording& recording);

// The recording of container bytes. Records are checked against the input length (not the
// declared total): bytes after the last record are ignored and records with unknown tags are
// dropped. Errors: Torn for a short header, a declared total longer than the input, a record
// count the input cannot hold, or a record cut short; SchemaVersion for a version other than 8.
// Never reads outside `bytes`.
std::expected<Recording, RecordingError> read_highlight_recording(
    std::span<const std::uint8_t> bytes);

}  // namespace sl_client_core
