# SPDX-License-Identifier: MIT
# The built hem has what Debian's hardening asks for: position-independent,
# relocations read-only with every symbol bound at start, a stack that is not
# executable, and, with CET (ON for x86 processors, whatever the compiler
# said when the build was configured), control-flow protection: compiled
# with -fcf-protection, an end-branch mark where main may be reached
# indirectly, and the object's IBT and SHSTK properties. An object of LLVM
# bitcode (clang's link-time optimisation) has no such properties yet: the
# flag and the mark are checked, and the shadow stack, which leaves no mark
# in the code, is said to be unchecked. hem has no buffer on its stack and
# calls no function that fortification replaces, so for the stack protector
# and _FORTIFY_SOURCE the binary shows nothing: the compile command of
# main.cpp, as this build runs it, is checked instead, with the
# fortification level at 2 or more.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

function(expect text pattern said)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${said}")
  endif()
endfunction()

# So are the other programs of the build (OTHERS), as a distribution's log
# checker asks of every program that its build links.
foreach(program ${EXE} ${OTHERS})
  get_filename_component(name ${program} NAME)
  run_tool(header ${READELF} -hW ${program})
  run_tool(dynamic ${READELF} -dW ${program})
  run_tool(segments ${READELF} -lW ${program})
  expect("${header}" "Type: +DYN" "${name} is not position-independent (ELF type)")
  expect("${dynamic}" "FLAGS_1\\)[^\n]* PIE" "${name} is not position-independent (FLAGS_1)")
  expect("${segments}" "GNU_RELRO" "${name} is not linked with RELRO")
  expect("${dynamic}" "BIND_NOW" "${name} is not linked with BIND_NOW")
  expect("${segments}" "GNU_STACK[^\n]* RW  " "${name} is not given a non-executable stack")
endforeach()

file(READ ${COMPILE_COMMANDS} database)
string(JSON count LENGTH "${database}")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON file GET "${database}" ${index} file)
  if(file MATCHES "/src/main\\.cpp$")
    string(JSON command GET "${database}" ${index} command)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "${COMPILE_COMMANDS} has no command for src/main.cpp")
endif()
expect("${command}" " -fstack-protector-strong( |$)"
       "hem is not compiled with -fstack-protector-strong")
# The level is ours, 2, or the one that the caller's flags set instead, as
# -D_FORTIFY_SOURCE=N or -Wp,-D_FORTIFY_SOURCE=N.
string(REGEX MATCHALL "[ ,]-D_FORTIFY_SOURCE=[0-9]+" levels "${command}")
if(NOT levels)
  message(FATAL_ERROR "hem is not compiled with _FORTIFY_SOURCE: ${command}")
endif()
foreach(level IN LISTS levels)
  string(REGEX REPLACE ".*=" "" level "${level}")
  if(level LESS 2)
    message(FATAL_ERROR "hem is compiled with _FORTIFY_SOURCE=${level}, not 2 or more: ${command}")
  endif()
endforeach()

if(CET)
  expect("${command}" " -fcf-protection( |$)" "hem is not compiled with -fcf-protection")
  file(READ ${OBJECT} magic LIMIT 4 HEX)
  if(magic STREQUAL "4243c0de" OR magic STREQUAL "dec0170b")  # raw or wrapped bitcode
    message(STATUS "hem's object is LLVM bitcode, which has no CET properties: the shadow "
                   "stack (SHSTK) is unchecked")
  else()
    run_tool(notes ${READELF} -nW ${OBJECT})
    expect("${notes}" "x86 feature: IBT, SHSTK"
           "hem is not compiled with CET properties (readelf -n on main's object)")
  endif()
  run_tool(main ${OBJDUMP} -d ${EXE})
  expect("${main}" "<main>:[^\n]*\n[^\n]*endbr(32|64)"
         "hem is not built with an end-branch mark at main")
endif()
