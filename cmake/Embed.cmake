# sl_embed(<target> <symbol> <file>)
#   Generates a header <symbol>.hpp in the build tree holding the file's bytes as
#   `inline constexpr unsigned char <symbol>[]` and `<symbol>_size`, and adds its folder to <target>.
set(TESSARY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(sl_embed target symbol file)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out ${out_dir}/${symbol}.hpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${TESSARY_EMBED_SCRIPT}
    DEPENDS ${file} ${TESSARY_EMBED_SCRIPT}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
