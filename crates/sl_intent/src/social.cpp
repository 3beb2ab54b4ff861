/*
 * Names wire errors and formats them for people, and builds the bounded text value that wire
 * frames carry. An error holds two plain numbers whose meaning depends on its kind, so to_string
 * asks field_names how to label them. WireText copies its bytes into its own storage, cutting them
 * to fit, so it does not depend on the buffer it came from.
 */
#include "sl_intent/social.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "sl_platform/text.hpp"

namespace sl_intent {

std::string_view variant_name(WireErrorKind kind) noexcept {
  switch (kind) {
    case WireErrorKind::Truncated: return "Truncated";
    case WireErrorKind::TrailingBytes: return "TrailingBytes";
    case WireErrorKind::UnknownDiscriminant: return "UnknownDiscriminant";
    case WireErrorKind::UnknownMaskBits: return "UnknownMaskBits";
    case WireErrorKind::BandDoesNotCarry: return "BandDoesNotCarry";
    case WireErrorKind::TooManyRecords: return "TooManyRecords";
    case WireErrorKind::UnknownSchemaVersion: return "UnknownSchemaVersion";
    case WireErrorKind::DeclaredLength: return "DeclaredLength";
    case WireErrorKind::BufferTooSmall: return "BufferTooSmall";
  }
  // Reached only by a value outside the enum. The cases have no default, which lets a compiler
  // warn when a new kind is added without a name.
  return "WireError";
}

std::array<std::string_view, 2> field_names(WireErrorKind kind) noexcept {
  // The pair follows the order of first and second in the error. Kinds with the same meaning share
  // labels, so swapping the two numbers when building an error would print them under the wrong
  // names.
  switch (kind) {
    case WireErrorKind::Truncated:
    case WireErrorKind::BufferTooSmall: return {"need", "got"};
    case WireErrorKind::TrailingBytes: return {"declared", "got"};
    case WireErrorKind::UnknownDiscriminant:
    case WireErrorKind::UnknownMaskBits: return {"found", "allocated"};
    case WireErrorKind::BandDoesNotCarry: return {"declared", "field"};
    case WireErrorKind::TooManyRecords:
    case WireErrorKind::UnknownSchemaVersion:
    case WireErrorKind::DeclaredLength: return {"found", "supported"};
  }
  return {"first", "second"};
}

// A truncated error holding 14 and 3 becomes "Truncated { need: 14, got: 3 }".
std::string to_string(const WireError& error) {
  const auto names = field_names(error.kind);
  std::string out(variant_name(error.kind));
  out += " { ";
  out += names[0];
  out += ": ";
  out += std::to_string(error.first);
  out += ", ";
  out += names[1];
  out += ": ";
  out += std::to_string(error.second);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const WireError& error) {
  return out << to_string(error);
}

WireText WireText::clipped(std::span<const std::uint8_t> bytes, std::size_t limit) noexcept {
  WireText text;
  // The smallest of the three wins, so a limit above CAPACITY cannot overrun the storage and a
  // short input is not read past its end. The cut counts bytes, not characters.
  const std::size_t n = std::min({limit, CAPACITY, bytes.size()});
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(text.bytes_.data(), bytes.data(), n);
  text.len_ = static_cast<std::uint8_t>(n);
  return text;
}

// Views the characters as bytes and uses the overload above, so both kinds of input are cut by the
// same rule.
WireText WireText::clipped(std::string_view text, std::size_t limit) noexcept {
  return clipped(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()),
                 limit);
}

std::ostream& operator<<(std::ostream& out, const WireText& text) {
  return out << sl_platform::text::quoted(text.view());
}

}  // namespace sl_intent
