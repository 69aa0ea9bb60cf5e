# What depends on the platform rather than on the token: the installed headers in every C and C++
# standard, musl as the C library the module and the static library run on, and in a cross
# build the tests whose set-up is bound to the host.

# Each installed header compiles alone: C99 and C11 with -pedantic, C++11 to C++20.
if(NOT VESSA_SANITIZE)
  foreach(standard c99 c11 c++11 c++14 c++17 c++20)
    add_test(NAME headers_${standard}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/headers.sh ${CMAKE_BINARY_DIR} ${standard}
                     ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  endforeach()
endif()

# musl: everything the module and the library's objects take from the C library is in musl's
# libc.so, and the demo built with musl-gcc walks the token through musl's loader as the glibc
# demo does. A sanitizer build needs the sanitizer runtimes, a hardened build calls glibc's
# fortified functions (cmake/hardening.cmake), and musl for another machine is not installed
# here, so only a plain native build runs them.
set(VESSA_MUSL_LIBC /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl/libc.so
    CACHE FILEPATH "musl's libc.so for the target, for the symbol check")
find_program(VESSA_MUSL_GCC musl-gcc)
if(VESSA_SANITIZE OR CMAKE_CROSSCOMPILING)
elseif(VESSA_HARDENING)
  message(STATUS "musl checks not run: a hardened build is for glibc alone")
elseif(NOT EXISTS ${VESSA_MUSL_LIBC} OR NOT VESSA_MUSL_GCC)
  message(STATUS "musl checks not run: install musl-dev and musl-tools")
else()
  add_test(NAME musl_symbols
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/musl-symbols.sh ${VESSA_MUSL_LIBC}
                   $<TARGET_FILE:mock-module-ep8> $<TARGET_FILE:vessa-common>)
  add_test(NAME musl_demo
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/musl-demo.sh ${VESSA_MUSL_GCC}
                   ${CMAKE_BINARY_DIR} $<TARGET_FILE:mock-module-ep8>
                   $<TARGET_FILE:vessa-demo> $<TARGET_FILE:vessa-common>)
endif()

if(CMAKE_CROSSCOMPILING)
  # Children the tests start (the demo) run behind the emulator too.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VESSA_EMULATOR)
  target_compile_definitions(vessa-test-support PUBLIC VESSA_EMULATOR="${VESSA_EMULATOR}")
  # The install test builds its consumers with the same compilers and runs them emulated.
  if(TEST install)
    get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    set_tests_properties(install PROPERTIES ENVIRONMENT
      "VESSA_CC=${CMAKE_C_COMPILER};VESSA_TOOLCHAIN_FILE=${toolchain};VESSA_EMULATOR=${VESSA_EMULATOR}")
  endif()
  # Tests bound to the host are disabled, with the reason (the arguments after the pattern) at
  # configure time.
  function(disable_host_bound pattern)
    string(JOIN "" reason ${ARGN})
    get_property(registered DIRECTORY PROPERTY TESTS)
    list(FILTER registered INCLUDE REGEX "${pattern}")
    if(registered)
      set_tests_properties(${registered} PROPERTIES DISABLED TRUE)
      list(JOIN registered ", " names)
      message(STATUS "cross build: ${names} not run: ${reason}")
    endif()
  endfunction()
  disable_host_bound("^consumer_" "the host's consumer programs cannot load an "
                     "${CMAKE_SYSTEM_PROCESSOR} module")
  disable_host_bound("^package$" "cpack's dpkg-shlibdeps needs the target's C library "
                     "installed as a Debian package")
endif()
