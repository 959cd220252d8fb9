# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md in the form of a Debian changelog, compressed as Debian
# does (gzip -9n), for the .deb: what changed in hem and its package, for
# those who install it. Each "## VERSION - YYYY-MM-DD" section becomes one
# entry; "- " items become "  * " items, their continuation lines keep their
# indent. A section's "### For contributors" part, on the tests and tools,
# is left out, and so is an "## Unreleased" section at the top, which no
# package holds yet. The newest entry must be VERSION, so that a release
# cannot be packaged without its changelog.
#
# A snapshot's VERSION, X.Y.Z+gitYYYYMMDD.HHHHHHH (cmake/version.cmake),
# gets an entry of its own above X.Y.Z's, dated YYYY-MM-DD, which holds the
# users' part of "## Unreleased": what the snapshot has beyond X.Y.Z.
#
# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog.gz -DPACKAGE=hem
#       -DVERSION=1.0.0 -DCONTACT="name <address>" -DGZIP=gzip -P debian_changelog.cmake
cmake_minimum_required(VERSION 3.25)

set(entries "")
set(entry "")
set(version "")
set(skipped OFF)  # in a part that the .deb leaves out
set(index -1)  # of the entry being read, 0 the newest
set(dates "")  # of every entry, newest first
set(released ${VERSION})  # the version of the newest section
if(VERSION MATCHES "^(.+)\\+git([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9])\\.([0-9a-f]+)$")
  set(released ${CMAKE_MATCH_1})
  set(version ${VERSION})
  set(date "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
  set(entry "\n  * A snapshot of hem after ${released}, made from commit ${CMAKE_MATCH_5}.")
  list(APPEND dates ${date})
  set(index 0)
  set(skipped ON)  # until its "## Unreleased"
endif()
set(above ${index})  # the index above the first section
math(EXPR first "${above} + 1")  # the first section's
function(close_entry)
  if(version)
    string(STRIP "${entry}" body)
    # Each entry must be newer than the one below it, so entries of one day
    # are stamped a second apart, the oldest of them at midnight UTC.
    list(SUBLIST dates ${index} -1 same_day)
    list(FILTER same_day INCLUDE REGEX "^${date}$")
    list(LENGTH same_day seconds)
    execute_process(COMMAND date -u -d "${date}" +%s OUTPUT_VARIABLE midnight
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR time "${midnight} + ${seconds} - 1")
    # date -R writes the RFC 5322 form Debian asks for, in English whatever the locale.
    execute_process(COMMAND date -u -R -d "@${time}" OUTPUT_VARIABLE stamp
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND entries "${PACKAGE} (${version}) unstable; urgency=medium\n\n  ${body}\n\n"
                          " -- ${CONTACT}  ${stamp}\n\n")
    set(entries "${entries}" PARENT_SCOPE)
  endif()
endfunction()

set(heading "^## ([^ ]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
# The file is read whole and taken a line at a time as plain strings: as a
# CMake list, its semicolons would split lines and a bracket would join them.
file(READ "${CHANGELOG}" text)
string(REGEX MATCHALL "\n## [^\n]+" headings "\n${text}")
foreach(line IN LISTS headings)
  string(SUBSTRING "${line}" 1 -1 line)
  if(line MATCHES "${heading}")
    list(APPEND dates "${CMAKE_MATCH_2}")
  endif()
endforeach()
string(APPEND text "\n")
while(NOT text STREQUAL "")
  string(FIND "${text}" "\n" end)
  string(SUBSTRING "${text}" 0 ${end} line)
  math(EXPR next "${end} + 1")
  string(SUBSTRING "${text}" ${next} -1 text)
  if(line MATCHES "${heading}")
    close_entry()
    math(EXPR index "${index} + 1")
    if(index EQUAL first AND NOT CMAKE_MATCH_1 STREQUAL released)
      message(FATAL_ERROR "${CHANGELOG}: the newest entry is ${CMAKE_MATCH_1}, not ${released}")
    endif()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    set(entry "")
    set(skipped OFF)
  elseif(line STREQUAL "## Unreleased" AND index EQUAL above)
    # A snapshot holds it; a release holds none of it.
    if(NOT released STREQUAL VERSION)
      set(skipped OFF)
    else()
      set(skipped ON)
    endif()
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${CHANGELOG}: '${line}' is not of the form '## VERSION - YYYY-MM-DD'"
                        " (or '## Unreleased', above them all)")
  elseif(line STREQUAL "### For contributors")
    set(skipped ON)
  elseif(line MATCHES "^###")
    message(FATAL_ERROR "${CHANGELOG}: '${line}' is not '### For contributors'")
  elseif(version AND NOT skipped)
    string(REGEX REPLACE "^- " "* " line "${line}")
    if(line STREQUAL "")
      string(APPEND entry "\n")
    else()
      string(APPEND entry "\n  ${line}")
    endif()
  endif()
endwhile()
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
