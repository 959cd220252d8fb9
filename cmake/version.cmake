# SPDX-License-Identifier: MIT
# The version of hem's packages, worked out in this one place: the .deb's
# Version, every package's file name and the source tarball's name and top
# folder take it.
#
# - From a source tarball: its .tarball-version, which the tarball is made with.
# - From a git clone: the project's version X.Y.Z on the release commit, the
#   commit that added CHANGELOG.md's heading "## X.Y.Z - YYYY-MM-DD" (also
#   while that heading is not committed yet, as the release is being made);
#   on any other commit X.Y.Z+gitYYYYMMDD.HHHHHHH, the commit's own date in
#   UTC and the first 7 hex digits of its hash, which sorts after X.Y.Z and
#   before the next release, and which two builds on different days share.
# - From a tree with neither (one made by git archive): X.Y.Z.
#
#   cmake -DSOURCE_DIR=DIR -P cmake/version.cmake      prints the version
#   include(cmake/version.cmake)                        (in CMakeLists.txt)
#
# Included, it sets HEM_PACKAGE_VERSION and makes the configure run again
# when the files that it read change: a new commit configures anew.
cmake_minimum_required(VERSION 3.25)

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${SOURCE_DIR}/CMakeLists.txt project REGEX "^project\\(hem VERSION ")
  string(REGEX REPLACE "^project\\(hem VERSION ([0-9.]+) .*" "\\1" PROJECT_VERSION "${project}")
else()
  set(SOURCE_DIR ${PROJECT_SOURCE_DIR})
endif()

# The git clone's commit, when the tree has one: (hash, date in UTC).
function(last_commit output)
  set(${output} "" PARENT_SCOPE)
  if(NOT EXISTS ${SOURCE_DIR}/.git)
    return()
  endif()
  if(NOT HEM_GIT)
    message(FATAL_ERROR "${SOURCE_DIR} is a git clone, and its version needs git, which is "
                        "not installed")
  endif()
  execute_process(COMMAND ${git} log -1 "--format=%H;%cd" --date=format-local:%Y%m%d HEAD
                  RESULT_VARIABLE status OUTPUT_VARIABLE commit ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)  # else a repository without a commit yet
    set(${output} "${commit}" PARENT_SCOPE)
  endif()
endfunction()

# git_path(OUTPUT PATH): the absolute path of PATH in the clone's git folder.
function(git_path output path)
  execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path ${path}
                  OUTPUT_VARIABLE absolute OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(${output} ${absolute} PARENT_SCOPE)
endfunction()

# A checkout that another user owns (sudo's caller) is read all the same;
# the commit's date is written in UTC.
find_program(HEM_GIT git)
set(git ${CMAKE_COMMAND} -E env TZ=UTC ${HEM_GIT} -c safe.directory=${SOURCE_DIR}
        -C ${SOURCE_DIR})
set(read "")  # the files that the version was read from
if(EXISTS ${SOURCE_DIR}/.tarball-version)
  file(STRINGS ${SOURCE_DIR}/.tarball-version version LIMIT_COUNT 1)
  if(NOT version MATCHES "^${PROJECT_VERSION}(\\+git[0-9]+\\.[0-9a-f]+)?$")
    message(FATAL_ERROR "${SOURCE_DIR}/.tarball-version says '${version}', which is not "
                        "the project's version ${PROJECT_VERSION} or a snapshot of it")
  endif()
  list(APPEND read ${SOURCE_DIR}/.tarball-version)
else()
  last_commit(commit)
  if(NOT commit)
    set(version ${PROJECT_VERSION})
  else()
    list(GET commit 0 hash)
    list(GET commit 1 date)
    file(READ ${SOURCE_DIR}/CHANGELOG.md changelog)
    string(REPLACE "." "\\." escaped ${PROJECT_VERSION})
    if(NOT changelog MATCHES "\n(## ${escaped} - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n")
      message(FATAL_ERROR "CHANGELOG.md has no heading '## ${PROJECT_VERSION} - YYYY-MM-DD' "
                          "of the project's version")
    endif()
    execute_process(COMMAND ${git} log -1 --format=%H -S${CMAKE_MATCH_1} HEAD -- CHANGELOG.md
                    OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    # In a shallow clone the oldest commit seems to add every line: whether
    # it is the release cannot be told there, and it counts as a snapshot.
    git_path(shallow shallow)
    set(cut "")
    if(EXISTS ${shallow})
      file(STRINGS ${shallow} cut)
    endif()
    if((release STREQUAL hash AND NOT release IN_LIST cut) OR release STREQUAL "")
      set(version ${PROJECT_VERSION})
    else()
      string(SUBSTRING ${hash} 0 7 short)
      set(version ${PROJECT_VERSION}+git${date}.${short})
    endif()
    # A commit, a checkout or a new branch changes one of these.
    execute_process(COMMAND ${git} symbolic-ref -q HEAD OUTPUT_VARIABLE branch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    foreach(path HEAD logs/HEAD packed-refs ${branch})
      git_path(path ${path})
      if(EXISTS ${path})
        list(APPEND read ${path})
      endif()
    endforeach()
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
else()
  set(HEM_PACKAGE_VERSION ${version})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${read})
  message(STATUS "hem: the packages' version is ${version}")
endif()
