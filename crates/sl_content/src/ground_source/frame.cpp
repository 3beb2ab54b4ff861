/*
 * Spells a frame error as an owned string, and gives Refused for a value outside the listed cases.
 */
#include "sl_content/ground_source/frame.hpp"

namespace sl_content::ground_source {

std::string debug(GroundFrameError error) {
  switch (error) {
    case GroundFrameError::Refused: return "Refused";
    case GroundFrameError::Outside: return "Outside";
    case GroundFrameError::Overflow: return "Overflow";
  }
  return "Refused";
}

}  // namespace sl_content::ground_source
