#include "sl_content/ground_source/component.hpp"

#include <gtest/gtest.h>

#include "sl_platform/blake3.hpp"
#include "sl_platform/crypto.hpp"
#include "support/green_sources.hpp"

namespace sl_content {
namespace {

using ground_source::GroundSourceError;
using testing::GreenSources;

TEST(PublicGreenComponent, AdmitsAConsistentSourceSet) {
  GreenSources green;
  auto component = green.admit();
  ASSERT_TRUE(component) << ground_source::ground_source_error_name(component.error());
}

}  // namespace
}  // namespace sl_content
