/*
 * Converts intent frames to and from their byte form and renders them as debug text. Each frame
 * starts with the kind at byte 0, seq at bytes 1 to 4 and client_tick at bytes 5 to 12; the
 * payload begins at byte 13. The encoder asks the payload variant for its length and kind, checks
 * the buffer and then writes, while the decoder picks the layout from the kind byte and checks
 * length and ranges before building a frame. Both sides spell out the offsets by hand, so a layout
 * change has to be made in the encoder, the decoder and the length constants together.
 */
#include "sl_intent/codec.hpp"

#include <cstring>
#include <optional>
#include <ostream>

#include "sl_intent/detail/bytes.hpp"
#include "sl_platform/text.hpp"

namespace sl_intent {

namespace text = sl_platform::text;
using detail::load_i32;
using detail::load_u16;
using detail::load_u32;
using detail::load_u64;
using detail::store_i32;
using detail::store_u16;
using detail::store_u32;
using detail::store_u64;

namespace {

// Wire kind bytes.
constexpr std::uint8_t KIND_MOVE = 1;
// Values 2 and 3 have no layout here, so the decoder refuses them like any other unknown kind.
constexpr std::uint8_t KIND_ACK = 4;
constexpr std::uint8_t KIND_PRIMARY = 5;
constexpr std::uint8_t KIND_CYCLE = 6;
constexpr std::uint8_t KIND_AIM = 7;
constexpr std::uint8_t KIND_MOVE_AIM = 8;
constexpr std::uint8_t KIND_TARGET_ROW = 9;
constexpr std::uint8_t KIND_TAGGED_TEXT = 10;
constexpr std::uint8_t KIND_CODE = 11;
constexpr std::uint8_t KIND_CODED_TEXT = 12;
constexpr std::uint8_t KIND_BARE = 13;
// Only reported in the refusal of an unknown kind; the switch in the decoder decides what is
// accepted. Raise it when a higher kind is added.
constexpr std::uint8_t KIND_HIGHEST = 13;

// Exact frame lengths of the fixed kinds.
constexpr std::size_t LEN_MOVE = 22;
constexpr std::size_t LEN_ACK = 17;
// 13 header bytes plus 2 for code, 4 each for first and second, and 1 for mode.
constexpr std::size_t LEN_PRIMARY = 24;
constexpr std::size_t LEN_CYCLE = 14;
constexpr std::size_t LEN_AIM = 21;
// 13 header bytes, four 4-byte integers and the sprint byte.
constexpr std::size_t LEN_MOVE_AIM = 30;
constexpr std::size_t LEN_TARGET_ROW = 23;
constexpr std::size_t LEN_CODE = 14;
constexpr std::size_t LEN_BARE = 13;
// Size with an empty text: the header, the tag and the length byte. The text "abc" makes the frame
// 18 bytes, and a full 64-byte text makes it 79.
constexpr std::size_t TAGGED_TEXT_FIXED = 15;
// As above but without a tag, so "abc" gives 17 bytes.
constexpr std::size_t CODED_TEXT_FIXED = 14;

// Merges a set of lambdas into one callable for std::visit. A payload type that no lambda accepts
// is a compile error, which points to each visit that needs extending when an alternative is
// added.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The exact-length rule once a frame's length L is known.
constexpr std::optional<WireError> exact_length(std::size_t frame_len, std::size_t n) noexcept {
  // For a 17-byte frame, 16 bytes give Truncated with 17 and 16, and 18 bytes give TrailingBytes
  // with 17 and 18. An empty result means every offset inside the frame can be read.
  if (n < frame_len) return WireError::truncated(frame_len, n);
  if (n > frame_len) return WireError::trailing_bytes(frame_len, n);
  return std::nullopt;
}

// The caller must have room for 1 + len() bytes at p; the encoder's size check covers this because
// frame_len counts the text.
void write_text(std::uint8_t* p, const WireText& text) noexcept {
  p[0] = text.len();
  if (text.len() > 0) std::memcpy(p + 1, text.bytes().data(), text.len());
}

// Callers refuse lengths above 64 first, since clipped would silently shorten the text. The bytes
// are copied, so the decoded frame does not depend on the input buffer.
WireText read_text(const std::uint8_t* p, std::size_t len) noexcept {
  return WireText::clipped(std::span<const std::uint8_t>(p, len), WireText::CAPACITY);
}

}  // namespace

std::uint8_t IntentKind::wire_kind() const noexcept {
  // std::visit needs the same return type from every lambda, so the kind constants must all keep
  // one type.
  return std::visit(Overloaded{
                        [](const Move&) { return KIND_MOVE; },
                        [](const Cycle&) { return KIND_CYCLE; },
                        [](const Ack&) { return KIND_ACK; },
                        [](const Primary&) { return KIND_PRIMARY; },
                        [](const Aim&) { return KIND_AIM; },
                        [](const MoveAim&) { return KIND_MOVE_AIM; },
                        [](const TargetRow&) { return KIND_TARGET_ROW; },
                        [](const TaggedText&) { return KIND_TAGGED_TEXT; },
                        [](const Code&) { return KIND_CODE; },
                        [](const CodedText&) { return KIND_CODED_TEXT; },
                        [](const Bare&) { return KIND_BARE; },
                    },
                    value);
}

// Only the two text kinds vary with their content. The encoder trusts this number for its buffer
// check, so it must match what the encoder writes.
std::size_t IntentKind::frame_len() const noexcept {
  return std::visit(Overloaded{
                        [](const Move&) { return LEN_MOVE; },
                        [](const Cycle&) { return LEN_CYCLE; },
                        [](const Ack&) { return LEN_ACK; },
                        [](const Primary&) { return LEN_PRIMARY; },
                        [](const Aim&) { return LEN_AIM; },
                        [](const MoveAim&) { return LEN_MOVE_AIM; },
                        [](const TargetRow&) { return LEN_TARGET_ROW; },
                        [](const TaggedText& k) { return TAGGED_TEXT_FIXED + k.text.len(); },
                        [](const Code&) { return LEN_CODE; },
                        [](const CodedText& k) { return CODED_TEXT_FIXED + k.text.len(); },
                        [](const Bare&) { return LEN_BARE; },
                    },
                    value);
}

WireResult<std::size_t> encode_intent_frame(const IntentFrame& frame,
                                            std::span<std::uint8_t> out) noexcept {
  const std::size_t len = frame.kind.frame_len();
  // Checked before the first store, so a refused call leaves the buffer untouched. A larger buffer
  // is accepted; only the first len bytes are written, and the returned length tells the caller
  // how many to send.
  if (out.size() < len) return std::unexpected(WireError::buffer_too_small(len, out.size()));
  std::uint8_t* p = out.data();
  p[0] = frame.kind.wire_kind();
  store_u32(p + 1, frame.seq);
  store_u64(p + 5, frame.client_tick);
  // Payload values are written without range checks, whereas the decoder accepts only tag 0, a
  // Code value of 0 or 1, and a mode up to PRIMARY_MODE_MAX. The caller has to keep within those
  // limits for the frame to be readable again.
  std::visit(Overloaded{
                 [p](const IntentKind::Move& k) {
                   store_i32(p + 13, k.intent_x_mm);
                   store_i32(p + 17, k.intent_z_mm);
                   // Exactly 0 or 1, as the decoder refuses any other byte.
                   p[21] = k.sprint ? 1 : 0;
                 },
                 [p](const IntentKind::Cycle& k) { p[13] = k.step; },
                 [p](const IntentKind::Ack& k) { store_u32(p + 13, k.seq); },
                 [p](const IntentKind::Primary& k) {
                   // Code takes bytes 13 and 14, first 15 to 18, second 19 to 22, and mode the
                   // last byte, 23.
                   store_u16(p + 13, k.code);
                   store_i32(p + 15, k.first);
                   store_i32(p + 19, k.second);
                   p[23] = static_cast<std::uint8_t>(k.mode);
                 },
                 [p](const IntentKind::Aim& k) {
                   store_i32(p + 13, k.facing_millideg);
                   store_i32(p + 17, k.elevation_millideg);
                 },
                 [p](const IntentKind::MoveAim& k) {
                   store_i32(p + 13, k.intent_x_mm);
                   store_i32(p + 17, k.intent_z_mm);
                   store_i32(p + 21, k.facing_millideg);
                   store_i32(p + 25, k.elevation_millideg);
                   p[29] = k.sprint ? 1 : 0;
                 },
                 [p](const IntentKind::TargetRow& k) {
                   store_u64(p + 13, k.handle.raw());
                   store_u16(p + 21, k.local_id);
                 },
                 [p](const IntentKind::TaggedText& k) {
                   // The tag moves the text one byte further than in CodedText: length at 14 and
                   // content from 15, against 13 and 14 there.
                   p[13] = k.tag;
                   write_text(p + 14, k.text);
                 },
                 [p](const IntentKind::Code& k) { p[13] = k.value; },
                 [p](const IntentKind::CodedText& k) { write_text(p + 13, k.text); },
                 [](const IntentKind::Bare&) {},
             },
             frame.kind.value);
  return len;
}

WireResult<IntentFrame> decode_intent_frame(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  // Has to come before any byte is read, and also covers empty input. Five bytes give Truncated
  // with 13 and 5, even if the kind byte is unknown.
  if (n < INTENT_HEADER_BYTES) return std::unexpected(WireError::truncated(INTENT_HEADER_BYTES, n));
  const std::uint8_t* p = bytes.data();
  const std::uint8_t kind = p[0];
  const std::uint32_t seq = load_u32(p + 1);
  const std::uint64_t client_tick = load_u64(p + 5);
  // Builds the result in place (no assignment between variant alternatives).
  const auto frame = [seq, client_tick](auto payload) -> WireResult<IntentFrame> {
    // Members follow the struct, with seq last, although on the wire seq comes before client_tick.
    return IntentFrame{IntentKind(payload), client_tick, seq};
  };

  switch (kind) {
    case KIND_MOVE: {
      // Each case settles the length before touching its payload; otherwise the read of p[21]
      // could run past a short input.
      if (auto e = exact_length(LEN_MOVE, n)) return std::unexpected(*e);
      // A byte of 2 is refused with found 2 and allocated 1. Taking any nonzero byte as true would
      // give the same frame several encodings.
      if (p[21] > 1) return std::unexpected(WireError::unknown_discriminant(p[21], 1));
      return frame(IntentKind::Move{load_i32(p + 13), load_i32(p + 17), p[21] == 1});
    }
    case KIND_ACK: {
      if (auto e = exact_length(LEN_ACK, n)) return std::unexpected(*e);
      // This seq belongs to the payload and is separate from the frame's own seq in the header.
      return frame(IntentKind::Ack{load_u32(p + 13)});
    }
    case KIND_PRIMARY: {
      if (auto e = exact_length(LEN_PRIMARY, n)) return std::unexpected(*e);
      // Tested before the cast below, so no PrimaryMode above the maximum reaches the rest of the
      // program.
      if (p[23] > PRIMARY_MODE_MAX)
        return std::unexpected(WireError::unknown_discriminant(p[23], PRIMARY_MODE_MAX));
      return frame(IntentKind::Primary{load_u16(p + 13), load_i32(p + 15), load_i32(p + 19),
                                       static_cast<PrimaryMode>(p[23])});
    }
    case KIND_CYCLE: {
      if (auto e = exact_length(LEN_CYCLE, n)) return std::unexpected(*e);
      // Any byte is a valid step; its meaning is left to the consumer.
      return frame(IntentKind::Cycle{p[13]});
    }
    case KIND_AIM: {
      if (auto e = exact_length(LEN_AIM, n)) return std::unexpected(*e);
      // The angles are taken as they come, over the whole signed 32-bit range.
      return frame(IntentKind::Aim{load_i32(p + 13), load_i32(p + 17)});
    }
    case KIND_MOVE_AIM: {
      if (auto e = exact_length(LEN_MOVE_AIM, n)) return std::unexpected(*e);
      if (p[29] > 1) return std::unexpected(WireError::unknown_discriminant(p[29], 1));
      return frame(IntentKind::MoveAim{load_i32(p + 13), load_i32(p + 17), load_i32(p + 21),
                                       load_i32(p + 25), p[29] == 1});
    }
    case KIND_TARGET_ROW: {
      if (auto e = exact_length(LEN_TARGET_ROW, n)) return std::unexpected(*e);
      return frame(IntentKind::TargetRow{SubscriptionHandle::from_raw(load_u64(p + 13)),
                                         load_u16(p + 21)});
    }
    case KIND_TAGGED_TEXT: {
      // The total length depends on a byte inside the frame, so it is checked in two stages: first
      // that the tag and length bytes exist, then the exact size.
      if (n < TAGGED_TEXT_FIXED) return std::unexpected(WireError::truncated(TAGGED_TEXT_FIXED, n));
      // The tag is judged before the length, so a frame wrong in both is reported for its tag.
      if (p[13] != 0) return std::unexpected(WireError::unknown_discriminant(p[13], 0));
      const std::size_t text_len = p[14];
      // A length byte of 65 is refused here as DeclaredLength with 65 and 64, however many bytes
      // follow.
      if (text_len > WireText::CAPACITY)
        return std::unexpected(WireError::declared_length(text_len, WireText::CAPACITY));
      // With a length byte of 3 the frame must be 18 bytes, so 17 give Truncated with 18 and 17.
      if (auto e = exact_length(TAGGED_TEXT_FIXED + text_len, n)) return std::unexpected(*e);
      return frame(IntentKind::TaggedText{p[13], read_text(p + 15, text_len)});
    }
    case KIND_CODE: {
      if (auto e = exact_length(LEN_CODE, n)) return std::unexpected(*e);
      // Limited to 0 and 1 like a boolean, but kept as a number in the payload.
      if (p[13] > 1) return std::unexpected(WireError::unknown_discriminant(p[13], 1));
      return frame(IntentKind::Code{p[13]});
    }
    case KIND_CODED_TEXT: {
      if (n < CODED_TEXT_FIXED) return std::unexpected(WireError::truncated(CODED_TEXT_FIXED, n));
      const std::size_t text_len = p[13];
      if (text_len > WireText::CAPACITY)
        return std::unexpected(WireError::declared_length(text_len, WireText::CAPACITY));
      // A length byte of 0 in a 14-byte frame passes and yields the empty text.
      if (auto e = exact_length(CODED_TEXT_FIXED + text_len, n)) return std::unexpected(*e);
      return frame(IntentKind::CodedText{read_text(p + 14, text_len)});
    }
    case KIND_BARE: {
      // No payload follows the header, so a single extra byte is refused as trailing.
      if (auto e = exact_length(LEN_BARE, n)) return std::unexpected(*e);
      return frame(IntentKind::Bare{});
    }
    default:
      // Reached for 0, 2, 3 and everything above 13, so the reported highest kind does not mean
      // that all lower ones are valid. The length beyond the header has not been looked at yet.
      return std::unexpected(WireError::unknown_discriminant(kind, KIND_HIGHEST));
  }
}

// ------------------------------------------------------------------------------------------
// Debug forms
// ------------------------------------------------------------------------------------------

std::string debug_form(const IntentKind& kind) {
  // The Bare case builds a std::string explicitly because a plain literal would give its lambda a
  // different return type from the others.
  return std::visit(
      Overloaded{
          [](const IntentKind::Move& k) {
            return text::DebugStruct("Move")
                .field("intent_x_mm", k.intent_x_mm)
                .field("intent_z_mm", k.intent_z_mm)
                .field("sprint", k.sprint)
                .finish();
          },
          [](const IntentKind::Cycle& k) {
            return text::DebugStruct("Cycle").field("step", k.step).finish();
          },
          [](const IntentKind::Ack& k) {
            return text::DebugStruct("Ack").field("seq", k.seq).finish();
          },
          [](const IntentKind::Primary& k) {
            // The mode is shown as its number, the same value as the byte on the wire.
            return text::DebugStruct("Primary")
                .field("code", k.code)
                .field("first", k.first)
                .field("second", k.second)
                .field("mode", static_cast<std::uint8_t>(k.mode))
                .finish();
          },
          [](const IntentKind::Aim& k) {
            return text::DebugStruct("Aim")
                .field("facing_millideg", k.facing_millideg)
                .field("elevation_millideg", k.elevation_millideg)
                .finish();
          },
          [](const IntentKind::MoveAim& k) {
            return text::DebugStruct("MoveAim")
                .field("intent_x_mm", k.intent_x_mm)
                .field("intent_z_mm", k.intent_z_mm)
                .field("facing_millideg", k.facing_millideg)
                .field("elevation_millideg", k.elevation_millideg)
                .field("sprint", k.sprint)
                .finish();
          },
          [](const IntentKind::TargetRow& k) {
            return text::DebugStruct("TargetRow")
                .field("handle", k.handle.raw())
                .field("local_id", k.local_id)
                .finish();
          },
          [](const IntentKind::TaggedText& k) {
            // The text is passed on as received; its encoding has not been checked at any point in
            // decoding.
            return text::DebugStruct("TaggedText")
                .field("tag", k.tag)
                .field("text", k.text.view())
                .finish();
          },
          [](const IntentKind::Code& k) {
            return text::DebugStruct("Code").field("value", k.value).finish();
          },
          [](const IntentKind::CodedText& k) {
            return text::DebugStruct("CodedText").field("text", k.text.view()).finish();
          },
          [](const IntentKind::Bare&) { return std::string("Bare"); },
      },
      kind.value);
}

std::string debug_form(const IntentFrame& frame) {
  // The kind is already formatted by the overload above, so it goes in through raw rather than as
  // a text field.
  return text::DebugStruct("IntentFrame")
      .raw("kind", debug_form(frame.kind))
      .field("client_tick", frame.client_tick)
      .field("seq", frame.seq)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const IntentKind& kind) { return out << debug_form(kind); }
std::ostream& operator<<(std::ostream& out, const IntentFrame& frame) {
  return out << debug_form(frame);
}

}  // namespace sl_intent
