# SPDX-License-Identifier: MIT
# Installing into a scratch prefix gives the program, its man page, LICENSE
# and CHANGELOG.md, and nothing else (Debian's forms of the last two are the
# .deb's alone), and the installed program runs.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
set(prefix ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${prefix})
run_tool(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
set(expected bin/hem share/doc/hem/CHANGELOG.md share/doc/hem/LICENSE share/man/man1/hem.1.gz)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed ${installed}, not ${expected}")
endif()
expect_hem_runs(${prefix}/bin/hem ${prefix})
file(REMOVE_RECURSE ${prefix})
