# SPDX-License-Identifier: MIT
# Run by cpack for each package it makes.

# Every time stamp in a package is SOURCE_DATE_EPOCH, or else the time of the
# last commit, so that two builds of one commit give the same packages.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_HEM_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_time)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()

# The .deb takes Debian's copyright file and changelog; the archives take LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(components Unspecified debian)
  # hem needs the C library alone, at the newest GLIBC_ version that its calls
  # name. Read off the binary, this holds for a cross build too, where the
  # target's packages are not installed for dpkg-shlibdeps to ask.
  execute_process(COMMAND ${CPACK_HEM_READELF} -V ${CPACK_HEM_BINARY_DIR}/hem
                  OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needed "${versions}")
  set(newest 0)
  foreach(version IN LISTS needed)
    string(REPLACE "Name: GLIBC_" "" version ${version})
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(components Unspecified license)
endif()
if(components)
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(component IN LISTS components)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_HEM_BINARY_DIR} ${CPACK_PACKAGE_NAME} ${component} /)
  endforeach()
endif()
