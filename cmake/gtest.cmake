# GoogleTest for the tests: the system's build on the host; for a cross build, built here for
# the target from Debian's source package (googletest, in /usr/src/googletest).
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()
set(VESSA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
if(NOT EXISTS ${VESSA_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "a cross build needs GoogleTest's sources in ${VESSA_GTEST_SOURCE}")
endif()
block()
  # Third-party code: its warnings are not ours to fail on.
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)  # its options take the values set here
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${VESSA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endblock()
# Its own build names the targets GTest::gtest and GTest::gtest_main, as the installed package does.
