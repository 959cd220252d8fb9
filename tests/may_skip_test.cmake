# SPDX-License-Identifier: MIT
# A configure whose tests lack packages (here pytest, for a
# HEM_PYTHON that does not exist) is refused, naming HEM_PYTHON, every
# missing package and the option -DHEM_TESTS_MAY_SKIP=ON; with that option
# it goes on, and each test that needs a missing package skips, naming it,
# while the tests that need none of them still run.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
file(REMOVE_RECURSE ${BUILD_DIR})
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
              -DCMAKE_CXX_COMPILER=${CXX} -DHEM_PYTHON=${BUILD_DIR}/no-such-python)
execute_process(COMMAND ${configure} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " out "${out}")
foreach(named "HEM_PYTHON is ${BUILD_DIR}/no-such-python" "-DHEM_TESTS_MAY_SKIP=ON")
  string(FIND "${out}" "${named}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "a configure without the tests' Python was not refused naming "
                        "'${named}' (${status}): ${out}")
  endif()
endforeach()

run_tool(out ${configure} -DHEM_TESTS_MAY_SKIP=ON)
string(REGEX REPLACE "[ \n]+" " " out "${out}")
string(FIND "${out}" "missing: python3-pytest" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure does not name what is missing: ${out}")
endif()
run_tool(out ${CMAKE_COMMAND} --build ${BUILD_DIR})
# ctest's own folder goes with the build folder.
execute_process(COMMAND ctest --test-dir ${BUILD_DIR} -R "^(process|documents|install)$" -V
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
foreach(said "Test #[0-9]+: process [.]+[*]+Skipped"
             "hem: skipped: needs python3-pytest, which this build lacks"
             "Test #[0-9]+: documents [.]+[*]+Skipped" "Test #[0-9]+: install [.]+ +Passed")
  if(NOT status EQUAL 0 OR NOT out MATCHES "${said}")
    message(FATAL_ERROR "ctest (${status}) does not say '${said}':\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${BUILD_DIR})
