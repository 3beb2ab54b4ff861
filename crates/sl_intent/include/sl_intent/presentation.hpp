#pragma once
// sl_intent/presentation: the identities that name what rows are drawn with.
//
// `PresentationDefId` names one presentation definition (a non-zero u16); `CatalogIdentity`
// names the whole catalogue and has a fixed twelve-byte big-endian form used on the wire and
// inside stored files.
//
//   PresentationDefId::from_raw(0);                                  // std::nullopt
//   CatalogIdentity{1, 0xF1006001}.to_be_bytes();   // 00 00 00 01 00 00 00 00 F1 00 60 01
//   debug_form(CatalogIdentity{1, 0xF1006001});
//       // "CatalogIdentity { version: 1, semantic_hash: 4043333633 }"
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace sl_intent {

// One presentation definition of the catalogue: 1 to 65535, never 0. Ids are built only
// through `from_raw`. Compared by number.
class PresentationDefId {
 public:
  // Absent for 0, otherwise the id with that number.
  static constexpr std::optional<PresentationDefId> from_raw(std::uint16_t raw) noexcept {
    if (raw == 0) return std::nullopt;
    return PresentationDefId(raw);
  }
  // The id's number (1 to 65535).
  constexpr std::uint16_t raw() const noexcept { return raw_; }

  friend constexpr auto operator<=>(const PresentationDefId&,
                                    const PresentationDefId&) noexcept = default;

 private:
  constexpr explicit PresentationDefId(std::uint16_t raw) noexcept : raw_(raw) {}
  std::uint16_t raw_;
};

// "PresentationDefId(1)".
std::string debug_form(PresentationDefId id);
std::ostream& operator<<(std::ostream& out, PresentationDefId id);

// The identity of a whole presentation catalogue. Compared field by field.
struct CatalogIdentity {
  static constexpr std::size_t BYTES = 12;

  std::uint32_t version = 0;
  std::uint64_t semantic_hash = 0;

  // `version` in bytes 0..3 and `semantic_hash` in bytes 4..11, most significant byte first.
  constexpr std::array<std::uint8_t, BYTES> to_be_bytes() const noexcept {
    std::array<std::uint8_t, BYTES> out{};
    for (std::size_t i = 0; i < 4; ++i)
      out[i] = static_cast<std::uint8_t>(version >> (8 * (3 - i)));
    for (std::size_t i = 0; i < 8; ++i)
      out[4 + i] = static_cast<std::uint8_t>(semantic_hash >> (8 * (7 - i)));
    return out;
  }

  // The inverse of `to_be_bytes`; a fixed-size input, so it cannot fail.
  static constexpr CatalogIdentity from_bytes(const std::array<std::uint8_t, BYTES>& bytes) noexcept {
    CatalogIdentity id;
    for (std::size_t i = 0; i < 4; ++i) id.version = (id.version << 8) | bytes[i];
    for (std::size_t i = 0; i < 8; ++i) id.semantic_hash = (id.semantic_hash << 8) | bytes[4 + i];
    return id;
  }

  friend constexpr bool operator==(const CatalogIdentity&, const CatalogIdentity&) noexcept = default;
};

// "CatalogIdentity { version: 1, semantic_hash: 4043333633 }" (decimal).
std::string debug_form(const CatalogIdentity& identity);
std::ostream& operator<<(std::ostream& out, const CatalogIdentity& identity);

}  // namespace sl_intent
