# sl_library(<name> [DIR <dir>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A static library from <dir>/src/*.cpp (and sub-folders) with public headers in <dir>/include.
# sl_tests(<name> [DIR <dir>] [LABELS <labels...>] [DEPS <targets...>] [SOURCES <files...>]
#          [FIXTURES <library>])
#   One GoogleTest executable <name>_tests from <dir>/tests/*_test.cpp and tests/support/ (or
#   SOURCES), with one CTest test per suite (sl_discover_suites) labelled <labels>. With FIXTURES,
#   the support sources that <library> already compiles are linked from it instead of being
#   compiled again.
# sl_unity(<target> <sources...>)
#   Adds the sources to <target> in batches (cmake/Unity.cmake).
# sl_executable(<target> <sources...> [DEPS ...])
#   Every executable of the project links the counting allocator.

function(sl_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_SOURCES)
    set(sources ${A_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/src/*.cpp)
  endif()
  if(NOT sources)
    # A component whose first module is not written yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC)
  sl_unity(${name} ${sources})
  target_include_directories(${name} PUBLIC ${A_DIR}/include PRIVATE ${A_DIR}/src)
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(sl_link_census target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,sl_sim>")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Unity.cmake)

function(sl_tests name)
  cmake_parse_arguments(A "" "DIR;FIXTURES" "LABELS;DEPS;SOURCES" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_SOURCES)
    set(sources ${A_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/tests/*_test.cpp)
    file(GLOB_RECURSE support CONFIGURE_DEPENDS ${A_DIR}/tests/support/*.cpp)
    list(APPEND sources ${support})
  endif()
  if(NOT sources)
    return()
  endif()
  if(A_FIXTURES)
    get_target_property(fixture_sources ${A_FIXTURES} SL_UNITY_SOURCES)
    list(REMOVE_ITEM sources ${fixture_sources})
    list(APPEND A_DEPS ${A_FIXTURES})
  endif()
  add_executable(${name}_tests)
  sl_unity(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${A_DIR}/tests)
  target_compile_options(${name}_tests PRIVATE ${TESSARY_WARNINGS} ${TESSARY_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  sl_link_census(${name}_tests)
  sl_discover_suites(${name}_tests ${name}_test_list)
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "foreach(test IN LISTS ${name}_test_list)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${A_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# sl_discover_suites(<target> <list variable>)
#   One CTest test per GoogleTest suite of <target>, named after the suite, listed when <target> is
#   linked (cmake/DiscoverSuites.cmake). A suite's cases run in one process, one after another, so
#   the program starts once per suite rather than once per case. Include files registered after
#   this one see the suite names in <list variable>.
function(sl_discover_suites target list_var)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(script ${PROJECT_SOURCE_DIR}/cmake/DiscoverSuites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${base}_suites.cmake
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${base}_suites.cmake
            -DLIST_VAR=${list_var} -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=60
            -P ${script}
    VERBATIM)
  # A change to the script links the program again, which lists its suites again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${base}_suites.cmake\")\n"
    "  include(\"${base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

function(sl_executable target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${target} ${A_UNPARSED_ARGUMENTS})
  target_compile_options(${target} PRIVATE ${TESSARY_WARNINGS})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  sl_link_census(${target})
endfunction()
