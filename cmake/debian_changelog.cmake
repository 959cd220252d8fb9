# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md in the form of a Debian changelog, compressed as Debian
# does (gzip -9n), for the .deb. Each "## VERSION - YYYY-MM-DD" section
# becomes one entry; "- " items become "  * " items, their continuation lines
# keep their indent. The newest entry must be VERSION, so that a release
# cannot be packaged without its changelog.
#
# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog.gz -DPACKAGE=hem
#       -DVERSION=1.0.0 -DCONTACT="name <address>" -DGZIP=gzip -P debian_changelog.cmake
cmake_minimum_required(VERSION 3.25)

set(entries "")
set(entry "")
set(version "")
function(close_entry)
  if(version)
    string(STRIP "${entry}" body)
    # date -R writes the RFC 5322 form Debian asks for, in English whatever the locale.
    execute_process(COMMAND date -u -R -d "${date}" OUTPUT_VARIABLE stamp
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND entries "${PACKAGE} (${version}) unstable; urgency=medium\n\n  ${body}\n\n"
                          " -- ${CONTACT}  ${stamp}\n\n")
    set(entries "${entries}" PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS "${CHANGELOG}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    close_entry()
    if(NOT entries AND NOT CMAKE_MATCH_1 STREQUAL VERSION)
      message(FATAL_ERROR "${CHANGELOG}: the newest entry is ${CMAKE_MATCH_1}, not ${VERSION}")
    endif()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    set(entry "")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${CHANGELOG}: '${line}' is not of the form '## VERSION - YYYY-MM-DD'")
  elseif(version)
    string(REGEX REPLACE "^- " "* " line "${line}")
    if(line STREQUAL "")
      string(APPEND entry "\n")
    else()
      string(APPEND entry "\n  ${line}")
    endif()
  endif()
endforeach()
close_entry()
if(NOT entries)
  message(FATAL_ERROR "${CHANGELOG} has no entry of the form '## VERSION - YYYY-MM-DD'")
endif()

string(STRIP "${entries}" entries)
get_filename_component(plain "${OUTPUT}" NAME_WLE)
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(WRITE "${directory}/${plain}" "${entries}\n")
execute_process(COMMAND "${GZIP}" -9n -c "${directory}/${plain}" OUTPUT_FILE "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
