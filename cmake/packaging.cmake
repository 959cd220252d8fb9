# SPDX-License-Identifier: MIT
# What hem installs, and its release packages: a .deb and a .tar.gz on Linux,
# a .zip for Windows. The .deb carries the licence and the changelog in
# Debian's forms, the .tar.gz and an install carry LICENSE and CHANGELOG.md. Package time stamps come from
# SOURCE_DATE_EPOCH, or else from the newest date in CHANGELOG.md
# (cmake/cpack_options.cmake).
set(HEM_PACKAGE_CONTACT "hem maintainers <maintainers@example.org>" CACHE STRING
    "The .deb's maintainer, as 'name <address>': a packager sets their own")

if(WIN32)
  install(TARGETS hem DESTINATION .)
  # The readme of the .zip is for someone who opens it in Notepad: plain
  # text with CR LF line ends, without the licence line of our sources.
  file(READ docs/windows-readme.txt readme)
  string(REGEX REPLACE "^SPDX-License-Identifier: MIT\n\n" "" readme "${readme}")
  # Its title, which names the packages' version, is underlined to its length.
  string(LENGTH "hem ${HEM_PACKAGE_VERSION} for Windows" length)
  string(REPEAT "=" ${length} HEM_README_RULE)
  file(CONFIGURE OUTPUT README.txt CONTENT "${readme}" @ONLY NEWLINE_STYLE DOS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/windows-readme.txt)
  # So is LICENSE beside it.
  file(READ LICENSE licence)
  file(CONFIGURE OUTPUT LICENSE CONTENT "${licence}" @ONLY NEWLINE_STYLE DOS)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS hem)

  # The man page and the Debian changelog, compressed as Debian does: gzip -9n
  # leaves no name or time stamp in the file.
  find_program(GZIP gzip REQUIRED)
  add_custom_command(OUTPUT hem.1.gz
    COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/hem.1 > hem.1.gz
    DEPENDS docs/hem.1 VERBATIM)
  add_custom_target(documents ALL DEPENDS hem.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/hem.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # The changelog names the package contact in every entry, as the copyright
  # file and the .deb's control file do: all three are written when the tree
  # is configured, so that a new contact reaches them all, even when cpack
  # follows the configure without a build. A change to CHANGELOG.md
  # configures the tree again.
  execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
                  -DOUTPUT=${PROJECT_BINARY_DIR}/changelog.gz -DPACKAGE=${PROJECT_NAME}
                  -DVERSION=${HEM_PACKAGE_VERSION} -DCONTACT=${HEM_PACKAGE_CONTACT} -DGZIP=${GZIP}
                  -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               CHANGELOG.md cmake/debian_changelog.cmake)

  # Debian's machine-readable copyright file, with the licence text of LICENSE.
  file(READ LICENSE licence)
  string(REGEX REPLACE "^.*\n(Permission)" "\\1" licence "${licence}")
  string(STRIP "${licence}" licence)
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence " ${licence}")
  string(REPLACE "Copyright (c) " "" holder "${HEM_COPYRIGHT}")
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${HEM_PACKAGE_CONTACT}

Files: *
Copyright: ${holder}
License: Expat
${licence}
")
  # Those go into the .deb alone; cmake --install and the .tar.gz take the
  # licence and the changelog as they are, which any system can read.
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
  set(CPACK_GENERATOR DEB TGZ)
endif()

# Every package's name and the .deb's Version: cmake/version.cmake's.
set(CPACK_PACKAGE_VERSION ${HEM_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${HEM_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION "hem copies standard input to standard output and inserts a
line feed wherever a line would pass 80 columns, counting tab stops every 8
columns and letting a carriage return bring the count back to column 0. No
byte is dropped, altered or moved, and nothing is appended at the end. hem
takes no options, prints no messages, and tells through its exit status alone
whether reading, writing and the final flush of the output succeeded.")
# hem.exe is linked stripped: strip would give it a link time stamp.
if(NOT WIN32)
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
if(HEM_DEBIAN_ARCH)  # a cross build names its target; natively, dpkg tells
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HEM_DEBIAN_ARCH})
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_directory_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_sorted_archives.cmake)
# Read by cpack_options.cmake, which runs when the packages are made.
set(CPACK_HEM_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_HEM_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_HEM_READELF ${CMAKE_READELF})
include(CPack)
