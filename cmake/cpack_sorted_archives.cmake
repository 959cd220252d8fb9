# SPDX-License-Identifier: MIT
# Run by cpack once it has made a package, before it puts it in its place.
# cpack puts the files of a .tar.gz or a .zip in the order in which the file
# system lists each folder, which differs from one file system to the next:
# the archive is made again from the same staged files, in the order of
# their names. The time stamps are SOURCE_DATE_EPOCH, as cpack's own, and
# the owner the same (root, under fakeroot). The archive holds files alone,
# no folder entries: `cmake -E tar`, given a folder, takes everything in it
# in the order that the file system lists it. The .deb's members are in the
# order of their names already.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
set(flags_TGZ z)  # gzip
set(formats_TGZ paxr)  # cpack's own formats
set(formats_ZIP zip)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${CPACK_TOPLEVEL_DIRECTORY}
     ${CPACK_TEMPORARY_DIRECTORY}/*)
list(SORT files)  # by the bytes of their names, whatever the locale
list(GET CPACK_PACKAGE_FILES 0 archive)
file(REMOVE ${archive})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar c${flags_${CPACK_GENERATOR}}f ${archive}
                        --format=${formats_${CPACK_GENERATOR}} ${files}
                WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
