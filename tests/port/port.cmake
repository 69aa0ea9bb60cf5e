# What depends on the platform rather than on the token: the installed headers in every C and
# C++ standard.

# Each installed header compiles alone: C99 and C11 with -pedantic, C++11 to C++20.
if(NOT VESSA_SANITIZE)
  foreach(standard c99 c11 c++11 c++14 c++17 c++20)
    add_test(NAME headers_${standard}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/headers.sh ${CMAKE_BINARY_DIR} ${standard}
                     ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  endforeach()
endif()
