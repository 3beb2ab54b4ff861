#pragma once
// sdl_api: SDL2's functions, loaded when the platform layer first needs them.
//
// The program does not link SDL2: a window or a gamepad is the only use of it, and a start that
// opens neither (a package check, an offscreen capture) should not pay for loading SDL2 and the
// forty-odd libraries it pulls in. The first call of `functions()` opens the library
// (libSDL2-2.0.so.0; SDL2.dll would be the Windows counterpart) and resolves every function the
// window and gamepad modules call, once for the process; the library stays loaded until exit.
//
//   const auto& sdl = sdl_api::functions();
//   if (!sdl) return fail(sdl.error());   // "SDL2 could not be loaded: <the loader's reason>"
//   sdl->SDL_InitSubSystem(SDL_INIT_VIDEO);
//
// Either every function is there or none is offered: a missing library or a missing function
// (an SDL2 older than the one built against) is a reason, never an abort.
#include <expected>
#include <string>

#include <SDL.h>
#include <SDL_vulkan.h>

namespace sl_platform::sdl_api {

// Every SDL function the platform layer calls. The program does not link SDL2, so a call to one
// not listed here fails to link.
#define SL_SDL_API_FUNCTIONS(X)    \
  X(SDL_GetError)                  \
  X(SDL_SetHint)                   \
  X(SDL_SetHintWithPriority)       \
  X(SDL_getenv)                    \
  X(SDL_Delay)                     \
  X(SDL_InitSubSystem)             \
  X(SDL_QuitSubSystem)             \
  X(SDL_Quit)                      \
  X(SDL_GetCurrentVideoDriver)     \
  X(SDL_StartTextInput)            \
  X(SDL_CreateWindow)              \
  X(SDL_DestroyWindow)             \
  X(SDL_GetWindowID)               \
  X(SDL_GetWindowSize)             \
  X(SDL_GetWindowFlags)            \
  X(SDL_SetWindowTitle)            \
  X(SDL_GetWindowTitle)            \
  X(SDL_Vulkan_GetDrawableSize)    \
  X(SDL_Vulkan_CreateSurface)      \
  X(SDL_GetKeyFromScancode)        \
  X(SDL_PushEvent)                 \
  X(SDL_PollEvent)                 \
  X(SDL_WaitEvent)                 \
  X(SDL_WaitEventTimeout)          \
  X(SDL_PumpEvents)                \
  X(SDL_PeepEvents)                \
  X(SDL_GameControllerOpen)        \
  X(SDL_GameControllerClose)       \
  X(SDL_GameControllerFromInstanceID) \
  X(SDL_GameControllerGetJoystick) \
  X(SDL_JoystickOpen)              \
  X(SDL_JoystickClose)             \
  X(SDL_JoystickInstanceID)        \
  X(SDL_JoystickGetGUID)           \
  X(SDL_JoystickGetGUIDString)     \
  X(SDL_JoystickGetSerial)         \
  X(SDL_JoystickPath)              \
  X(SDL_JoystickUpdate)            \
  X(SDL_NumJoysticks)              \
  X(SDL_JoystickIsVirtual)         \
  X(SDL_JoystickAttachVirtualEx)   \
  X(SDL_JoystickDetachVirtual)     \
  X(SDL_JoystickSetVirtualButton)

// The functions, typed from SDL's own declarations and named as SDL names them.
struct Api {
#define SL_SDL_API_MEMBER(name) decltype(&::name) name = nullptr;
  SL_SDL_API_FUNCTIONS(SL_SDL_API_MEMBER)
#undef SL_SDL_API_MEMBER
};

// The library functions() opens: SDL2's runtime (Debian's libsdl2-2.0-0).
inline constexpr const char* LIBRARY = "libSDL2-2.0.so.0";

// Opens `library` and resolves every function: the table, or why not ("SDL2 could not be
// loaded: <reason>"). Each call opens again; the program uses functions().
std::expected<Api, std::string> load(const char* library);

// The table, loaded on the first call (thread-safe; later calls return the same object), or why
// it could not be: "SDL2 could not be loaded: <reason>".
const std::expected<Api, std::string>& functions();

// For tests: the first call of functions() opens `library` instead of LIBRARY. No effect once
// functions() has been called.
void open_instead(const char* library) noexcept;

}  // namespace sl_platform::sdl_api
