// A machine without SDL2: the first window or gamepad finds no library to open, and each reports
// that it cannot start, as it does when SDL has no video device or no controller subsystem.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "sdl_api.hpp"
#include "sl_platform/gamepad.hpp"
#include "sl_platform/window.hpp"

namespace {

constexpr const char* MISSING = "libtessary-no-such-sdl.so.0";

TEST(SdlApiMissing, TheEventLoopIsUnavailableWithTheLoadersReason) {
  // Linking the window and the gamepad maps no SDL2 by itself.
  EXPECT_EQ(::dlopen(sl_platform::sdl_api::LIBRARY, RTLD_LAZY | RTLD_NOLOAD), nullptr);
  sl_platform::sdl_api::open_instead(MISSING);
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed start leaves no loop behind
    auto loop = sl_platform::window::EventLoop::create();
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().code, sl_platform::window::ErrorCode::Unavailable);
    EXPECT_TRUE(loop.error().message.starts_with("no video device: SDL2 could not be loaded: ")) << loop.error().message;
    EXPECT_NE(loop.error().message.find(MISSING), std::string::npos) << loop.error().message;
  }
}

TEST(SdlApiMissing, NoGamepadLibraryAndNoVirtualPad) {
  sl_platform::sdl_api::open_instead(MISSING);
  EXPECT_FALSE(sl_platform::gamepad::Library::start().has_value());
  EXPECT_FALSE(sl_platform::gamepad::VirtualPad::attach("pad").has_value());
}

}  // namespace
