# Debian's hardening, for the builds the packages are made from: VESSA_HARDENING takes the flags
# dpkg-buildflags gives with every hardening feature on (CPPFLAGS with -D_FORTIFY_SOURCE=2,
# CFLAGS and CXXFLAGS with -fstack-protector-strong, LDFLAGS with -z relro and -z now) for every
# target, and lets _FORTIFY_SOURCE reach the module and the library.
#
# Off by default: without it the module and the library build with -U_FORTIFY_SOURCE, so that
# they call none of glibc's fortified entry points (__snprintf_chk, ...), which musl lacks, and
# one build loads under either C library (the musl checks hold that). A hardened build calls
# them, so it is for glibc alone, and its musl checks are not run.
option(VESSA_HARDENING "Debian's hardening flags (dpkg-buildflags) for every target; glibc only"
       OFF)

set(VESSA_NO_FORTIFY -U_FORTIFY_SOURCE)
if(NOT VESSA_HARDENING)
  return()
endif()

find_program(VESSA_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VESSA_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "VESSA_HARDENING needs dpkg-buildflags (Debian's dpkg-dev)")
endif()
# Run in the source directory: its -ffile-prefix-map then maps the sources to ".", as a Debian
# package build does.
function(vessa_dpkg_buildflags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${VESSA_DPKG_BUILDFLAGS} --get ${variable}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
vessa_dpkg_buildflags(CPPFLAGS VESSA_HARDENING_CPPFLAGS)
vessa_dpkg_buildflags(CFLAGS VESSA_HARDENING_CFLAGS)
vessa_dpkg_buildflags(CXXFLAGS VESSA_HARDENING_CXXFLAGS)
vessa_dpkg_buildflags(LDFLAGS VESSA_HARDENING_LDFLAGS)
add_compile_options(${VESSA_HARDENING_CPPFLAGS}
                    "$<$<COMPILE_LANGUAGE:C>:${VESSA_HARDENING_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${VESSA_HARDENING_CXXFLAGS}>")
add_link_options(${VESSA_HARDENING_LDFLAGS})
set(VESSA_NO_FORTIFY)
message(STATUS "Hardening: ${VESSA_HARDENING_CPPFLAGS};${VESSA_HARDENING_CXXFLAGS};"
               "${VESSA_HARDENING_LDFLAGS}")
