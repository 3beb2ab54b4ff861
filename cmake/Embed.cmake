# sl_embed(<target> <symbol> <file>)
#   Generates a header <symbol>.hpp in the build tree holding the file's bytes as
#   `inline constexpr unsigned char <symbol>[]` and `<symbol>_size`, and adds its folder to <target>.
set(TESSARY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)
get_filename_component(TESSARY_CHECKOUT_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# sl_source_label(<var> <file>): the file's path relative to the checkout when it lies inside it
# (as generated headers name their source, so they read the same in every checkout), else as given.
function(sl_source_label var file)
  get_filename_component(file ${file} ABSOLUTE)
  cmake_path(IS_PREFIX TESSARY_CHECKOUT_ROOT ${file} NORMALIZE inside)
  if(inside)
    file(RELATIVE_PATH file ${TESSARY_CHECKOUT_ROOT} ${file})
  endif()
  set(${var} ${file} PARENT_SCOPE)
endfunction()

function(sl_embed target symbol file)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out ${out_dir}/${symbol}.hpp)
  sl_source_label(label ${file})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DLABEL=${label} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${TESSARY_EMBED_SCRIPT}
    DEPENDS ${file} ${TESSARY_EMBED_SCRIPT}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
