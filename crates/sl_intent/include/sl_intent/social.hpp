#pragma once
// sl_intent/social: the pieces every wire frame shares.
//
// `WireError` is the one refusal of every encoder and decoder of the wire vocabulary;
// `SubscriptionHandle` and `UnitId` are the two scalar identifiers frames carry; `WireText`
// is a short text held inline (at most 64 bytes, no allocation).
//
//   auto e = WireError::truncated(13, 5);
//   to_string(e);                                   // "Truncated { need: 13, got: 5 }"
//   WireText::clipped(std::string_view("abc"), 64).view();   // "abc"
//
// Wire conventions shared by every frame: integers are big-endian two's complement, a boolean
// byte is 0 or 1, an enumeration byte is the variant's number, a text is one length byte n
// (at most 64) followed by n bytes, and a frame has exactly the length its kind (and length or
// count byte) determines.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace sl_intent {

// ------------------------------------------------------------------------------------------
// WireError
// ------------------------------------------------------------------------------------------

// Variants in declaration order; each carries exactly two numbers (see WireError).
enum class WireErrorKind : std::uint8_t {
  Truncated,             // need, got
  TrailingBytes,         // declared, got
  UnknownDiscriminant,   // found (u8), allocated (u8)
  UnknownMaskBits,       // found (u16), allocated (u16)
  BandDoesNotCarry,      // declared (u16), field (u16)
  TooManyRecords,        // found, supported
  UnknownSchemaVersion,  // found (u32), supported (u32)
  DeclaredLength,        // found, supported
  BufferTooSmall,        // need, got
};

// The refusal of a wire encoder or decoder: a kind and its two fields, in the order the
// table above gives them. Build values with the named constructors so the field widths hold.
//
// Text form (`to_string`): "Name { first_field: 1, second_field: 2 }", numbers in decimal.
struct WireError {
  WireErrorKind kind = WireErrorKind::Truncated;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  // The input holds fewer bytes than the frame needs. `need`: bytes required at the failing
  // point; `got`: length of the whole input.
  static constexpr WireError truncated(std::size_t need, std::size_t got) noexcept {
    return {WireErrorKind::Truncated, need, got};
  }
  // The input is longer than the frame. `declared`: the frame's exact length.
  static constexpr WireError trailing_bytes(std::size_t declared, std::size_t got) noexcept {
    return {WireErrorKind::TrailingBytes, declared, got};
  }
  // A kind, enumeration or boolean byte out of range; `allocated` is the highest valid value.
  static constexpr WireError unknown_discriminant(std::uint8_t found,
                                                  std::uint8_t allocated) noexcept {
    return {WireErrorKind::UnknownDiscriminant, found, allocated};
  }
  // A state record's field mask is not acceptable; `allocated`: the bits that may be set.
  static constexpr WireError unknown_mask_bits(std::uint16_t found,
                                               std::uint16_t allocated) noexcept {
    return {WireErrorKind::UnknownMaskBits, found, allocated};
  }
  // A record declares a field its band may not carry. `declared`: the band bits.
  static constexpr WireError band_does_not_carry(std::uint16_t declared,
                                                 std::uint16_t field) noexcept {
    return {WireErrorKind::BandDoesNotCarry, declared, field};
  }
  // More records than `supported` (48) declared or asked to be written.
  static constexpr WireError too_many_records(std::size_t found, std::size_t supported) noexcept {
    return {WireErrorKind::TooManyRecords, found, supported};
  }
  // A versioned record names another schema version (no frame of this component raises it).
  static constexpr WireError unknown_schema_version(std::uint32_t found,
                                                    std::uint32_t supported) noexcept {
    return {WireErrorKind::UnknownSchemaVersion, found, supported};
  }
  // A length, count or index byte exceeds what the frame allows.
  static constexpr WireError declared_length(std::size_t found, std::size_t supported) noexcept {
    return {WireErrorKind::DeclaredLength, found, supported};
  }
  // An encoder's buffer is shorter than the frame. `need`: the frame length.
  static constexpr WireError buffer_too_small(std::size_t need, std::size_t got) noexcept {
    return {WireErrorKind::BufferTooSmall, need, got};
  }

  friend constexpr bool operator==(const WireError&, const WireError&) = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

// "Truncated", "TrailingBytes", ...
std::string_view variant_name(WireErrorKind kind) noexcept;
// The names of the kind's two fields, e.g. {"need", "got"} for Truncated.
std::array<std::string_view, 2> field_names(WireErrorKind kind) noexcept;

// The text form, e.g. "UnknownMaskBits { found: 49152, allocated: 49215 }".
std::string to_string(const WireError& error);
std::ostream& operator<<(std::ostream& out, const WireError& error);

// ------------------------------------------------------------------------------------------
// Scalar identifiers
// ------------------------------------------------------------------------------------------

// The server's identifier of one downstream subscription stream; every u64 is valid.
// Carried as 8 bytes big-endian.
class SubscriptionHandle {
 public:
  constexpr SubscriptionHandle() noexcept = default;
  static constexpr SubscriptionHandle from_raw(std::uint64_t raw) noexcept {
    SubscriptionHandle h;
    h.raw_ = raw;
    return h;
  }
  constexpr std::uint64_t raw() const noexcept { return raw_; }
  friend constexpr auto operator<=>(const SubscriptionHandle&,
                                    const SubscriptionHandle&) noexcept = default;

 private:
  std::uint64_t raw_ = 0;
};

// The server's identifier of one unit; every u32 is valid, 0 included. Carried as 4 bytes
// big-endian.
class UnitId {
 public:
  constexpr UnitId() noexcept = default;
  static constexpr UnitId from_raw(std::uint32_t raw) noexcept {
    UnitId id;
    id.raw_ = raw;
    return id;
  }
  constexpr std::uint32_t raw() const noexcept { return raw_; }
  friend constexpr auto operator<=>(const UnitId&, const UnitId&) noexcept = default;

 private:
  std::uint32_t raw_ = 0;
};

// ------------------------------------------------------------------------------------------
// WireText
// ------------------------------------------------------------------------------------------

// A text of at most 64 bytes held inline: its content is the first `len()` bytes, the rest
// of the array is zero. Bytes are kept as given; nothing checks their encoding.
// A default-constructed WireText is the empty text (`WireText::empty()`).
class WireText {
 public:
  static constexpr std::size_t CAPACITY = 64;

  constexpr WireText() noexcept = default;

  // The empty text: length 0, every byte zero.
  static constexpr WireText empty() noexcept { return WireText{}; }

  // The first min(limit, 64, bytes.size()) bytes of `bytes`. Never fails: longer input is cut
  // without notice, so callers that must refuse long texts check the length first.
  static WireText clipped(std::span<const std::uint8_t> bytes, std::size_t limit) noexcept;
  static WireText clipped(std::string_view text, std::size_t limit) noexcept;

  constexpr std::uint8_t len() const noexcept { return len_; }
  constexpr bool is_empty() const noexcept { return len_ == 0; }
  // The content (the first len() bytes).
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), len_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), len_};
  }
  // The whole 64-byte array (content followed by zeros).
  constexpr const std::array<std::uint8_t, CAPACITY>& raw_array() const noexcept { return bytes_; }

  friend constexpr bool operator==(const WireText&, const WireText&) noexcept = default;

 private:
  std::array<std::uint8_t, CAPACITY> bytes_{};
  std::uint8_t len_ = 0;
};

std::ostream& operator<<(std::ostream& out, const WireText& text);

}  // namespace sl_intent
