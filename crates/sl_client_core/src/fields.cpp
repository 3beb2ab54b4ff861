/*
 * Packs a chord's text into a fixed byte array with its length, silently cutting whatever exceeds
 * CHORD_LABEL_BYTES.
 */
#include "sl_client_core/fields.hpp"

#include <algorithm>

namespace sl_client_core {

FieldValue::Chord FieldValue::Chord::label(std::string_view chord) noexcept {
  Chord c;
  const std::size_t n = std::min(chord.size(), CHORD_LABEL_BYTES);
  for (std::size_t i = 0; i < n; ++i) c.bytes[i] = static_cast<std::uint8_t>(chord[i]);
  c.len = static_cast<std::uint8_t>(n);
  return c;
}

}  // namespace sl_client_core
