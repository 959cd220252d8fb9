# SPDX-License-Identifier: MIT
# LICENSE's copyright line, which every package and hem.exe's version
# resource take, covers the year of the newest release in CHANGELOG.md.
file(READ ${CHANGELOG} changelog)
if(NOT changelog MATCHES "\n## [^ ]+ - ([0-9][0-9][0-9][0-9])-[0-9][0-9]-[0-9][0-9]\n")
  message(FATAL_ERROR "${CHANGELOG} has no entry of the form '## VERSION - YYYY-MM-DD'")
endif()
set(released ${CMAKE_MATCH_1})
if(NOT COPYRIGHT MATCHES "^Copyright \\(c\\) ([0-9][0-9][0-9][0-9]-)?${released} ")
  message(FATAL_ERROR "LICENSE's copyright line does not end its years with ${released}, the "
                      "year of the newest release: ${COPYRIGHT}")
endif()
