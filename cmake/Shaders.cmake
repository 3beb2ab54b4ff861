# sl_shaders(<target> <glsl files...>)
#   Compiles each GLSL file to SPIR-V with glslangValidator at build time and embeds the words in a
#   generated header that <target> can include:
#     shaders/mesh.vert -> "mesh_vert_spv.hpp" with `inline constexpr std::uint32_t mesh_vert_spv[]`
#   The stage comes from the extension (.vert or .frag). The source's `main` becomes the entry
#   point "vs_main" (vertex) or "fs_main" (fragment); pipelines name that entry point.
set(TESSARY_SHADER_TARGET_ENV vulkan1.1)

function(sl_shaders target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/shaders/${target})
  file(MAKE_DIRECTORY ${out_dir})
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(extension ${source} LAST_EXT)
    if(extension STREQUAL ".vert")
      set(stage vert)
      set(entry vs_main)
    elseif(extension STREQUAL ".frag")
      set(stage frag)
      set(entry fs_main)
    else()
      message(FATAL_ERROR "sl_shaders: ${source} is neither .vert nor .frag")
    endif()
    string(MAKE_C_IDENTIFIER "${name}_${stage}_spv" symbol)
    sl_source_label(label ${path})
    set(words ${out_dir}/${symbol}.inc)
    set(header ${out_dir}/${symbol}.hpp)
    add_custom_command(OUTPUT ${words}
      COMMAND Vulkan::glslangValidator -V --target-env ${TESSARY_SHADER_TARGET_ENV} -S ${stage}
              -e ${entry} --source-entrypoint main -x --depfile ${words}.d -o ${words} ${path}
      DEPENDS ${path}
      DEPFILE ${words}.d
      COMMENT "Compiling shader ${source}"
      VERBATIM)
    file(CONFIGURE OUTPUT ${header} CONTENT
"// Generated from ${label}; do not edit.
#pragma once
#include <cstdint>

// SPIR-V of the ${stage} stage; entry point \"${entry}\".
inline constexpr std::uint32_t ${symbol}[] = {
#include \"${symbol}.inc\"
};
")
    target_sources(${target} PRIVATE ${words} ${header})
  endforeach()
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
