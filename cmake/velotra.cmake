# Warnings are errors in our own code only; third-party headers come in as system includes.
function(velotra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Werror
    # g++ 12 reports std::optional and std::variant members as maybe-uninitialized at -O3.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
endfunction()

# velotra_library(name SOURCES ... DEPS ...)
function(velotra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  velotra_warnings(${name})
endfunction()

# velotra_test(name SOURCES ... DEPS ...): one GoogleTest binary, its cases listed by CTest.
function(velotra_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} test_tools GTest::gmock GTest::gtest GTest::gtest_main)
  velotra_warnings(${name})
  # Listed when CTest runs; on a busy two-core machine a listing can take far more than the
  # default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit ENVIRONMENT "VELOTRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velotra_fuzzer(name SOURCE file DEPS ...): a libFuzzer target, built only in fuzz builds.
# scripts/test runs each one briefly over its seed corpus.
function(velotra_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(NOT VELOTRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  velotra_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY VELOTRA_FUZZERS "${name}=${A_CORPUS}")
endfunction()
