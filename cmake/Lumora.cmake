# Helpers shared by every folder's CMakeLists.txt.

# Tests and their support code carry line tables only (-g1): a failure's
# backtrace still names files and lines, while the compile of a test file costs
# about a third less and its object a fraction of the disk. The libraries and
# programs keep full debug information.
function(lumora_test_debug_info target)
  target_compile_options(${target} PRIVATE -g1)
endfunction()

# A library's and a test binary's files are compiled a few at a time as one unit (a unity build): the project
# headers and JSON they share are read and their inline code generated once per unit, not once per file (a library
# of the kit built in about a third of the compiler's time). Each file's own helpers and constants therefore have
# names of their own within its library or test binary. A file that replaces allocation or GL functions for its
# whole program is kept out of the units (SKIP_UNITY_BUILD_INCLUSION on that file), as is any file with options of
# its own.
option(LUMORA_UNITY_LIBRARIES "Compile the libraries' files a few at a time as one unit" ON)
set(LUMORA_UNITY_LIBRARIES_BATCH 8 CACHE STRING "Library files per unit in a unity build of the libraries")
option(LUMORA_UNITY_TESTS "Compile the test binaries' files a few at a time as one unit" ON)
set(LUMORA_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unit in a unity build of the tests")

# lumora_library(NAME [TEST_SUPPORT] SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per folder. Headers are included from the repository
# root: #include "vision/numerics/matrix.h". TEST_SUPPORT marks code that only
# tests (and test tools) use.
function(lumora_library name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(LUMORA_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_LIBRARIES_BATCH})
    # GCC takes a source file included into a unit for a header, and a class there with a member of a file-local
    # type for one that every includer would see differently; each file is still compiled once.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(ARG_TEST_SUPPORT)
    lumora_test_debug_info(${name})
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
endfunction()

# Test code is compiled at -O1, about a sixth faster than -O2; the code under
# test is in the libraries, which keep -O2.
function(lumora_test_compile_options target)
  lumora_test_debug_info(${target})
  # -pthread on every test file (it defines _REENTRANT) keeps one precompiled
  # header valid for all of them.
  target_compile_options(${target} PRIVATE -O1 -pthread)
  # At -O1 GCC 12 falsely reports string concatenations (std::string&& +
  # "literal") as copies out of bounds or overflowing; test code leaves those
  # two checks to the libraries, which keep them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# GoogleTest, GoogleMock, JSON and the standard library are more than half of a
# test file's compile. Every test binary reuses one precompiled header of them,
# built once here with the test binaries' own options (a header built with
# other options would be ignored, and -Winvalid-pch says so).
function(lumora_test_precompiled_header)
  if(TARGET lumora_test_pch)
    return()
  endif()
  add_executable(lumora_test_pch "${PROJECT_SOURCE_DIR}/cmake/testpch.cpp")
  lumora_test_compile_options(lumora_test_pch)
  target_link_libraries(lumora_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(lumora_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <utility> <vector>)
endfunction()

# lumora_tests(NAME SOURCES ... DEPS ...)
# A GoogleTest binary registered with CTest, test by test.
function(lumora_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(LUMORA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_TESTS_BATCH})
  endif()
  lumora_test_compile_options(${name})
  lumora_test_precompiled_header()
  target_precompile_headers(${name} REUSE_FROM lumora_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Mesa's on-disk shader cache is kept out of test runs so that every run
  # compiles its shaders afresh and leaves nothing in the home folder.
  # Listing a test program's tests starts it; a sanitizer build on a busy machine can take longer than the default
  # 5 s to do that.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                       PROPERTIES ENVIRONMENT "MESA_SHADER_CACHE_DISABLE=true")
endfunction()

# lumora_benchmark(NAME SOURCES ... DEPS ...)
# A Google Benchmark program, run by hand. With LUMORA_BENCHMARKS off (a CI run, which never runs them) it is left
# out of the default build and built only when asked for by name.
option(LUMORA_BENCHMARKS "Build the benchmark programs with everything" ON)
function(lumora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(LUMORA_BENCHMARKS)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main Threads::Threads)
endfunction()
