# Every library the project uses, found once. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
find_package(ZLIB REQUIRED)
find_package(Vulkan REQUIRED COMPONENTS glslangValidator)
find_package(SDL2 REQUIRED CONFIG)
# SDL2's headers alone: the platform layer opens the library when a window or a gamepad is first
# used (crates/sl_platform/src/sdl_api.hpp), so the programs do not link it. Tests that call SDL
# themselves link SDL2::SDL2.
add_library(tessary_sdl2_headers INTERFACE)
get_target_property(TESSARY_SDL2_INCLUDE_DIRS SDL2::SDL2 INTERFACE_INCLUDE_DIRECTORIES)
if(NOT TESSARY_SDL2_INCLUDE_DIRS)
  message(FATAL_ERROR "SDL2::SDL2 names no include directories")
endif()
target_include_directories(tessary_sdl2_headers SYSTEM INTERFACE ${TESSARY_SDL2_INCLUDE_DIRS})
find_package(glm REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# BLAKE3: the reference C implementation that Debian ships inside the Rust crate's sources.
file(GLOB TESSARY_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT TESSARY_BLAKE3_DIRS)
list(GET TESSARY_BLAKE3_DIRS -1 TESSARY_BLAKE3_DIR)
if(NOT EXISTS ${TESSARY_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps")
endif()
add_library(tessary_blake3 STATIC
  ${TESSARY_BLAKE3_DIR}/blake3.c
  ${TESSARY_BLAKE3_DIR}/blake3_dispatch.c
  ${TESSARY_BLAKE3_DIR}/blake3_portable.c
  ${TESSARY_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TESSARY_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TESSARY_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TESSARY_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tessary_blake3 SYSTEM PUBLIC ${TESSARY_BLAKE3_DIR})
set_target_properties(tessary_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
