# SPDX-License-Identifier: MIT
# The man page renders without a single warning, names the project's version,
# and bears the date of the newest release in CHANGELOG.md. A build without
# groff (HEM_TESTS_MAY_SKIP) leaves out the rendering.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"hem ${VERSION}\"")
  message(FATAL_ERROR "${PAGE} is for another version than ${VERSION}: ${title}")
endif()
newest_release(released ${CHANGELOG})
if(NOT title MATCHES "^\\.TH HEM 1 ${released} ")
  message(FATAL_ERROR "${PAGE} is not dated ${released}, as the newest release is: ${title}")
endif()
skip_rest_without(groff-base "the rendering with groff")
run_tool(out ${GROFF} -man -ww -z ${PAGE})
if(NOT out STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}:\n${out}")
endif()
