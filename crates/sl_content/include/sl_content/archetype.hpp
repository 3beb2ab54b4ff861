#pragma once
// An archetype document of the content data directory (the kind of a non-player character).
//
// Only what the row terrain reads is declared here so far; the content pack's loader completes
// the record with the rest of the document.
#include <cstdint>

namespace sl_content {

struct Archetype {
  // How far the archetype sees, millimetres.
  std::int32_t sight_range_mm = 0;
};

}  // namespace sl_content
