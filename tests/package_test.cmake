# SPDX-License-Identifier: MIT
# The release packages hold what they should. The .deb, unpacked into a
# scratch root, gives a hem that runs, its compressed man page and Debian's
# copyright file (LICENSE's holder and text, as Expat) and changelog; it
# depends on the C library at the newest version of the symbols that hem
# binds; lintian finds nothing in it, pedantic and informational tags
# included. The .tar.gz holds the same program with
# LICENSE and CHANGELOG.md; the Windows .zip hem.exe, the very file that was
# built, LICENSE and a README.txt for Windows users, in ASCII within 80
# columns and with CR LF line ends throughout.
set(scratch ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${scratch})

include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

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
  file(GLOB zip ${scratch}/hem-*-win64.zip)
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
  foreach(text "hem ${VERSION} for Windows" "cmd /c \"hem < in.txt > out.txt\"" "$LASTEXITCODE"
               "%ERRORLEVEL%" "Ctrl-Z" "-AsByteStream -Raw | .\\hem > out.txt"
               "if errorlevel 1 (del folded.txt) else move /y folded.txt notes.txt"
               "cmd /c \"hem < notes.txt > folded.txt && move /y folded.txt notes.txt\""
               "$PSVersionTable.PSVersion" "cmd /c --% " "Format-Hex in.txt"
               "Get-Content -Encoding UTF8 out.txt" "Get-FileHash hem-${VERSION}-win64.zip"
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

# The .deb is named for the architecture that it is built for.
if(NOT DEBIAN_ARCH)
  run_tool(DEBIAN_ARCH dpkg --print-architecture)
  string(STRIP ${DEBIAN_ARCH} DEBIAN_ARCH)
endif()
file(GLOB deb ${scratch}/hem_*_${DEBIAN_ARCH}.deb)
if(NOT deb)
  file(GLOB made ${scratch}/*.deb)
  message(FATAL_ERROR "no hem_<version>_${DEBIAN_ARCH}.deb, but ${made}")
endif()
run_tool(out dpkg-deb -x ${deb} ${scratch}/root)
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

file(GLOB tgz ${scratch}/hem-*-Linux.tar.gz)
unpack(${tgz} ${scratch}/tgz)
file(GLOB top ${scratch}/tgz/*)
expect_files(${top} bin/hem share/man/man1/hem.1.gz share/doc/hem/LICENSE share/doc/hem/CHANGELOG.md)
expect_no_files(${top} share/doc/hem/copyright share/doc/hem/changelog.gz)
file(REMOVE_RECURSE ${scratch})
