# SPDX-License-Identifier: MIT
# A changelog in Debian's form keeps every byte of its items: letters beyond
# ASCII, semicolons, brackets, backslashes and text that looks like CMake's
# own. Entries of one day are stamped a second apart, the oldest at midnight.
# What is unreleased, and what is for contributors, stays out; a snapshot's
# own entry, above them, holds what is unreleased for users.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

set(scratch ${BUILD_DIR}/debian-changelog-test)
file(REMOVE_RECURSE ${scratch})
file(WRITE ${scratch}/CHANGELOG.md [==[
# Changelog

Text before the first entry is left out.

## Unreleased

- not in any package yet

### For contributors

- nor this

## 2.0.0 - 2026-03-04

- café — déjà vu; naïve [see below
  a second line; with ] and [[ and \n and \ and ${NOT_EXPANDED} and $ENV{HOME}

- an item after an empty line;;

### For contributors

- a new test step, which users of the package do not meet
## 1.1.0 - 2026-03-04

- the older entry of the same day: [bracket]
## 1.0.0 - 2025-12-31

- the first
]==])
run_tool(out ${CMAKE_COMMAND} -DCHANGELOG=${scratch}/CHANGELOG.md
         -DOUTPUT=${scratch}/changelog.gz -DPACKAGE=hem -DVERSION=2.0.0
         "-DCONTACT=The Maintainer <maintainer@example.org>" -DGZIP=${GZIP}
         -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/debian_changelog.cmake)
file(READ ${scratch}/changelog made)
set(expected [==[
hem (2.0.0) unstable; urgency=medium

  * café — déjà vu; naïve [see below
    a second line; with ] and [[ and \n and \ and ${NOT_EXPANDED} and $ENV{HOME}

  * an item after an empty line;;

 -- The Maintainer <maintainer@example.org>  Wed, 04 Mar 2026 00:00:01 +0000

hem (1.1.0) unstable; urgency=medium

  * the older entry of the same day: [bracket]

 -- The Maintainer <maintainer@example.org>  Wed, 04 Mar 2026 00:00:00 +0000

hem (1.0.0) unstable; urgency=medium

  * the first

 -- The Maintainer <maintainer@example.org>  Wed, 31 Dec 2025 00:00:00 +0000
]==])
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "the Debian changelog is\n${made}\nnot\n${expected}")
endif()
run_tool(out ${GZIP} -cd ${scratch}/changelog.gz)
if(NOT out STREQUAL made)
  message(FATAL_ERROR "changelog.gz does not hold the changelog")
endif()

run_tool(out ${CMAKE_COMMAND} -DCHANGELOG=${scratch}/CHANGELOG.md
         -DOUTPUT=${scratch}/changelog.gz -DPACKAGE=hem -DVERSION=2.0.0+git20260304.0abcdef
         "-DCONTACT=The Maintainer <maintainer@example.org>" -DGZIP=${GZIP}
         -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/debian_changelog.cmake)
file(READ ${scratch}/changelog snapshot)
set(expected_snapshot [==[
hem (2.0.0+git20260304.0abcdef) unstable; urgency=medium

  * A snapshot of hem after 2.0.0, made from commit 0abcdef.

  * not in any package yet

 -- The Maintainer <maintainer@example.org>  Wed, 04 Mar 2026 00:00:02 +0000

]==])
if(NOT snapshot STREQUAL "${expected_snapshot}${expected}")
  message(FATAL_ERROR "the snapshot's Debian changelog is\n${snapshot}\nnot\n"
                      "${expected_snapshot}${expected}")
endif()
file(REMOVE_RECURSE ${scratch})
