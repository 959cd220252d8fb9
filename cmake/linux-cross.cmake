# SPDX-License-Identifier: MIT
# Cross build for Linux on another Debian architecture, with Debian's cross
# compiler for the GNU triplet HEM_TRIPLET (aarch64-linux-gnu, say). Programs
# built for the target run under qemu-user, with the target's C library from
# /usr/<triplet>. HEM_DEBIAN_ARCH names the target as Debian does (arm64).
if(NOT HEM_TRIPLET)
  message(FATAL_ERROR "HEM_TRIPLET, the target's GNU triplet, is not set")
endif()
# try_compile projects see the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HEM_TRIPLET)

foreach(query DEB_HOST_GNU_CPU DEB_HOST_ARCH)
  execute_process(COMMAND dpkg-architecture -t ${HEM_TRIPLET} -q${query}
                  OUTPUT_VARIABLE ${query} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(HEM_DEBIAN_ARCH ${DEB_HOST_ARCH})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DEB_HOST_GNU_CPU})
set(CMAKE_C_COMPILER ${HEM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HEM_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${HEM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user names two of these processors its own way.
string(REGEX REPLACE "^i[3-6]86$" "i386" qemu_cpu ${DEB_HOST_GNU_CPU})
string(REGEX REPLACE "^powerpc64le$" "ppc64le" qemu_cpu ${qemu_cpu})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu} -L /usr/${HEM_TRIPLET})
