# SPDX-License-Identifier: MIT
# cmake/version.cmake gives the packages' version of a tree: in a clone of a
# history of its own, X.Y.Z on the commit that dated X.Y.Z in CHANGELOG.md
# (and while that date is not committed yet), X.Y.Z+gitYYYYMMDD.HHHHHHH on a
# later commit, with the commit's date in UTC and its hash, whatever the
# time zone, also in a shallow clone; .tarball-version's in a tree that has
# one, which must be of X.Y.Z; X.Y.Z in a tree with neither; and a clone
# whose CHANGELOG.md does not date X.Y.Z has none.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)
set(scratch ${BUILD_DIR}/version-test)
file(REMOVE_RECURSE ${scratch})
set(repo ${scratch}/repo)
file(MAKE_DIRECTORY ${repo})
# The tree's own time zone is far from UTC; no configuration of the user's
# (signed commits, say) reaches git.
set(ENV{TZ} Pacific/Kiritimati)
set(ENV{GIT_CONFIG_NOSYSTEM} 1)
set(ENV{GIT_CONFIG_GLOBAL} /dev/null)
set(git ${GIT} -C ${repo} -c user.name=hem -c user.email=hem@example.org)
run_tool(out ${git} init -q)

# commit(DATE CMAKE_VERSION CHANGELOG): a commit of a tree of that version
# and changelog, at DATE; the date in CHANGELOG as "## VERSION - DATE".
function(commit date version changelog)
  file(WRITE ${repo}/CMakeLists.txt "project(hem VERSION ${version} LANGUAGES CXX)\n")
  file(WRITE ${repo}/CHANGELOG.md "# Changelog\n\n${changelog}")
  run_tool(out ${git} add -A)
  run_tool(out ${CMAKE_COMMAND} -E env GIT_AUTHOR_DATE=${date} GIT_COMMITTER_DATE=${date}
           ${git} commit -q -m "a change")
endfunction()

# expect_version(TREE EXPECTED): TREE's version is EXPECTED.
function(expect_version tree expected)
  run_tool(version ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${SOURCE_DIR}/cmake/version.cmake)
  string(STRIP "${version}" version)
  if(NOT version STREQUAL expected)
    message(FATAL_ERROR "the version of ${tree} is ${version}, not ${expected}")
  endif()
endfunction()

# expect_no_version(TREE MESSAGE): TREE has no version, for the reason MESSAGE.
function(expect_no_version tree said)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree}
                          -P ${SOURCE_DIR}/cmake/version.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps its messages at a width of its own, wherever the paths in
  # them bring the words.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  string(FIND "${out}" "${said}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the version of ${tree} is not refused with '${said}': ${out}")
  endif()
endfunction()

set(before "## 1.0.0 - 2026-01-01\n\n- the first\n")
commit(2026-03-01T12:00:00+00:00 2.0.0 "## Unreleased\n\n- the second\n\n${before}")
expect_no_version(${repo} "'## 2.0.0 - YYYY-MM-DD'")
# 2026-03-05 01:00 in UTC+14 is still 2026-03-04 in UTC.
set(release "## 2.0.0 - 2026-03-04\n\n- the second\n\n${before}")
commit(2026-03-05T01:00:00+14:00 2.0.0 "${release}")
run_tool(released ${git} rev-parse HEAD)
string(STRIP ${released} released)
expect_version(${repo} 2.0.0)
# 2026-03-07 01:00 in UTC+13 is 2026-03-06 in UTC, and 2026-03-07 again in
# the tree's own time zone.
commit(2026-03-07T01:00:00+13:00 2.0.0 "## Unreleased\n\n- the third\n\n${release}")
run_tool(hash ${git} rev-parse HEAD)
string(STRIP ${hash} hash)
string(SUBSTRING ${hash} 0 7 short)
expect_version(${repo} 2.0.0+git20260306.${short})
run_tool(out ${GIT} clone -q --depth 1 file://${repo} ${scratch}/shallow)
expect_version(${scratch}/shallow 2.0.0+git20260306.${short})
# The release being made: its date in the work tree, not yet committed.
file(WRITE ${repo}/CMakeLists.txt "project(hem VERSION 2.1.0 LANGUAGES CXX)\n")
file(WRITE ${repo}/CHANGELOG.md "# Changelog\n\n## 2.1.0 - 2026-04-01\n\n- the third\n\n${release}")
expect_version(${repo} 2.1.0)
run_tool(out ${git} checkout -q -f ${released})
expect_version(${repo} 2.0.0)

# A tree without git, as the source tarball unpacks.
file(MAKE_DIRECTORY ${scratch}/unpacked)
file(COPY ${repo}/CMakeLists.txt ${repo}/CHANGELOG.md DESTINATION ${scratch}/unpacked)
expect_version(${scratch}/unpacked 2.0.0)
file(WRITE ${scratch}/unpacked/.tarball-version "2.0.0+git20260306.${short}\n")
expect_version(${scratch}/unpacked 2.0.0+git20260306.${short})
file(WRITE ${scratch}/unpacked/.tarball-version "1.9.9\n")
expect_no_version(${scratch}/unpacked "says '1.9.9'")
# .tarball-version wins over a history of another's, into which the
# tarball was committed.
file(WRITE ${repo}/.tarball-version "2.0.0+git20260306.${short}\n")
expect_version(${repo} 2.0.0+git20260306.${short})
file(REMOVE_RECURSE ${scratch})
