#pragma once
// The one refusal of the public green ground's source checks: a byte naming the failed rule,
// without text. Callers map it to their own fixed phrases.
#include <cstdint>
#include <expected>
#include <string_view>

namespace sl_content::ground_source {

enum class GroundSourceError : std::uint8_t {
  Pin = 0,         // a built-in pin, a revision equality or the datum does not hold
  Document = 1,    // a document or one of its members does not read
  Geometry = 2,    // malformed geometry (empty point set, bad building size, bad triangle)
  Coverage = 3,    // a safe cell's sweep is not completely covered by the support triangles
  Ground = 4,      // the cook disagrees with the town, the route, the kernel or what derives from them
  Reference = 5,   // a reference does not resolve or names the wrong thing
  Bounds = 6,      // a count or byte bound, or a polygon or work-list bound, is reached
  Arithmetic = 7,  // an exact step overflows or a value does not fit 32 bits
  Allocation = 8,  // reserving storage fails
};

// The kind's name ("Coverage").
std::string_view ground_source_error_name(GroundSourceError error) noexcept;

template <class T>
using GroundResult = std::expected<T, GroundSourceError>;

}  // namespace sl_content::ground_source
