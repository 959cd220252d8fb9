# SPDX-License-Identifier: MIT
# Run by cpack for each package it makes.

# The release's source tarball is scripts/package's, made of the committed
# files alone; cpack's own would take the whole tree, build/ included.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "hem's source tarball, hem-${CPACK_PACKAGE_VERSION}.tar.gz, is made by "
                      "scripts/package, not by cpack")
endif()

# The .zip's DOS time stamps are written in local time: in UTC, they read the
# same wherever the package is made.
set(ENV{TZ} UTC)

# Every time stamp in a package is SOURCE_DATE_EPOCH when it is given, or
# else midnight UTC of the newest date in CHANGELOG.md: a time that the
# sources fix, the same in a clone and in an archive of the tree without its
# git history, so that two builds of one tree give the same packages.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  message(STATUS "hem: package time stamps from SOURCE_DATE_EPOCH, $ENV{SOURCE_DATE_EPOCH}")
else()
  file(READ ${CPACK_HEM_SOURCE_DIR}/CHANGELOG.md changelog)
  if(NOT changelog MATCHES "\n## [^ ]+ - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n")
    message(FATAL_ERROR "CHANGELOG.md has no entry of the form '## VERSION - YYYY-MM-DD'")
  endif()
  set(newest ${CMAKE_MATCH_1})
  execute_process(COMMAND date -u -d ${newest} +%s OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  message(STATUS "hem: package time stamps from CHANGELOG.md's newest date, ${newest}: ${epoch}")
endif()

# The .deb takes Debian's copyright file and changelog instead of LICENSE and
# CHANGELOG.md.
if(CPACK_GENERATOR STREQUAL "DEB")
  # hem needs the C library alone, at the newest GLIBC_ version that its calls
  # name. Read off the binary, this holds for a cross build too, where the
  # target's packages are not installed for dpkg-shlibdeps to ask.
  # readelf's field names are translated but in C.UTF-8.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LANGUAGE LC_ALL=C.UTF-8
                          ${CPACK_HEM_READELF} -V ${CPACK_HEM_BINARY_DIR}/hem
                  OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needed "${versions}")
  if(NOT needed)
    message(FATAL_ERROR "readelf -V names no GLIBC_ version that hem needs:\n${versions}")
  endif()
  set(newest 0)
  foreach(version IN LISTS needed)
    string(REPLACE "Name: GLIBC_" "" version ${version})
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_HEM_BINARY_DIR} ${CPACK_PACKAGE_NAME} Unspecified /
                                   ${CPACK_HEM_BINARY_DIR} ${CPACK_PACKAGE_NAME} debian /)
endif()
