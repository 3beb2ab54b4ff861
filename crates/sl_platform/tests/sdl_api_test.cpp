// SDL2's functions as the platform layer loads them, from the SDL2 installed on this machine.
#include "sdl_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace sl_platform::sdl_api {
namespace {

// The installed SDL2 has every function the window and the gamepad call (an older SDL2 lacks
// SDL_JoystickPath and SDL_JoystickAttachVirtualEx, and the program would find no window).
TEST(SdlApi, TheFirstUseFromSeveralThreadsFindsOneCompleteTable) {
  constexpr std::size_t THREADS = 8;
  std::vector<const std::expected<Api, std::string>*> seen(THREADS, nullptr);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < THREADS; ++i) threads.emplace_back([&seen, i] { seen[i] = &functions(); });
  }
  const auto& loaded = functions();
  for (const auto* table : seen) EXPECT_EQ(table, &loaded);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
#define SL_SDL_API_PRESENT(name) EXPECT_NE(loaded->name, nullptr) << #name;
  SL_SDL_API_FUNCTIONS(SL_SDL_API_PRESENT)
#undef SL_SDL_API_PRESENT
  // They are SDL's own: nothing started, no video driver; the environment as the C library has it.
  EXPECT_EQ(loaded->SDL_GetCurrentVideoDriver(), nullptr);
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(std::string_view(loaded->SDL_getenv("PATH")), std::getenv("PATH"));
}

TEST(SdlApi, AMissingLibraryOrFunctionIsAReason) {
  auto missing = load("libtessary-no-such-sdl.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("SDL2 could not be loaded: ")) << missing.error();
  EXPECT_NE(missing.error().find("libtessary-no-such-sdl.so.0"), std::string::npos) << missing.error();
  // A library that opens but is not SDL2: the first function it lacks is named.
  auto not_sdl = load("libc.so.6");
  ASSERT_FALSE(not_sdl.has_value());
  EXPECT_NE(not_sdl.error().find("SDL_GetError"), std::string::npos) << not_sdl.error();
}

}  // namespace
}  // namespace sl_platform::sdl_api
