# The list of every constant cryptoki.h defines, one NAME(constant) line each in the header's
# order, for the table of standard names: written from the header at configure time (and again
# whenever the header changes), so that the table can never lag it.
set(VESSA_CRYPTOKI_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/vessa/cryptoki.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESSA_CRYPTOKI_HEADER})
file(STRINGS ${VESSA_CRYPTOKI_HEADER} vessa_defines
  REGEX "^#define CK[A-Z]*_[A-Za-z0-9_]+ (0x[0-9A-Fa-f]+|[0-9]+)UL?$")
set(vessa_names "// Written by cmake/standard-names.cmake from include/vessa/cryptoki.h.\n")
foreach(line IN LISTS vessa_defines)
  string(REGEX REPLACE "^#define ([A-Za-z0-9_]+) .*$" "NAME(\\1)\n" row "${line}")
  string(APPEND vessa_names "${row}")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/standard-names.inc
  CONTENT "${vessa_names}")
