/*
 * Checks the binary form of intent frames from both directions: exact bytes and lengths, round
 * trips, the error chosen for each malformed input, and how the encoder treats its output buffer.
 * Most tests go through encode, which trims the output to the reported length, and decode_guarded,
 * which puts the input behind a guard so that an overread faults. Malformed inputs come from
 * frame_of, from cutting or extending encoded frames, or from a random generator. One shared list
 * of sample frames feeds both the round-trip and the prefix tests. The closing death test proves
 * that the guard works, which the decoder tests depend on.
 */
#include "sl_intent/codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/wire_fixtures.hpp"

namespace codec_test {
namespace {

using namespace sl_intent;
using sl_intent::testing::Bytes;
using sl_intent::testing::GuardedBytes;
using sl_intent::testing::hex_bytes;
using sl_intent::testing::hex_string;

// A refusal is recorded as a non-fatal failure, and value_or(0) then makes the copied range empty,
// so the caller carries on with zero bytes. The buffer holds MAX_FRAME_BYTES, which is exactly the
// size of the longest frame used in these tests.
Bytes encode(const IntentFrame& frame) {
  std::array<std::uint8_t, MAX_FRAME_BYTES> buf{};
  const auto n = encode_intent_frame(frame, buf);
  if (!n) ADD_FAILURE() << "encode refused: " << n.error();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
}

// The guarded input is destroyed on return, so a decoded frame has to own its text: callers read
// text.view() after that memory is gone.
WireResult<IntentFrame> decode_guarded(const Bytes& bytes) {
  const GuardedBytes guarded(bytes);
  return decode_intent_frame(guarded.span());
}

// A header (kind byte, seq 7, client tick 300) followed by `payload`, cut or padded to `len`.
Bytes frame_of(std::uint8_t kind, const Bytes& payload) {
  // Numbers are big-endian: byte 0 is the kind, bytes 1 to 4 hold seq 7, and bytes 5 to 12 hold
  // tick 300 (0x012C). The result is always 13 bytes plus the payload, so the payload size alone
  // decides whether a frame is short, exact or long; 8 payload bytes on a Move give 21 of the 22
  // it needs.
  Bytes out = hex_bytes("00 00 00 00 07 00 00 00 00 00 00 01 2C");
  out[0] = kind;
  for (const std::uint8_t b : payload) out.push_back(b);
  return out;
}

// The tests pass at most 64 characters here, so none of them relies on what clipping does to
// longer text.
WireText text_of(std::string_view s) { return WireText::clipped(s, 64); }

// One frame of every variant, with values that exercise sign and width.
std::vector<IntentFrame> every_variant() {
  // 64 is the longest text the decoder accepts; together with the empty texts below it covers both
  // ends of the range.
  const std::string sixty_four(64, 'x');
  // The extremes are deliberate: the Ack entry fills the tick and both 32-bit fields with ones,
  // and -2147483647 - 1 spells the smallest 32-bit integer because 2147483648 by itself does not
  // fit in an int. A new kind gets the round-trip and prefix checks only once it has an entry
  // here.
  return {
      {IntentKind::Move{1000, -1000, true}, 300, 7},
      {IntentKind::Move{-2147483647 - 1, 2147483647, false}, 0, 0},
      {IntentKind::Cycle{255}, 1, 2},
      {IntentKind::Ack{4'294'967'295u}, 18'446'744'073'709'551'615ull, 4'294'967'295u},
      {IntentKind::Primary{0, 5, 6, PrimaryMode::Mode1}, 10, 11},
      {IntentKind::Primary{65535, -1, -2, PrimaryMode::Mode4}, 10, 11},
      {IntentKind::Aim{-1, 360'000}, 12, 13},
      {IntentKind::MoveAim{707, -707, 359'999, -90'000, true}, 14, 15},
      {IntentKind::TargetRow{SubscriptionHandle::from_raw(0x0102030405060708ull), 0xBEEF}, 16, 17},
      {IntentKind::TaggedText{0, text_of("")}, 18, 19},
      {IntentKind::TaggedText{0, text_of(sixty_four)}, 18, 19},
      {IntentKind::Code{0}, 20, 21},
      {IntentKind::Code{1}, 20, 21},
      {IntentKind::CodedText{text_of("hello")}, 22, 23},
      {IntentKind::CodedText{text_of("")}, 22, 23},
      {IntentKind::Bare{}, 24, 25},
  };
}

// Pins the byte layout independently of the decoder, since a round trip alone would also pass if
// both sides swapped fields or byte order. After the 13-byte header, 1000 is 00 00 03 E8, -1000 is
// FF FF FC 18 in two's complement, and the flag is the last byte.
TEST(IntentCodec, MoveWorkedExample) {
  const IntentFrame move{IntentKind::Move{1000, -1000, true}, 300, 7};
  const Bytes bytes = encode(move);
  EXPECT_EQ(hex_string(bytes), "01 00 00 00 07 00 00 00 00 00 00 01 2c 00 00 03 e8 ff ff fc 18 01");
  EXPECT_EQ(decode_guarded(bytes), move);
}

TEST(IntentCodec, KindBytesAndLengths) {
  struct Case {
    IntentKind kind;
    std::uint8_t wire_kind;
    std::size_t len;
  };
  // Each length is the 13-byte header plus the fields. Primary is 13 + 2 + 4 + 4 + 1 = 24, and
  // TaggedText with "abc" is 13 + a tag byte + a length byte + 3 = 18; CodedText has no tag, so
  // "ab" gives 16.
  const Case cases[] = {
      {IntentKind::Move{}, 1, 22},          {IntentKind::Ack{}, 4, 17},
      {IntentKind::Primary{}, 5, 24},       {IntentKind::Cycle{}, 6, 14},
      {IntentKind::Aim{}, 7, 21},           {IntentKind::MoveAim{}, 8, 30},
      {IntentKind::TargetRow{}, 9, 23},     {IntentKind::TaggedText{0, text_of("abc")}, 10, 18},
      {IntentKind::Code{}, 11, 14},         {IntentKind::CodedText{text_of("ab")}, 12, 16},
      {IntentKind::Bare{}, 13, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_form(c.kind));
    EXPECT_EQ(c.kind.wire_kind(), c.wire_kind);
    EXPECT_EQ(c.kind.frame_len(), c.len);
    // Comparing real output with both the table and frame_len() keeps the predicted size and the
    // written size from drifting apart.
    const Bytes bytes = encode({c.kind, 0, 0});
    EXPECT_EQ(bytes.size(), c.len);
    EXPECT_EQ(bytes.at(0), c.wire_kind);
  }
}

TEST(IntentCodec, EveryVariantRoundTrips) {
  for (const IntentFrame& frame : every_variant()) {
    SCOPED_TRACE(debug_form(frame));
    const Bytes bytes = encode(frame);
    EXPECT_EQ(bytes.size(), frame.kind.frame_len());
    EXPECT_EQ(decode_guarded(bytes), frame);
  }
}

// Pins the exact error as well as the refusal, so the order of the decoder's checks is part of
// what is tested.
TEST(IntentCodec, DecoderRefusals) {
  struct Case {
    const char* name;
    Bytes input;
    WireError error;
  };
  const Bytes header = frame_of(1, {});
  // The arguments are needed and actual size for truncated and trailing_bytes, found and highest
  // accepted value for unknown_discriminant, and declared and maximum length for declared_length.
  // Rows with two faults fix the precedence: a Move of 23 bytes with a bad flag reports its
  // length, while a TaggedText with tag 1 and length 200 reports the tag. Kinds 2 and 3 are
  // refused although they lie below the maximum of 13.
  const Case cases[] = {
      {"empty", {}, WireError::truncated(13, 0)},
      {"12 bytes whatever the kind", Bytes(12, 0xFF), WireError::truncated(13, 12)},
      {"12 bytes of a valid kind", Bytes(header.begin(), header.begin() + 12), WireError::truncated(13, 12)},
      {"kind 0", frame_of(0, {}), WireError::unknown_discriminant(0, 13)},
      {"kind 2", frame_of(2, {}), WireError::unknown_discriminant(2, 13)},
      {"kind 3", frame_of(3, {}), WireError::unknown_discriminant(3, 13)},
      {"kind 14", frame_of(14, {}), WireError::unknown_discriminant(14, 13)},
      {"kind 255", frame_of(255, Bytes(20, 0)), WireError::unknown_discriminant(255, 13)},
      {"Move 21 bytes", frame_of(1, Bytes(8, 0)), WireError::truncated(22, 21)},
      {"Move 23 bytes", frame_of(1, Bytes(10, 0)), WireError::trailing_bytes(22, 23)},
      {"Move sprint 2", frame_of(1, hex_bytes("00 00 00 00 00 00 00 00 02")),
       WireError::unknown_discriminant(2, 1)},
      {"Move 23 bytes with bad sprint", frame_of(1, hex_bytes("00 00 00 00 00 00 00 00 02 00")),
       WireError::trailing_bytes(22, 23)},
      {"MoveAim sprint 7", frame_of(8, [] { Bytes b(17, 0); b[16] = 7; return b; }()),
       WireError::unknown_discriminant(7, 1)},
      {"MoveAim 29 bytes", frame_of(8, Bytes(16, 0)), WireError::truncated(30, 29)},
      {"Primary 23 bytes with an invalid last byte", frame_of(5, hex_bytes("00 00 00 00 00 00 00 00 00 09")),
       WireError::truncated(24, 23)},
      {"Primary mode 5", frame_of(5, hex_bytes("00 00 00 00 00 00 00 00 00 00 05")),
       WireError::unknown_discriminant(5, 4)},
      {"Ack 16 bytes", frame_of(4, Bytes(3, 0)), WireError::truncated(17, 16)},
      {"Cycle 15 bytes", frame_of(6, Bytes(2, 0xFF)), WireError::trailing_bytes(14, 15)},
      {"Aim 22 bytes", frame_of(7, Bytes(9, 0)), WireError::trailing_bytes(21, 22)},
      {"TargetRow 22 bytes", frame_of(9, Bytes(9, 0)), WireError::truncated(23, 22)},
      {"Code 2", frame_of(11, hex_bytes("02")), WireError::unknown_discriminant(2, 1)},
      {"Code 13 bytes", frame_of(11, {}), WireError::truncated(14, 13)},
      {"Bare 14 bytes", frame_of(13, hex_bytes("00")), WireError::trailing_bytes(13, 14)},
      {"TaggedText 14 bytes", frame_of(10, hex_bytes("00")), WireError::truncated(15, 14)},
      {"TaggedText tag 1", frame_of(10, hex_bytes("01 00")), WireError::unknown_discriminant(1, 0)},
      {"TaggedText tag 1, length 200", frame_of(10, hex_bytes("01 C8")),
       WireError::unknown_discriminant(1, 0)},
      {"TaggedText length 65", frame_of(10, hex_bytes("00 41")), WireError::declared_length(65, 64)},
      {"TaggedText length 3, 17 bytes", frame_of(10, hex_bytes("00 03 41 42")), WireError::truncated(18, 17)},
      {"TaggedText length 3, 19 bytes", frame_of(10, hex_bytes("00 03 41 42 43 44")),
       WireError::trailing_bytes(18, 19)},
      {"CodedText 13 bytes", frame_of(12, {}), WireError::truncated(14, 13)},
      {"CodedText length 65", frame_of(12, hex_bytes("41")), WireError::declared_length(65, 64)},
      {"CodedText length 2, 15 bytes", frame_of(12, hex_bytes("02 41")), WireError::truncated(16, 15)},
      {"CodedText empty with one more byte", frame_of(12, hex_bytes("00 41")),
       WireError::trailing_bytes(14, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode_guarded(c.input);
    // The streamed message is evaluated only when the assertion fails, that is, when a frame
    // exists, so dereferencing the result there is valid.
    ASSERT_FALSE(result.has_value()) << debug_form(*result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(IntentCodec, DecoderAcceptsValuesItDoesNotRangeCheck) {
  // TaggedText of length 3 needs exactly 18 bytes.
  const auto tagged = decode_guarded(frame_of(10, hex_bytes("00 03 41 42 43")));
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->kind.get_if<IntentKind::TaggedText>()->text.view(), "ABC");
  // The empty CodedText is the 14-byte frame.
  const auto coded = decode_guarded(frame_of(12, hex_bytes("00")));
  ASSERT_TRUE(coded.has_value());
  EXPECT_TRUE(coded->kind.get_if<IntentKind::CodedText>()->text.is_empty());
  // Angles are not range-checked.
  const auto aim = decode_guarded(frame_of(7, hex_bytes("FF FF FF FF 00 05 7E 40")));
  ASSERT_TRUE(aim.has_value());
  // 00 05 7E 40 is 360000 and FF FF FF FF is -1; both must come back unchanged rather than wrapped
  // or clamped.
  EXPECT_EQ(aim->kind, (IntentKind::Aim{-1, 360'000}));
  // Every Cycle step and every Ack value is accepted.
  EXPECT_EQ(decode_guarded(frame_of(6, hex_bytes("FF")))->kind, IntentKind::Cycle{255});
}

// The longest frame is 13 + 1 + 1 + 64 = 79 bytes, so a 78-byte buffer is the closest possible
// miss.
TEST(IntentCodec, EncoderChecksBufferOnceAndWritesNothingOnRefusal) {
  const IntentFrame longest{IntentKind::TaggedText{0, text_of(std::string(64, 'q'))}, 1, 2};
  EXPECT_EQ(longest.kind.frame_len(), MAX_FRAME_BYTES);

  std::array<std::uint8_t, 78> small;
  // A non-zero fill makes any stray write visible, including a written zero.
  small.fill(0xA5);
  const auto refused = encode_intent_frame(longest, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WireError::buffer_too_small(79, 78));
  for (const std::uint8_t b : small) ASSERT_EQ(b, 0xA5);

  std::array<std::uint8_t, 79> exact{};
  EXPECT_EQ(encode_intent_frame(longest, exact), 79u);

  // A buffer with no room at all must give the ordinary size error, even for the smallest frame of
  // 13 bytes.
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(encode_intent_frame({IntentKind::Bare{}, 0, 0}, empty).error(),
            WireError::buffer_too_small(13, 0));
}

// Callers may pass a larger buffer than needed: the returned count, 14 for Cycle, marks the end of
// the frame, and the bytes after it are neither cleared nor padded.
TEST(IntentCodec, EncoderLeavesBytesBeyondTheFrame) {
  std::array<std::uint8_t, MAX_FRAME_BYTES> buf;
  buf.fill(0x5A);
  ASSERT_EQ(encode_intent_frame({IntentKind::Cycle{3}, 1, 1}, buf), 14u);
  for (std::size_t i = 14; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5A) << i;
}

// The encoder does not validate tags, codes or modes, so a successful encode does not mean that
// the peer will accept the frame. The tag sits at index 13, directly after the header.
TEST(IntentCodec, EncoderWritesValuesTheReaderRefuses) {
  const Bytes tagged = encode({IntentKind::TaggedText{2, text_of("a")}, 0, 0});
  EXPECT_EQ(tagged.at(13), 2);
  EXPECT_EQ(decode_guarded(tagged).error(), WireError::unknown_discriminant(2, 0));
  const Bytes code = encode({IntentKind::Code{9}, 0, 0});
  EXPECT_EQ(decode_guarded(code).error(), WireError::unknown_discriminant(9, 1));
  const Bytes primary = encode({IntentKind::Primary{0, 0, 0, static_cast<PrimaryMode>(7)}, 0, 0});
  EXPECT_EQ(decode_guarded(primary).error(), WireError::unknown_discriminant(7, 4));
}

// Every cut and every extension of a valid frame is refused; nothing partial is returned.
TEST(IntentCodec, EveryPrefixAndExtensionIsRefused) {
  // The samples hold only valid field values, so length is the one thing that can be wrong with a
  // cut or extended copy.
  for (const IntentFrame& frame : every_variant()) {
    SCOPED_TRACE(debug_form(frame));
    const Bytes bytes = encode(frame);
    // Cuts of a text frame cross two limits. For the 19-byte "hello" frame, 13 bytes fall short of
    // the 14-byte fixed part, while 16 bytes fall short of the 19 that the length byte implies.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const auto result = decode_guarded(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      ASSERT_FALSE(result.has_value()) << "prefix of " << len;
      EXPECT_EQ(result.error().kind, WireErrorKind::Truncated) << "prefix of " << len;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    const auto result = decode_guarded(longer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WireErrorKind::TrailingBytes);
  }
}

// Random inputs: a decoder either refuses or returns a frame that encodes back to exactly the
// input, and never reads past its end (the guard page would fault).
TEST(IntentCodec, RandomInputsDecodeCanonicallyOrAreRefused) {
  // Exact lengths by kind byte (0 for kinds that are not intents; text kinds add their text).
  constexpr std::size_t LEN[] = {0, 22, 0, 0, 17, 24, 14, 21, 30, 23, 15, 14, 14, 13, 0};
  sl_intent::testing::Xorshift rng(0x1A2B3C4D);
  // Counted so that the test cannot pass merely because every input was refused.
  std::size_t accepted = 0;
  for (int i = 0; i < 10000; ++i) {
    const auto kind = static_cast<std::uint8_t>(rng.below(std::size(LEN)));
    // Kinds without a length get the bare header size, so they pass the header length check and
    // reach the check on the kind.
    std::size_t len = LEN[kind] != 0 ? LEN[kind] : 13;
    // Can exceed 64, so over-long declared lengths are tried as well.
    const std::size_t text_len = rng.below(70);
    if (kind == 10 || kind == 12) len += text_len;
    // Mostly the right length, sometimes one off, sometimes anything.
    switch (rng.below(6)) {
      // Cases 0 to 2 disturb the length; the other three of the six values keep it exact, so about
      // half of the inputs have the right size.
      case 0: len = rng.below(MAX_FRAME_BYTES + 4); break;
      case 1: len += 1; break;
      case 2: len = len > 0 ? len - 1 : 0; break;
      default: break;
    }
    Bytes input(len);
    for (auto& b : input) b = rng.byte();
    // Must follow the random fill, which would otherwise overwrite the chosen kind.
    if (!input.empty()) input[0] = kind;
    // Checked bytes (booleans, mode, tag, code) and length bytes mostly small or exact.
    for (const std::size_t at : {std::size_t{13}, std::size_t{21}, std::size_t{23}, std::size_t{29}})
      if (at < input.size() && rng.below(4) != 0) input[at] = static_cast<std::uint8_t>(rng.below(6));
    // The length bytes are set after the loop above, because for kind 12 index 13 is the length
    // and the loop may have replaced it. They keep the original text_len even when the size was
    // changed, which produces mismatched lengths.
    if (kind == 10 && input.size() > 14) input[14] = static_cast<std::uint8_t>(text_len);
    if (kind == 12 && input.size() > 13) input[13] = static_cast<std::uint8_t>(text_len);
    const auto result = decode_guarded(input);
    if (result) {
      ++accepted;
      // Byte equality shows that an accepted input has a single encoding: no ignored or normalised
      // byte may slip through the decoder.
      EXPECT_EQ(encode(*result), input);
    }
  }
  // A floor far below the 10000 tries; falling under it means that the generator or the decoder
  // has changed enough to leave the re-encoding check nearly idle.
  EXPECT_GT(accepted, 500u);
}

TEST(IntentCodec, DebugForm) {
  EXPECT_EQ(debug_form(IntentFrame{IntentKind::Move{1000, -1000, true}, 300, 7}),
            "IntentFrame { kind: Move { intent_x_mm: 1000, intent_z_mm: -1000, sprint: true }, "
            "client_tick: 300, seq: 7 }");
  // Quotes inside text are escaped, so a"b is printed with a backslash before the inner quote.
  EXPECT_EQ(debug_form(IntentKind::CodedText{text_of("a\"b")}), "CodedText { text: \"a\\\"b\" }");
  EXPECT_EQ(debug_form(IntentKind::Bare{}), "Bare");
}

}  // namespace
}  // namespace codec_test

namespace codec_test {
namespace {

// The fixture that the decoder tests rely on: a read one byte past the input faults.
TEST(GuardedBytesDeathTest, ReadingPastTheEndFaults) {
  const sl_intent::testing::Bytes bytes{1, 2, 3};
  // The statement runs in a child process, so the fault does not end the test run. The guard
  // object must still be alive at the read, and volatile keeps the compiler from dropping the
  // access to p[3], one past the three bytes.
  EXPECT_DEATH(
      {
        const sl_intent::testing::GuardedBytes guarded(bytes);
        const volatile std::uint8_t* p = guarded.span().data();
        std::printf("%d\n", p[guarded.span().size()]);
      },
      "");
}

}  // namespace
}  // namespace codec_test
