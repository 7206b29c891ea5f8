# Run by ctest before it starts the tests (tests/CMakeLists.txt,
# korvo_suite_tests): lists the suites of one GoogleTest program and writes
# CTEST_FILE with one ctest test per suite, "PREFIX.Suite", which runs every
# test of that suite in one process.
#
# Variables: PROGRAM, WORKDIR, PREFIX, TIMEOUT (seconds a test of the suite
# may take), CTEST_FILE; ONLY, when set, a regular expression: only the
# suites it matches are added; COST, the cost ctest starts with.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 300
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# Type and value comments ("  # GetParam() = ...") may hold any character.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")

set(script "")
set(suite "")
set(count 0)
macro(flush_suite)
  set(wanted TRUE)
  if(DEFINED ONLY AND NOT ONLY STREQUAL "" AND NOT suite MATCHES "${ONLY}")
    set(wanted FALSE)
  endif()
  if(NOT suite STREQUAL "" AND count GREATER 0 AND wanted)
    math(EXPR suite_timeout "${TIMEOUT} * ${count}")
    string(APPEND script
      "add_test([==[${PREFIX}${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${PREFIX}${suite}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${suite_timeout} COST ${COST})\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)$")
    math(EXPR count "${count} + 1")
  elseif(line MATCHES "^([^ ]+)\\.$")
    # flush_suite's own match would overwrite CMAKE_MATCH_1.
    set(next "${CMAKE_MATCH_1}")
    flush_suite()
    set(suite "${next}")
    set(count 0)
  endif()
endforeach()
flush_suite()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no tests:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
