# Run at build time (cmake -P) after a test program is linked: lists its tests
# and writes one CTest test per test suite, so each suite runs in one process.
# A process per test made the sanitizer pass pay the instrumented start-up
# hundreds of times over.  Tests whose full name holds "Fuzz" get a test of
# their own per suite, labelled fuzz as well, so `ctest -LE fuzz` stays the
# quick run.  Every suite carries the label sanitize too: each GoogleTest
# program runs whole in the sanitizer build as in the plain one.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE, LABEL, TIMEOUT, SMALL_SCALE (1 in a
# sanitizer build: every suite runs with QR_SMALL_SCALE=1).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc ERROR_VARIABLE _err TIMEOUT 60)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${_rc}):\n${_listing}\n${_err}")
endif()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suites "")
set(_suite "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line MATCHES "^([^ ].*)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
    set(_plain_${_suite} 0)
    set(_fuzz_${_suite} 0)
  elseif(_line MATCHES "^  ([^ ]+)$" AND NOT _suite STREQUAL "")
    if("${_suite}.${CMAKE_MATCH_1}" MATCHES "Fuzz")
      math(EXPR _fuzz_${_suite} "${_fuzz_${_suite}} + 1")
    else()
      math(EXPR _plain_${_suite} "${_plain_${_suite}} + 1")
    endif()
  endif()
endforeach()

set(_env "")
if(SMALL_SCALE)
  set(_env " ENVIRONMENT QR_SMALL_SCALE=1")
endif()
set(_out "")
foreach(_suite IN LISTS _suites)
  string(REPLACE "/" "." _name "${LABEL}.${_suite}")
  if(_suite MATCHES "Fuzz")
    set(_fuzz_filter "${_suite}.*")
  else()
    set(_fuzz_filter "${_suite}.*Fuzz*")
  endif()
  if(_plain_${_suite} GREATER 0)
    string(APPEND _out
      "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*-*Fuzz*]==])\n"
      "set_tests_properties([==[${_name}]==] PROPERTIES LABELS [==[${LABEL};sanitize]==] TIMEOUT ${TIMEOUT}${_env})\n")
  endif()
  if(_fuzz_${_suite} GREATER 0)
    string(APPEND _out
      "add_test([==[${_name}.fuzz]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_fuzz_filter}]==])\n"
      "set_tests_properties([==[${_name}.fuzz]==] PROPERTIES LABELS [==[${LABEL};fuzz;sanitize]==] TIMEOUT ${TIMEOUT}${_env})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${_out}")
