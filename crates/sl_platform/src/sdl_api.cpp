// SDL2 opened with the dynamic loader at its first use (dlopen/dlsym; LoadLibrary/GetProcAddress
// would take their place on Windows).
#include "sdl_api.hpp"

#include <dlfcn.h>

#include <atomic>

namespace sl_platform::sdl_api {

namespace {

std::atomic<const char*> library_to_open{LIBRARY};

std::string loader_failure(const char* library, const char* what) {
  const char* reason = ::dlerror();
  std::string message = "SDL2 could not be loaded: ";
  if (reason != nullptr && *reason != '\0') return message + reason;
  return message + library + ": " + what;
}

template <class Function>
bool resolve(void* handle, const char* name, Function& slot) {
  ::dlerror();
  void* found = ::dlsym(handle, name);
  if (found == nullptr) return false;
  slot = reinterpret_cast<Function>(found);
  return true;
}

}  // namespace

std::expected<Api, std::string> load(const char* library) {
  // RTLD_NOW: the library's own references are bound now, so a broken install fails here and
  // not at some later call.
  // RTLD_LOCAL: SDL's symbols do not join the scope that later loads resolve against.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loader_failure(library, "cannot be opened"));
  Api api;
#define SL_SDL_API_RESOLVE(name)                                      \
  if (!resolve(handle, #name, api.name)) {                            \
    std::string failure = loader_failure(library, "has no " #name); \
    ::dlclose(handle);                                                \
    return std::unexpected(std::move(failure));                       \
  }
  SL_SDL_API_FUNCTIONS(SL_SDL_API_RESOLVE)
#undef SL_SDL_API_RESOLVE
  // The handle is kept: SDL stays loaded until the process ends.
  return api;
}

const std::expected<Api, std::string>& functions() {
  // Never destroyed: a window or pad closed by another static object's destructor still finds
  // the functions.
  static const std::expected<Api, std::string>& loaded =
      *new std::expected<Api, std::string>(load(library_to_open.load(std::memory_order_acquire)));
  return loaded;
}

void open_instead(const char* library) noexcept { library_to_open.store(library, std::memory_order_release); }

}  // namespace sl_platform::sdl_api
