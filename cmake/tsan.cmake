# The ThreadSanitizer build (scripts/test-tsan.sh): everything instrumented. The compiler driver
# links the ThreadSanitizer runtime into the module too, so its --no-undefined link still holds.
option(VESSA_TSAN "Build everything with ThreadSanitizer" OFF)
if(VESSA_TSAN)
  if(VESSA_SANITIZE)
    message(FATAL_ERROR "VESSA_TSAN and VESSA_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Tests that check the module's run-time needs know it links a sanitizer runtime.
  add_compile_definitions(VESSA_SANITIZED=1)
endif()
