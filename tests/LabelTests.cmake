# Labels the tests of one test program, run by ctest after the program's tests were discovered.
# Each test gets the labels of the file it is written in, and tests that match their file's
# run-alone expression run alone. Given: program, tests (the discovered names) and, for each
# test file stem, labels_of_<stem> and serial_of_<stem>.
set(listing "${program}.tests.xml")
if(NOT EXISTS "${listing}" OR "${program}" IS_NEWER_THAN "${listing}")
  # The same limit as discovery: a slow listing on a loaded machine must not fail the run.
  execute_process(COMMAND "${program}" --gtest_list_tests "--gtest_output=xml:${listing}"
    OUTPUT_QUIET ERROR_VARIABLE error RESULT_VARIABLE result TIMEOUT 300)
  if(NOT result EQUAL 0)
    file(REMOVE "${listing}")
    message(FATAL_ERROR "Listing the tests of ${program} failed (${result}): ${error}")
  endif()
endif()

# The listing names each test's suite and file: <testsuite name="S"> ... <testcase name="T" file="F">.
file(STRINGS "${listing}" lines REGEX "<testsuite name=|<testcase name=")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "<testsuite name=\"([^\"]*)\"")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "<testcase name=\"([^\"]*)\".* file=\"([^\"]*)\"")
    set(test "${CMAKE_MATCH_1}")
    get_filename_component(stem "${CMAKE_MATCH_2}" NAME_WE)
    set("stem_of_${suite}.${test}" "${stem}")
    # A typed suite is listed once a type ("Suite/0"); ctest names its tests "Suite.Test<Type>".
    if(suite MATCHES "^(.*)/[0-9]+$")
      set("stem_of_${CMAKE_MATCH_1}.${test}" "${stem}")
    endif()
  endif()
endforeach()

foreach(test IN LISTS tests)
  # A parameterised test's name ends with its parameter: "P/Suite.Test/0  # GetParam() = ...".
  string(REGEX REPLACE "  # .*$" "" key "${test}")
  string(REGEX REPLACE "<.*>$" "" key "${key}")
  set(stem "${stem_of_${key}}")
  # An instance of a parameterised suite ("Prefix/Suite.Test/...") belongs to the file that
  # instantiates it.
  if(key MATCHES "^([A-Za-z0-9_]+/[A-Za-z0-9_]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(DEFINED "instantiated_in_${suite}")
      set(stem "${instantiated_in_${suite}}")
    endif()
  endif()
  if(stem STREQUAL "" OR NOT DEFINED "labels_of_${stem}")
    message(FATAL_ERROR "${program}: no test file found for the test ${test}")
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels_of_${stem}}")
  # Load tests named on a line "// ctest-run-serial: REGEX" run alone: what they measure is the
  # service under their own load, not under every other test's.
  if(NOT serial_of_${stem} STREQUAL "" AND test MATCHES "${serial_of_${stem}}")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
