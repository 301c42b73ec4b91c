# Project-wide helpers: warning flags and one-line test and benchmark registration.

set(TT_WARNINGS -Wall -Wextra -Wpedantic)
if(TT_WERROR)
  list(APPEND TT_WARNINGS -Werror)
endif()

# Applies the project's warnings to a target of our own code.
function(tt_warnings target)
  target_compile_options(${target} PRIVATE ${TT_WARNINGS})
endfunction()

# tt_add_test(name source... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#             [LAUNCHER command...] [ENV NAME=value...])
# One GoogleTest executable per area, registered with CTest as one test. LAUNCHER runs the test
# through another program (such as xvfb-run); ENV adds environment variables.
function(tt_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;LAUNCHER;ENV" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  tt_warnings(${name})
  target_link_libraries(${name} PRIVATE tt_test_support ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TT_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures;TT_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tt_add_bench(name source... [LIBS lib...])
function(tt_add_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  tt_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
