/*
 * Exercises the byte ring that holds recent records, the container that a highlight recording is
 * written to, and the keyframe payload format. Ring tests push records until old ones are evicted
 * or split across the end, then compare records() and export_from() with what was pushed. The
 * container and keyframe tests encode a sample, check fixed offsets and sizes, decode it again,
 * and then damage single bytes or cut the input. Expected sizes rest on a 32-byte record header, a
 * 44-byte container header and a 103-byte keyframe head, so a layout change has to be carried
 * through the literal offsets here.
 */
#include "sl_client_core/ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sl_client_core {
namespace ring_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Consecutive bytes count up from the seed and wrap at 256, so a payload read back from a shifted
// offset does not match.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// A requested capacity of 0 is raised to 128. A 96-byte payload plus the 32-byte header fills that
// exactly, while 97 bytes needs 129 and can never fit, so push refuses it before evicting
// anything.
TEST(RecordingRing, CapacityFloorAndTooLarge) {
  auto ring = RecordingRing::with_capacity(0);
  EXPECT_EQ(ring.capacity(), 128u);
  EXPECT_TRUE(ring.push(RecordKind::Downstream, pattern(96, 0), 1, 2, 3));
  EXPECT_EQ(ring.used(), 128u);
  const auto refused = ring.push(RecordKind::Downstream, pattern(97, 0), 1, 2, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RecordTooLarge{129, 128}));
  EXPECT_EQ(ring.record_count(), 1u);  // unchanged
  EXPECT_EQ(ring.used(), 128u);
}

// Each record takes 32 + 40 = 72 bytes, and two would need 144 of the 128 available. The write
// position carries on from 72 after the eviction instead of returning to 0.
TEST(RecordingRing, WrapAfterEvictingEverything) {
  auto ring = RecordingRing::with_capacity(128);
  const Bytes first = pattern(40, 1);
  const Bytes second = pattern(40, 100);
  ASSERT_TRUE(ring.push(RecordKind::Intent, first, 5, 0, 5));
  ASSERT_TRUE(ring.push(RecordKind::Camera, second, 6, 0, 6));
  // The first record is evicted; the second is written at offset 72 and its payload wraps.
  EXPECT_EQ(ring.record_count(), 1u);
  EXPECT_EQ(ring.head(), 72u);
  EXPECT_EQ(ring.used(), 72u);
  const auto buf = ring.buffer();
  EXPECT_EQ(buf[72], 4);  // the camera tag
  // From offset 72 there are 56 bytes to the end: 32 for the header and 24 for payload. The
  // remaining 16 payload bytes continue at offset 0.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(buf[i], second[24 + i]) << i;
  const auto records = ring.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload, second);
  EXPECT_EQ(records[0].kind, RecordKind::Camera);
  EXPECT_EQ(records[0].tick, 6u);
}

TEST(RecordingRing, SplitHeadersReadBackExactly) {
  // Records of odd sizes walk the write position round a small ring many times, so headers and
  // payloads land split across the end in every possible place.
  auto ring = RecordingRing::with_capacity(200);
  std::vector<Bytes> pushed;
  for (std::size_t i = 0; i < 300; ++i) {
    // Payloads range from 7 to 67 bytes. As 13 and 61 share no factor, any 61 pushes in a row use
    // each size once. The largest record is 99 bytes, well inside the 200-byte ring, so no push is
    // refused.
    Bytes payload = pattern(7 + (i * 13) % 61, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(ring.push(RecordKind::Downstream, payload, i, i + 1, i + 2));
    pushed.push_back(payload);
    const auto records = ring.records();
    ASSERT_EQ(records.size(), ring.record_count());
    std::size_t used = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
      // Eviction takes the oldest first, so the survivors are the newest pushes in order. With 10
      // pushed and 3 held, k = 0 maps to push 7, and that index is also the first_tick it was
      // given.
      const std::size_t original = pushed.size() - records.size() + k;
      ASSERT_EQ(records[k].payload, pushed[original]) << i << " " << k;
      ASSERT_EQ(records[k].first_tick, original);
      ASSERT_EQ(records[k].frame_tick, original + 1);
      ASSERT_EQ(records[k].tick, original + 2);
      used += records[k].payload.size() + RECORD_HEADER_BYTES;
    }
    // Used bytes are exactly headers plus payloads: nothing is padded or skipped at the wrap
    // point.
    ASSERT_EQ(used, ring.used());
    ASSERT_LE(ring.used(), ring.capacity());
  }
}

// An export starts at the newest keyframe at or before the requested tick, and includes the
// records that follow it. The ring is large enough here that nothing is evicted.
TEST(RecordingRing, ExportStartsAtKeyframe) {
  auto ring = RecordingRing::with_capacity(4096);
  ASSERT_TRUE(ring.push(RecordKind::Downstream, pattern(5, 0), 50, 50, 50));
  ASSERT_TRUE(ring.push(RecordKind::Keyframe, pattern(103, 0), 100, 100, 100));
  ASSERT_TRUE(ring.push(RecordKind::Downstream, pattern(5, 1), 200, 200, 200));
  ASSERT_TRUE(ring.push(RecordKind::Keyframe, pattern(103, 2), 400, 400, 400));
  ASSERT_TRUE(ring.push(RecordKind::Camera, pattern(39, 3), 400, 0, 400));
  EXPECT_EQ(ring.keyframe_count(), 2u);
  EXPECT_EQ(ring.oldest_keyframe_tick(), 100u);

  const RingContext context{1, 2, 3, 4};
  const auto from_first = ring.export_from(100, context);
  ASSERT_TRUE(from_first);
  // The delta at tick 50 comes before the keyframe at 100 and is left out, leaving four of the
  // five records. A request for exactly the keyframe's tick is accepted.
  EXPECT_EQ(from_first->records.size(), 4u);
  EXPECT_EQ(from_first->from_tick, 100u);
  EXPECT_EQ(from_first->keyframe_tick, 100u);
  EXPECT_EQ(from_first->context, context);
  EXPECT_EQ(from_first->schema_version, 8u);
  EXPECT_EQ(from_first->records[0].kind, RecordKind::Keyframe);

  const auto later = ring.export_from(450, context);
  ASSERT_TRUE(later);
  // Tick 450 picks the keyframe at 400 over the one at 100, so only that keyframe and the camera
  // record after it are exported.
  EXPECT_EQ(later->keyframe_tick, 400u);
  EXPECT_EQ(later->records.size(), 2u);

  // The error carries the requested tick and the number of keyframes held, which tells "all are
  // later" apart from "there are none".
  const auto none = ring.export_from(99, context);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (NoKeyframe{99, 2}));
  EXPECT_EQ(none.error().message(),
            "no keyframe precedes tick 99; the ring holds 2 keyframe(s), all later. A delta stream "
            "has no middle, so this is a refusal rather than a truncated artifact (ADR-0019 \u00a71a)");
}

TEST(RecordingRing, EvictedKeyframeLowersCount) {
  auto ring = RecordingRing::with_capacity(300);
  ASSERT_TRUE(ring.push(RecordKind::Keyframe, pattern(103, 0), 10, 10, 10));
  EXPECT_EQ(ring.keyframe_count(), 1u);
  // The keyframe takes 135 bytes and each delta 72. Two deltas bring the ring to 279; the third
  // would make 351, over 300, so the keyframe goes. The four deltas then occupy 288.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.push(RecordKind::Downstream, pattern(40, 1), 20, 20, 20));
  EXPECT_EQ(ring.keyframe_count(), 0u);
  EXPECT_FALSE(ring.oldest_keyframe_tick());
  const auto refused = ring.export_from(1000, RingContext{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (NoKeyframe{1000, 0}));
}

// ---- Recording container -----------------------------------------------------------------

Recording sample_recording() {
  Recording r;
  r.from_tick = 300;
  r.keyframe_tick = 290;
  r.context = {7, 8, 9, 10};
  r.records.push_back(RingRecord{RecordKind::Keyframe, 290, 290, 290, pattern(103, 9)});
  r.records.push_back(RingRecord{RecordKind::Downstream, 290, 291, 291, pattern(17, 1)});
  r.records.push_back(RingRecord{RecordKind::Intent, 291, 0, 291, pattern(22, 2)});
  r.records.push_back(RingRecord{RecordKind::Camera, 291, 0, 291, pattern(39, 3)});
  return r;
}

TEST(RecordingContainer, EmptyRecordingIs44Bytes) {
  Recording r;
  r.from_tick = 1;
  r.keyframe_tick = 2;
  r.context = {3, 4, 5, 6};
  const Bytes bytes = write_highlight_recording(r);
  ASSERT_EQ(bytes.size(), 44u);
  // Schema version 8 followed by the total length 44 (0x2C), both 32-bit little-endian. The
  // single-byte checks below find the low byte of later fields the same way.
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{8, 0, 0, 0, 0x2C, 0, 0, 0}));
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[16], 2);
  EXPECT_EQ(bytes[24], 3);
  EXPECT_EQ(bytes[36], 6);
  EXPECT_EQ(bytes[40], 0);
  EXPECT_EQ(read_highlight_recording(bytes), r);
}

TEST(RecordingContainer, OneCameraRecord) {
  Recording r;
  r.records.push_back(RingRecord{RecordKind::Camera, 1, 0, 1, pattern(39, 0)});
  const Bytes bytes = write_highlight_recording(r);
  // 44 header bytes + 32 record header bytes + 39 payload bytes. The record begins at 44 with its
  // kind tag, and its payload length starts at 45.
  ASSERT_EQ(bytes.size(), 115u);
  EXPECT_EQ(bytes[4], 115);
  EXPECT_EQ(bytes[40], 1);
  EXPECT_EQ(bytes[44], 4);
  EXPECT_EQ(bytes[45], 39);
  EXPECT_EQ(read_highlight_recording(bytes), r);
}

TEST(RecordingContainer, RoundTripAndTolerances) {
  const Recording r = sample_recording();
  Bytes bytes = write_highlight_recording(r);
  EXPECT_EQ(read_highlight_recording(bytes), r);
  EXPECT_EQ(write_highlight_recording(*read_highlight_recording(bytes)), bytes);

  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(read_highlight_recording(longer), r);  // trailing bytes are ignored

  // A record with an unknown tag is dropped; the next one reads normally.
  Bytes unknown = bytes;
  // Skips the container header and the whole first record (32 + 103 bytes), landing on the tag of
  // the Downstream record.
  const std::size_t second_record = 44 + 32 + 103;
  unknown[second_record] = 9;
  const auto read = read_highlight_recording(unknown);
  ASSERT_TRUE(read);
  // The dropped record's length is still used to step over it, so the Intent record moves up to
  // index 1.
  ASSERT_EQ(read->records.size(), 3u);
  EXPECT_EQ(read->records[1].kind, RecordKind::Intent);
  EXPECT_NE(write_highlight_recording(*read), unknown);  // not the canonical form
}

TEST(RecordingContainer, RefusesEveryTruncation) {
  const Bytes bytes = write_highlight_recording(sample_recording());
  // Every cut of the container is refused as torn (never read past the input).
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const auto read = read_highlight_recording(std::span(bytes).first(n));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, RecordingError::Kind::Torn);
    EXPECT_EQ(read.error().bytes, n);
    // Without this patch the declared total alone would refuse the cut, and the checks on record
    // count and payload length would never be reached. The sample is 353 bytes long, so two bytes
    // of the length are rewritten; for n = 300 they become 0x2C and 0x01.
    if (n >= 44) {
      // The same cut with its declared total made to match: the record checks refuse it.
      Bytes patched(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      patched[4] = static_cast<std::uint8_t>(n);
      patched[5] = static_cast<std::uint8_t>(n >> 8);
      const auto again = read_highlight_recording(patched);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, RecordingError::Kind::Torn);
      EXPECT_GT(again.error().declared, n);
    }
  }
  // Below 44 bytes there is no complete header to read a total from, so the error reports the
  // header size itself as the declared length.
  const auto short_one = read_highlight_recording(std::span(bytes).first(43));
  EXPECT_EQ(short_one.error(), RecordingError::torn(43, 44));
  EXPECT_EQ(short_one.error().message(),
            "a recording of 43 bytes declares 44; a short artifact is a torn one and is refused "
            "rather than replayed");
  EXPECT_EQ(short_one.error().debug_form(), "Torn { bytes: 43, declared: 44 }");
}

TEST(RecordingContainer, HeaderRefusals) {
  Bytes header(44, 0);
  header[0] = 7;
  auto read = read_highlight_recording(header);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), RecordingError::schema_version(7, 8));
  EXPECT_EQ(read.error().message(), "recording schema_version 7 is not readable by this build (supports 8)");

  header[0] = 8;
  header[4] = 100;
  EXPECT_EQ(read_highlight_recording(header).error(), RecordingError::torn(44, 100));

  // The total now matches, but one record needs at least its 32-byte header, so the reader asks
  // for 44 + 32 = 76 bytes.
  header[4] = 44;
  header[40] = 1;
  EXPECT_EQ(read_highlight_recording(header).error(), RecordingError::torn(44, 76));

  // A huge record count is refused from the header alone.
  header[40] = 0xFF;
  header[41] = 0xFF;
  header[42] = 0xFF;
  header[43] = 0xFF;
  // The bound has to be computed in 64 bits. In 32 bits, 44 + 32 * 0xFFFFFFFF would wrap to 12 and
  // pass as fitting within the 44 bytes.
  EXPECT_EQ(read_highlight_recording(header).error(),
            RecordingError::torn(44, 44 + 32ull * 0xFFFFFFFFull));

  // A declared total shorter than the input is accepted.
  Bytes empty = write_highlight_recording(Recording{});
  // Only a total larger than the input is refused. This is the same tolerance that lets trailing
  // bytes through, and it holds even for 10, which is less than the header.
  empty[4] = 10;
  EXPECT_TRUE(read_highlight_recording(empty));
}

TEST(RecordingContainer, PayloadRunningPastInput) {
  Recording r;
  r.records.push_back(RingRecord{RecordKind::Downstream, 0, 0, 0, pattern(10, 0)});
  Bytes bytes = write_highlight_recording(r);
  // Claim a 4 GiB payload: the bound is computed in 64 bits and refused, never read.
  bytes[45] = 0xFF;
  bytes[46] = 0xFF;
  bytes[47] = 0xFF;
  bytes[48] = 0xFF;
  const auto read = read_highlight_recording(bytes);
  ASSERT_FALSE(read);
  // The record would end at 76 + 4294967295. Truncated to 32 bits that is 75, below the 86 bytes
  // present, so a narrower sum would let the payload through.
  EXPECT_EQ(read.error(), RecordingError::torn(bytes.size(), 44 + 32 + 0xFFFFFFFFull));

  Bytes cut = write_highlight_recording(r);
  cut.pop_back();
  // The declared total is lowered to 85 to match the cut, so the refusal comes from the payload,
  // which still ends at 44 + 32 + 10 = 86.
  cut[4] = static_cast<std::uint8_t>(cut.size());
  EXPECT_EQ(read_highlight_recording(cut).error(), RecordingError::torn(cut.size(), 86));
}

}  // namespace
}  // namespace ring_test
}  // namespace sl_client_core

// ---- Keyframe record ---------------------------------------------------------------------

namespace sl_client_core {
namespace ring_test {
namespace {

// Covers both forms of the variable parts: a row with unit, health and presentation beside a
// withdrawn one without them, a prediction with an ack tick and one without, and a stream with
// baselines and one with none. Tests that locate bytes by offset depend on these counts, so adding
// an entry here shifts them.
Keyframe sample_keyframe() {
  Keyframe k;
  k.catalog = sl_intent::CatalogIdentity{1, 0xF1006001};
  KnownRow a = KnownRow::fresh(RowKey{1, 1});
  a.tick = 40;
  a.position_mm = {-2600, 0};
  a.facing_ddeg = -900;
  a.band = sl_intent::Band::Near;
  a.unit = 9;
  // Zero is a real health value, not an absent one, so the encoding needs a separate presence flag
  // to keep the two apart.
  a.health = 0;
  a.presentation = sl_intent::PresentationDefId::from_raw(1);
  KnownRow b = KnownRow::fresh(RowKey{2, 7});
  b.tick = 41;
  b.position_mm = {5, -6};
  b.band = sl_intent::Band::Mid;
  b.withdrawn = true;
  k.known = {a, b};
  k.predictions = {Prediction{4, 10, -10, std::nullopt}, Prediction{5, 1, 2, 77}};
  k.orders = {Order{6, 9}};
  KeyframeStream s1{sl_intent::SubscriptionHandle::from_raw(1), 1, 3, 0, {}};
  s1.baselines.push(2);
  s1.baselines.push(3);
  KeyframeStream s2{sl_intent::SubscriptionHandle::from_raw(2), 4, 1, 1, {}};
  k.streams = {s1, s2};
  k.rig = CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 1), 12000, -30000, 45000};
  k.predictions_made = 12;
  k.context = {1, 2, 3, 4};
  k.controlled_since_tick = 33;
  k.predicted_position_mm = PositionMm{-2590, 4};
  k.active_unit = 9;
  k.controlled_unit = 9;
  return k;
}

// With no entries the record is just its fixed head. Counts, presence bytes and the default rig
// all encode as zero, so a default Keyframe gives 103 zero bytes.
TEST(KeyframeRecord, EmptyKeyframeIsTheHead) {
  const Keyframe empty;
  const Bytes bytes = encode_keyframe(empty);
  ASSERT_EQ(bytes.size(), 103u);
  EXPECT_EQ(bytes, Bytes(103, 0));
  EXPECT_EQ(decode_keyframe(bytes), empty);
}

TEST(KeyframeRecord, LayoutAndRoundTrip) {
  const Keyframe k = sample_keyframe();
  const Bytes bytes = encode_keyframe(k);
  // Head, two 21-byte predictions, one 8-byte order, a 21-byte stream with two 4-byte baselines, a
  // 21-byte stream without any, and two 35-byte rows: 273 bytes in all.
  ASSERT_EQ(bytes.size(), 103u + 2 * 21 + 8 + (21 + 8) + 21 + 2 * 35);
  EXPECT_EQ(bytes[0], 2);     // rows
  EXPECT_EQ(bytes[8], 1);     // predicted position present
  EXPECT_EQ(bytes[25], 1);    // entity attachment
  EXPECT_EQ(bytes[72], 2);    // predictions
  EXPECT_EQ(bytes[88], 1);    // orders
  EXPECT_EQ(bytes[89], 2);    // streams
  EXPECT_EQ(bytes[90], 1);    // catalog present
  // The catalog identity is stored big-endian, a 4-byte 1 and then 0xF1006001 in 8 bytes, unlike
  // the row count at offset 0, whose low byte comes first.
  EXPECT_EQ((Bytes(bytes.begin() + 91, bytes.begin() + 103)),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0xF1, 0x00, 0x60, 0x01}));
  // Rows come last in the record, so the two 35-byte rows are found by counting back 70 from the
  // end.
  const std::size_t first_row = bytes.size() - 70;
  EXPECT_EQ(bytes[first_row + 20], 0x00);  // Near
  EXPECT_EQ(bytes[first_row + 29], 0x02);  // health present (health 0)
  EXPECT_EQ(bytes[first_row + 35 + 20], 0x40);  // Mid
  EXPECT_EQ(bytes[first_row + 35 + 29], 0x01);  // withdrawn, no health
  EXPECT_EQ(decode_keyframe(bytes), k);

  Bytes extra = bytes;
  extra.push_back(0xEE);
  EXPECT_EQ(decode_keyframe(extra), k);  // trailing bytes ignored
}

// The movement fields of a row are not carried by the encoding. A decoded keyframe therefore
// equals the sample that never set them, and code restoring from one cannot count on them.
TEST(KeyframeRecord, MovementFieldsReadBackAsZero) {
  Keyframe k = sample_keyframe();
  k.known[0].moved_tick = 39;
  k.known[0].step_mm = 100;
  k.known[0].step_ticks = 4;
  const auto back = decode_keyframe(encode_keyframe(k));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->known[0].moved_tick, 0u);
  EXPECT_EQ(back->known[0].step_mm, 0u);
  EXPECT_EQ(back->known[0].step_ticks, 0u);
  EXPECT_EQ(*back, sample_keyframe());
}

// Counts in the head fix how many bytes must follow, so a cut at any length leaves some part
// incomplete and the decoder returns nothing.
TEST(KeyframeRecord, RefusesEveryTruncation) {
  const Bytes bytes = encode_keyframe(sample_keyframe());
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode_keyframe(std::span(bytes).first(n))) << n;
}

TEST(KeyframeRecord, RefusalsAndTolerances) {
  const Bytes good = encode_keyframe(sample_keyframe());
  // Each case changes one byte of a good encoding. Counts and unknown row flag bits are strict and
  // refuse the whole record, while presence, attachment and band bytes accept unexpected values.
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    bool decodes;
  };
  const std::size_t first_row = good.size() - 70;
  // Streams follow the head, the two predictions (42 bytes) and the order (8 bytes). The baseline
  // count sits 20 bytes into a stream.
  const std::size_t first_stream = 103 + 42 + 8;
  const Case cases[] = {
      {"65 predictions", 72, 65, false},
      {"9 orders", 88, 9, false},
      {"65 streams", 89, 65, false},
      {"17 baselines", first_stream + 20, 17, false},
      {"row flag bit 2", first_row + 29, 0x04, false},
      {"row flag bit 7", first_row + 29, 0x80, false},
      {"predicted byte 2", 8, 2, true},
      {"attachment byte 2", 25, 2, true},
      {"catalog byte 7", 90, 7, true},
      {"band 0x10", first_row + 20, 0x10, true},
      {"rows beyond the input", 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    b[c.offset] = c.value;
    EXPECT_EQ(decode_keyframe(b).has_value(), c.decodes);
  }

  Bytes odd = good;
  odd[8] = 2;
  odd[25] = 2;
  odd[first_row + 20] = 0x10;
  const auto k = decode_keyframe(odd);
  ASSERT_TRUE(k);
  // Unexpected values fall back to a default: a presence byte of 2 reads as no position, an
  // attachment byte of 2 as a point, and band byte 0x10 as Far.
  EXPECT_FALSE(k->predicted_position_mm);
  EXPECT_TRUE(k->rig.attachment.is_point());
  EXPECT_EQ(k->known[0].band, sl_intent::Band::Far);

  // Unit and presentation have no presence flag in the row. Zero itself means absent, so these two
  // fields cannot carry a stored zero, unlike health.
  Bytes unit_zero = good;
  unit_zero[first_row + 30] = 0;
  unit_zero[first_row + 31] = 0;
  unit_zero[first_row + 32] = 0;
  const auto z = decode_keyframe(unit_zero);
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->known[0].unit);
  EXPECT_FALSE(z->known[0].presentation);

  // A row count near 2^32 is refused by a 64-bit bound, never read.
  Bytes huge = good;
  // The rows start at 203, and 35 * 0xFFFFFFFF wraps to -35 in 32 bits. The end would come out as
  // 168, inside the 273-byte input, so a narrower bound would accept the count.
  huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
  EXPECT_FALSE(decode_keyframe(huge));
}

}  // namespace
}  // namespace ring_test
}  // namespace sl_client_core
