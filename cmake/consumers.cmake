# The real consumers that use the run-time settings: pkcs11-tool without --slot, NSS's tools,
# Java's keytool, pkcs11js from npm, Go's miekg/pkcs11, and the slot events as PyKCS11, Go and
# pkcs11-tool see them. Each installs nothing itself beyond its own scratch directory under the
# build tree; a consumer that is missing exits 77 (or, for the events, skips its case), which
# ctest reports as skipped. Included from tests/CMakeLists.txt after VESSA_CONSUMER_ENV is set.
set(VESSA_CONSUMER_SCRATCH ${CMAKE_BINARY_DIR}/consumer-scratch)
foreach(consumer pkcs11_tool_settings nss java pkcs11js go events)
  add_test(NAME consumer_${consumer}
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/consumers/${consumer}_test.py)
  set_tests_properties(consumer_${consumer} PROPERTIES
                       ENVIRONMENT "${VESSA_CONSUMER_ENV};VESSA_SCRATCH=${VESSA_CONSUMER_SCRATCH}"
                       SKIP_RETURN_CODE 77 TIMEOUT 400)
endforeach()

# The README's consumer examples, run as written. Their consumers' compilers and package tools
# run in the same shell as the module, so only the plain build runs them.
if(NOT VESSA_SANITIZE)
  add_test(NAME consumer_readme
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/consumers/readme_test.py)
  set_tests_properties(consumer_readme PROPERTIES
                       ENVIRONMENT "${VESSA_CONSUMER_ENV};VESSA_SCRATCH=${VESSA_CONSUMER_SCRATCH}"
                       TIMEOUT 400)
endif()
# The same consumers with VESSA_MOCK_OBJECTS and the example file of examples/objects/, pkcs11-tool
# with a token block (token_*), and
# PyKCS11, NSS, Java, OpenSSH, pkcs11js inside node, pkcs11-tool and Go with keys of their own
# (keys_*: each signature checked with the openssl command).
foreach(consumer objects_pkcs11_tool objects_pykcs11 objects_nss objects_java token_pkcs11_tool
                 keys_pykcs11 keys_nss keys_java keys_openssh keys_pkcs11js keys_pkcs11_tool keys_go)
  add_test(NAME consumer_${consumer}
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/consumers/${consumer}_test.py)
  set_tests_properties(consumer_${consumer} PROPERTIES
                       ENVIRONMENT "${VESSA_CONSUMER_ENV};VESSA_SCRATCH=${VESSA_CONSUMER_SCRATCH}"
                       SKIP_RETURN_CODE 77 TIMEOUT 400)
endforeach()
# Both pkcs11js tests install it into one kept folder: one at a time, or npm's two installs
# trample each other.
set_tests_properties(consumer_pkcs11js consumer_keys_pkcs11js PROPERTIES RESOURCE_LOCK pkcs11js)
# The token holding an objects file's objects alone (defaults = none): libp11 through a small C
# program compiled against it, Go's crypto11, pkcs11-data, pkcs11-dump, Java's getKey and NSS's
# certutil each list exactly the file's objects.
foreach(consumer libp11 crypto11 pkcs11_data pkcs11_dump java nss)
  add_test(NAME consumer_no_defaults_${consumer}
           COMMAND /usr/bin/python3
                   ${PROJECT_SOURCE_DIR}/tests/consumers/no_defaults_${consumer}_test.py)
  set_tests_properties(consumer_no_defaults_${consumer} PROPERTIES
                       ENVIRONMENT "${VESSA_CONSUMER_ENV};VESSA_SCRATCH=${VESSA_CONSUMER_SCRATCH}"
                       SKIP_RETURN_CODE 77 TIMEOUT 400)
endforeach()
