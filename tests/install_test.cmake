# SPDX-License-Identifier: MIT
# Installing into a scratch DESTDIR gives the program, its man page, LICENSE
# and CHANGELOG.md at the folders that the build was configured with (the
# CMAKE_INSTALL_FULL_* folders: below the prefix, or absolute ones of their
# own, as Nix gives), and nothing else (Debian's forms of the last two are
# the .deb's alone), and the installed program runs. Nothing is written
# outside DESTDIR, under the prefix least of all.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
set(destdir ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${destdir})
run_tool(out ${CMAKE_COMMAND} -E env DESTDIR=${destdir} ${CMAKE_COMMAND} --install ${BUILD_DIR})
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${destdir} ${destdir}/*)
list(TRANSFORM installed PREPEND /)
list(SORT installed)
set(expected ${BINDIR}/hem ${DOCDIR}/CHANGELOG.md ${DOCDIR}/LICENSE ${MANDIR}/man1/hem.1.gz)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed ${installed}, not ${expected}")
endif()
expect_hem_runs(${destdir}${BINDIR}/hem ${destdir})
file(REMOVE_RECURSE ${destdir})
