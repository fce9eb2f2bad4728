# Instrumented builds.  PLUG_SANITIZER instruments every target, plug-ins
# included: "address" is AddressSanitizer with UndefinedBehaviorSanitizer
# (leak checking on, every finding fatal), "thread" is ThreadSanitizer.
# PLUG_BUILD_FUZZERS (clang only) adds libFuzzer coverage to the plug-ins and
# builds the fuzz targets in tests/fuzz.

if(PLUG_SANITIZER STREQUAL "address")
  set(PLUG_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
elseif(PLUG_SANITIZER STREQUAL "thread")
  set(PLUG_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT PLUG_SANITIZER STREQUAL "")
  message(FATAL_ERROR "PLUG_SANITIZER must be empty, address or thread, not '${PLUG_SANITIZER}'")
endif()
add_compile_options(${PLUG_SANITIZER_FLAGS})
add_link_options(${PLUG_SANITIZER_FLAGS})

if(PLUG_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "PLUG_BUILD_FUZZERS needs clang (libFuzzer); configure with the fuzz preset")
endif()

# Instrumented plug-ins need the sanitizer or fuzzer runtime of the process
# that loads them, so they are linked with undefined symbols.  The tests that
# need plain binaries (exports and dependencies, the installed kit) or a plain
# compile (lint) are left out of instrumented builds.
if(PLUG_SANITIZER OR PLUG_BUILD_FUZZERS)
  set(PLUG_INSTRUMENTED ON)
else()
  set(PLUG_INSTRUMENTED OFF)
endif()
