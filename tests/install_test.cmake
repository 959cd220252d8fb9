# SPDX-License-Identifier: MIT
# Installing into a scratch prefix gives the program, its man page and its
# documents, and the installed program runs.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
set(prefix ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${prefix})
run_tool(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/hem share/man/man1/hem.1.gz share/doc/hem/LICENSE share/doc/hem/copyright
             share/doc/hem/changelog.gz)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
expect_hem_runs(${prefix}/bin/hem ${prefix})
file(REMOVE_RECURSE ${prefix})
