#pragma once
// sl_intent/downstream: every frame the server sends down, decoded by one reader.
//
// A downstream frame is a kind byte (1 to 13) and a fixed layout per kind. State and drop
// frames (kinds 4, 5, 6) are validated by sl_intent/replication and decode to their head only;
// their rows or ids are read again from the same bytes with StateRecords / decode_drop_ids.
//
//   const std::uint8_t bytes[] = {0x02, 0x00, 0x00, 0x00, 0x2A};
//   auto d = decode_downstream(bytes);     // Downstream::Dropped{42}
//   d->get_if<Downstream::Dropped>()->seq; // 42
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "sl_intent/presentation.hpp"
#include "sl_intent/replication.hpp"
#include "sl_intent/social.hpp"

namespace sl_intent {

// The final outcome of an intent: Effected (no detail kept), Rejected or Cancelled with a
// detail 0 to 9. Carried as an outcome byte (0, 1, 2) and a detail byte.
struct TerminalOutcome {
  enum class Kind : std::uint8_t { Effected, Rejected, Cancelled };
  Kind kind = Kind::Effected;
  std::uint8_t detail = 0;  // always 0 for Effected

  static constexpr TerminalOutcome effected() noexcept { return {Kind::Effected, 0}; }
  static constexpr TerminalOutcome rejected(std::uint8_t detail) noexcept {
    return {Kind::Rejected, detail};
  }
  static constexpr TerminalOutcome cancelled(std::uint8_t detail) noexcept {
    return {Kind::Cancelled, detail};
  }
  friend constexpr bool operator==(const TerminalOutcome&, const TerminalOutcome&) = default;
};

// Why the client's control of a unit ended; carried as one byte 0 to 2.
enum class RevokeReason : std::uint8_t { Displaced, Revoked, Expired };

// The most lines one spectate block holds.
inline constexpr std::uint8_t MAX_SPECTATE_LINES = 8;

// One decoded downstream frame: one of twelve variants. A plain copyable value.
struct Downstream {
  struct Acknowledged {  // kind 1, 13 bytes
    std::uint32_t seq = 0;
    std::uint64_t tick = 0;
    friend constexpr bool operator==(const Acknowledged&, const Acknowledged&) = default;
  };
  struct Dropped {  // kind 2, 5 bytes
    std::uint32_t seq = 0;
    friend constexpr bool operator==(const Dropped&, const Dropped&) = default;
  };
  struct Heartbeat {  // kind 3, 17 bytes
    SubscriptionHandle handle;
    std::uint64_t tick = 0;
    friend constexpr bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct State {  // kinds 4 (Full) and 5 (Delta)
    StateHead head;
    friend constexpr bool operator==(const State&, const State&) = default;
  };
  struct ViewDrop {  // kind 6
    StateHead head;
    friend constexpr bool operator==(const ViewDrop&, const ViewDrop&) = default;
  };
  struct Terminal {  // kind 7, 15 bytes
    std::uint32_t seq = 0;
    std::uint64_t tick = 0;
    TerminalOutcome outcome;
    friend constexpr bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct Revoked {  // kind 8, 14 bytes
    UnitId unit;
    std::uint64_t tick = 0;
    RevokeReason reason = RevokeReason::Displaced;
    friend constexpr bool operator==(const Revoked&, const Revoked&) = default;
  };
  struct Catalog {  // kind 9, 13 bytes
    CatalogIdentity identity;
    friend constexpr bool operator==(const Catalog&, const Catalog&) = default;
  };
  struct RowText {  // kind 10, 14 + n bytes
    SubscriptionHandle handle;
    std::uint16_t local_id = 0;
    std::uint16_t aux = 0;
    WireText text;
    friend constexpr bool operator==(const RowText&, const RowText&) = default;
  };
  struct BroadcastText {  // kind 11, 2 + n bytes
    WireText text;
    friend constexpr bool operator==(const BroadcastText&, const BroadcastText&) = default;
  };
  struct SpectateLine {  // kind 12, 3 bytes when count is 0, else 4 + n
    std::uint8_t index = 0;
    std::uint8_t count = 0;  // 0 to 8; index below count; 0 is an empty block
    WireText text;
    friend constexpr bool operator==(const SpectateLine&, const SpectateLine&) = default;
  };
  struct SpectateEnd {  // kind 13, 1 byte
    friend constexpr bool operator==(const SpectateEnd&, const SpectateEnd&) = default;
  };

  // Alternatives in the variants' declaration order.
  using Value = std::variant<Acknowledged, Dropped, Heartbeat, State, ViewDrop, Terminal, Revoked,
                             Catalog, RowText, BroadcastText, SpectateLine, SpectateEnd>;
  Value value;

  constexpr Downstream() noexcept : value(SpectateEnd{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Downstream>)
  constexpr Downstream(T&& alternative) noexcept : value(std::forward<T>(alternative)) {}

  template <class T>
  constexpr bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  constexpr const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend constexpr bool operator==(const Downstream&, const Downstream&) = default;
};

// decode_downstream
//   `bytes` must be exactly one frame. Checks, stopping at the first fault: empty input
//   (Truncated need 1), kind byte 0 or above 13 (UnknownDiscriminant allocated 13); kinds 4/5/6
//   go to decode_state_frame / decode_drop_frame and their refusals pass unchanged; the text
//   kinds' length, count and index bytes (DeclaredLength); the exact length (Truncated /
//   TrailingBytes); then Terminal's detail byte (allocated 9) before its outcome byte
//   (allocated 2), and Revoked's reason byte (allocated 2).
//   Allocates nothing; never reads outside `bytes`; never returns a partly decoded value.
WireResult<Downstream> decode_downstream(std::span<const std::uint8_t> bytes) noexcept;

// "Effected", "Rejected", "Cancelled"; "Displaced", "Revoked", "Expired"; "Acknowledged", ...
std::string_view variant_name(TerminalOutcome::Kind kind) noexcept;
std::string_view variant_name(RevokeReason reason) noexcept;
std::string_view variant_name(const Downstream& frame) noexcept;

// Debug forms, e.g. "Terminal { seq: 5, tick: 100, outcome: Rejected { detail: 3 } }".
std::string debug_form(const TerminalOutcome& outcome);
std::string debug_form(const Downstream& frame);
std::ostream& operator<<(std::ostream& out, const Downstream& frame);

}  // namespace sl_intent
