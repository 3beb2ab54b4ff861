// The keyframe record: encoder and decoder.
#include <algorithm>

#include "le_bytes.hpp"
#include "ring/keyframe_codec.hpp"
#include "sl_client_core/ring.hpp"

namespace sl_client_core {
namespace detail {
namespace {

// The encoder clips to the same limits that decode_keyframe enforces; a larger limit here would
// produce records the decoder refuses.
constexpr std::size_t MAX_KEYFRAME_PREDICTIONS = MAX_PREDICTIONS;
constexpr std::size_t MAX_KEYFRAME_ORDERS = MAX_ORDERS;

// Keeps the tail of the list. Predictions are appended as they are made, so the oldest are the
// ones dropped.
template <class T>
std::span<const T> newest(std::span<const T> items, std::size_t limit) noexcept {
  return items.size() > limit ? items.last(limit) : items;
}
template <class T>
std::span<const T> first(std::span<const T> items, std::size_t limit) noexcept {
  return items.size() > limit ? items.first(limit) : items;
}

// Stores bits 8 to 15 of the band's mask in one byte; band_of_byte turns that byte back into a
// band.
std::uint8_t band_byte(sl_intent::Band band) noexcept {
  return static_cast<std::uint8_t>(sl_intent::mask_bits(band) >> 8);
}

sl_intent::Band band_of_byte(std::uint8_t b) noexcept {
  switch (b) {
    case 0x00: return sl_intent::Band::Near;
    case 0x40: return sl_intent::Band::Mid;
    // Any byte other than 0x00 and 0x40 reads as Far, so a band byte cannot make decoding fail.
    default: return sl_intent::Band::Far;
  }
}

}  // namespace

// The prediction, order and stream lists become spans over the keyframe's own storage, so k must
// outlive the result and stay unmodified while it is used.
KeyframeParts parts_of(const Keyframe& k) noexcept {
  KeyframeParts p;
  p.catalog = k.catalog;
  p.known = k.known;
  p.predictions = k.predictions;
  p.orders = k.orders;
  p.streams = k.streams;
  p.rig = k.rig;
  p.predictions_made = k.predictions_made;
  p.context = k.context;
  p.controlled_since_tick = k.controlled_since_tick;
  p.predicted_position_mm = k.predicted_position_mm;
  p.active_unit = k.active_unit;
  p.controlled_unit = k.controlled_unit;
  return p;
}

// Must apply the same clipping and entry sizes as write_keyframe_record, which writes without
// bounds checks. Rows are not clipped, so each known row adds its full size.
std::size_t keyframe_record_len(const KeyframeParts& parts) noexcept {
  std::size_t len = KEYFRAME_HEAD_BYTES;
  len += KEYFRAME_PREDICTION_BYTES * newest(parts.predictions, MAX_KEYFRAME_PREDICTIONS).size();
  len += KEYFRAME_ORDER_BYTES * newest(parts.orders, MAX_KEYFRAME_ORDERS).size();
  for (const KeyframeStream& s : first(parts.streams, KEYFRAME_MAX_STREAMS))
    len += KEYFRAME_STREAM_BYTES + 4 * s.baselines.size();
  len += KEYFRAME_ROW_BYTES * parts.known.size();
  return len;
}

// The caller must supply at least keyframe_record_len(parts) bytes. A fixed head comes first, then
// predictions, orders, streams and rows with no separators; a reader finds each section only from
// the counts in the head.
void write_keyframe_record(const KeyframeParts& parts, std::span<std::uint8_t> out) noexcept {
  // Later code writes absent optional values by skipping them, so their flags and bytes rely on
  // this zero fill.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::uint8_t* p = out.data();
  const auto predictions = newest(parts.predictions, MAX_KEYFRAME_PREDICTIONS);
  const auto orders = newest(parts.orders, MAX_KEYFRAME_ORDERS);
  const auto streams = first(parts.streams, KEYFRAME_MAX_STREAMS);

  le::put<std::uint32_t>(p + 0, static_cast<std::uint32_t>(parts.known.size()));
  le::put<std::uint32_t>(p + 4, parts.active_unit);
  // The flag at byte 8 tells a predicted position of (0, 0) from having none.
  if (parts.predicted_position_mm) {
    p[8] = 1;
    le::put<std::int32_t>(p + 9, parts.predicted_position_mm->first);
    le::put<std::int32_t>(p + 13, parts.predicted_position_mm->second);
  }
  le::put<std::uint64_t>(p + 17, parts.predictions_made);
  // Byte 25 selects the attachment form: 1 for an entity, with its handle and local id at 26 and
  // 34, and 0 for a point at 36 and 40. The forms have separate slots, and the unused one stays
  // zero.
  if (const auto* e = parts.rig.attachment.as_entity()) {
    p[25] = 1;
    le::put<std::uint64_t>(p + 26, e->handle.raw());
    le::put<std::uint16_t>(p + 34, e->local_id);
  } else if (const auto* pt = parts.rig.attachment.as_point()) {
    le::put<std::int32_t>(p + 36, pt->x_mm);
    le::put<std::int32_t>(p + 40, pt->y_mm);
  }
  le::put<std::uint32_t>(p + 44, parts.rig.distance_mm);
  le::put<std::int32_t>(p + 48, parts.rig.pitch_millideg);
  le::put<std::int32_t>(p + 52, parts.rig.yaw_millideg);
  for (std::size_t i = 0; i < 4; ++i) le::put<std::uint32_t>(p + 56 + 4 * i, parts.context[i]);
  // The clipped count is stored, not the length of the source list; with the latter, a decoder
  // would take order bytes for predictions.
  le::put<std::uint32_t>(p + 72, static_cast<std::uint32_t>(predictions.size()));
  le::put<std::uint32_t>(p + 76, parts.controlled_unit);
  le::put<std::uint64_t>(p + 80, parts.controlled_since_tick);
  // These two counts have one byte each, so MAX_ORDERS and KEYFRAME_MAX_STREAMS must not exceed
  // 255.
  p[88] = static_cast<std::uint8_t>(orders.size());
  p[89] = static_cast<std::uint8_t>(streams.size());
  if (parts.catalog) {
    p[90] = 1;
    // The identity is copied as big-endian bytes, unlike the little-endian integers around it.
    const auto id = parts.catalog->to_be_bytes();
    std::copy(id.begin(), id.end(), p + 91);
  }

  std::size_t at = KEYFRAME_HEAD_BYTES;
  for (const Prediction& pr : predictions) {
    std::uint8_t* e = p + at;
    le::put<std::uint32_t>(e + 0, pr.seq);
    // A separate flag keeps an acknowledgement at tick 0 distinct from no acknowledgement.
    if (pr.ack_tick) {
      e[4] = 1;
      le::put<std::uint64_t>(e + 5, *pr.ack_tick);
    }
    le::put<std::int32_t>(e + 13, pr.dx);
    le::put<std::int32_t>(e + 17, pr.dz);
    at += KEYFRAME_PREDICTION_BYTES;
  }
  for (const Order& o : orders) {
    le::put<std::uint32_t>(p + at, o.seq);
    le::put<std::uint32_t>(p + at + 4, o.unit);
    at += KEYFRAME_ORDER_BYTES;
  }
  for (const KeyframeStream& s : streams) {
    std::uint8_t* e = p + at;
    le::put<std::uint64_t>(e + 0, s.handle.raw());
    le::put<std::uint32_t>(e + 8, s.generation);
    le::put<std::uint32_t>(e + 12, s.last_seq);
    le::put<std::uint32_t>(e + 16, s.ordinal);
    // The baseline count makes this entry variable in length. Baselines start at byte 21, so three
    // of them end at 21 + 12 = 33, and the next stream follows directly.
    e[20] = static_cast<std::uint8_t>(s.baselines.size());
    for (std::size_t i = 0; i < s.baselines.size(); ++i)
      le::put<std::uint32_t>(e + 21 + 4 * i, s.baselines[i]);
    at += KEYFRAME_STREAM_BYTES + 4 * s.baselines.size();
  }
  for (const KnownRow& r : parts.known) {
    std::uint8_t* e = p + at;
    le::put<std::uint64_t>(e + 0, r.key.stream);
    le::put<std::uint16_t>(e + 8, r.key.local_id);
    le::put<std::int32_t>(e + 10, r.position_mm.first);
    le::put<std::int32_t>(e + 14, r.position_mm.second);
    le::put<std::int16_t>(e + 18, r.facing_ddeg);
    e[20] = band_byte(r.band);
    le::put<std::uint64_t>(e + 21, r.tick);
    // Bit 0 means withdrawn and bit 1 means health is present, so a withdrawn row with health gets
    // 0x03. Health needs the bit because 0 is a possible value for it.
    e[29] = static_cast<std::uint8_t>((r.withdrawn ? 0x01 : 0x00) | (r.health ? 0x02 : 0x00));
    // Unit has no flag: 0 stands for none, so a unit of 0 would be read back as absent.
    e[30] = r.unit.value_or(0);
    le::put<std::uint16_t>(e + 31, r.presentation ? r.presentation->raw() : std::uint16_t{0});
    le::put<std::uint16_t>(e + 33, r.health.value_or(0));
    at += KEYFRAME_ROW_BYTES;
  }
}

}  // namespace detail

// Measures first and allocates once, giving the writer a buffer of exactly the length it fills.
std::vector<std::uint8_t> encode_keyframe(const Keyframe& keyframe) {
  const detail::KeyframeParts parts = detail::parts_of(keyframe);
  std::vector<std::uint8_t> out(detail::keyframe_record_len(parts));
  detail::write_keyframe_record(parts, out);
  return out;
}

// Reads the layout of write_keyframe_record in the same order and returns nullopt as soon as a
// count or length does not fit. Bytes after the last row are not examined.
std::optional<Keyframe> decode_keyframe(std::span<const std::uint8_t> bytes) {
  // Every bound is a 64-bit comparison of counts read from the record against the bytes that
  // remain, so no count can drive a read past the input.
  const std::uint64_t n = bytes.size();
  if (n < KEYFRAME_HEAD_BYTES) return std::nullopt;
  const std::uint8_t* p = bytes.data();

  Keyframe k;
  const std::uint64_t rows = le::get<std::uint32_t>(p + 0);
  k.active_unit = le::get<std::uint32_t>(p + 4);
  // Only the value 1 marks a position as present; any other flag value reads as none.
  if (p[8] == 1)
    k.predicted_position_mm = PositionMm{le::get<std::int32_t>(p + 9), le::get<std::int32_t>(p + 13)};
  k.predictions_made = le::get<std::uint64_t>(p + 17);
  if (p[25] == 1) {
    k.rig.attachment = RigAttachment::entity(
        sl_intent::SubscriptionHandle::from_raw(le::get<std::uint64_t>(p + 26)),
        le::get<std::uint16_t>(p + 34));
  } else {
    k.rig.attachment =
        RigAttachment::point(le::get<std::int32_t>(p + 36), le::get<std::int32_t>(p + 40));
  }
  k.rig.distance_mm = le::get<std::uint32_t>(p + 44);
  k.rig.pitch_millideg = le::get<std::int32_t>(p + 48);
  k.rig.yaw_millideg = le::get<std::int32_t>(p + 52);
  for (std::size_t i = 0; i < 4; ++i) k.context[i] = le::get<std::uint32_t>(p + 56 + 4 * i);
  const std::uint64_t predictions = le::get<std::uint32_t>(p + 72);
  k.controlled_unit = le::get<std::uint32_t>(p + 76);
  k.controlled_since_tick = le::get<std::uint64_t>(p + 80);
  const std::uint64_t orders = p[88];
  const std::uint64_t streams = p[89];
  if (p[90] == 1) {
    std::array<std::uint8_t, sl_intent::CatalogIdentity::BYTES> id{};
    std::copy_n(p + 91, id.size(), id.begin());
    k.catalog = sl_intent::CatalogIdentity::from_bytes(id);
  }

  // The limits are applied before the counts are multiplied or used to reserve memory.
  if (predictions > MAX_PREDICTIONS || orders > MAX_ORDERS || streams > KEYFRAME_MAX_STREAMS)
    return std::nullopt;
  std::uint64_t at = KEYFRAME_HEAD_BYTES;
  // Predictions and orders have fixed sizes, so one check covers both lists and their loops need
  // none. n - at cannot go below zero because the head length was checked at the start.
  if (KEYFRAME_PREDICTION_BYTES * predictions + KEYFRAME_ORDER_BYTES * orders > n - at)
    return std::nullopt;

  k.predictions.reserve(static_cast<std::size_t>(predictions));
  for (std::uint64_t i = 0; i < predictions; ++i) {
    const std::uint8_t* e = p + at;
    Prediction pr;
    pr.seq = le::get<std::uint32_t>(e + 0);
    if (e[4] == 1) pr.ack_tick = le::get<std::uint64_t>(e + 5);
    pr.dx = le::get<std::int32_t>(e + 13);
    pr.dz = le::get<std::int32_t>(e + 17);
    k.predictions.push_back(pr);
    at += KEYFRAME_PREDICTION_BYTES;
  }
  k.orders.reserve(static_cast<std::size_t>(orders));
  for (std::uint64_t i = 0; i < orders; ++i) {
    k.orders.push_back(Order{le::get<std::uint32_t>(p + at), le::get<std::uint32_t>(p + at + 4)});
    at += KEYFRAME_ORDER_BYTES;
  }

  k.streams.reserve(static_cast<std::size_t>(streams));
  for (std::uint64_t i = 0; i < streams; ++i) {
    // Streams vary in length, so each is checked twice: first the fixed part, which holds the
    // baseline count, then the baselines themselves.
    if (n - at < KEYFRAME_STREAM_BYTES) return std::nullopt;
    const std::uint8_t* e = p + at;
    KeyframeStream s;
    s.handle = sl_intent::SubscriptionHandle::from_raw(le::get<std::uint64_t>(e + 0));
    s.generation = le::get<std::uint32_t>(e + 8);
    s.last_seq = le::get<std::uint32_t>(e + 12);
    s.ordinal = le::get<std::uint32_t>(e + 16);
    const std::uint64_t baselines = e[20];
    // Refuses a count above the window's capacity, so the pushes below stay within it.
    if (baselines > BaselineWindow::CAPACITY) return std::nullopt;
    at += KEYFRAME_STREAM_BYTES;
    if (n - at < 4 * baselines) return std::nullopt;
    for (std::uint64_t b = 0; b < baselines; ++b)
      s.baselines.push(le::get<std::uint32_t>(p + at + 4 * b));
    at += 4 * baselines;
    k.streams.push_back(s);
  }

  // A 32-bit row count times a row of a few dozen bytes stays far below the 64-bit limit, so the
  // product cannot wrap. Checking before reserve keeps a large count in a short record from
  // causing a large allocation.
  if (rows * KEYFRAME_ROW_BYTES > n - at) return std::nullopt;
  k.known.reserve(static_cast<std::size_t>(rows));
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint8_t* e = p + at;
    const std::uint8_t flags = e[29];
    // The writer sets only the two lowest bits, so a row with another bit, such as 0x04, refuses
    // the whole record.
    if ((flags & 0xFC) != 0) return std::nullopt;
    KnownRow r;
    r.key = RowKey{le::get<std::uint64_t>(e + 0), le::get<std::uint16_t>(e + 8)};
    r.position_mm = PositionMm{le::get<std::int32_t>(e + 10), le::get<std::int32_t>(e + 14)};
    r.facing_ddeg = le::get<std::int16_t>(e + 18);
    r.band = detail::band_of_byte(e[20]);
    r.tick = le::get<std::uint64_t>(e + 21);
    r.withdrawn = (flags & 0x01) != 0;
    if (e[30] != 0) r.unit = e[30];
    r.presentation = sl_intent::PresentationDefId::from_raw(le::get<std::uint16_t>(e + 31));
    // The stored health value counts only when its bit is set; otherwise r.health is not assigned,
    // even if the two bytes are non-zero.
    if ((flags & 0x02) != 0) r.health = le::get<std::uint16_t>(e + 33);
    k.known.push_back(r);
    at += KEYFRAME_ROW_BYTES;
  }
  return k;
}

}  // namespace sl_client_core
