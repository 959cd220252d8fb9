# SPDX-License-Identifier: MIT
# Helpers of the test scripts.

# What the tests read of other programs' output is untranslated, and paths
# beyond ASCII still pass (the C locale would refuse them).
set(ENV{LC_ALL} C.UTF-8)
unset(ENV{LANGUAGE})

# run_tool(OUTPUT COMMAND...): runs COMMAND and puts what it printed, standard
# error included, in OUTPUT; a command that fails fails the test.
function(run_tool output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# newest_release(OUTPUT CHANGELOG): the date, YYYY-MM-DD, of the newest
# release that CHANGELOG names in a heading '## VERSION - YYYY-MM-DD'.
function(newest_release output changelog)
  file(READ ${changelog} text)
  if(NOT text MATCHES "\n## [^ ]+ - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n")
    message(FATAL_ERROR "${changelog} has no entry of the form '## VERSION - YYYY-MM-DD'")
  endif()
  set(${output} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# expect_hem_runs(HEM SCRATCH): the hem at HEM, under RUNNER (an emulator and
# its options, for a program built for another processor), copies a short line.
function(expect_hem_runs hem scratch)
  separate_arguments(runner UNIX_COMMAND "${RUNNER}")
  file(WRITE ${scratch}/input "abc\n")
  execute_process(COMMAND ${runner} ${hem} INPUT_FILE ${scratch}/input
                  RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "abc\n")
    message(FATAL_ERROR "${hem} gave status ${status} and output '${out}'")
  endif()
endfunction()

# skip_rest_without(PACKAGE WHAT): where this build was configured without
# the Debian package PACKAGE (with HEM_TESTS_MAY_SKIP), the test ends here,
# saying that it leaves out WHAT, which needs that package, and that the
# checks before it passed. A macro, so that its return() ends the test.
macro(skip_rest_without package what)
  set(missing "$ENV{HEM_MISSING_PACKAGES}")
  separate_arguments(missing)
  list(FIND missing ${package} at)
  if(NOT at EQUAL -1)
    message("hem: skipped: ${what}, as this build lacks ${package}; the checks before it passed")
    return()
  endif()
endmacro()
