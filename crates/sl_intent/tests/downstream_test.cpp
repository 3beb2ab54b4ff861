/*
 * Checks decode_downstream on fixed byte strings, on frames made by the writers and on seeded
 * random input. The first byte of an input picks the kind, and results are compared as whole
 * values or as exact errors, so the order of the decoder's checks is pinned along with its
 * outcome. Plain kinds are written back with write_downstream to show that decoding loses nothing
 * except one byte of an effected Terminal. State and drop frames decode to a head without their
 * rows or ids, so they are built by their own encoders and left out of the random write-back.
 */
#include "sl_intent/downstream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/wire_fixtures.hpp"

namespace downstream_test {
namespace {

using namespace sl_intent;
using sl_intent::testing::Bytes;
using sl_intent::testing::GuardedBytes;
using sl_intent::testing::hex_bytes;
using sl_intent::testing::write_downstream;

// The result is used after the guarded buffer has gone out of scope, so these tests depend on a
// decoded value, text included, not pointing back into its input.
WireResult<Downstream> decode_guarded(const Bytes& bytes) {
  const GuardedBytes guarded(bytes);
  return decode_downstream(guarded.span());
}

// 64 is the longest text the decoder takes; the refusal table shows a declared length of 65 turned
// down with that limit.
WireText text_of(std::string_view s) { return WireText::clipped(s, 64); }

// One value of every non-state kind, with values that exercise width and every enumeration.
std::vector<Downstream> every_plain_kind() {
  // Fills a text to the limit exactly, so the longest frame here is a RowText of 14 + 64 = 78
  // bytes. Empty texts are listed as well, to cover both ends of the length byte.
  const std::string sixty_four(64, 'y');
  return {
      Downstream::Acknowledged{4'294'967'295u, 18'446'744'073'709'551'615ull},
      Downstream::Dropped{42},
      Downstream::Heartbeat{SubscriptionHandle::from_raw(0x0102030405060708ull), 9},
      Downstream::Terminal{5, 100, TerminalOutcome::effected()},
      Downstream::Terminal{5, 100, TerminalOutcome::rejected(3)},
      Downstream::Terminal{6, 101, TerminalOutcome::cancelled(9)},
      Downstream::Revoked{UnitId::from_raw(0), 7, RevokeReason::Displaced},
      Downstream::Revoked{UnitId::from_raw(4'294'967'295u), 7, RevokeReason::Revoked},
      Downstream::Revoked{UnitId::from_raw(12), 7, RevokeReason::Expired},
      Downstream::Catalog{CatalogIdentity{1, 0xF1006001}},
      Downstream::Catalog{CatalogIdentity{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}},
      Downstream::RowText{SubscriptionHandle::from_raw(3), 65535, 17, text_of("hello")},
      Downstream::RowText{SubscriptionHandle::from_raw(3), 1, 0, text_of(sixty_four)},
      Downstream::BroadcastText{text_of("")},
      Downstream::BroadcastText{text_of(sixty_four)},
      Downstream::SpectateLine{0, 1, text_of("line")},
      Downstream::SpectateLine{7, 8, text_of(sixty_four)},
      Downstream::SpectateLine{0, 0, WireText{}},
      Downstream::SpectateEnd{},
  };
}

TEST(DownstreamCodec, WorkedExamples) {
  // Integers are big-endian: the four bytes after kind 2 read as 0x0000002A, which is 42.
  EXPECT_EQ(decode_guarded(hex_bytes("02 00 00 00 2A")), Downstream(Downstream::Dropped{42}));
  // Kind 7 is 15 bytes: a 4-byte seq (5), an 8-byte tick (0x64 = 100), the outcome at offset 13
  // and its detail at offset 14. Outcome 1 with detail 3 gives rejected(3).
  EXPECT_EQ(decode_guarded(hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 01 03")),
            Downstream(Downstream::Terminal{5, 100, TerminalOutcome::rejected(3)}));
  // Index 2 of count 3 is in range, so the decoder goes on to the text length at offset 3. It
  // needs 4 bytes and has 3.
  EXPECT_EQ(decode_guarded(hex_bytes("0C 02 03")).error(), WireError::truncated(4, 3));
  // A count of 0 ends the frame after three bytes, with no length byte, and the text comes out
  // empty.
  EXPECT_EQ(decode_guarded(hex_bytes("0C 02 00")),
            Downstream(Downstream::SpectateLine{2, 0, WireText{}}));
  // The version takes 4 bytes and the hash 8, which makes 13 with the kind byte.
  EXPECT_EQ(decode_guarded(hex_bytes("09 00 00 00 01 00 00 00 00 F1 00 60 01")),
            Downstream(Downstream::Catalog{CatalogIdentity{1, 0xF1006001}}));
}

// Each case pins the exact error and its two numbers. For sizes these are the bytes needed and the
// bytes present; for an enumeration or a declared length, the value found and the highest one
// allowed. Inputs with two faults show which check comes first: a Terminal with detail 10 and
// outcome 3 reports the detail, and a SpectateLine with index 3 of 3 reports the index even though
// its length byte is absent.
TEST(DownstreamCodec, Refusals) {
  struct Case {
    const char* name;
    Bytes input;
    WireError error;
  };
  // A declared length is held against the limit of 64 before the size of the input is looked at:
  // 0B 41 declares 65 and is refused for that, whether no text follows or all 65 bytes do. Within
  // the limit the size decides, so 0B 03 41 42 needs 2 + 3 = 5 bytes and is truncated at 4.
  const Case cases[] = {
      {"empty", {}, WireError::truncated(1, 0)},
      {"kind 0", hex_bytes("00"), WireError::unknown_discriminant(0, 13)},
      {"kind 14", hex_bytes("0E"), WireError::unknown_discriminant(14, 13)},
      {"kind 255 with a body", hex_bytes("FF 00 00"), WireError::unknown_discriminant(255, 13)},
      {"SpectateEnd with a byte more", hex_bytes("0D 00"), WireError::trailing_bytes(1, 2)},
      {"Acknowledged 12 bytes", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WireError::truncated(13, 12)},
      {"Acknowledged 14 bytes", [] { Bytes b(14, 0); b[0] = 1; return b; }(), WireError::trailing_bytes(13, 14)},
      {"Dropped 4 bytes", hex_bytes("02 00 00 00"), WireError::truncated(5, 4)},
      {"Heartbeat 18 bytes", [] { Bytes b(18, 0); b[0] = 3; return b; }(), WireError::trailing_bytes(17, 18)},
      {"Terminal detail 10 before outcome 3", hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 03 0A"),
       WireError::unknown_discriminant(10, 9)},
      {"Terminal outcome 3", hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 03 00"),
       WireError::unknown_discriminant(3, 2)},
      {"Terminal effected detail 10", hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 00 0A"),
       WireError::unknown_discriminant(10, 9)},
      {"Terminal length before bytes", hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 03"),
       WireError::truncated(15, 14)},
      {"Revoked reason 3", hex_bytes("08 00 00 00 01 00 00 00 00 00 00 00 01 03"),
       WireError::unknown_discriminant(3, 2)},
      {"Catalog 12 bytes", hex_bytes("09 00 00 00 01 00 00 00 00 F1 00 60"), WireError::truncated(13, 12)},
      {"RowText 13 bytes", [] { Bytes b(13, 0); b[0] = 10; return b; }(), WireError::truncated(14, 13)},
      {"RowText length 65", [] { Bytes b(14, 0); b[0] = 10; b[13] = 65; return b; }(),
       WireError::declared_length(65, 64)},
      {"RowText length 2, one text byte", [] { Bytes b(15, 0); b[0] = 10; b[13] = 2; return b; }(),
       WireError::truncated(16, 15)},
      {"BroadcastText alone", hex_bytes("0B"), WireError::truncated(2, 1)},
      {"BroadcastText length 65", hex_bytes("0B 41"), WireError::declared_length(65, 64)},
      {"BroadcastText length 65 with text", [] { Bytes b(67, 0x41); b[0] = 11; return b; }(),
       WireError::declared_length(65, 64)},
      {"BroadcastText cut", hex_bytes("0B 03 41 42"), WireError::truncated(5, 4)},
      {"BroadcastText long", hex_bytes("0B 01 41 42"), WireError::trailing_bytes(3, 4)},
      {"SpectateLine 2 bytes", hex_bytes("0C 00"), WireError::truncated(3, 2)},
      {"SpectateLine count 9", hex_bytes("0C 00 09"), WireError::declared_length(9, 8)},
      {"SpectateLine index 3 of 3", hex_bytes("0C 03 03 00"), WireError::declared_length(3, 2)},
      {"SpectateLine index checked before length", hex_bytes("0C 03 03"), WireError::declared_length(3, 2)},
      {"SpectateLine length 65", hex_bytes("0C 00 01 41"), WireError::declared_length(65, 64)},
      {"SpectateLine cut text", hex_bytes("0C 00 01 02 41"), WireError::truncated(6, 5)},
      {"SpectateLine count 0 with a text", hex_bytes("0C 00 00 00"), WireError::trailing_bytes(3, 4)},
      {"State refusal passes unchanged", [] { Bytes b(30, 0); b[0] = 4; b[29] = 49; return b; }(),
       WireError::too_many_records(49, 48)},
      {"State 29 bytes", [] { Bytes b(29, 0); b[0] = 5; return b; }(), WireError::truncated(30, 29)},
      {"ViewDrop refusal passes unchanged", [] { Bytes b(31, 0); b[0] = 6; return b; }(),
       WireError::trailing_bytes(30, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode_guarded(c.input);
    // The streamed text is evaluated only when the assertion fails, which is when result holds a
    // value to print. Leaving the test at that point also keeps error() below from being called on
    // a success.
    ASSERT_FALSE(result.has_value()) << debug_form(*result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(DownstreamCodec, AcceptedShapes) {
  EXPECT_EQ(decode_guarded(hex_bytes("0D")), Downstream(Downstream::SpectateEnd{}));
  EXPECT_EQ(decode_guarded(hex_bytes("0B 00")), Downstream(Downstream::BroadcastText{WireText{}}));
  // The index of an empty block is not checked.
  EXPECT_EQ(decode_guarded(hex_bytes("0C C8 00")), Downstream(Downstream::SpectateLine{200, 0, WireText{}}));
  // Outcome 0 with any detail up to 9 is Effected, and the detail is not kept.
  EXPECT_EQ(decode_guarded(hex_bytes("07 00 00 00 05 00 00 00 00 00 00 00 64 00 07")),
            Downstream(Downstream::Terminal{5, 100, TerminalOutcome::effected()}));

  // Thirty bytes are a complete head with a record count of 0 in the last byte, so setting the
  // kind is enough to make a valid frame.
  Bytes drop(30, 0);
  drop[0] = 6;
  const auto view_drop = decode_guarded(drop);
  ASSERT_TRUE(view_drop.has_value());
  ASSERT_TRUE(view_drop->is<Downstream::ViewDrop>());
  // A drop frame has a single kind byte and no room for a family, so the head reports Full.
  EXPECT_EQ(view_drop->get_if<Downstream::ViewDrop>()->head.family, StateFamily::Full);

  Bytes state(30, 0);
  state[0] = 4;
  const auto full = decode_guarded(state);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->is<Downstream::State>());
  EXPECT_EQ(full->get_if<Downstream::State>()->head.family, StateFamily::Full);
  // The family of a state frame comes from its kind byte: the same thirty bytes give Full with 4
  // and Delta with 5.
  state[0] = 5;
  EXPECT_EQ(decode_guarded(state)->get_if<Downstream::State>()->head.family, StateFamily::Delta);
}

// Frames are exact in length. A shorter one has to fail as truncated, not as some other error,
// because the bytes that remain are still valid; a longer one has to fail on the extra byte.
TEST(DownstreamCodec, EveryKindRoundTrips) {
  for (const Downstream& frame : every_plain_kind()) {
    SCOPED_TRACE(debug_form(frame));
    const Bytes bytes = write_downstream(frame);
    EXPECT_EQ(decode_guarded(bytes), frame);
    // Every cut is refused and so is one byte more.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const auto cut = decode_guarded(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      ASSERT_FALSE(cut.has_value()) << len;
      EXPECT_EQ(cut.error().kind, WireErrorKind::Truncated) << len;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    ASSERT_FALSE(decode_guarded(longer).has_value());
    EXPECT_EQ(decode_guarded(longer).error().kind, WireErrorKind::TrailingBytes);
  }

  // State and ViewDrop carry the head their writers put in.
  StateHead head;
  // The Delta family and the unset record count are picked so that the changes the encoders make
  // to a head show up in the expected values below.
  head.family = StateFamily::Delta;
  head.handle = SubscriptionHandle::from_raw(11);
  head.seq = 12;
  head.generation = 13;
  head.world_tick = 14;
  head.baseline_seq = 10;
  StateRecord row;
  row.local_id = 3;
  row.health = 9;
  std::array<std::uint8_t, MAX_DOWNSTREAM_BYTES> buf{};
  const std::size_t state_len = encode_state_frame(head, std::span(&row, 1), buf).value();
  StateHead expected = head;
  // The encoder writes the number of rows it was given, so the decoded head has 1 where the input
  // head had its default.
  expected.records = 1;
  EXPECT_EQ(decode_guarded(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(state_len))),
            Downstream(Downstream::State{expected}));
  const std::uint16_t ids[] = {4, 5};
  // The buffer still holds the 36-byte state frame, and the drop frame overwrites 30 + 2 * 2 = 34
  // bytes of it. Cutting at drop_len keeps the two leftover bytes from being read as trailing
  // ones.
  const std::size_t drop_len = encode_drop_frame(head, ids, buf).value();
  // The Delta family given to the encoder is lost, since kind 6 cannot express it.
  expected.family = StateFamily::Full;
  expected.records = 2;
  EXPECT_EQ(decode_guarded(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop_len))),
            Downstream(Downstream::ViewDrop{expected}));
}

// Random inputs of every kind: refused, or decoded to a value that writes back to exactly the
// input; never a read past the end.
TEST(DownstreamCodec, RandomInputsDecodeCanonicallyOrAreRefused) {
  sl_intent::testing::Xorshift rng(2024);
  std::size_t accepted = 0;
  for (int i = 0; i < 15000; ++i) {
    // Lengths run from 0 to 71, enough to reach the fixed size of every plain kind and many text
    // lengths.
    Bytes input(rng.below(72));
    for (auto& b : input) b = rng.byte();
    // About one input in eight keeps its random first byte, which covers unknown kinds and the
    // state and drop kinds. The rest get a plain kind, as a random byte would seldom hit one.
    if (!input.empty() && rng.below(8) != 0) {
      const std::uint8_t plain[] = {1, 2, 3, 7, 8, 9, 10, 11, 12, 13};
      input[0] = plain[rng.below(std::size(plain))];
      // Small enumeration, length and count bytes so more inputs get through.
      for (std::size_t at : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{13}, std::size_t{14}})
        if (at < input.size() && rng.below(2) == 0) input[at] = static_cast<std::uint8_t>(rng.below(10));
    }
    const auto result = decode_guarded(input);
    // State and ViewDrop hold only the head, so the rows or ids of the input could not be written
    // back from them.
    if (!result || result->is<Downstream::State>() || result->is<Downstream::ViewDrop>()) continue;
    ++accepted;
    // The detail byte of an Effected outcome is checked but not kept.
    Bytes canonical = input;
    if (const auto* t = result->get_if<Downstream::Terminal>();
        t != nullptr && t->outcome.kind == TerminalOutcome::Kind::Effected)
      canonical[14] = 0;
    EXPECT_EQ(write_downstream(*result), canonical) << debug_form(*result);
  }
  // Keeps the test from passing with nearly every input refused, in which case the comparison
  // above would hardly run.
  EXPECT_GT(accepted, 100u);
}

// These strings are compared exactly, so a change to the format of debug_form shows up here. The
// forms differ by kind: named fields for most, the nested identity in parentheses for Catalog, and
// the bare name for a kind without fields.
TEST(DownstreamCodec, DebugForms) {
  EXPECT_EQ(debug_form(Downstream(Downstream::Terminal{5, 100, TerminalOutcome::rejected(3)})),
            "Terminal { seq: 5, tick: 100, outcome: Rejected { detail: 3 } }");
  EXPECT_EQ(debug_form(Downstream(Downstream::Dropped{42})), "Dropped { seq: 42 }");
  EXPECT_EQ(debug_form(Downstream(Downstream::SpectateEnd{})), "SpectateEnd");
  EXPECT_EQ(debug_form(Downstream(Downstream::Revoked{UnitId::from_raw(4), 2, RevokeReason::Expired})),
            "Revoked { unit: 4, tick: 2, reason: Expired }");
  EXPECT_EQ(debug_form(Downstream(Downstream::Catalog{CatalogIdentity{1, 0xF1006001}})),
            "Catalog(CatalogIdentity { version: 1, semantic_hash: 4043333633 })");
  EXPECT_EQ(debug_form(Downstream(Downstream::BroadcastText{text_of("hi")})), "BroadcastText { text: \"hi\" }");
}

}  // namespace
}  // namespace downstream_test
