# Portability settings shared by every build: warnings as errors on request, and C links that
# name no C++ runtime.

option(VESSA_WERROR "Treat compiler warnings as errors (the test command sets it)" OFF)
if(VESSA_WERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

# A target linked by the C driver (the module) still gets the C++ compiler's implicit libraries
# appended for its C++ objects: -lstdc++ -lm. gcc's --as-needed default drops them again, clang's
# link keeps them as run-time needs. The module and the static library promise that a plain C
# link does, so no C link of ours names them; C++-linked targets get them from their driver.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
