# Debian packages: `cpack -G DEB` in the build directory makes
#   vessa      the module in /usr/lib/<multiarch>/pkcs11/, the demo in /usr/bin and the man
#              pages (component runtime);
#   vessa-dev  the static library, the headers, the pkg-config file and the CMake package
#              (component development), depending on vessa of the same version, whose module
#              its CMake package names.
# Both install under the prefix /usr, whatever prefix the build was configured for, and each
# carries its copyright file and changelog (cmake/docs.cmake). The Maintainer field is the cache
# variable VESSA_PACKAGE_CONTACT.
find_program(VESSA_DPKG dpkg)
if(NOT VESSA_DPKG)
  return()  # not a Debian system: nothing to package for
endif()


# The architecture the module is built for: from the multiarch tuple the compiler reports, so
# that a cross build is labelled for its target; else the machine's own.
find_program(VESSA_DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_LIBRARY_ARCHITECTURE AND VESSA_DPKG_ARCHITECTURE)
  execute_process(
    COMMAND ${VESSA_DPKG_ARCHITECTURE} -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE VESSA_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT VESSA_DEB_ARCHITECTURE)
  execute_process(COMMAND ${VESSA_DPKG} --print-architecture
                  OUTPUT_VARIABLE VESSA_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vessa)
set(CPACK_PACKAGE_VENDOR vessa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VESSA_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VESSA_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped as Debian's dh_strip strips (debugging stays with the build tree): install() strips the
# module and the demo, the step below also drops their .comment and .note sections, and the
# static library's debugging information and those sections.
set(CPACK_STRIP_FILES ON)
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${VESSA_MODULE_DIR}/mock-module-ep8.so ${CMAKE_INSTALL_BINDIR}/vessa-demo)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                        --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()
  " COMPONENT runtime)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libvessa-common.a\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
  " COMPONENT development)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vessa)
# A module with a program beside it, as Debian's own opensc-pkcs11.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# The module and the demo need only the C library; dpkg-shlibdeps states which version.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "mock PKCS#11 module whose every answer is known in advance
mock-module-ep8.so is a PKCS#11 (Cryptoki 2.40) provider module behind
which stands a mock token with fixed, documented answers, for checking
module loaders, proxies, tools and their test suites. vessa-demo walks
the token and exits non-zero when any answer differs.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vessa-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "mock PKCS#11 token for linking into tests
libvessa-common.a holds the mock token behind mock-module-ep8.so and its
support library, for tests that want the token in their own process;
with its headers, a pkg-config file (vessa) and a CMake package
(find_package(vessa)).")

include(CPack)
