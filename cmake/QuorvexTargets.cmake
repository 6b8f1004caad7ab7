# Helpers that keep the per-layer, per-test and per-benchmark wiring in one
# place. Sources are globbed so that adding a file needs no CMake edit.

set(QUORVEX_WARNINGS -Wall -Wextra)
if(QUORVEX_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source is an included file, where GCC flags classes that
  # hold types of the file's own anonymous namespace.
  list(APPEND QUORVEX_WARNINGS -Wno-subobject-linkage)
endif()
if(QUORVEX_NATIVE_AVX512 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports the deliberately undefined vectors inside its own AVX-512
  # intrinsics as uninitialised wherever they are inlined (Eigen's products,
  # by the hundred, in almost every unit). A diagnostic pragma around those
  # headers would be narrower, but GCC 12 drops it from precompiled headers.
  # Later compilers, other processors and the portable build keep the
  # warnings.
  list(APPEND QUORVEX_WARNINGS -Wno-uninitialized -Wno-maybe-uninitialized)
endif()
# The same compiler takes the 8-wide packet loads that Eigen guards by the
# run-time size for reads past small fixed-size temporaries assigned to
# dynamic matrices. The engine marks its few such functions
# (util/eigen_diagnostics.hpp); the tests, which do this everywhere, build
# without the warning.
set(QUORVEX_TEST_WARNINGS ${QUORVEX_WARNINGS})
if(QUORVEX_NATIVE_AVX512 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUORVEX_TEST_WARNINGS -Wno-array-bounds)
endif()
set(QUORVEX_LAYERS "" CACHE INTERNAL "")

# Precompiled header shared by every layer: Eigen, OpenCV core and JSON
# dominate the parse time of almost every translation unit.
add_library(quorvex_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp")
target_link_libraries(quorvex_pch PUBLIC quorvex_deps)
target_include_directories(quorvex_pch PUBLIC
  "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
target_compile_options(quorvex_pch PRIVATE ${QUORVEX_WARNINGS})
target_precompile_headers(quorvex_pch PRIVATE "${PROJECT_SOURCE_DIR}/src/pch.hpp")

# What every target compiling engine sources shares.
function(quorvex_engine_sources target)
  target_link_libraries(${target} PUBLIC quorvex_deps)
  target_include_directories(${target} PUBLIC
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${QUORVEX_WARNINGS})
  target_precompile_headers(${target} REUSE_FROM quorvex_pch)
endfunction()

function(quorvex_add_layer name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target quorvex_${name})
  add_library(${target} OBJECT ${sources})
  quorvex_engine_sources(${target})
  set(QUORVEX_LAYERS ${QUORVEX_LAYERS} ${target} CACHE INTERNAL "")
endfunction()

function(quorvex_add_library)
  set(objects "")
  foreach(layer ${QUORVEX_LAYERS})
    list(APPEND objects $<TARGET_OBJECTS:${layer}>)
  endforeach()
  add_library(quorvex SHARED ${objects})
  target_link_libraries(quorvex PUBLIC quorvex_deps)
  target_include_directories(quorvex PUBLIC
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  set_target_properties(quorvex PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # The sanitizers' run-time libraries come with the programs, not the library.
  if(NOT QUORVEX_SANITIZE)
    target_link_options(quorvex PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# The engine as static archives, one per source folder, linked as a group: a
# program takes only the objects it reaches, and a build of only such programs
# compiles only what is named. An entry is a folder (src/<folder>/*.cpp, not
# recursive) or a single source (<folder>/<name>.cpp); the single sources of a
# folder form its archive, compiled one object per source, so that a program
# pulls in only what it reaches. Defines the interface target quorvex_archives.
function(quorvex_add_archives)
  add_library(quorvex_archives INTERFACE)
  set(archives "")
  set(folders "")
  foreach(entry ${ARGN})
    if(entry MATCHES "^(.+)/[^/]+\\.cpp$")
      set(folder ${CMAKE_MATCH_1})
      string(REPLACE "/" "_" key "${folder}")
      list(APPEND single_${key} "${PROJECT_SOURCE_DIR}/src/${entry}")
    else()
      set(folder ${entry})
    endif()
    if(NOT folder IN_LIST folders)
      list(APPEND folders ${folder})
    endif()
  endforeach()
  foreach(folder ${folders})
    string(REPLACE "/" "_" key "${folder}")
    set(name "quorvex_archive_${key}")
    if(DEFINED single_${key})
      add_library(${name} STATIC ${single_${key}})
      set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    else()
      file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
      add_library(${name} STATIC ${sources})
    endif()
    quorvex_engine_sources(${name})
    list(APPEND archives $<TARGET_FILE:${name}>)
    add_dependencies(quorvex_archives ${name})
  endforeach()
  # Folders call each other both ways (lower layers reach registered
  # implementations of higher ones), hence one group.
  target_link_libraries(quorvex_archives INTERFACE
    -Wl,--start-group ${archives} -Wl,--end-group quorvex_deps)
  target_include_directories(quorvex_archives INTERFACE
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
endfunction()
