#pragma once
// The GLB and rig builders of the tests, from the content builders when the build has them.
#if __has_include("content_builders/glb_builder.hpp")
#include "content_builders/glb_builder.hpp"
#include "content_builders/rig_builder.hpp"
#else
#include "support/glb_builder.hpp"
#include "support/rig_builder.hpp"
#endif
