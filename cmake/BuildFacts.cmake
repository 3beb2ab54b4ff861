# Build facts recorded in the provenance receipt (the source commit, its tree, whether the scoped
# work tree was dirty and the SHA-256 of its scoped status), captured at build time by a build
# step script and written into a generated header. Only the unit that includes the header
# (the provenance module) is recompiled when a fact changes.
#
# sl_build_facts(<target> <script> <workspace>)
#   Runs <script> at every build before <target> compiles and adds the header's folder to it.
#   Outside a Git checkout the facts read as empty ("unknown" for the dirty flag).
function(sl_build_facts target script workspace)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/build_facts)
  set(header ${out_dir}/tessary_build_facts.hpp)
  add_custom_target(${target}_build_facts
    COMMAND ${CMAKE_COMMAND} -DWORKSPACE=${workspace} -DOUTPUT=${header} -P ${script}
    BYPRODUCTS ${header}
    COMMENT "Recording build facts"
    VERBATIM)
  add_dependencies(${target} ${target}_build_facts)
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
