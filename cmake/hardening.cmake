# SPDX-License-Identifier: MIT
# What Debian's hardening asks of a Linux binary, for every program built
# here (hem, its test programs, the fuzzer and the benchmark alike, as a
# distribution's log checker expects of each): position-independent code,
# relocations read-only once every symbol is bound at start (full RELRO), a
# non-executable stack, the strong stack protector, fortified libc calls,
# and control-flow protection where the processor has it. Every target
# that links hem_options gets them.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# A fortification level that the caller's flags set (a distribution's CPPFLAGS
# or CXXFLAGS) wins: defining another beside it is a redefinition, which the
# compiler warns of, and a build whose warnings are errors would stop there.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE")
  target_compile_definitions(hem_options INTERFACE _FORTIFY_SOURCE=2)
endif()
target_compile_options(hem_options INTERFACE -fstack-protector-strong)
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection HEM_HAVE_CF_PROTECTION)
if(HEM_HAVE_CF_PROTECTION)
  target_compile_options(hem_options INTERFACE -fcf-protection)
endif()
target_link_options(hem_options INTERFACE LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
