# Build facts recorded in the provenance receipt: the source commit, its tree, whether the
# work tree was dirty and the SHA-256 of `git status --porcelain`. Always defined; outside a
# git checkout they read as unknown.
set(TESSARY_GPU_BUILD_SOURCE_REF "unknown")
set(TESSARY_GPU_BUILD_BASE_TREE "unknown")
set(TESSARY_GPU_BUILD_DIRTY "unknown")
set(TESSARY_GPU_BUILD_STATUS_SHA256 "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ref_rc ERROR_QUIET)
  if(ref_rc EQUAL 0)
    set(TESSARY_GPU_BUILD_SOURCE_REF "${ref}")
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD^{tree} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(TESSARY_GPU_BUILD_BASE_TREE "${tree}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE status ERROR_QUIET)
    string(SHA256 status_sha256 "${status}")
    set(TESSARY_GPU_BUILD_STATUS_SHA256 "${status_sha256}")
    if(status STREQUAL "")
      set(TESSARY_GPU_BUILD_DIRTY "false")
    else()
      set(TESSARY_GPU_BUILD_DIRTY "true")
    endif()
  endif()
endif()
set(TESSARY_BUILD_FACTS
  TESSARY_GPU_BUILD_SOURCE_REF="${TESSARY_GPU_BUILD_SOURCE_REF}"
  TESSARY_GPU_BUILD_BASE_TREE="${TESSARY_GPU_BUILD_BASE_TREE}"
  TESSARY_GPU_BUILD_DIRTY="${TESSARY_GPU_BUILD_DIRTY}"
  TESSARY_GPU_BUILD_STATUS_SHA256="${TESSARY_GPU_BUILD_STATUS_SHA256}")
