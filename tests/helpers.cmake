# SPDX-License-Identifier: MIT
# run_tool(OUTPUT COMMAND...): runs COMMAND and puts what it printed, standard
# error included, in OUTPUT; a command that fails fails the test.
function(run_tool output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()
