# The installed documentation: the man pages vessa-demo(1) and mock-module-ep8(7) (component
# runtime), and for each Debian package its copyright file in Debian's machine-readable format
# and its changelog, in /usr/share/doc/<package>. Man pages and changelogs are installed
# compressed as Debian wants them (gzip -9n: no name or time stored, so the packages build
# the same twice). Included from CMakeLists.txt after the install directories are known.
find_program(VESSA_GZIP gzip)
set(VESSA_MAN_PAGES vessa-demo.1 mock-module-ep8.7)
set(VESSA_DOC_OUTPUTS)

# file: a file in the build tree; installs it (compressed when gzip is there) into each
# destination:component pair given.
function(vessa_install_doc file)
  set(installed ${file})
  if(VESSA_GZIP)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${VESSA_GZIP} -9nc ${file} > ${file}.gz
      DEPENDS ${file} VERBATIM)
    set(VESSA_DOC_OUTPUTS ${VESSA_DOC_OUTPUTS} ${file}.gz PARENT_SCOPE)
    set(installed ${file}.gz)
  endif()
  foreach(place ${ARGN})
    string(REPLACE ":" ";" pair ${place})
    list(GET pair 0 destination)
    list(GET pair 1 component)
    install(FILES ${installed} DESTINATION ${destination} COMPONENT ${component})
  endforeach()
endfunction()

foreach(page ${VESSA_MAN_PAGES})
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(docs/man/${page}.in ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
  vessa_install_doc(${CMAKE_CURRENT_BINARY_DIR}/man/${page}
                    ${CMAKE_INSTALL_MANDIR}/man${section}:runtime)
endforeach()

set(VESSA_PACKAGE_CONTACT "vessa maintainers <maintainers@vessa.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages")
configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
set(VESSA_DOC_DIRS ${CMAKE_INSTALL_DATAROOTDIR}/doc/vessa:runtime
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/vessa-dev:development)
foreach(place ${VESSA_DOC_DIRS})
  string(REPLACE ":" ";" pair ${place})
  list(GET pair 0 destination)
  list(GET pair 1 component)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright DESTINATION ${destination}
          COMPONENT ${component})
endforeach()
vessa_install_doc(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${VESSA_DOC_DIRS})
add_custom_target(vessa-docs ALL DEPENDS ${VESSA_DOC_OUTPUTS})
