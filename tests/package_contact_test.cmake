# SPDX-License-Identifier: MIT
# A package contact changed in a tree that is already built reaches every
# file that names it, with no build between the configure and cpack: the
# .deb's control file (through cpack's configuration), Debian's copyright
# file and every entry of the changelog.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
file(REMOVE_RECURSE ${BUILD_DIR})

function(configure_with contact)
  run_tool(out ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
           -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_TESTING=OFF -DHEM_PACKAGE_CONTACT=${contact})
endfunction()

function(expect_named file text contact)
  string(FIND "${text}" "${contact}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} does not name ${contact}")
  endif()
  string(FIND "${text}" "First Contact" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} still names the first contact")
  endif()
endfunction()

configure_with("First Contact <first@example.org>")
run_tool(out ${CMAKE_COMMAND} --build ${BUILD_DIR})
set(second "Second Contact <second@example.org>")
configure_with("${second}")
run_tool(changelog gzip -cd ${BUILD_DIR}/changelog.gz)
string(REGEX MATCHALL "\n -- [^\n]+" signatures "\n${changelog}")
if(NOT signatures)
  message(FATAL_ERROR "changelog.gz has no signed entry:\n${changelog}")
endif()
list(FILTER signatures EXCLUDE REGEX "^\n -- ${second}  ")
if(signatures)
  message(FATAL_ERROR "changelog.gz has entries signed otherwise:${signatures}")
endif()
file(READ ${BUILD_DIR}/copyright copyright)
expect_named(copyright "${copyright}" "Upstream-Contact: ${second}")
file(READ ${BUILD_DIR}/CPackConfig.cmake config)
expect_named(CPackConfig.cmake "${config}" "set(CPACK_PACKAGE_CONTACT \"${second}\")")
file(REMOVE_RECURSE ${BUILD_DIR})
