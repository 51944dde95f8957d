# Helpers shared by every folder's CMakeLists.txt.

# lumora_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per folder. Headers are included from the repository
# root: #include "vision/numerics/matrix.h".
function(lumora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
endfunction()

# lumora_tests(NAME SOURCES ... DEPS ...)
# A GoogleTest binary registered with CTest, test by test.
function(lumora_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Mesa's on-disk shader cache is kept out of test runs so that every run
  # compiles its shaders afresh and leaves nothing in the home folder.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                       PROPERTIES ENVIRONMENT "MESA_SHADER_CACHE_DISABLE=true")
endfunction()

# lumora_benchmark(NAME SOURCES ... DEPS ...)
# A Google Benchmark program; built with everything, run by hand.
function(lumora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main Threads::Threads)
endfunction()
