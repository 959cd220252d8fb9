# SPDX-License-Identifier: MIT
# LICENSE's copyright line, which every package and hem.exe's version
# resource take, covers the year of the newest release in CHANGELOG.md.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
newest_release(released ${CHANGELOG})
string(SUBSTRING ${released} 0 4 year)
if(NOT COPYRIGHT MATCHES "^Copyright \\(c\\) ([0-9][0-9][0-9][0-9]-)?${year} ")
  message(FATAL_ERROR "LICENSE's copyright line does not end its years with ${year}, the "
                      "year of the newest release: ${COPYRIGHT}")
endif()
