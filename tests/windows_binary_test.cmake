# SPDX-License-Identifier: MIT
# hem.exe imports nothing but KERNEL32.dll and msvcrt.dll, keeps Windows's
# address-space randomisation (64-bit) and non-executable data, carries no
# link time stamp, and has a version resource with the project's version,
# description and copyright line.
include(${CMAKE_CURRENT_LIST_DIR}/helpers.cmake)

# objdump prints the link time stamp in local time: time stamp 0 reads as
# the start of 1970 only in UTC.
set(ENV{TZ} UTC)
run_tool(dump ${OBJDUMP} -p ${EXE})
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(SORT imports CASE INSENSITIVE)
string(TOLOWER "${imports}" found)
if(NOT found STREQUAL "kernel32.dll;msvcrt.dll")
  message(FATAL_ERROR "hem.exe imports ${imports}, not just KERNEL32.dll and msvcrt.dll")
endif()
foreach(flag DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT)
  if(NOT dump MATCHES "DllCharacteristics[^\n]*\n([ \t]+[A-Z_]+\n)*[ \t]+${flag}\n")
    message(FATAL_ERROR "hem.exe lacks ${flag}")
  endif()
endforeach()
if(NOT dump MATCHES "Time/Date[ \t]+Thu Jan  1 00:00:00 1970")
  message(FATAL_ERROR "hem.exe carries a link time stamp")
endif()

# windres reads the resource back out of the executable.
run_tool(resource ${WINDRES} -i ${EXE} -J coff -O rc)
string(REPLACE "." ", " numeric "${VERSION}")
foreach(expected
    "FILEVERSION ${numeric}, 0" "PRODUCTVERSION ${numeric}, 0"
    "VALUE \"ProductName\", \"hem\""
    "VALUE \"FileDescription\", \"hem: ${DESCRIPTION}\""
    "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"LegalCopyright\", \"${COPYRIGHT}\"")
  string(FIND "${resource}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "hem.exe's version resource lacks ${expected}:\n${resource}")
  endif()
endforeach()
