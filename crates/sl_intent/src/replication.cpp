/*
 * Writes and reads the frames that carry state records or dropped ids. They share a 30-byte head,
 * and the byte at offset 29 counts the records or ids that follow. Encoders check the count and
 * the buffer size before they write anything; decoders walk the body to its exact end before they
 * return a head. The record writer and the record walker must agree on field order and sizes,
 * because the mask is the only description of a record on the wire. Debug text for heads and
 * records closes the code.
 */
#include "sl_intent/replication.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "sl_intent/detail/bytes.hpp"
#include "sl_platform/text.hpp"

namespace sl_intent {

namespace text = sl_platform::text;
using detail::load_i16;
using detail::load_i32;
using detail::load_u16;
using detail::load_u32;
using detail::load_u64;
using detail::store_i16;
using detail::store_i32;
using detail::store_u16;
using detail::store_u32;
using detail::store_u64;

namespace {

// These values are the kind bytes that decode_downstream dispatches on, so the two sets of
// constants have to stay equal.
constexpr std::uint8_t KIND_FULL = 4;
constexpr std::uint8_t KIND_DELTA = 5;
constexpr std::uint8_t KIND_DROP = 6;
constexpr std::uint8_t KIND_HIGHEST = 13;
constexpr std::size_t RECORD_FIXED = 4;  // local_id and mask

// Needs 30 writable bytes, which the encoders have checked. The count comes from the caller's span
// and not from head.records, so a stale value in the head cannot disagree with the body. Callers
// cap it at MAX_FRAME_RECORDS before it is narrowed to one byte.
void write_head(std::uint8_t* p, std::uint8_t kind, const StateHead& head,
                std::size_t count) noexcept {
  p[0] = kind;
  store_u64(p + 1, head.handle.raw());
  store_u32(p + 9, head.seq);
  store_u32(p + 13, head.generation);
  store_u64(p + 17, head.world_tick);
  store_u32(p + 25, head.baseline_seq);
  p[29] = static_cast<std::uint8_t>(count);
}

// Reads 30 bytes unchecked, so it may only run after check_head has succeeded. The family is
// passed in because each caller derives it from the kind in its own way. The offsets must mirror
// write_head.
StateHead read_head(const std::uint8_t* p, StateFamily family) noexcept {
  StateHead head;
  head.family = family;
  head.handle = SubscriptionHandle::from_raw(load_u64(p + 1));
  head.seq = load_u32(p + 9);
  head.generation = load_u32(p + 13);
  head.world_tick = load_u64(p + 17);
  head.baseline_seq = load_u32(p + 25);
  head.records = p[29];
  return head;
}

// Head checks shared by both frame kinds: empty input, kind byte, 30-byte head, record count.
WireResult<std::uint8_t> check_head(std::span<const std::uint8_t> bytes, bool state) noexcept {
  const std::size_t n = bytes.size();
  if (n == 0) return std::unexpected(WireError::truncated(STATE_HEAD_BYTES, 0));
  const std::uint8_t kind = bytes[0];
  // The kind is judged before the length, so a one-byte input of the wrong kind is reported as an
  // unknown discriminant and not as truncated.
  const bool kind_ok = state ? (kind == KIND_FULL || kind == KIND_DELTA) : kind == KIND_DROP;
  if (!kind_ok) return std::unexpected(WireError::unknown_discriminant(kind, KIND_HIGHEST));
  if (n < STATE_HEAD_BYTES) return std::unexpected(WireError::truncated(STATE_HEAD_BYTES, n));
  const std::uint8_t count = bytes[29];
  if (count > MAX_FRAME_RECORDS)
    return std::unexpected(WireError::too_many_records(count, MAX_FRAME_RECORDS));
  return kind;
}

}  // namespace

// The sum of the head and each row's encoded_len must equal what the writer below advances, since
// the writer relies on this one check for all its stores.
std::size_t state_frame_len(std::span<const StateRecord> rows) noexcept {
  std::size_t len = STATE_HEAD_BYTES;
  for (const StateRecord& row : rows) len += row.encoded_len();
  return len;
}

// ------------------------------------------------------------------------------------------
// Writers
// ------------------------------------------------------------------------------------------

WireResult<std::size_t> encode_state_frame(const StateHead& head, std::span<const StateRecord> rows,
                                           std::span<std::uint8_t> out) noexcept {
  // Both refusals come before the first store, so a failed call leaves out untouched. A buffer
  // larger than needed is fine; the returned length tells how much of it is the frame.
  if (rows.size() > MAX_FRAME_RECORDS)
    return std::unexpected(WireError::too_many_records(rows.size(), MAX_FRAME_RECORDS));
  const std::size_t len = state_frame_len(rows);
  if (out.size() < len) return std::unexpected(WireError::buffer_too_small(len, out.size()));
  std::uint8_t* p = out.data();
  write_head(p, head.family == StateFamily::Delta ? KIND_DELTA : KIND_FULL, head, rows.size());
  std::size_t pos = STATE_HEAD_BYTES;
  for (const StateRecord& row : rows) {
    store_u16(p + pos, row.local_id);
    // The mask tells the reader which optional fields follow. It has to match the ifs below, or
    // the reader would take one field's bytes for another's.
    store_u16(p + pos + 2, row.mask());
    pos += RECORD_FIXED;
    // Optional fields are packed without padding in a fixed order: position 8 bytes, facing 2,
    // unit 1, presentation 2, health 2. A row with just position and unit takes 4 + 8 + 1 = 13
    // bytes. Later fields may therefore start at odd offsets.
    if (row.position_mm) {
      store_i32(p + pos, row.position_mm->first);
      store_i32(p + pos + 4, row.position_mm->second);
      pos += 8;
    }
    if (row.facing_ddeg) {
      store_i16(p + pos, *row.facing_ddeg);
      pos += 2;
    }
    if (row.unit) {
      p[pos] = *row.unit;
      pos += 1;
    }
    if (row.presentation) {
      store_u16(p + pos, row.presentation->raw());
      pos += 2;
    }
    if (row.health) {
      store_u16(p + pos, *row.health);
      pos += 2;
    }
  }
  return len;
}

WireResult<std::size_t> encode_drop_frame(const StateHead& head, std::span<const std::uint16_t> ids,
                                          std::span<std::uint8_t> out) noexcept {
  if (ids.size() > MAX_FRAME_RECORDS)
    return std::unexpected(WireError::too_many_records(ids.size(), MAX_FRAME_RECORDS));
  // Each id takes two bytes after the head, so three ids give a frame of 36 bytes. The family in
  // the head has no place in a drop frame and is not written.
  const std::size_t len = drop_frame_len(ids.size());
  if (out.size() < len) return std::unexpected(WireError::buffer_too_small(len, out.size()));
  std::uint8_t* p = out.data();
  write_head(p, KIND_DROP, head, ids.size());
  std::size_t pos = STATE_HEAD_BYTES;
  for (const std::uint16_t id : ids) {
    store_u16(p + pos, id);
    pos += 2;
  }
  return len;
}

// ------------------------------------------------------------------------------------------
// Readers
// ------------------------------------------------------------------------------------------

WireResult<StateHead> decode_state_frame(std::span<const std::uint8_t> bytes) noexcept {
  const auto kind = check_head(bytes, true);
  if (!kind) return std::unexpected(kind.error());
  const std::size_t n = bytes.size();
  const std::uint8_t* p = bytes.data();
  const std::size_t count = p[29];
  std::size_t pos = STATE_HEAD_BYTES;
  for (std::size_t i = 0; i < count; ++i) {
    // The mask lies in the fixed four bytes, so these must be present before the record's real
    // length can be known. The error reports the size needed so far, not that of the whole frame.
    if (pos + RECORD_FIXED > n) [[unlikely]]
      return std::unexpected(WireError::truncated(pos + RECORD_FIXED, n));
    const std::uint16_t mask = load_u16(p + pos + 2);
    const std::uint16_t band = mask & MASK_BAND;
    // Computed before the mask is accepted, but used for reading only after the test below has
    // passed. It includes the four fixed bytes and becomes the start of the next record.
    const std::size_t end = pos + record_len_from_mask(mask);
    // One predictable branch for the common case; the refusals keep their order below.
    const bool bad_mask = (mask & MASK_RESERVED) != 0 || band == MASK_BAND;
    // Health may only appear when the band bits are zero; any other band together with the health
    // bit is refused.
    const bool bad_band = (mask & MASK_HEALTH) != 0 && band != 0;
    if (bad_mask || bad_band || end > n) [[unlikely]] {
      // A record can break several rules at once. Mask faults are reported first, then a band that
      // cannot carry health, and truncation last, so the same bytes give the same error each time.
      if (bad_mask) return std::unexpected(WireError::unknown_mask_bits(mask, STATE_MASK_ALLOWED));
      if (bad_band) return std::unexpected(WireError::band_does_not_carry(band, MASK_HEALTH));
      return std::unexpected(WireError::truncated(end, n));
    }
    if ((mask & MASK_PRESENTATION) != 0) {
      // The presentation is the u16 before the health, or the record's last two bytes.
      const std::size_t at = end - 2 - ((mask & MASK_HEALTH) != 0 ? 2 : 0);
      // A zero presentation is refused even though its mask bit is allowed. A row without one has
      // to leave the bit clear instead.
      if (load_u16(p + at) == 0) [[unlikely]]
        return std::unexpected(WireError::unknown_mask_bits(0, MASK_PRESENTATION));
    }
    pos = end;
  }
  // A count of 0 skips the loop and leaves pos at 30, so an empty state frame must be exactly the
  // head.
  if (pos < n) return std::unexpected(WireError::trailing_bytes(pos, n));
  return read_head(p, *kind == KIND_DELTA ? StateFamily::Delta : StateFamily::Full);
}

WireResult<StateHead> decode_drop_frame(std::span<const std::uint8_t> bytes) noexcept {
  const auto kind = check_head(bytes, false);
  if (!kind) return std::unexpected(kind.error());
  const std::size_t n = bytes.size();
  const std::size_t len = drop_frame_len(bytes[29]);
  if (n < len) return std::unexpected(WireError::truncated(len, n));
  if (n > len) return std::unexpected(WireError::trailing_bytes(len, n));
  // Drop frames have no full or delta form, so the head gets Full as a fixed filler, whatever
  // family the sender's head held.
  return read_head(bytes.data(), StateFamily::Full);
}

// The whole frame is validated before the object exists, so a StateRecords built here starts from
// bytes whose masks, record ends and total length have already passed.
WireResult<StateRecords> StateRecords::create(std::span<const std::uint8_t> bytes) noexcept {
  const auto head = decode_state_frame(bytes);
  if (!head) return std::unexpected(head.error());
  return StateRecords(bytes, *head);
}

// Compares what ids() exposes, so order and repeats count: the same ids in another order are not
// equal.
bool operator==(const DropIds& a, const DropIds& b) noexcept {
  return std::ranges::equal(a.ids(), b.ids());
}

WireResult<DropIds> decode_drop_ids(std::span<const std::uint8_t> bytes) noexcept {
  const auto head = decode_drop_frame(bytes);
  if (!head) return std::unexpected(head.error());
  DropIds ids;
  // The decoder has already held the count to MAX_FRAME_RECORDS and matched the frame length to
  // it, which bounds both the reads and the writes of the loop. The id at index 3 is read from
  // offset 30 + 6 = 36.
  ids.count_ = head->records;
  for (std::size_t i = 0; i < ids.count_; ++i)
    ids.ids_[i] = load_u16(bytes.data() + STATE_HEAD_BYTES + 2 * i);
  return ids;
}

// ------------------------------------------------------------------------------------------
// Debug forms
// ------------------------------------------------------------------------------------------

std::string_view variant_name(StateFamily family) noexcept {
  return family == StateFamily::Delta ? "Delta" : "Full";
}

std::string_view variant_name(Band band) noexcept {
  switch (band) {
    case Band::Near: return "Near";
    case Band::Mid: return "Mid";
    case Band::Far: return "Far";
  }
  return "Band";
}

std::string debug_form(const StateHead& head) {
  // Names that are already formatted text go through raw; the plain values go through field.
  return text::DebugStruct("StateHead")
      .raw("family", variant_name(head.family))
      .field("handle", head.handle.raw())
      .field("seq", head.seq)
      .field("generation", head.generation)
      .field("world_tick", head.world_tick)
      .field("baseline_seq", head.baseline_seq)
      .field("records", head.records)
      .finish();
}

std::string debug_form(const StateRecord& record) {
  // Position and presentation are formatted by hand as "None" or "Some(...)", then added raw. An
  // id of 7 shows as "Some(PresentationDefId(7))".
  std::string position = "None";
  if (record.position_mm)
    position = "Some((" + std::to_string(record.position_mm->first) + ", " +
               std::to_string(record.position_mm->second) + "))";
  std::string presentation = "None";
  if (record.presentation) presentation = "Some(" + debug_form(*record.presentation) + ")";
  return text::DebugStruct("StateRecord")
      .field("local_id", record.local_id)
      .raw("band", variant_name(record.band))
      .raw("position_mm", position)
      .field("facing_ddeg", record.facing_ddeg)
      .field("controlled", record.controlled)
      .field("unit", record.unit)
      .raw("presentation", presentation)
      .field("health", record.health)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const StateHead& head) { return out << debug_form(head); }
std::ostream& operator<<(std::ostream& out, const StateRecord& record) {
  return out << debug_form(record);
}

}  // namespace sl_intent
