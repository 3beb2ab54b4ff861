#pragma once
// sl_intent/replication: state and drop frames, the rows a server discloses per stream.
//
// Both frames start with the same 30-byte head (kind byte 4 Full / 5 Delta / 6 drop, handle
// u64, seq u32, generation u32, world_tick u64, baseline_seq u32, record count u8). A state
// frame then carries up to 48 rows (4 to 19 bytes each); a drop frame up to 48 local ids (u16).
//
//   std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> buf;
//   auto n = encode_state_frame(head, rows, buf);
//   auto rows_it = StateRecords::create(std::span(buf).first(*n));
//   while (auto row = rows_it->next()) { ... }
//
// Row layout: local_id u16, field mask u16, then the present fields in this order:
//   position x,z (i32 each, mask 0x0001), facing (i16, 0x0002), unit (u8, 0x0008),
//   presentation (u16 never 0, 0x0010), health (u16, 0x0020). 0x0004 means `controlled`.
//   Bits 14-15 hold the band (0x0000 Near, 0x4000 Mid, 0x8000 Far); bits 6-13 must be 0.
//   Only a Near row may carry health.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sl_intent/detail/bytes.hpp"
#include "sl_intent/presentation.hpp"
#include "sl_intent/social.hpp"

namespace sl_intent {

// The head shared by state and drop frames.
inline constexpr std::size_t STATE_HEAD_BYTES = 30;
// The most rows (state frame) or ids (drop frame) one frame carries.
inline constexpr std::size_t MAX_FRAME_RECORDS = 48;
// The largest state frame: a head and 48 records of 19 bytes. Writers size buffers with it.
inline constexpr std::size_t MAX_DOWNSTREAM_BYTES = 942;
// The bits a record's field mask may have set (0xC03F).
inline constexpr std::uint16_t STATE_MASK_ALLOWED = 0xC03F;

inline constexpr std::uint16_t MASK_POSITION = 0x0001;
inline constexpr std::uint16_t MASK_FACING = 0x0002;
inline constexpr std::uint16_t MASK_CONTROLLED = 0x0004;
inline constexpr std::uint16_t MASK_UNIT = 0x0008;
inline constexpr std::uint16_t MASK_PRESENTATION = 0x0010;
inline constexpr std::uint16_t MASK_HEALTH = 0x0020;
inline constexpr std::uint16_t MASK_BAND = 0xC000;
// Bits 6 to 13: never set in a valid mask.
inline constexpr std::uint16_t MASK_RESERVED = 0x3FC0;

// A record's length on the wire from its mask: 4 plus the present fields' bytes.
constexpr std::size_t record_len_from_mask(std::uint16_t mask) noexcept {
  return 4 + ((mask & MASK_POSITION) ? 8u : 0u) + ((mask & MASK_FACING) ? 2u : 0u) +
         ((mask & MASK_UNIT) ? 1u : 0u) + ((mask & MASK_PRESENTATION) ? 2u : 0u) +
         ((mask & MASK_HEALTH) ? 2u : 0u);
}

// Full: the stream's complete state (kind byte 4); Delta: changes against `baseline_seq` (5).
enum class StateFamily : std::uint8_t { Full, Delta };

// A row's distance band.
enum class Band : std::uint8_t { Near, Mid, Far };

// The band's mask bits: 0x0000 Near, 0x4000 Mid, 0x8000 Far.
constexpr std::uint16_t mask_bits(Band band) noexcept {
  switch (band) {
    case Band::Near: return 0x0000;
    case Band::Mid: return 0x4000;
    case Band::Far: return 0x8000;
  }
  return 0x0000;
}
// The band of a mask's bits 14 and 15 (other bits ignored); absent for 0xC000.
constexpr std::optional<Band> band_from_mask_bits(std::uint16_t mask) noexcept {
  switch (mask & MASK_BAND) {
    case 0x0000: return Band::Near;
    case 0x4000: return Band::Mid;
    case 0x8000: return Band::Far;
    default: return std::nullopt;
  }
}

// The head of a state or drop frame.
struct StateHead {
  StateFamily family = StateFamily::Full;  // a drop frame's reader sets Full
  SubscriptionHandle handle;
  std::uint32_t seq = 0;
  std::uint32_t generation = 0;
  std::uint64_t world_tick = 0;
  std::uint32_t baseline_seq = 0;
  std::uint8_t records = 0;  // rows or ids the frame carries, at most 48
  friend constexpr bool operator==(const StateHead&, const StateHead&) = default;
};

// One disclosed row.
struct StateRecord {
  std::uint16_t local_id = 0;
  Band band = Band::Near;
  std::optional<std::pair<std::int32_t, std::int32_t>> position_mm;  // (x, z)
  std::optional<std::int16_t> facing_ddeg;
  bool controlled = false;
  std::optional<std::uint8_t> unit;
  std::optional<PresentationDefId> presentation;
  std::optional<std::uint16_t> health;

  // The band's bits, then one bit per present field and 0x0004 when controlled.
  constexpr std::uint16_t mask() const noexcept {
    std::uint16_t m = mask_bits(band);
    if (position_mm) m |= MASK_POSITION;
    if (facing_ddeg) m |= MASK_FACING;
    if (controlled) m |= MASK_CONTROLLED;
    if (unit) m |= MASK_UNIT;
    if (presentation) m |= MASK_PRESENTATION;
    if (health) m |= MASK_HEALTH;
    return m;
  }
  // Length on the wire: 4 plus the present fields' bytes (4 to 19).
  constexpr std::size_t encoded_len() const noexcept {
    return 4 + (position_mm ? 8 : 0) + (facing_ddeg ? 2 : 0) + (unit ? 1 : 0) +
           (presentation ? 2 : 0) + (health ? 2 : 0);
  }

  friend constexpr bool operator==(const StateRecord&, const StateRecord&) = default;
};

// 30 plus the rows' encoded lengths.
std::size_t state_frame_len(std::span<const StateRecord> rows) noexcept;
// 30 + 2 * count.
constexpr std::size_t drop_frame_len(std::size_t count) noexcept {
  return STATE_HEAD_BYTES + 2 * count;
}

// encode_state_frame
//   Writes a state frame (kind 4 for Full, 5 for Delta) with `rows` in the given order; byte 29
//   is the number of rows given (`head.records` is not used). The band rule is not applied:
//   a non-Near row with health is written, and every reader refuses the frame.
//   Errors: TooManyRecords { found: rows, supported: 48 }; BufferTooSmall { need, got }.
//   Nothing is written on refusal.
WireResult<std::size_t> encode_state_frame(const StateHead& head, std::span<const StateRecord> rows,
                                           std::span<std::uint8_t> out) noexcept;

// encode_drop_frame
//   Writes a drop frame (kind 6 whatever `head.family`), the id count at byte 29, then the ids.
//   Errors: TooManyRecords { found: ids, supported: 48 }; BufferTooSmall. Nothing written on refusal.
WireResult<std::size_t> encode_drop_frame(const StateHead& head, std::span<const std::uint16_t> ids,
                                          std::span<std::uint8_t> out) noexcept;

// decode_state_frame
//   Validates a whole state frame, rows included, and returns its head. Checks in order:
//   empty input (Truncated need 30), kind 4 or 5 (UnknownDiscriminant allocated 13), length
//   < 30 (Truncated need 30), count > 48 (TooManyRecords), then per row: id+mask cut
//   (Truncated need pos+4), mask bits (UnknownMaskBits allocated 0xC03F), health outside
//   Near (BandDoesNotCarry), record cut (Truncated need end), presentation 0 (UnknownMaskBits
//   found 0 allocated 0x0010); finally bytes after the last row (TrailingBytes declared pos).
WireResult<StateHead> decode_state_frame(std::span<const std::uint8_t> bytes) noexcept;

// decode_drop_frame
//   Validates a drop frame and returns its head (family Full). Checks in order: empty input,
//   kind 6, length < 30, count > 48, exact length 30 + 2 * count. Ids are not inspected.
WireResult<StateHead> decode_drop_frame(std::span<const std::uint8_t> bytes) noexcept;

// The rows of one validated state frame, in frame order. Borrows the bytes it was created
// from: they must outlive the iterator. Copyable; allocates nothing.
class StateRecords {
 public:
  // Validates `bytes` exactly as decode_state_frame does (same errors) and returns an
  // iterator positioned before the first row.
  static WireResult<StateRecords> create(std::span<const std::uint8_t> bytes) noexcept;

  // The next row, or nullopt after `records` rows.
  inline std::optional<StateRecord> next() noexcept;

  // Rows not yet returned.
  std::size_t remaining() const noexcept { return left_; }
  // The validated frame's head.
  const StateHead& head() const noexcept { return head_; }

  // Range-for support: `for (const StateRecord& row : records) ...` walks the remaining rows.
  class Iterator {
   public:
    using value_type = StateRecord;
    using difference_type = std::ptrdiff_t;
    const StateRecord& operator*() const noexcept { return current_; }
    const StateRecord* operator->() const noexcept { return &current_; }
    Iterator& operator++() noexcept {
      advance();
      return *this;
    }
    void operator++(int) noexcept { advance(); }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return it.done_; }

   private:
    friend class StateRecords;
    explicit Iterator(StateRecords* owner) noexcept : owner_(owner) { advance(); }
    void advance() noexcept {
      if (auto row = owner_->next()) {
        current_ = *row;
      } else {
        done_ = true;
      }
    }
    StateRecords* owner_;
    StateRecord current_{};
    bool done_ = false;
  };
  Iterator begin() noexcept { return Iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  StateRecords(std::span<const std::uint8_t> bytes, const StateHead& head) noexcept
      : bytes_(bytes), head_(head), pos_(STATE_HEAD_BYTES), left_(head.records) {}
  std::span<const std::uint8_t> bytes_;
  StateHead head_;
  std::size_t pos_;
  std::size_t left_;
};

// Inline so the row loop of a caller keeps the fields in registers.
std::optional<StateRecord> StateRecords::next() noexcept {
  // The frame was validated when the iterator was made; the checks below only end the
  // iteration should the bytes not hold such a frame. Members are read once and written once
  // so that byte loads (which may alias anything) do not force them through memory.
  const std::size_t pos = pos_;
  const std::size_t n = bytes_.size();
  if (left_ == 0 || pos + 4 > n) {
    left_ = 0;
    return std::nullopt;
  }
  const std::uint8_t* p = bytes_.data() + pos;
  const std::uint16_t mask = detail::load_u16(p + 2);
  const std::size_t len = record_len_from_mask(mask);
  const std::optional<Band> band = band_from_mask_bits(mask);
  if (!band || (mask & MASK_RESERVED) != 0 || pos + len > n ||
      ((mask & MASK_HEALTH) != 0 && *band != Band::Near)) {
    left_ = 0;
    return std::nullopt;
  }
  StateRecord row;
  row.local_id = detail::load_u16(p);
  row.band = *band;
  row.controlled = (mask & MASK_CONTROLLED) != 0;
  const std::uint8_t* at = p + 4;
  if (mask & MASK_POSITION) {
    row.position_mm.emplace(detail::load_i32(at), detail::load_i32(at + 4));
    at += 8;
  }
  if (mask & MASK_FACING) {
    row.facing_ddeg = detail::load_i16(at);
    at += 2;
  }
  if (mask & MASK_UNIT) {
    row.unit = *at;
    at += 1;
  }
  if (mask & MASK_PRESENTATION) {
    row.presentation = PresentationDefId::from_raw(detail::load_u16(at));
    if (!row.presentation) {
      left_ = 0;
      return std::nullopt;
    }
    at += 2;
  }
  if (mask & MASK_HEALTH) row.health = detail::load_u16(at);
  pos_ = pos + len;
  --left_;
  return row;
}

// The local ids of one drop frame, held inline (at most 48; no allocation).
class DropIds {
 public:
  constexpr std::size_t size() const noexcept { return count_; }
  constexpr bool empty() const noexcept { return count_ == 0; }
  constexpr std::uint16_t operator[](std::size_t i) const noexcept { return ids_[i]; }
  std::span<const std::uint16_t> ids() const noexcept { return {ids_.data(), count_}; }
  const std::uint16_t* begin() const noexcept { return ids_.data(); }
  const std::uint16_t* end() const noexcept { return ids_.data() + count_; }
  friend bool operator==(const DropIds& a, const DropIds& b) noexcept;

 private:
  friend WireResult<DropIds> decode_drop_ids(std::span<const std::uint8_t> bytes) noexcept;
  std::array<std::uint16_t, MAX_FRAME_RECORDS> ids_{};
  std::size_t count_ = 0;
};

// decode_drop_ids
//   Validates a drop frame as decode_drop_frame does (same errors) and returns its ids in frame
//   order (duplicates kept).
WireResult<DropIds> decode_drop_ids(std::span<const std::uint8_t> bytes) noexcept;

// Debug forms, e.g. "StateHead { family: Full, handle: 1, seq: 2, ... }".
std::string_view variant_name(StateFamily family) noexcept;
std::string_view variant_name(Band band) noexcept;
std::string debug_form(const StateHead& head);
std::string debug_form(const StateRecord& record);
std::ostream& operator<<(std::ostream& out, const StateHead& head);
std::ostream& operator<<(std::ostream& out, const StateRecord& record);

}  // namespace sl_intent
