/*
 * Gives an error code its enumerator's own spelling as a view of a string literal, so nothing is
 * allocated and the view never dangles; a value outside the listed cases reads as Pin.
 */
#include "sl_content/ground_source/error.hpp"

namespace sl_content::ground_source {

std::string_view ground_source_error_name(GroundSourceError error) noexcept {
  switch (error) {
    case GroundSourceError::Pin: return "Pin";
    case GroundSourceError::Document: return "Document";
    case GroundSourceError::Geometry: return "Geometry";
    case GroundSourceError::Coverage: return "Coverage";
    case GroundSourceError::Ground: return "Ground";
    case GroundSourceError::Reference: return "Reference";
    case GroundSourceError::Bounds: return "Bounds";
    case GroundSourceError::Arithmetic: return "Arithmetic";
    case GroundSourceError::Allocation: return "Allocation";
  }
  return "Pin";
}

}  // namespace sl_content::ground_source
