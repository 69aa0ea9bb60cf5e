# What depends on the platform rather than on the token: the installed headers in every C and C++
# standard, and musl as the C library the module and the static library run on.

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
# demo does. A sanitizer build needs the sanitizer runtimes, and musl for another machine is
# not installed here, so only a plain native build runs them.
set(VESSA_MUSL_LIBC /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl/libc.so
    CACHE FILEPATH "musl's libc.so for the target, for the symbol check")
find_program(VESSA_MUSL_GCC musl-gcc)
if(VESSA_SANITIZE OR CMAKE_CROSSCOMPILING)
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
