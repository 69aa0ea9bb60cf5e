# The libFuzzer target (scripts/test-fuzz.sh, scripts/fuzz-campaign.sh): clang only, configured
# with VESSA_SANITIZE=ON so that ASan and UBSan watch every call. The library gets the fuzzer's
# coverage instrumentation; only the target links libFuzzer's main.
option(VESSA_FUZZ "Build the libFuzzer target fuzz/token_fuzz (needs clang)" OFF)
if(VESSA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESSA_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(vessa-common PRIVATE -fsanitize=fuzzer-no-link)
  # The token target, one concept a file; module_fuzz shares its reports and guarded outputs.
  set(VESSA_FUZZ_SHARED fuzz/findings.cpp fuzz/outputs.cpp)
  add_executable(token_fuzz fuzz/token_fuzz.cpp ${VESSA_FUZZ_SHARED} fuzz/model.cpp
                            fuzz/decode.cpp fuzz/checks.cpp fuzz/operations.cpp)
  target_link_libraries(token_fuzz PRIVATE vessa-common)
  target_compile_options(token_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(token_fuzz PRIVATE -fsanitize=fuzzer)
  # The list as the loadable module hands it out, settings' wrappers and all: the module's own
  # sources, instrumented like the library.
  add_executable(module_fuzz fuzz/module_fuzz.cpp ${VESSA_FUZZ_SHARED} ${VESSA_MODULE_SOURCES})
  target_link_libraries(module_fuzz PRIVATE vessa-common)
  target_include_directories(module_fuzz PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(module_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(module_fuzz PRIVATE -fsanitize=fuzzer)
  # The seed writer: fuzz/corpus/ holds its output.
  add_executable(token_fuzz_seeds fuzz/make-seeds.cpp)
endif()
# The objects file's parser, certificate walk and key files (VESSA_OBJECTS_SOURCES) over the
# token linked directly; fuzz/objects-corpus/ holds seeds made from examples/objects/.
if(VESSA_FUZZ)
  add_executable(objects_fuzz fuzz/objects_fuzz.cpp ${VESSA_OBJECTS_SOURCES})
  target_include_directories(objects_fuzz PRIVATE module ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(objects_fuzz PRIVATE vessa-common)
  target_compile_options(objects_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(objects_fuzz PRIVATE -fsanitize=fuzzer)
endif()
