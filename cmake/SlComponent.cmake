# sl_library(<name> [DIR <dir>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A static library from <dir>/src/*.cpp (and sub-folders) with public headers in <dir>/include.
# sl_tests(<name> [DIR <dir>] [LABELS <labels...>] [DEPS <targets...>] [SOURCES <files...>]
#          [FIXTURES <library>])
#   One GoogleTest executable <name>_tests from <dir>/tests/*_test.cpp and tests/support/ (or
#   SOURCES), with one CTest test per suite (sl_discover_suites) labelled <labels>. With FIXTURES,
#   the support sources that <library> already compiles are linked from it instead of being
#   compiled again.
# sl_unity(<target> <sources...>)
#   Adds the sources to <target> in batches (see TESSARY_UNITY_BATCH).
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

# Library, test and fixture sources compile in batches: each batch is one generated unit that
# includes up to TESSARY_UNITY_BATCH sources by their path relative to it, so the headers they share
# are read once per batch, and the compiler cache still hits for a checkout in another folder
# (CMake's own unity files name the sources by absolute path). The sources of one target therefore
# keep their file-scope names apart; a source marked SKIP_UNITY_BUILD_INCLUSION compiles on its own.
# Sources with definitions of their own (set as the source's COMPILE_DEFINITIONS before the target
# is made, typically paths in this checkout) are batched apart from the others, so only their
# batches differ from one checkout to the next.
set(TESSARY_UNITY_BATCH 8 CACHE STRING "Sources per compiled unit (1: each on its own)")

function(sl_unity target)
  set(plain "")
  set(defining "")
  set(alone "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${source})
    elseif(definitions)
      list(APPEND defining ${source})
    else()
      list(APPEND plain ${source})
    endif()
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY SL_UNITY_SOURCES ${plain} ${defining} ${alone})
  target_sources(${target} PRIVATE ${alone})
  if(TESSARY_UNITY_BATCH LESS 2)
    target_sources(${target} PRIVATE ${plain} ${defining})
    return()
  endif()
  sl_unity_batches(${target} unity ${plain})
  sl_unity_batches(${target} unity_defined ${defining})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL sl_unity_check ${target})")
endfunction()

# A batched source takes the definitions of its unit: definitions or options given to it after its
# target was made would be lost, so the configuration stops.
function(sl_unity_check target)
  get_target_property(batched ${target} SL_UNITY_BATCHED)
  if(NOT batched)
    return()
  endif()
  foreach(source IN LISTS batched)
    get_source_file_property(seen ${source} SL_UNITY_DEFINITIONS)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(NOT value)
        set(value "")
      endif()
      if(property STREQUAL "COMPILE_DEFINITIONS" AND NOT value STREQUAL seen OR
         NOT property STREQUAL "COMPILE_DEFINITIONS" AND value)
        message(FATAL_ERROR "${source} is compiled in a batch of ${target}: give it ${property} before "
                            "${target} is made (or mark it SKIP_UNITY_BUILD_INCLUSION)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Adds <sources> to <target> as generated units <prefix>_<i>.cpp; each unit carries the
# definitions of the sources it includes. A batch of one source is that source itself.
function(sl_unity_batches target prefix)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last} ${TESSARY_UNITY_BATCH})
    list(SUBLIST sources ${first} ${TESSARY_UNITY_BATCH} batch)
    list(LENGTH batch size)
    if(size EQUAL 1)
      target_sources(${target} PRIVATE ${batch})
      continue()
    endif()
    math(EXPR index "${first} / ${TESSARY_UNITY_BATCH}")
    set(unit ${dir}/${prefix}_${index}.cpp)
    set(body "// Generated by sl_unity (cmake/SlComponent.cmake); do not edit.\n")
    set(unit_definitions "")
    foreach(source IN LISTS batch)
      file(RELATIVE_PATH path ${dir} ${source})
      string(APPEND body "#include \"${path}\"\n")
      get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
      if(NOT definitions)
        set(definitions "")
      endif()
      list(APPEND unit_definitions ${definitions})
      set_property(SOURCE ${source} PROPERTY SL_UNITY_DEFINITIONS "${definitions}")
      set_property(TARGET ${target} APPEND PROPERTY SL_UNITY_BATCHED ${source})
    endforeach()
    file(CONFIGURE OUTPUT ${unit} CONTENT "${body}" @ONLY)
    list(REMOVE_DUPLICATES unit_definitions)
    set_property(SOURCE ${unit} PROPERTY COMPILE_DEFINITIONS ${unit_definitions})
    target_sources(${target} PRIVATE ${unit})
  endforeach()
endfunction()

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
  target_compile_options(${name}_tests PRIVATE ${TESSARY_WARNINGS})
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
