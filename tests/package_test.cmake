# SPDX-License-Identifier: MIT
# The release packages hold what they should. Each is named for the packages'
# version, which the test works out from the source tree as it is now (on a
# commit after a release, a snapshot's), and the .deb's Version is that
# version. The .deb, unpacked into a scratch root, gives a hem that runs, its
# compressed man page and Debian's copyright file (LICENSE's holder and text,
# as Expat) and changelog; it depends on the C library at the newest version
# of the symbols that hem binds; every width and tab stop that its summary
# and description name is the packaged hem's; lintian finds nothing in it,
# pedantic and informational tags included. The .tar.gz holds the same
# program with LICENSE and CHANGELOG.md; the Windows .zip hem.exe, the very
# file that was built, LICENSE and a README.txt for Windows users, in ASCII
# within 80 columns and with CR LF line ends throughout. The members of each
# archive (of the .deb, its files) are in the order of their names, whatever
# order the file system listed them in.
set(scratch ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${scratch})

include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

run_tool(version ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -P ${SOURCE_DIR}/cmake/version.cmake)
string(STRIP "${version}" version)

# expect_package(OUTPUT NAME): the package NAME that cpack made, in OUTPUT.
function(expect_package output name)
  if(NOT EXISTS ${scratch}/${name})
    file(GLOB made RELATIVE ${scratch} ${scratch}/*.*)
    message(FATAL_ERROR "cpack made no ${name}, but ${made}: is the build configured for "
                        "another commit?")
  endif()
  set(${output} ${scratch}/${name} PARENT_SCOPE)
endfunction()

# expect_sorted(ARCHIVE): the members of ARCHIVE are in the order of their
# names' bytes.
function(expect_sorted archive)
  run_tool(listed ${CMAKE_COMMAND} -E tar tf ${archive})
  string(STRIP "${listed}" listed)
  string(REGEX REPLACE "/?\n" ";" members "${listed}")
  set(sorted ${members})
  list(SORT sorted)
  if(NOT members STREQUAL sorted)
    message(FATAL_ERROR "${archive} holds its members in the order ${members}, not by their "
                        "names")
  endif()
endfunction()

function(expect_files root)
  foreach(file ${ARGN})
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "the package lacks ${file}")
    endif()
  endforeach()
endfunction()

function(expect_no_files root)
  foreach(file ${ARGN})
    if(EXISTS ${root}/${file})
      message(FATAL_ERROR "the package should not hold ${file}")
    endif()
  endforeach()
endfunction()

function(unpack archive into)
  run_tool(out ${CMAKE_COMMAND} -E make_directory ${into})
  run_tool(out ${CMAKE_COMMAND} -E chdir ${into} ${CMAKE_COMMAND} -E tar xf ${archive})
endfunction()

run_tool(out cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${scratch})

if(WINDOWS)
  expect_package(zip hem-${version}-win64.zip)
  expect_sorted(${zip})
  unpack(${zip} ${scratch}/zip)
  file(GLOB top ${scratch}/zip/*)
  expect_files(${top} hem.exe README.txt LICENSE)
  expect_no_files(${top} README.md)
  # Both texts are for Notepad, which older Windows shows on one line
  # without CR, and for a console of 80 columns in any code page: ASCII, no
  # line wider than 80.
  string(REPEAT "[^\r\n]" 81 too_wide)
  foreach(text README.txt LICENSE)
    file(READ ${top}/${text} bytes HEX)
    string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
    string(REGEX MATCH "(^| )([^0][^ ]|0[^d]) 0a " bare_lf "${bytes}")
    if(bare_lf OR NOT bytes MATCHES "0d 0a $")
      message(FATAL_ERROR "${text} has a line that does not end in CR LF")
    endif()
    if(bytes MATCHES "(^| )([89a-f].|09)( |$)")
      message(FATAL_ERROR "${text} has a tab or a byte beyond ASCII")
    endif()
    file(READ ${top}/${text} content)
    if(content MATCHES "${too_wide}")
      message(FATAL_ERROR "${text} has a line wider than 80 columns")
    endif()
  endforeach()
  file(READ ${top}/README.txt readme)
  foreach(text "hem ${version} for Windows" "cmd /c \"hem < in.txt > out.txt\"" "$LASTEXITCODE"
               "%ERRORLEVEL%" "Ctrl-Z" "-AsByteStream -Raw | .\\hem > out.txt"
               "if errorlevel 1 (del folded.txt) else move /y folded.txt notes.txt"
               "cmd /c \"hem < notes.txt > folded.txt && move /y folded.txt notes.txt\""
               "$PSVersionTable.PSVersion" "cmd /c --% " "Format-Hex in.txt"
               "Get-Content -Encoding UTF8 out.txt" "Get-FileHash hem-${version}-win64.zip"
               "Advanced System Settings" "Copyright (c) ")
    string(FIND "${readme}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "README.txt does not say ${text}")
    endif()
  endforeach()
  file(SHA256 ${top}/hem.exe packed)
  file(SHA256 ${EXE} built)
  if(NOT packed STREQUAL built)
    message(FATAL_ERROR "the .zip's hem.exe is not the hem.exe that was built")
  endif()
  file(REMOVE_RECURSE ${scratch})
  return()
endif()

expect_package(tgz hem-${version}-Linux.tar.gz)
expect_sorted(${tgz})
unpack(${tgz} ${scratch}/tgz)
file(GLOB top ${scratch}/tgz/*)
expect_files(${top} bin/hem share/man/man1/hem.1.gz share/doc/hem/LICENSE share/doc/hem/CHANGELOG.md)
expect_no_files(${top} share/doc/hem/copyright share/doc/hem/changelog.gz)

skip_rest_without(dpkg "the checks of the .deb")

# The .deb is named for the architecture that it is built for.
if(NOT DEBIAN_ARCH)
  run_tool(DEBIAN_ARCH dpkg --print-architecture)
  string(STRIP ${DEBIAN_ARCH} DEBIAN_ARCH)
endif()
expect_package(deb hem_${version}_${DEBIAN_ARCH}.deb)
run_tool(field dpkg-deb -f ${deb} Version)
if(NOT field STREQUAL "${version}\n")
  message(FATAL_ERROR "the .deb's Version is ${field}, not the packages' version ${version}")
endif()
run_tool(out dpkg-deb -x ${deb} ${scratch}/root)
execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb} OUTPUT_FILE ${scratch}/data.tar
                COMMAND_ERROR_IS_FATAL ANY)
expect_sorted(${scratch}/data.tar)
set(doc usr/share/doc/hem)
expect_files(${scratch}/root usr/bin/hem usr/share/man/man1/hem.1.gz ${doc}/copyright
             ${doc}/changelog.gz)
expect_no_files(${scratch}/root ${doc}/LICENSE ${doc}/CHANGELOG.md)
expect_hem_runs(${scratch}/root/usr/bin/hem ${scratch})

# The .deb depends on the C library alone, at the newest version of the
# symbols that the packaged hem binds: apt must not install it where the C
# library is older.
run_tool(symbols ${READELF} --dyn-syms -W ${scratch}/root/usr/bin/hem)
string(REGEX MATCHALL "@GLIBC_[0-9.]+" versions "${symbols}")
set(newest 0)
foreach(version IN LISTS versions)
  string(REPLACE "@GLIBC_" "" version ${version})
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
run_tool(depends dpkg-deb -f ${deb} Depends)
if(NOT depends STREQUAL "libc6 (>= ${newest})\n")
  message(FATAL_ERROR "the .deb depends on '${depends}', not on libc6 (>= ${newest}), the "
                      "newest version of the C library's symbols that hem binds")
endif()

# Every width and tab stop that the .deb's summary and description name is
# the packaged hem's: the length of its first line of 200 bytes, and that
# over the tabs in its first line of 40 tabs. Column 0 is every line's start.
separate_arguments(runner UNIX_COMMAND "${RUNNER}")
string(REPEAT "x" 200 long)
string(REPEAT "\t" 40 tabs)
foreach(sample long tabs)
  file(WRITE ${scratch}/${sample} "${${sample}}")
  execute_process(COMMAND ${runner} ${scratch}/root/usr/bin/hem INPUT_FILE ${scratch}/${sample}
                  OUTPUT_VARIABLE folded COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${folded}" "\n" ${sample}_line)
endforeach()
math(EXPR tab_stop "${long_line} / ${tabs_line}")
run_tool(description dpkg-deb -f ${deb} Description)
string(REGEX REPLACE "[ \n]+" " " description "${description}")
string(REGEX MATCHALL "(^|[^a-z])(at|beyond|past|pass)( column)? [0-9]+" widths "${description}")
string(REGEX MATCHALL "every [0-9]+ columns|multiple of [0-9]+" tab_stops "${description}")
list(TRANSFORM widths REPLACE "[^0-9]" "")
list(TRANSFORM tab_stops REPLACE "[^0-9]" "")
list(REMOVE_ITEM widths 0)
list(REMOVE_DUPLICATES widths)
list(REMOVE_DUPLICATES tab_stops)
if(NOT widths STREQUAL long_line OR NOT tab_stops STREQUAL tab_stop)
  message(FATAL_ERROR "the .deb's description names widths '${widths}' and tab stops "
                      "'${tab_stops}', where hem folds at ${long_line} with tab stops every "
                      "${tab_stop}:\n${description}")
endif()

# Debian's machine-readable copyright file gives LICENSE's holder and text,
# under the name that Debian gives the MIT licence, Expat.
file(READ ${scratch}/root/${doc}/copyright copyright)
file(STRINGS ${LICENSE} holder REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REPLACE "Copyright (c) " "" holder "${holder}")
file(READ ${LICENSE} licence)
string(REGEX REPLACE "^.*\n(Permission)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: ([^\n]+)\nLicense: Expat\n(.*)$")
  message(FATAL_ERROR "the copyright file has no 'Files: *' paragraph with a Copyright line "
                      "and 'License: Expat':\n${copyright}")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|\n) \\.(\n|$)" "\\1\\2" text "${CMAKE_MATCH_2}")
string(REGEX REPLACE "(^|\n) " "\\1" text "${text}")
string(STRIP "${text}" text)
if(NOT copyright_holder STREQUAL holder OR NOT text STREQUAL licence)
  message(FATAL_ERROR "the copyright file's holder or licence text is not LICENSE's:\n"
                      "${copyright}")
endif()
skip_rest_without(lintian "lintian's check of the .deb")
# lintian warns about being run as root, as CI does; the package is only read.
# What it puts in TMPDIR goes with a folder of the test's own: the scratch
# folder, or, where that path has a letter beyond ASCII, under which lintian
# cannot open its own files, one in /tmp that goes as soon as lintian ends.
if(scratch MATCHES "^[ -~]*$")
  set(lintian_tmp ${scratch}/tmp)
  file(MAKE_DIRECTORY ${lintian_tmp})
else()
  run_tool(lintian_tmp mktemp -d /tmp/hem-lintian-XXXXXX)
  string(STRIP "${lintian_tmp}" lintian_tmp)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${lintian_tmp}
                        ${LINTIAN} --allow-root -I -E --pedantic ${deb}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE ${lintian_tmp})
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "lintian on ${deb} (${status}):\n${out}")
endif()

file(REMOVE_RECURSE ${scratch})
