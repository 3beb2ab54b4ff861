/*
 * Checks the state and drop frame codecs: a 30-byte head followed by rows of varying length or by
 * 2-byte ids. Frames are encoded into a buffer of the largest frame size and read back as a head,
 * as rows through StateRecords or as an id list. The readers must agree on every refusal, and an
 * accepted state frame must encode back to the same bytes. The encoders are held to less: they
 * check the row count and buffer size but leave the rule on which band may carry health to the
 * reader.
 */
#include "sl_intent/replication.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/wire_fixtures.hpp"

namespace replication_test {
namespace {

using namespace sl_intent;
using sl_intent::testing::Bytes;
using sl_intent::testing::GuardedBytes;
using sl_intent::testing::hex_bytes;
using sl_intent::testing::hex_string;

// The record count keeps its default of 0, because the encoders take it from the rows or ids.
// Tests that compare a decoded head set the count themselves.
StateHead head_of(StateFamily family, std::uint64_t handle, std::uint32_t seq,
                  std::uint32_t generation, std::uint64_t tick, std::uint32_t baseline) {
  StateHead head;
  head.family = family;
  head.handle = SubscriptionHandle::from_raw(handle);
  head.seq = seq;
  head.generation = generation;
  head.world_tick = tick;
  head.baseline_seq = baseline;
  return head;
}

// Every optional field is present and the flag is set, so the mask is 0x003F and the row has its
// greatest length: 4 bytes of id and mask, then 8 + 2 + 1 + 2 + 2, which is 19. Most values sit at
// the edge of their type.
StateRecord full_row(std::uint16_t id) {
  StateRecord row;
  row.local_id = id;
  row.band = Band::Near;
  // The minimum is written as a subtraction because 2147483648 does not fit in a 32-bit int.
  row.position_mm = {{-2'147'483'647 - 1, 2'147'483'647}};
  row.facing_ddeg = -3600;
  row.controlled = true;
  row.unit = 255;
  row.presentation = PresentationDefId::from_raw(65535);
  row.health = 65535;
  return row;
}

// A refusal is recorded as a test failure and yields an empty result through value_or(0), so the
// caller goes on without touching a missing length.
Bytes encode_state(const StateHead& head, std::span<const StateRecord> rows) {
  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> buf{};
  const auto n = encode_state_frame(head, rows, buf);
  if (!n) ADD_FAILURE() << "encode refused: " << n.error();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
}

Bytes encode_drop(const StateHead& head, std::span<const std::uint16_t> ids) {
  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> buf{};
  const auto n = encode_drop_frame(head, ids, buf);
  if (!n) ADD_FAILURE() << "encode refused: " << n.error();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
}

// Every row read back from a validated frame.
std::vector<StateRecord> rows_of(std::span<const std::uint8_t> bytes) {
  std::vector<StateRecord> rows;
  auto it = StateRecords::create(bytes);
  if (!it) {
    ADD_FAILURE() << "refused: " << it.error();
    // Stops here because the iterator does not exist after a refusal.
    return rows;
  }
  while (auto row = it->next()) rows.push_back(*row);
  return rows;
}

// A 30-byte head with kind `kind` and count `count`, followed by `body`.
Bytes frame_of(std::uint8_t kind, std::uint8_t count, const Bytes& body) {
  // Offset 0 holds the kind and offset 29 the count, the last byte of the head. What lies between
  // is left zero, which the readers accept.
  Bytes out(30, 0);
  out[0] = kind;
  out[29] = count;
  for (const std::uint8_t b : body) out.push_back(b);
  return out;
}

TEST(StateFrames, WorkedExamples) {
  // The drop frame withdrawing local id 1 of stream 1.
  const std::uint16_t ids[] = {1};
  // In order: kind 06, an 8-byte handle 1, seq 2, generation 1, an 8-byte tick 2, baseline 1, the
  // count 01 and then the id 00 01. That is 1 + 8 + 4 + 4 + 8 + 4 + 1 = 30 bytes of head and 2 of
  // body.
  const Bytes drop = encode_drop(head_of(StateFamily::Full, 1, 2, 1, 2, 1), ids);
  EXPECT_EQ(hex_string(drop),
            "06 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 02 "
            "00 00 00 01 01 00 01");
  const GuardedBytes guarded_drop(drop);
  const auto drop_head = decode_drop_frame(guarded_drop.span());
  ASSERT_TRUE(drop_head.has_value());
  StateHead expected = head_of(StateFamily::Full, 1, 2, 1, 2, 1);
  expected.records = 1;
  EXPECT_EQ(*drop_head, expected);

  // A Near row: id 1, position (-2600, 0), facing 0, presentation 1.
  StateRecord row;
  row.local_id = 1;
  row.position_mm = {{-2600, 0}};
  // A facing of 0 still counts as present: it sets its mask bit and takes two bytes, unlike a
  // facing that was not set.
  row.facing_ddeg = 0;
  row.presentation = PresentationDefId::from_raw(1);
  // Position is 0x01, facing 0x02 and presentation 0x10, which add up to 0x13. The length is 4 + 8
  // + 2 + 2 = 16.
  EXPECT_EQ(row.mask(), 0x0013);
  EXPECT_EQ(row.encoded_len(), 16u);
  const Bytes state = encode_state(head_of(StateFamily::Full, 1, 1, 1, 1, 0), std::span(&row, 1));
  ASSERT_EQ(state.size(), 46u);
  // After id 1 and mask 0x0013 comes -2600 as the two's complement ff ff f5 d8, then z, the facing
  // and the presentation. Fields follow the order of their mask bits, lowest first.
  EXPECT_EQ(hex_string(std::span(state).subspan(30)),
            "00 01 00 13 ff ff f5 d8 00 00 00 00 00 00 00 01");
  EXPECT_EQ(rows_of(state), std::vector<StateRecord>{row});
}

// The controlled flag lives in the mask alone and adds no bytes, which is why a full row is 19
// bytes long. The band takes the top two bits: neither for Near, 0x4000 for Mid, 0x8000 for Far.
// Both at once name no band.
TEST(StateFrames, RecordMaskAndLength) {
  StateRecord bare;
  EXPECT_EQ(bare.mask(), 0x0000);
  EXPECT_EQ(bare.encoded_len(), 4u);
  EXPECT_EQ(full_row(1).mask(), 0x003F);
  EXPECT_EQ(full_row(1).encoded_len(), 19u);
  StateRecord far;
  far.band = Band::Far;
  far.controlled = true;
  EXPECT_EQ(far.mask(), 0x8004);
  EXPECT_EQ(mask_bits(Band::Mid), 0x4000);
  EXPECT_EQ(band_from_mask_bits(0x4000), Band::Mid);
  EXPECT_EQ(band_from_mask_bits(0x803F), Band::Far);
  EXPECT_EQ(band_from_mask_bits(0x0010), Band::Near);
  EXPECT_EQ(band_from_mask_bits(0xC000), std::nullopt);
}

// A frame with no records is valid in both directions, and its kind byte still tells Full from
// Delta for a state frame.
TEST(StateFrames, EmptyFramesAreTheHeadAlone) {
  const Bytes state = encode_state(head_of(StateFamily::Delta, 9, 8, 7, 6, 5), {});
  ASSERT_EQ(state.size(), 30u);
  EXPECT_EQ(state[0], 5);
  const auto head = decode_state_frame(state);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->family, StateFamily::Delta);
  EXPECT_EQ(head->records, 0);
  EXPECT_TRUE(rows_of(state).empty());

  const Bytes drop = encode_drop(head_of(StateFamily::Delta, 9, 8, 7, 6, 5), {});
  ASSERT_EQ(drop.size(), 30u);
  EXPECT_EQ(drop[0], 6);  // whatever the head's family
  ASSERT_TRUE(decode_drop_frame(drop).has_value());
  EXPECT_EQ(decode_drop_frame(drop)->family, StateFamily::Full);
  EXPECT_TRUE(decode_drop_ids(drop)->empty());
}

// The cases fix the order of the checks. The kind comes first, then the 30-byte head, then the
// count limit of 48. For each row follow its 4 bytes of id and mask, the permitted mask bits, the
// band rule, the row length and last a presentation other than 0. Bytes left after the final row
// are refused at the end. An empty input has no kind to check and reports the missing head.
TEST(StateFrames, StateReaderRefusals) {
  struct Case {
    const char* name;
    Bytes input;
    WireError error;
  };
  // 49215 is 0xC03F, the two band bits plus the six field bits. Setting both band bits is refused
  // with the same error, although each bit is permitted alone. Sizes in the errors count from the
  // start of the frame: a second row cut after two bytes needs 30 + 4 + 4 = 38 and has 36.
  const Case cases[] = {
      {"empty", {}, WireError::truncated(30, 0)},
      {"kind 6 to the state reader", frame_of(6, 0, {}), WireError::unknown_discriminant(6, 13)},
      {"kind 0 checked before length", hex_bytes("00"), WireError::unknown_discriminant(0, 13)},
      {"kind 1", frame_of(1, 0, {}), WireError::unknown_discriminant(1, 13)},
      {"29 bytes of kind 4", [] { Bytes b = frame_of(4, 0, {}); b.pop_back(); return b; }(),
       WireError::truncated(30, 29)},
      {"one byte of kind 5", hex_bytes("05"), WireError::truncated(30, 1)},
      {"count 49 before any row", frame_of(4, 49, {}), WireError::too_many_records(49, 48)},
      {"count 255", frame_of(4, 255, Bytes(2000, 0)), WireError::too_many_records(255, 48)},
      {"both band bits", frame_of(4, 1, hex_bytes("00 01 C0 00")), WireError::unknown_mask_bits(49152, 49215)},
      {"reserved bit 6", frame_of(4, 1, hex_bytes("00 01 00 40")), WireError::unknown_mask_bits(64, 49215)},
      {"reserved bit 13", frame_of(4, 1, hex_bytes("00 01 20 00")), WireError::unknown_mask_bits(0x2000, 49215)},
      {"mask bits before band rule", frame_of(4, 1, hex_bytes("00 01 C0 20 00 00")),
       WireError::unknown_mask_bits(0xC020, 49215)},
      {"Mid row with health", frame_of(4, 1, hex_bytes("00 01 40 20 00 05")),
       WireError::band_does_not_carry(16384, 32)},
      {"Far row with health", frame_of(4, 1, hex_bytes("00 01 80 20 00 05")),
       WireError::band_does_not_carry(32768, 32)},
      {"band rule before record length", frame_of(4, 1, hex_bytes("00 01 80 20")),
       WireError::band_does_not_carry(32768, 32)},
      {"presentation 0", frame_of(4, 1, hex_bytes("00 01 00 10 00 00")), WireError::unknown_mask_bits(0, 16)},
      {"presentation 0 before health", frame_of(4, 1, hex_bytes("00 01 00 30 00 00 00 07")),
       WireError::unknown_mask_bits(0, 16)},
      {"record length before presentation", frame_of(4, 1, hex_bytes("00 01 00 10 00")),
       WireError::truncated(36, 35)},
      {"position only, 41 bytes", frame_of(4, 1, hex_bytes("00 01 00 01 00 00 00 00 00 00 00")),
       WireError::truncated(42, 41)},
      {"position only, 43 bytes", frame_of(4, 1, hex_bytes("00 01 00 01 00 00 00 00 00 00 00 00 00")),
       WireError::trailing_bytes(42, 43)},
      {"id and mask cut", frame_of(4, 1, hex_bytes("00 01 00")), WireError::truncated(34, 33)},
      {"second row cut", frame_of(4, 2, hex_bytes("00 01 00 00 00 02")), WireError::truncated(38, 36)},
      {"second row bad after a good one", frame_of(4, 2, hex_bytes("00 01 00 08 07 00 02 40 20 00 00")),
       WireError::band_does_not_carry(16384, 32)},
      {"trailing after zero rows", frame_of(4, 0, hex_bytes("00")), WireError::trailing_bytes(30, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedBytes guarded(c.input);
    const auto head = decode_state_frame(guarded.span());
    ASSERT_FALSE(head.has_value()) << debug_form(*head);
    EXPECT_EQ(head.error(), c.error);
    // Creating the iterator checks the whole frame and gives the same error as the head reader, so
    // a bad second row is reported before the first is handed out.
    const auto rows = StateRecords::create(guarded.span());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.error);
  }
}

// The body has a fixed size per id, so after the kind, head and count checks the length must be
// exactly 30 + 2 * count. A count of 2 with one id needs 34 bytes and has 32. The case with 49 ids
// has the right length for its count and is still refused.
TEST(StateFrames, DropReaderRefusals) {
  struct Case {
    const char* name;
    Bytes input;
    WireError error;
  };
  const Case cases[] = {
      {"empty", {}, WireError::truncated(30, 0)},
      {"kind 4 to the drop reader", frame_of(4, 0, {}), WireError::unknown_discriminant(4, 13)},
      {"kind checked before length", hex_bytes("05 00"), WireError::unknown_discriminant(5, 13)},
      {"29 bytes", Bytes(29, 6), WireError::truncated(30, 29)},
      {"count 49", frame_of(6, 49, Bytes(98, 0)), WireError::too_many_records(49, 48)},
      {"count 2, one id", frame_of(6, 2, hex_bytes("00 01")), WireError::truncated(34, 32)},
      {"count 1, two ids", frame_of(6, 1, hex_bytes("00 01 00 02")), WireError::trailing_bytes(32, 34)},
      {"count 0, odd byte", frame_of(6, 0, hex_bytes("00")), WireError::trailing_bytes(30, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedBytes guarded(c.input);
    const auto head = decode_drop_frame(guarded.span());
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error(), c.error);
    const auto ids = decode_drop_ids(guarded.span());
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), c.error);
  }
}

// Zero, the maximum and a repeated id come back as sent and in order, so a caller that needs
// distinct ids has to check for that itself.
TEST(StateFrames, DropIdsAreNotInspected) {
  const std::uint16_t ids[] = {0, 65535, 7, 7};
  const Bytes drop = encode_drop(head_of(StateFamily::Full, 3, 4, 5, 6, 7), ids);
  const GuardedBytes guarded(drop);
  const auto read = decode_drop_ids(guarded.span());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::vector<std::uint16_t>(read->begin(), read->end()),
            std::vector<std::uint16_t>(std::begin(ids), std::end(ids)));
}

// Health is the field that Mid and Far rows may not carry; position, facing, unit, presentation
// and the controlled flag are accepted in them.
TEST(StateFrames, FarRowWithoutHealthDecodes) {
  StateRecord far;
  far.local_id = 42;
  far.band = Band::Far;
  far.position_mm = {{1, -1}};
  far.facing_ddeg = 1800;
  far.unit = 3;
  far.presentation = PresentationDefId::from_raw(9);
  StateRecord mid = far;
  mid.band = Band::Mid;
  mid.controlled = true;
  const StateRecord rows[] = {far, mid};
  const Bytes bytes = encode_state(head_of(StateFamily::Full, 1, 1, 1, 1, 0), rows);
  EXPECT_EQ(rows_of(bytes), std::vector<StateRecord>(std::begin(rows), std::end(rows)));
}

// The encoder accepts the row and produces 30 + 4 + 2 = 36 bytes that the reader then refuses.
// Code that builds rows must leave health unset outside the Near band.
TEST(StateFrames, WriterDoesNotApplyTheBandRule) {
  StateRecord mid;
  mid.band = Band::Mid;
  mid.health = 10;
  const Bytes bytes = encode_state(head_of(StateFamily::Full, 1, 1, 1, 1, 0), std::span(&mid, 1));
  EXPECT_EQ(bytes.size(), 36u);
  EXPECT_EQ(decode_state_frame(bytes).error(), WireError::band_does_not_carry(0x4000, 0x20));
}

TEST(StateFrames, LargestFrameAndWriterRefusals) {
  std::vector<StateRecord> rows;
  for (std::uint16_t i = 0; i < 48; ++i) rows.push_back(full_row(i));
  // 48 rows of 19 bytes and the head make 912 + 30 = 942, so the buffer constant is exactly the
  // largest state frame.
  EXPECT_EQ(state_frame_len(rows), MAX_DOWNSTREAM_BYTES);

  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> exact{};
  EXPECT_EQ(encode_state_frame({}, rows, exact), MAX_DOWNSTREAM_BYTES);

  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES - 1> small;
  // The fill pattern shows that a refused call wrote nothing: the size is checked before the first
  // byte goes out.
  small.fill(0xA5);
  EXPECT_EQ(encode_state_frame({}, rows, small).error(), WireError::buffer_too_small(942, 941));
  for (const std::uint8_t b : small) ASSERT_EQ(b, 0xA5);

  rows.push_back(full_row(48));
  // Large enough for 49 full rows, which need 961 bytes, so the refusal can come only from the
  // count.
  std::array<std::uint8_t, 2 * MAX_DOWNSTREAM_BYTES> big;
  big.fill(0xA5);
  EXPECT_EQ(encode_state_frame({}, rows, big).error(), WireError::too_many_records(49, 48));
  for (const std::uint8_t b : big) ASSERT_EQ(b, 0xA5);

  std::vector<std::uint16_t> ids(48, 1);
  // 30 + 48 * 2 = 126, far below the state maximum, as ids take two bytes each.
  EXPECT_EQ(drop_frame_len(48), 126u);
  std::array<std::uint8_t, 125> drop_small{};
  EXPECT_EQ(encode_drop_frame({}, ids, drop_small).error(), WireError::buffer_too_small(126, 125));
  ids.push_back(2);
  EXPECT_EQ(encode_drop_frame({}, ids, big).error(), WireError::too_many_records(49, 48));
  for (const std::uint8_t b : big) ASSERT_EQ(b, 0xA5);
}

// A stale count in the head is ignored in favour of the number of rows, so a head from an earlier
// frame can be reused without resetting it.
TEST(StateFrames, WriterUsesRowCountNotHeadRecords) {
  StateHead head = head_of(StateFamily::Full, 1, 1, 1, 1, 0);
  head.records = 17;
  const StateRecord row = full_row(5);
  const Bytes bytes = encode_state(head, std::span(&row, 1));
  EXPECT_EQ(bytes[29], 1);
  EXPECT_EQ(decode_state_frame(bytes)->records, 1);
}

// Writing any mix of rows and reading it back gives the same head and the same rows.
TEST(StateFrames, RoundTripEveryFieldCombination) {
  std::vector<StateRecord> all;
  // Runs through all 64 combinations of the six field bits in each band. Leaving out health for
  // Mid and Far gives 64 + 32 + 32 = 128 rows.
  for (unsigned bits = 0; bits < 64; ++bits) {
    for (const Band band : {Band::Near, Band::Mid, Band::Far}) {
      // The encoder would write such a row, but the reader would refuse the whole frame.
      if ((bits & MASK_HEALTH) && band != Band::Near) continue;
      StateRecord row;
      row.local_id = static_cast<std::uint16_t>(bits * 3 + static_cast<unsigned>(band));
      row.band = band;
      if (bits & MASK_POSITION) row.position_mm = {{static_cast<std::int32_t>(bits) * -1000, 77}};
      if (bits & MASK_FACING) row.facing_ddeg = static_cast<std::int16_t>(-static_cast<int>(bits));
      row.controlled = (bits & MASK_CONTROLLED) != 0;
      if (bits & MASK_UNIT) row.unit = static_cast<std::uint8_t>(bits);
      if (bits & MASK_PRESENTATION) row.presentation = PresentationDefId::from_raw(static_cast<std::uint16_t>(bits + 1));
      if (bits & MASK_HEALTH) row.health = static_cast<std::uint16_t>(bits * 1000);
      all.push_back(row);
    }
  }
  ASSERT_GT(all.size(), 96u);
  // 128 rows split into frames of 48, 48 and 32, so a frame that is not full is covered too.
  // Starts 0 and 96 use Full and start 48 uses Delta.
  for (std::size_t start = 0; start < all.size(); start += 48) {
    const auto rows = std::span(all).subspan(start, std::min<std::size_t>(48, all.size() - start));
    const StateHead head = head_of(start % 96 == 0 ? StateFamily::Full : StateFamily::Delta,
                                   0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 123, 1ull << 40, 99);
    const Bytes bytes = encode_state(head, rows);
    const GuardedBytes guarded(bytes);
    const auto read_head = decode_state_frame(guarded.span());
    ASSERT_TRUE(read_head.has_value()) << read_head.error();
    StateHead expected = head;
    expected.records = static_cast<std::uint8_t>(rows.size());
    EXPECT_EQ(*read_head, expected);
    EXPECT_EQ(rows_of(guarded.span()), std::vector<StateRecord>(rows.begin(), rows.end()));

    // Range-for over a fresh iterator gives the same rows.
    auto records = StateRecords::create(guarded.span());
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->head(), expected);
    std::size_t seen = 0;
    // The loop advances the iterator itself, not a copy, which is why nothing remains afterwards
    // and next() returns nothing.
    for (const StateRecord& row : *records) EXPECT_EQ(row, rows[seen++]);
    EXPECT_EQ(seen, rows.size());
    EXPECT_EQ(records->remaining(), 0u);
    EXPECT_EQ(records->next(), std::nullopt);

    // Every cut of the frame is refused as truncated; one more byte as trailing.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const GuardedBytes cut{std::span<const std::uint8_t>(bytes).first(len)};
      const auto result = decode_state_frame(cut.span());
      ASSERT_FALSE(result.has_value()) << len;
      EXPECT_EQ(result.error().kind, WireErrorKind::Truncated) << len;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    // The error gives the length at which the frame should have ended and the length received.
    EXPECT_EQ(decode_state_frame(longer).error(), WireError::trailing_bytes(bytes.size(), bytes.size() + 1));
  }
}

// Random bodies behind a valid head: the reader refuses or accepts a frame whose rows write
// back to exactly the input, and never reads past the end.
TEST(StateFrames, RandomBodiesDecodeCanonicallyOrAreRefused) {
  sl_intent::testing::Xorshift rng(77);
  std::size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // From zero to three rows. Bytes 1 to 28 of the head are random because the reader accepts any
    // value there; the kind and count stay valid so that inputs reach the row checks.
    const std::size_t count = rng.below(4);
    Bytes input = frame_of(static_cast<std::uint8_t>(4 + rng.below(2)), static_cast<std::uint8_t>(count), {});
    for (std::size_t b = 1; b < 29; ++b) input[b] = rng.byte();
    for (std::size_t r = 0; r < count; ++r) {
      // Most of these masks are valid. 0x4020 is a Mid row with health and 0x0040 a reserved bit,
      // so refusals by mask come up regularly.
      const std::uint16_t masks[] = {0x0000, 0x0001, 0x0013, 0x003F, 0x4017, 0x8010, 0x4020, 0x0040};
      const std::uint16_t mask = masks[rng.below(std::size(masks))];
      input.push_back(rng.byte());
      input.push_back(rng.byte());
      input.push_back(static_cast<std::uint8_t>(mask >> 8));
      input.push_back(static_cast<std::uint8_t>(mask));
      // The field length is drawn without regard to the mask, so many rows are too short or too
      // long. The top value, 15, is what mask 0x003F needs after its 4 bytes of id and mask.
      const std::size_t len = rng.below(16);
      // Extra zeros make a presentation of 0 more frequent, which the reader must refuse.
      for (std::size_t b = 0; b < len; ++b) input.push_back(rng.below(8) == 0 ? 0 : rng.byte());
    }
    const GuardedBytes guarded(input);
    const auto head = decode_state_frame(guarded.span());
    if (!head) continue;
    ++accepted;
    const auto rows = rows_of(guarded.span());
    ASSERT_EQ(rows.size(), head->records);
    // Holds because each accepted mask bit is kept in the row, as a field, the flag or the band,
    // and fixes the layout that follows. Bits with no place in the row are refused.
    EXPECT_EQ(encode_state(*head, rows), input);
  }
  // Guards against a run in which nearly all inputs are refused and the comparison is hardly made.
  EXPECT_GT(accepted, 100u);
}

// Absent fields print as None and present ones as Some, so a row with a facing of 0 can be told
// from one without a facing.
TEST(StateFrames, DebugForms) {
  EXPECT_EQ(debug_form(head_of(StateFamily::Delta, 1, 2, 3, 4, 5)),
            "StateHead { family: Delta, handle: 1, seq: 2, generation: 3, world_tick: 4, "
            "baseline_seq: 5, records: 0 }");
  StateRecord row;
  row.local_id = 1;
  row.position_mm = {{-2600, 0}};
  row.presentation = PresentationDefId::from_raw(1);
  EXPECT_EQ(debug_form(row),
            "StateRecord { local_id: 1, band: Near, position_mm: Some((-2600, 0)), facing_ddeg: None, "
            "controlled: false, unit: None, presentation: Some(PresentationDefId(1)), health: None }");
}

}  // namespace
}  // namespace replication_test
