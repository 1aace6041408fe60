# Helpers that give every target of the project the same flags, tests and fuzzers.

set(QM_FUZZ_SECONDS 20 CACHE STRING "How long ctest runs each fuzzer")
# A fixed seed makes the short ctest runs repeatable, so a crash they find shows up again on
# the next run; 0 lets libFuzzer pick a new seed each time (for longer exploring runs).
set(QM_FUZZ_SEED 1 CACHE STRING "libFuzzer seed for the ctest runs (0: random)")
set(QM_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports moved-from std::optional and std::variant members as "maybe
  # uninitialized" where they are not; it stays a warning there, and clang still errors on the
  # real cases.
  list(APPEND QM_WARNINGS -Wno-error=maybe-uninitialized)
endif()

# qm_library(NAME SOURCES ... DEPS ...): a static library with the project's flags.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qm_test(NAME SOURCES ... DEPS ... LABELS ...): one gtest executable; cases found by ctest.
# One label per test: the discovered cases cannot carry a list of them.
function(qm_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QM_CONCURRENCY_TESTS ${name})
  endif()
endfunction()

# qm_group_targets(): targets that build only what one CI stage runs: "concurrency_tests", the
# test executables labelled "concurrency" (the ThreadSanitizer run), and "fuzzers".
function(qm_group_targets)
  foreach(group IN ITEMS concurrency_tests:QM_CONCURRENCY_TESTS fuzzers:QM_FUZZERS)
    string(REPLACE ":" ";" pair "${group}")
    list(GET pair 0 target)
    list(GET pair 1 property)
    get_property(members GLOBAL PROPERTY ${property})
    add_custom_target(${target})
    if(members)
      add_dependencies(${target} ${members})
    endif()
  endforeach()
endfunction()

# qm_fuzzer(NAME SOURCES ... DEPS ... CORPUS dir): a libFuzzer target, built only with QM_FUZZ.
# Every fuzzer is also registered as a short ctest run (label "fuzz") seeded from CORPUS.
function(qm_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # New inputs go to the first (scratch) directory, so the seed corpus in the tree stays as it is.
  set(work "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
  file(MAKE_DIRECTORY "${work}")
  set(corpus_args "${work}")
  if(ARG_CORPUS)
    list(APPEND corpus_args "${PROJECT_SOURCE_DIR}/${ARG_CORPUS}")
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${QM_FUZZ_SECONDS} -seed=${QM_FUZZ_SEED} -rss_limit_mb=2048
            -artifact_prefix=${work}/crash- ${corpus_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZERS ${name})
endfunction()

include(GoogleTest)

# qm_subdirectories(): adds every immediate subdirectory that has a CMakeLists.txt, in name
# order, so that a new area needs no edit of its parent.
function(qm_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# qm_lazy_soname(TARGET FILE VAR_PREFIX): the target's wrapper file opens the shared library
# FILE on first use, by the soname that VAR_PREFIX_SONAME names (see
# platform/base/lazy_library.hpp). The target does not link FILE.
function(qm_lazy_soname target file prefix)
  execute_process(COMMAND objdump -p "${file}" OUTPUT_VARIABLE dump)
  string(REGEX MATCH "SONAME +([^\n ]+)" _ "${dump}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no soname found in ${file}")
  endif()
  target_compile_definitions(${target} PRIVATE ${prefix}_SONAME="${CMAKE_MATCH_1}")
  target_link_libraries(${target} PUBLIC qm_base ${CMAKE_DL_LIBS})
endfunction()

# qm_lazy_library(TARGET PKG VAR_PREFIX): compiles TARGET against the pkg-config module PKG
# without linking it; the library opens on first use (qm_lazy_soname).
function(qm_lazy_library target module prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  find_library(${prefix}_FILE NAMES ${${prefix}_LIBRARIES} PATHS ${${prefix}_LIBRARY_DIRS} NO_CACHE)
  target_include_directories(${target} PRIVATE ${${prefix}_INCLUDE_DIRS})
  qm_lazy_soname(${target} "${${prefix}_FILE}" ${prefix})
endfunction()
