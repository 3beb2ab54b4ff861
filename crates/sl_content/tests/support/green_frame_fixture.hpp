#pragma once
// A prepared public green frame over the green source fixture, for tests and benchmarks of other
// components. Includes only public headers, so it can be used beside other test supports.
//
//   auto frame = sl_content::testing::prepared_green_frame();   // h = 16000, two cells
#include <memory>

#include "sl_content/world_import/public_green.hpp"

namespace sl_content::testing {

// Builds the green sources and rules in temporary directories, admits the component and prepares
// the world; throws std::logic_error when any step refuses. The temporary files are gone when it
// returns; the frame holds everything it needs.
std::shared_ptr<const PublicGreenFrame> prepared_green_frame();

}  // namespace sl_content::testing
