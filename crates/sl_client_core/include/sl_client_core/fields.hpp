#pragma once
// sl_client_core/fields: the values a UI field surface can hold.
//
// A `FieldValue` is a number, a fixed-point value, a heading, a progress pair, a text key, a
// short server text or a chord label. Texts meant for people are never composed by the core:
// it stores keys under "ui." that a presentation layer translates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "sl_intent/social.hpp"

namespace sl_client_core {

// The text keys the core stores (static texts).
namespace keys {
inline constexpr std::string_view ORDER_IDLE = "ui.order.idle";
inline constexpr std::string_view ORDER_ISSUED = "ui.order.issued";
inline constexpr std::string_view ORDER_ACKNOWLEDGED = "ui.order.acknowledged";
inline constexpr std::string_view ORDER_EFFECTING = "ui.order.effecting";
inline constexpr std::string_view OUTCOME_NONE = "ui.outcome.none";
inline constexpr std::string_view OUTCOME_EFFECTED = "ui.outcome.effected";
inline constexpr std::string_view OUTCOME_REJECTED = "ui.outcome.rejected";
inline constexpr std::string_view OUTCOME_CANCELLED = "ui.outcome.cancelled";
inline constexpr std::string_view NOTICE_NONE = "ui.notice.none";
inline constexpr std::string_view NOTICE_WITHDRAWN = "ui.notice.withdrawn";
inline constexpr std::string_view NOTICE_REJECTED = "ui.notice.rejected";
inline constexpr std::string_view NOTICE_DISPLACED = "ui.notice.displaced";
inline constexpr std::string_view NOTICE_REVOKED = "ui.notice.revoked";
inline constexpr std::string_view NOTICE_EXPIRED = "ui.notice.expired";
inline constexpr std::string_view NOTICE_UNIT_UNPLACED = "ui.notice.unit_unplaced";
inline constexpr std::string_view BAND_NONE = "ui.band.none";
inline constexpr std::string_view BAND_NEAR = "ui.band.near";
inline constexpr std::string_view BAND_MID = "ui.band.mid";
inline constexpr std::string_view BAND_FAR = "ui.band.far";
inline constexpr std::string_view PRESENCE_EMPTY = "ui.presence.empty";
inline constexpr std::string_view PRESENCE_LIVE = "ui.presence.live";
inline constexpr std::string_view PRESENCE_GHOSTING = "ui.presence.ghosting";
inline constexpr std::string_view VALUE_UNKNOWN = "ui.value.unknown";
inline constexpr std::string_view VALUE_ON = "ui.value.on";
inline constexpr std::string_view VALUE_OFF = "ui.value.off";
inline constexpr std::array<std::string_view, 8> COMPASS = {
    "ui.compass.n", "ui.compass.ne", "ui.compass.e", "ui.compass.se",
    "ui.compass.s", "ui.compass.sw", "ui.compass.w", "ui.compass.nw"};
}  // namespace keys

// The most bytes a chord label holds.
inline constexpr std::size_t CHORD_LABEL_BYTES = 24;

struct FieldValue {
  // A whole number.
  struct Int {
    std::int64_t value = 0;
    friend constexpr bool operator==(const Int&, const Int&) = default;
  };
  // value / 10^decimals; the core always uses one decimal.
  struct Fixed {
    std::uint8_t decimals = 0;
    std::int64_t value = 0;
    friend constexpr bool operator==(const Fixed&, const Fixed&) = default;
  };
  // A heading: whole degrees 0 to 359 and a compass key.
  struct Heading {
    std::int32_t degrees = 0;
    std::string_view compass;
    friend constexpr bool operator==(const Heading&, const Heading&) = default;
  };
  // Progress of a pending step.
  struct Progress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    friend constexpr bool operator==(const Progress&, const Progress&) = default;
  };
  // A fixed UI text key (a static text).
  struct Key {
    std::string_view key;
    friend constexpr bool operator==(const Key&, const Key&) = default;
  };
  // A short text from the server.
  struct Text {
    sl_intent::WireText text;
    friend constexpr bool operator==(const Text&, const Text&) = default;
  };
  // A chord label: up to 24 bytes.
  struct Chord {
    std::array<std::uint8_t, CHORD_LABEL_BYTES> bytes{};
    std::uint8_t len = 0;
    // The first 24 bytes of `chord` (bytes, not characters).
    static Chord label(std::string_view chord) noexcept;
    std::string_view view() const noexcept {
      return {reinterpret_cast<const char*>(bytes.data()), len};
    }
    friend constexpr bool operator==(const Chord&, const Chord&) = default;
  };

  using Value = std::variant<Int, Fixed, Heading, Progress, Key, Text, Chord>;
  Value value;

  constexpr FieldValue() noexcept : value(Int{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, FieldValue>)
  constexpr FieldValue(T&& alternative) noexcept : value(std::forward<T>(alternative)) {}

  template <class T>
  constexpr bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  constexpr const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend constexpr bool operator==(const FieldValue&, const FieldValue&) = default;
};

// The 45 UI field surfaces, each initially Int 0.
class FieldTable {
 public:
  static constexpr std::size_t SLOTS = 45;

  const FieldValue& operator[](std::size_t slot) const noexcept { return slots_[slot]; }
  // Replaces a slot's value. `slot` must be below 45 (a programming error otherwise).
  void set(std::size_t slot, const FieldValue& value) noexcept { slots_[slot] = value; }
  const std::array<FieldValue, SLOTS>& slots() const noexcept { return slots_; }

  friend bool operator==(const FieldTable&, const FieldTable&) = default;

 private:
  std::array<FieldValue, SLOTS> slots_{};
};

}  // namespace sl_client_core
