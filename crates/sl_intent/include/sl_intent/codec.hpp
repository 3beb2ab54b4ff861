#pragma once
// sl_intent/codec: intent frames, the player's input sent up to the server.
//
// One `IntentFrame` is one fixed-layout binary frame: a 13-byte header (kind byte, `seq` u32,
// `client_tick` u64) and the payload of its `IntentKind`. Encoding and decoding work on caller
// memory and allocate nothing.
//
//   std::array<std::uint8_t, MAX_FRAME_BYTES> buf;
//   IntentFrame f{IntentKind::Move{1000, -1000, true}, 300, 7};
//   auto n = encode_intent_frame(f, buf);           // 22
//   decode_intent_frame(std::span(buf).first(*n));  // == f
//
// Wire kind bytes (they differ from the variant order):
//   Move 1 (22 bytes), Ack 4 (17), Primary 5 (24), Cycle 6 (14), Aim 7 (21), MoveAim 8 (30),
//   TargetRow 9 (23), TaggedText 10 (15 + n), Code 11 (14), CodedText 12 (14 + n), Bare 13 (13).
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "sl_intent/social.hpp"

namespace sl_intent {

// The length of the longest intent frame: a TaggedText with a 64-byte text (15 + 64).
inline constexpr std::size_t MAX_FRAME_BYTES = 79;
// The header every intent frame starts with: kind byte, seq, client_tick.
inline constexpr std::size_t INTENT_HEADER_BYTES = 13;

// The five primary modes, carried as their number (0 to 4) in one byte.
enum class PrimaryMode : std::uint8_t { Mode0 = 0, Mode1 = 1, Mode2 = 2, Mode3 = 3, Mode4 = 4 };
inline constexpr std::uint8_t PRIMARY_MODE_MAX = 4;

// The intent and its payload: one of eleven variants. The codec imposes no range on the
// fields beyond the checked bytes of the reader (booleans, `mode`, `tag`, `value`).
struct IntentKind {
  struct Move {
    std::int32_t intent_x_mm = 0;
    std::int32_t intent_z_mm = 0;
    bool sprint = false;
    friend constexpr bool operator==(const Move&, const Move&) = default;
  };
  struct Cycle {
    std::uint8_t step = 0;
    friend constexpr bool operator==(const Cycle&, const Cycle&) = default;
  };
  struct Ack {
    std::uint32_t seq = 0;
    friend constexpr bool operator==(const Ack&, const Ack&) = default;
  };
  struct Primary {
    std::uint16_t code = 0;
    std::int32_t first = 0;
    std::int32_t second = 0;
    PrimaryMode mode = PrimaryMode::Mode0;
    friend constexpr bool operator==(const Primary&, const Primary&) = default;
  };
  struct Aim {
    std::int32_t facing_millideg = 0;
    std::int32_t elevation_millideg = 0;
    friend constexpr bool operator==(const Aim&, const Aim&) = default;
  };
  struct MoveAim {
    std::int32_t intent_x_mm = 0;
    std::int32_t intent_z_mm = 0;
    std::int32_t facing_millideg = 0;
    std::int32_t elevation_millideg = 0;
    bool sprint = false;
    friend constexpr bool operator==(const MoveAim&, const MoveAim&) = default;
  };
  struct TargetRow {
    SubscriptionHandle handle;
    std::uint16_t local_id = 0;
    friend constexpr bool operator==(const TargetRow&, const TargetRow&) = default;
  };
  struct TaggedText {
    std::uint8_t tag = 0;  // the only defined value is 0
    WireText text;
    friend constexpr bool operator==(const TaggedText&, const TaggedText&) = default;
  };
  struct Code {
    std::uint8_t value = 0;  // a flag: 0 or 1
    friend constexpr bool operator==(const Code&, const Code&) = default;
  };
  struct CodedText {
    WireText text;
    friend constexpr bool operator==(const CodedText&, const CodedText&) = default;
  };
  struct Bare {
    friend constexpr bool operator==(const Bare&, const Bare&) = default;
  };

  // Alternatives in the variants' declaration order.
  using Value = std::variant<Move, Cycle, Ack, Primary, Aim, MoveAim, TargetRow, TaggedText, Code,
                             CodedText, Bare>;
  Value value;

  constexpr IntentKind() noexcept : value(Bare{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, IntentKind>)
  constexpr IntentKind(T&& alternative) noexcept : value(std::forward<T>(alternative)) {}

  template <class T>
  constexpr bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  constexpr const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // The kind byte on the wire (see the table at the top of this header).
  std::uint8_t wire_kind() const noexcept;
  // The whole frame's length; for the two text kinds it depends on the text's length.
  std::size_t frame_len() const noexcept;

  friend constexpr bool operator==(const IntentKind&, const IntentKind&) = default;
};

// One upstream intent frame.
struct IntentFrame {
  IntentKind kind;
  std::uint64_t client_tick = 0;  // the server tick the intent is issued for
  std::uint32_t seq = 0;          // the intent sequence number
  friend constexpr bool operator==(const IntentFrame&, const IntentFrame&) = default;
};

// encode_intent_frame
//   Writes `frame` at the start of `out` and returns its length. Bytes of `out` beyond the
//   frame are left as they were. Values are written as held (no range check), so a `tag` or
//   `value` the reader would refuse is still written.
//   Errors: BufferTooSmall { need: frame length, got: out.size() } with `out` untouched.
WireResult<std::size_t> encode_intent_frame(const IntentFrame& frame,
                                            std::span<std::uint8_t> out) noexcept;

// decode_intent_frame
//   `bytes` must be exactly one frame. Checks, stopping at the first fault: length < 13
//   (Truncated need 13), kind byte in {1, 4..13} (UnknownDiscriminant allocated 13), exact
//   length for fixed kinds (Truncated / TrailingBytes), then the kind's checked bytes (sprint and
//   Code value allocated 1, Primary mode allocated 4). TaggedText: n < 15, tag must be 0
//   (allocated 0), length byte <= 64 (DeclaredLength supported 64), exact length 15 + length.
//   CodedText: n < 14, length byte <= 64, exact length 14 + length.
//   Never reads outside `bytes`; never returns a partly decoded frame.
WireResult<IntentFrame> decode_intent_frame(std::span<const std::uint8_t> bytes) noexcept;

// Debug forms, e.g. "IntentFrame { kind: Move { intent_x_mm: 1000, intent_z_mm: -1000,
// sprint: true }, client_tick: 300, seq: 7 }".
std::string debug_form(const IntentKind& kind);
std::string debug_form(const IntentFrame& frame);
std::ostream& operator<<(std::ostream& out, const IntentKind& kind);
std::ostream& operator<<(std::ostream& out, const IntentFrame& frame);

}  // namespace sl_intent
