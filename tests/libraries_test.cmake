# SPDX-License-Identifier: MIT
# hem loads nothing but the C runtime: no C++ standard library at run time.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
run_tool(dynamic ${READELF} -d ${EXE})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE ".*\\[(.+)\\]" "\\1")
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "hem needs ${needed}, not just libc.so.6")
endif()
