# SPDX-License-Identifier: MIT
# The release packages hold what they should. The .deb, unpacked into a
# scratch root, gives a hem that runs, its compressed man page and Debian's
# copyright file and changelog, and lintian finds nothing in it, pedantic
# and informational tags included. The .tar.gz holds the same program and
# LICENSE; the Windows .zip hem.exe, README.md and LICENSE.
set(scratch ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${scratch})

include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

function(expect_files root)
  foreach(file ${ARGN})
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "the package lacks ${file}")
    endif()
  endforeach()
endfunction()

function(expect_no_files root)
  foreach(file ${ARGN})
    if(EXISTS ${root}/${file})
      message(FATAL_ERROR "the package should not hold ${file}")
    endif()
  endforeach()
endfunction()

function(unpack archive into)
  run_tool(out ${CMAKE_COMMAND} -E make_directory ${into})
  run_tool(out ${CMAKE_COMMAND} -E chdir ${into} ${CMAKE_COMMAND} -E tar xf ${archive})
endfunction()

run_tool(out cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${scratch})

if(WINDOWS)
  file(GLOB zip ${scratch}/hem-*-win64.zip)
  unpack(${zip} ${scratch}/zip)
  file(GLOB top ${scratch}/zip/*)
  expect_files(${top} hem.exe README.md LICENSE)
  return()
endif()

# The .deb is named for the architecture that it is built for.
if(NOT DEBIAN_ARCH)
  run_tool(DEBIAN_ARCH dpkg --print-architecture)
  string(STRIP ${DEBIAN_ARCH} DEBIAN_ARCH)
endif()
file(GLOB deb ${scratch}/hem_*_${DEBIAN_ARCH}.deb)
if(NOT deb)
  file(GLOB made ${scratch}/*.deb)
  message(FATAL_ERROR "no hem_<version>_${DEBIAN_ARCH}.deb, but ${made}")
endif()
run_tool(out dpkg-deb -x ${deb} ${scratch}/root)
set(doc usr/share/doc/hem)
expect_files(${scratch}/root usr/bin/hem usr/share/man/man1/hem.1.gz ${doc}/copyright
             ${doc}/changelog.gz)
expect_no_files(${scratch}/root ${doc}/LICENSE)
expect_hem_runs(${scratch}/root/usr/bin/hem ${scratch})
# lintian warns about being run as root, as CI does; the package is only read.
run_tool(out ${LINTIAN} --allow-root -I -E --pedantic ${deb})
if(NOT out STREQUAL "")
  message(FATAL_ERROR "lintian on ${deb}:\n${out}")
endif()

file(GLOB tgz ${scratch}/hem-*-Linux.tar.gz)
unpack(${tgz} ${scratch}/tgz)
file(GLOB top ${scratch}/tgz/*)
expect_files(${top} bin/hem share/man/man1/hem.1.gz share/doc/hem/LICENSE)
expect_no_files(${top} share/doc/hem/copyright share/doc/hem/changelog.gz)
file(REMOVE_RECURSE ${scratch})
