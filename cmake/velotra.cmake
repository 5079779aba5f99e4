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

# velotra_module(name SOURCES ... PUBLIC ... PRIVATE ...): the app module src/<name> as the
# static library velotra_<name>. Its headers are included as "<name>/file.hpp" from an include
# root that holds that module alone, a link in the build tree: a module that includes one it
# does not depend on does not build.
function(velotra_module name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  add_library(velotra_${name} STATIC ${A_SOURCES})
  target_include_directories(velotra_${name} PUBLIC ${root})
  target_link_libraries(velotra_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  velotra_warnings(velotra_${name})
endfunction()

# Which tests this build makes and lists (VELOTRA_TESTS): `all`; `unit`, every suite but the
# end-to-end ones; `e2e`, the end-to-end ones only. A test is end-to-end when it carries the
# label e2e. The targets of the tests left out stay defined, out of `all`.
function(velotra_test_kind_built labels out)
  if("e2e" IN_LIST labels)
    set(kind e2e)
  else()
    set(kind unit)
  endif()
  if(VELOTRA_TESTS STREQUAL "all" OR VELOTRA_TESTS STREQUAL kind)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The targets that the tests of each label run, for its target tests_<label> (see
# velotra_label_targets).
function(velotra_label_programs labels)
  foreach(label IN LISTS labels)
    set_property(GLOBAL APPEND PROPERTY VELOTRA_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY VELOTRA_LABEL_PROGRAMS_${label} ${ARGN})
  endforeach()
endfunction()

# tests_<label> for every label of this build's tests: it builds every program those tests
# run, so that building it and running `ctest -L <label>` leaves no test of the label unbuilt.
# Called once, after every test is declared.
function(velotra_label_targets)
  get_property(labels GLOBAL PROPERTY VELOTRA_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY VELOTRA_LABEL_PROGRAMS_${label})
    list(REMOVE_DUPLICATES programs)
    add_custom_target(tests_${label})
    if(programs)
      add_dependencies(tests_${label} ${programs})
    endif()
  endforeach()
endfunction()

# velotra_test(name MODULE module [LABELS ...] SOURCES ... DEPS ...): one GoogleTest binary, its
# cases listed by CTest under the module's label (with `unit`, unless the module is e2e). Name it
# <module>_test, or <module>_<what>_test beside it.
function(velotra_test name)
  cmake_parse_arguments(A "" "MODULE" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_MODULE)
    message(FATAL_ERROR "velotra_test(${name}): MODULE is missing")
  endif()
  if(A_MODULE STREQUAL "e2e")
    set(labels e2e ${A_LABELS})
  else()
    set(labels unit ${A_MODULE} ${A_LABELS})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} test_tools GTest::gmock GTest::gtest GTest::gtest_main)
  velotra_warnings(${name})
  velotra_test_kind_built("${labels}" built)
  if(NOT built)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  velotra_label_programs("${labels}" ${name})
  # Listed when CTest runs; on a busy two-core machine a listing can take far more than the
  # default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELOTRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The labels as a list, which the discovery's own properties would flatten into names.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()

# velotra_add_test(NAME name MODULE module [LABELS ...] [PROGRAMS target ...] COMMAND ...
#                  [PROPERTIES ...]): a CTest entry of its own, labelled with its module. PROGRAMS
# are the targets only this kind of test runs: out of `all` when the build leaves it out. The
# label targets build them and every target the command names with $<TARGET_FILE:...>.
function(velotra_add_test)
  cmake_parse_arguments(A "" "NAME;MODULE" "LABELS;PROGRAMS;COMMAND;PROPERTIES" ${ARGN})
  if(NOT A_NAME OR NOT A_MODULE OR NOT A_COMMAND)
    message(FATAL_ERROR "velotra_add_test(${A_NAME}): NAME, MODULE and COMMAND are needed")
  endif()
  set(labels ${A_LABELS} ${A_MODULE})
  list(REMOVE_DUPLICATES labels)
  velotra_test_kind_built("${labels}" built)
  if(NOT built)
    if(A_PROGRAMS)
      set_target_properties(${A_PROGRAMS} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    return()
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_COMMAND})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${labels}" ${A_PROPERTIES})
  set(programs ${A_PROGRAMS})
  string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" named "${A_COMMAND}")
  foreach(expression IN LISTS named)
    string(REGEX REPLACE "^\\$<TARGET_FILE:(.+)>$" "\\1" program "${expression}")
    list(APPEND programs ${program})
  endforeach()
  velotra_label_programs("${labels}" ${programs})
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
