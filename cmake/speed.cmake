# What keeps a clean build of the test configuration (`make test`) inside its time on a small CI
# machine without changing what is built or checked. Measured with g++ 12, Debug, ASan + UBSan:
# compiling the *_test.cpp files is about 60% of the build and the libraries 35%; in either, most
# of a file's time is code generation for what nlohmann::json, GoogleTest and the standard
# library instantiate, and about a fifth is parsing those same headers again in every file.

# A compiler cache is used when one is installed, never required. Its base folder is the source
# folder and the working folder is left out of its hash, so two clones of the tree share hits;
# the pch sloppiness lets it cache files compiled with the precompiled headers below.
if(NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KUVO_CCACHE ccache)
  if(KUVO_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KUVO_CCACHE})
  endif()
endif()
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 launcher)
  get_filename_component(launcher ${launcher} NAME)
  if(launcher STREQUAL "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()

# The sanitizer build keeps line tables, which is what its reports need (file and line of every
# frame), instead of full debug information: types and variables cost about a tenth of every
# file's compile time and half the size of the test binaries that every link writes.
option(KUVO_FULL_DEBUG_INFO "Full debug information in the sanitizer builds" OFF)
if((KUVO_SANITIZE OR KUVO_TSAN) AND NOT KUVO_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# The sanitizer build links position-dependent executables. UBSan keeps a record for every check
# it compiles in, and with -O0 templates those come to about 150 MB of pointers in a test binary;
# in a position-independent executable each pointer is a relocation that the loader applies at
# every start, and ctest starts a test binary once for every test case.
if(KUVO_SANITIZE)
  add_link_options(-no-pie)
endif()

# The test build links about seventy executables of 100-300 MB each. mold (installed by
# scripts/install-deps.sh) links the largest in 2 s where ld.bfd takes 6 s and ld.gold 3.5 s.
if(KUVO_TESTS)
  find_program(KUVO_MOLD mold)
  find_program(KUVO_GOLD ld.gold)
  if(KUVO_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(KUVO_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# Precompiled headers for the test build: the standard library, nlohmann::json and (for test
# binaries) GoogleTest are parsed once into two shared headers instead of once per file. A
# precompiled header serves only files compiled with the flags and macros it was made with, so
# every file of the build gets -pthread (which defines _REENTRANT) whether its target links
# threads or not, the GoogleTest one serves only targets linking GoogleTest, and a target with
# other flags (its own -O level, say) must opt out with the KUVO_NO_PCH property; a mismatch is
# reported as an invalid-pch warning and the file is compiled without it. Only the test build
# uses them, so the other builds still show a file that does not include what it uses.
option(KUVO_PCH "Precompiled headers in the test build (g++)" ON)
set(KUVO_USE_PCH OFF)
if(KUVO_TESTS AND KUVO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KUVO_USE_PCH ON)
  add_compile_options(-pthread -Wno-error=invalid-pch)
endif()

set(KUVO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set>
  <utility> <variant> <vector> <nlohmann/json.hpp>)

# The targets of `dir` and of every folder below it.
function(kuvo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kuvo_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every package is added: makes the two precompiled headers and gives every compiled
# target the one that fits it.
function(kuvo_precompile_headers)
  if(NOT KUVO_USE_PCH)
    return()
  endif()
  kuvo_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(empty ${CMAKE_BINARY_DIR}/kuvo_pch.cpp)
  file(WRITE ${empty} "// The precompiled headers are made with this file's flags.\n")
  add_library(kuvo_pch_lib OBJECT ${empty})
  target_link_libraries(kuvo_pch_lib PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(kuvo_pch_lib PRIVATE ${KUVO_PCH_HEADERS})
  add_library(kuvo_pch_test OBJECT ${empty})
  target_link_libraries(kuvo_pch_test PRIVATE nlohmann_json::nlohmann_json Threads::Threads
                        GTest::gtest GTest::gmock)
  target_precompile_headers(kuvo_pch_test PRIVATE ${KUVO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(opt_out ${target} KUVO_NO_PCH)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR opt_out OR own)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM kuvo_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM kuvo_pch_lib)
    endif()
  endforeach()
endfunction()
