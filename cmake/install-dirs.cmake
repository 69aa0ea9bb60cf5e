# Where installation puts things. On a multiarch system (Debian and its derivatives) the
# libraries, and with them the module, go to lib/<multiarch> whatever the prefix: GNUInstallDirs
# alone picks lib/<multiarch> only when the build was configured for the prefix /usr, so that a
# build configured for /usr/local and then installed with --prefix /usr put the module in
# /usr/lib/pkcs11 rather than where Debian looks for modules. -DCMAKE_INSTALL_LIBDIR still
# chooses. Elsewhere GNUInstallDirs decides (lib or lib64).
if(CMAKE_LIBRARY_ARCHITECTURE)
  # A cache written before this rule holds GNUInstallDirs' own "lib" for a prefix other than
  # /usr: replace it once.
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR
     (NOT DEFINED CACHE{VESSA_MULTIARCH_LIBDIR} AND CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND
      DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX}))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})" FORCE)
  endif()
  set(VESSA_MULTIARCH_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE INTERNAL
      "The libdir this project chooses on a multiarch system")
endif()
include(GNUInstallDirs)
