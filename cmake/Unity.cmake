# sl_unity(<target> <sources...>): adds the sources to <target> in batches.
#
# Library, test, fixture and benchmark sources compile in batches: each batch is one generated unit
# that includes up to TESSARY_UNITY_BATCH sources by their path relative to it, so the headers they
# share are read once per batch, and the compiler cache still hits for a checkout in another folder
# (CMake's own unity files name the sources by absolute path). The sources of one target therefore
# keep their file-scope names apart. A source listed in TESSARY_UNITY_ALONE (or marked
# SKIP_UNITY_BUILD_INCLUSION) compiles on its own. Sources with definitions of their own (set as
# the source's COMPILE_DEFINITIONS before the target is made) are batched apart from the others, so
# a change to a definition compiles only their batches again. Paths of the checkout or the build
# tree are no definitions: sl_build_paths (cmake/BuildPaths.cmake) hands them in through a small
# unit of their own, so every batch reads the same in a checkout in another folder.
# Both the main tree and the fuzz tree (fuzz/CMakeLists.txt) batch their sources with it.
set(TESSARY_UNITY_BATCH 16 CACHE STRING "Sources per compiled unit (1: each on its own)")
get_filename_component(TESSARY_UNITY_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Library sources whose file-scope names meet another source's of the same library (paths
# relative to the checkout).
set(TESSARY_UNITY_ALONE
  crates/sl_client_gpu/src/assets/glb.cpp
  crates/sl_client_gpu/src/diagnostics/paths.cpp
  crates/sl_client_gpu/src/gpu.cpp
  crates/sl_client_gpu/src/native_window/drive_window.cpp
  crates/sl_client_gpu/src/reporting/ui/renderer.cpp
  crates/sl_content/src/ground_source/coverage.cpp
  crates/sl_content/src/ground_source/town.cpp
  crates/sl_content/src/ground_source/visual.cpp
  crates/sl_content/src/pack_manifest.cpp
  crates/sl_content/src/population.cpp
  crates/sl_content/src/presentation.cpp
  crates/sl_content/src/routine.cpp
  crates/sl_content/src/spectate.cpp
  crates/sl_content/src/terrain.cpp
  crates/sl_content/src/world.cpp
  crates/sl_content/src/world_import.cpp
  crates/sl_content/src/world_import/public_green.cpp
  crates/sl_content/src/zone.cpp
  crates/sl_intent/src/downstream.cpp
  crates/sl_intent/src/replication.cpp
  crates/sl_platform/src/gpu/surface.cpp
  crates/sl_platform/src/png.cpp
  crates/sl_platform/src/png/layout.cpp
  crates/sl_transport/src/kit.cpp)

function(sl_unity target)
  set(plain "")
  set(defining "")
  set(alone "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH path ${TESSARY_UNITY_ROOT} ${source})
    if(skip OR path IN_LIST TESSARY_UNITY_ALONE)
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
    set(late "")
    get_source_file_property(seen ${source} SL_UNITY_DEFINITIONS)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions "")
    endif()
    if(NOT definitions STREQUAL seen)
      set(late COMPILE_DEFINITIONS)
    endif()
    foreach(property COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(late ${property})
      endif()
    endforeach()
    if(late)
      message(FATAL_ERROR "${source} is compiled in a batch of ${target}: give it ${late} before ${target} "
                          "is made, or list it in TESSARY_UNITY_ALONE")
    endif()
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
    set(body "// Generated by sl_unity (cmake/Unity.cmake); do not edit.\n")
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
