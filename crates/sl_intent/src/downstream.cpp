/*
 * Turns one received frame into a typed Downstream value, or into a WireError naming the first
 * rule the bytes broke. The first byte picks the path: state and view-drop frames go to their own
 * head decoders, while the other kinds first have their exact length worked out and compared with
 * the input. Because of that order, the field loads in the final switch need no bounds checks of
 * their own. The rest of the code renders decoded values as debug text, which the stream operator
 * prints.
 */
#include "sl_intent/downstream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>

#include "sl_intent/detail/bytes.hpp"
#include "sl_platform/text.hpp"

namespace sl_intent {

namespace text = sl_platform::text;
using detail::load_u16;
using detail::load_u32;
using detail::load_u64;

namespace {

constexpr std::uint8_t KIND_ACKNOWLEDGED = 1;
constexpr std::uint8_t KIND_DROPPED = 2;
constexpr std::uint8_t KIND_HEARTBEAT = 3;
constexpr std::uint8_t KIND_STATE_FULL = 4;
constexpr std::uint8_t KIND_STATE_DELTA = 5;
constexpr std::uint8_t KIND_VIEW_DROP = 6;
constexpr std::uint8_t KIND_TERMINAL = 7;
constexpr std::uint8_t KIND_REVOKED = 8;
constexpr std::uint8_t KIND_CATALOG = 9;
constexpr std::uint8_t KIND_ROW_TEXT = 10;
constexpr std::uint8_t KIND_BROADCAST_TEXT = 11;
constexpr std::uint8_t KIND_SPECTATE_LINE = 12;
constexpr std::uint8_t KIND_SPECTATE_END = 13;
// Serves both as the upper bound of the kind check and as the limit reported inside
// unknown_discriminant errors, so it must move together with the last kind.
constexpr std::uint8_t KIND_HIGHEST = 13;

// Fixed lengths count the kind byte. An acknowledgement is 1 kind + 4 seq + 8 tick = 13 bytes, and
// a terminal frame adds one outcome byte and one detail byte to that, giving 15.
constexpr std::size_t LEN_ACKNOWLEDGED = 13;
constexpr std::size_t LEN_DROPPED = 5;
constexpr std::size_t LEN_HEARTBEAT = 17;
constexpr std::size_t LEN_TERMINAL = 15;
constexpr std::size_t LEN_REVOKED = 14;
constexpr std::size_t LEN_CATALOG = 1 + CatalogIdentity::BYTES;
constexpr std::size_t LEN_SPECTATE_END = 1;
// The fixed part of a text frame ends with its length byte. For row text that is 1 kind + 8 handle
// + 2 local_id + 2 aux + 1 length = 14, so the text starts at offset 14.
constexpr std::size_t ROW_TEXT_FIXED = 14;
constexpr std::size_t BROADCAST_TEXT_FIXED = 2;
// A spectate frame whose count is 0 stops after kind, index and count. It has no length byte,
// which is why its size is one less than the fixed part of a frame with a line.
constexpr std::size_t SPECTATE_EMPTY = 3;
constexpr std::size_t SPECTATE_LINE_FIXED = 4;

// Highest accepted values of the outcome, detail and reason bytes. Anything above is refused
// instead of being cast into an enum that has no such member.
constexpr std::uint8_t OUTCOME_HIGHEST = 2;
constexpr std::uint8_t DETAIL_HIGHEST = 9;
constexpr std::uint8_t REASON_HIGHEST = 2;

// Reads len bytes without checking them against the frame, so the caller must already know they
// are present. Here frame_length has also refused any len above CAPACITY, so the clip does not
// shorten the text.
WireText read_text(const std::uint8_t* p, std::size_t len) noexcept {
  return WireText::clipped(std::span<const std::uint8_t>(p, len), WireText::CAPACITY);
}

// The exact length of a non-state frame, or the refusal met while finding it.
WireResult<std::size_t> frame_length(std::uint8_t kind, const std::uint8_t* p,
                                      std::size_t n) noexcept {
  // Fixed kinds answer from a constant even when the input is shorter; the caller compares the
  // result with n. Kinds with text must first prove that their length byte is present, since their
  // size depends on it.
  switch (kind) {
    case KIND_ACKNOWLEDGED: return LEN_ACKNOWLEDGED;
    case KIND_DROPPED: return LEN_DROPPED;
    case KIND_HEARTBEAT: return LEN_HEARTBEAT;
    case KIND_TERMINAL: return LEN_TERMINAL;
    case KIND_REVOKED: return LEN_REVOKED;
    case KIND_CATALOG: return LEN_CATALOG;
    case KIND_SPECTATE_END: return LEN_SPECTATE_END;
    case KIND_ROW_TEXT: {
      // Offset 13 may only be read once 14 bytes are known to exist. With a length byte of 5 the
      // whole frame must then be 19 bytes.
      if (n < ROW_TEXT_FIXED) return std::unexpected(WireError::truncated(ROW_TEXT_FIXED, n));
      const std::size_t len = p[13];
      // An oversized length is refused here, before the caller looks for the text itself, so such
      // a frame reports declared_length even if it is also cut short.
      if (len > WireText::CAPACITY)
        return std::unexpected(WireError::declared_length(len, WireText::CAPACITY));
      return ROW_TEXT_FIXED + len;
    }
    case KIND_BROADCAST_TEXT: {
      if (n < BROADCAST_TEXT_FIXED)
        return std::unexpected(WireError::truncated(BROADCAST_TEXT_FIXED, n));
      const std::size_t len = p[1];
      if (len > WireText::CAPACITY)
        return std::unexpected(WireError::declared_length(len, WireText::CAPACITY));
      return BROADCAST_TEXT_FIXED + len;
    }
    case KIND_SPECTATE_LINE: {
      // Three bytes are enough to read the count, and the count decides whether a fourth byte is
      // required at all.
      if (n < SPECTATE_EMPTY) return std::unexpected(WireError::truncated(SPECTATE_EMPTY, n));
      const std::uint8_t count = p[2];
      if (count > MAX_SPECTATE_LINES)
        return std::unexpected(WireError::declared_length(count, MAX_SPECTATE_LINES));
      // With no lines there is no valid index to compare against, so this return has to come
      // before the index check. The index byte is accepted as it is.
      if (count == 0) return SPECTATE_EMPTY;
      const std::uint8_t index = p[1];
      // The index is zero-based: with a count of 3 the values 0 to 2 pass, and an index of 3 is
      // refused with 2 as the supported limit.
      if (index >= count) return std::unexpected(WireError::declared_length(index, count - 1u));
      if (n < SPECTATE_LINE_FIXED)
        return std::unexpected(WireError::truncated(SPECTATE_LINE_FIXED, n));
      const std::size_t len = p[3];
      if (len > WireText::CAPACITY)
        return std::unexpected(WireError::declared_length(len, WireText::CAPACITY));
      return SPECTATE_LINE_FIXED + len;
    }
    default:
      // Kinds 0, 4, 5, 6 and above 13 never reach here.
      return std::unexpected(WireError::unknown_discriminant(kind, KIND_HIGHEST));
  }
}

}  // namespace

WireResult<Downstream> decode_downstream(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  // Empty input is refused before data() is read. It reports a need of 1 byte, because the kind
  // that would tell the real length is still unknown.
  if (n == 0) return std::unexpected(WireError::truncated(1, 0));
  const std::uint8_t* p = bytes.data();
  const std::uint8_t kind = p[0];
  if (kind == 0 || kind > KIND_HIGHEST)
    return std::unexpected(WireError::unknown_discriminant(kind, KIND_HIGHEST));

  // Both state kinds become one State alternative; the family stored in the head tells full and
  // delta apart. The decoder walks the records too, so success means the entire frame was checked,
  // though only the head is kept.
  if (kind == KIND_STATE_FULL || kind == KIND_STATE_DELTA) {
    const auto head = decode_state_frame(bytes);
    if (!head) return std::unexpected(head.error());
    return Downstream(Downstream::State{*head});
  }
  if (kind == KIND_VIEW_DROP) {
    const auto head = decode_drop_frame(bytes);
    if (!head) return std::unexpected(head.error());
    return Downstream(Downstream::ViewDrop{*head});
  }

  // From here on the frame must match its length exactly. A 13-byte acknowledgement passes, 12
  // bytes are truncated, and 14 bytes carry trailing data and are refused as well.
  const auto len = frame_length(kind, p, n);
  if (!len) return std::unexpected(len.error());
  if (n < *len) return std::unexpected(WireError::truncated(*len, n));
  if (n > *len) return std::unexpected(WireError::trailing_bytes(*len, n));

  switch (kind) {
    case KIND_ACKNOWLEDGED:
      return Downstream(Downstream::Acknowledged{load_u32(p + 1), load_u64(p + 5)});
    case KIND_DROPPED:
      return Downstream(Downstream::Dropped{load_u32(p + 1)});
    case KIND_HEARTBEAT:
      return Downstream(
          Downstream::Heartbeat{SubscriptionHandle::from_raw(load_u64(p + 1)), load_u64(p + 9)});
    case KIND_TERMINAL: {
      const std::uint8_t outcome = p[13];
      const std::uint8_t detail = p[14];
      // The detail byte is range-checked before the outcome byte, whatever the outcome is. A frame
      // with both out of range therefore reports the detail, and an effected outcome with detail
      // 10 is refused although effected() takes no detail.
      if (detail > DETAIL_HIGHEST)
        return std::unexpected(WireError::unknown_discriminant(detail, DETAIL_HIGHEST));
      TerminalOutcome result;
      switch (outcome) {
        case 0: result = TerminalOutcome::effected(); break;
        case 1: result = TerminalOutcome::rejected(detail); break;
        case 2: result = TerminalOutcome::cancelled(detail); break;
        default: return std::unexpected(WireError::unknown_discriminant(outcome, OUTCOME_HIGHEST));
      }
      return Downstream(Downstream::Terminal{load_u32(p + 1), load_u64(p + 5), result});
    }
    case KIND_REVOKED: {
      const std::uint8_t reason = p[13];
      // The check must precede the cast below, since static_cast would accept any byte and produce
      // a RevokeReason without a name.
      if (reason > REASON_HIGHEST)
        return std::unexpected(WireError::unknown_discriminant(reason, REASON_HIGHEST));
      return Downstream(Downstream::Revoked{UnitId::from_raw(load_u32(p + 1)), load_u64(p + 5),
                                            static_cast<RevokeReason>(reason)});
    }
    case KIND_CATALOG: {
      std::array<std::uint8_t, CatalogIdentity::BYTES> form;
      std::memcpy(form.data(), p + 1, form.size());
      return Downstream(Downstream::Catalog{CatalogIdentity::from_bytes(form)});
    }
    case KIND_ROW_TEXT:
      return Downstream(Downstream::RowText{SubscriptionHandle::from_raw(load_u64(p + 1)),
                                            load_u16(p + 9), load_u16(p + 11),
                                            read_text(p + 14, p[13])});
    case KIND_BROADCAST_TEXT:
      return Downstream(Downstream::BroadcastText{read_text(p + 2, p[1])});
    case KIND_SPECTATE_LINE: {
      // An empty spectate frame ends at offset 2, so p[3] must not be read for it. The index byte
      // is still passed on, with empty text.
      if (p[2] == 0) return Downstream(Downstream::SpectateLine{p[1], 0, WireText{}});
      return Downstream(Downstream::SpectateLine{p[1], p[2], read_text(p + 4, p[3])});
    }
    case KIND_SPECTATE_END:
      return Downstream(Downstream::SpectateEnd{});
    default:
      return std::unexpected(WireError::unknown_discriminant(kind, KIND_HIGHEST));
  }
}

// ------------------------------------------------------------------------------------------
// Debug forms
// ------------------------------------------------------------------------------------------

std::string_view variant_name(TerminalOutcome::Kind kind) noexcept {
  switch (kind) {
    case TerminalOutcome::Kind::Effected: return "Effected";
    case TerminalOutcome::Kind::Rejected: return "Rejected";
    case TerminalOutcome::Kind::Cancelled: return "Cancelled";
  }
  return "TerminalOutcome";
}

std::string_view variant_name(RevokeReason reason) noexcept {
  switch (reason) {
    case RevokeReason::Displaced: return "Displaced";
    case RevokeReason::Revoked: return "Revoked";
    case RevokeReason::Expired: return "Expired";
  }
  return "RevokeReason";
}

std::string_view variant_name(const Downstream& frame) noexcept {
  // The names follow the order of the alternatives in the variant, not the kind bytes. The two
  // state kinds share one entry, so kind 13 is found at index 11. Reordering the alternatives
  // means reordering this table.
  static constexpr std::string_view NAMES[] = {
      "Acknowledged", "Dropped", "Heartbeat",     "State",        "ViewDrop",    "Terminal",
      "Revoked",      "Catalog", "RowText",       "BroadcastText", "SpectateLine", "SpectateEnd"};
  const std::size_t index = frame.value.index();
  return index < std::size(NAMES) ? NAMES[index] : "Downstream";
}

std::string debug_form(const TerminalOutcome& outcome) {
  // Effected prints as a bare name, since only the other two outcomes carry a detail worth
  // showing.
  if (outcome.kind == TerminalOutcome::Kind::Effected) return "Effected";
  return text::DebugStruct(variant_name(outcome.kind)).field("detail", outcome.detail).finish();
}

std::string debug_form(const Downstream& frame) {
  text::DebugStruct out(variant_name(frame));
  // Each pointer stays in scope through the later else branches, so every branch uses its own
  // name. A SpectateEnd matches none of them and falls through to finish() with no fields added.
  if (const auto* f = frame.get_if<Downstream::Acknowledged>()) {
    out.field("seq", f->seq).field("tick", f->tick);
  } else if (const auto* f1 = frame.get_if<Downstream::Dropped>()) {
    out.field("seq", f1->seq);
  } else if (const auto* f2 = frame.get_if<Downstream::Heartbeat>()) {
    out.field("handle", f2->handle.raw()).field("tick", f2->tick);
  } else if (const auto* f3 = frame.get_if<Downstream::State>()) {
    return "State(" + debug_form(f3->head) + ")";
  } else if (const auto* f4 = frame.get_if<Downstream::ViewDrop>()) {
    return "ViewDrop(" + debug_form(f4->head) + ")";
  } else if (const auto* f5 = frame.get_if<Downstream::Terminal>()) {
    out.field("seq", f5->seq).field("tick", f5->tick).raw("outcome", debug_form(f5->outcome));
  } else if (const auto* f6 = frame.get_if<Downstream::Revoked>()) {
    out.field("unit", f6->unit.raw()).field("tick", f6->tick).raw("reason", variant_name(f6->reason));
  } else if (const auto* f7 = frame.get_if<Downstream::Catalog>()) {
    return "Catalog(" + debug_form(f7->identity) + ")";
  } else if (const auto* f8 = frame.get_if<Downstream::RowText>()) {
    out.field("handle", f8->handle.raw())
        .field("local_id", f8->local_id)
        .field("aux", f8->aux)
        .field("text", f8->text.view());
  } else if (const auto* f9 = frame.get_if<Downstream::BroadcastText>()) {
    out.field("text", f9->text.view());
  } else if (const auto* f10 = frame.get_if<Downstream::SpectateLine>()) {
    out.field("index", f10->index).field("count", f10->count).field("text", f10->text.view());
  }
  return out.finish();
}

std::ostream& operator<<(std::ostream& out, const Downstream& frame) {
  return out << debug_form(frame);
}

}  // namespace sl_intent
