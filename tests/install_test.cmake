# SPDX-License-Identifier: MIT
# Installing into a scratch prefix gives the program, its man page and its
# documents, and the installed program runs.
set(prefix ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file bin/hem share/man/man1/hem.1.gz share/doc/hem/LICENSE share/doc/hem/copyright
             share/doc/hem/changelog.gz)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
file(WRITE ${prefix}/input "abc\n")
execute_process(COMMAND ${prefix}/bin/hem INPUT_FILE ${prefix}/input
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "abc\n")
  message(FATAL_ERROR "installed hem gave status ${status} and output '${out}'")
endif()
file(REMOVE_RECURSE ${prefix})
