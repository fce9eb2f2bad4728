# add_plugin(<identifier> <sources>...)
#
# Builds a function plug-in as <identifier>.so / <identifier>.dll in
# ${PLUGIN_OUTPUT_DIR}.  The flags below are part of the product, not tuning:
#   - results must be the written formula to the last bit, so no contraction
#     into fused multiply-add, no fast-math, and no builtin rewriting of pow
#     (GCC turns pow(x, 2.0) into x*x, which differs in the last bit);
#   - the library must load into any host, so it exports exactly its four
#     symbols and needs nothing beyond the C runtime (no C++ runtime, no
#     libgcc, no exceptions or RTTI).
set(PLUGIN_OUTPUT_DIR "${CMAKE_BINARY_DIR}/plugins")

set(PLUGIN_EXACT_MATH_FLAGS -ffp-contract=off -fno-fast-math -fno-builtin-pow)

# MinGW-w64 GCC keeps the Windows stack 16-byte aligned and does not realign
# it for 32-byte AVX spills, yet spills them with aligned moves, which fault
# at half of all addresses; the assembler turns every aligned vector move
# into an unaligned one, which costs nothing on aligned data.
set(PLUGIN_WINDOWS_AVX_FLAGS -Wa,-muse-unaligned-vector-move)

# pow from the Windows C runtime rather than MinGW's own (see the file).
set(PLUGIN_WINDOWS_POW_SOURCE "${CMAKE_CURRENT_LIST_DIR}/msvcrt_pow.c")

function(add_plugin identifier)
  add_library(${identifier} MODULE ${ARGN})
  target_link_libraries(${identifier} PRIVATE plugin_api)
  target_compile_options(${identifier} PRIVATE ${PLUGIN_EXACT_MATH_FLAGS}
                         "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  set_target_properties(${identifier} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${identifier}
    LIBRARY_OUTPUT_DIRECTORY "${PLUGIN_OUTPUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${PLUGIN_OUTPUT_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_sources(${identifier} PRIVATE "${PLUGIN_WINDOWS_POW_SOURCE}")
    target_compile_options(${identifier} PRIVATE ${PLUGIN_WINDOWS_AVX_FLAGS})
    target_link_options(${identifier} PRIVATE -static-libgcc -static-libstdc++ -static)
  else()
    target_link_options(${identifier} PRIVATE
      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin_exports.map"
      -Wl,--as-needed -static-libgcc)
    if(NOT PLUG_INSTRUMENTED)
      target_link_options(${identifier} PRIVATE -Wl,-z,defs)
    endif()
    set_property(TARGET ${identifier} APPEND PROPERTY LINK_DEPENDS
      "${PROJECT_SOURCE_DIR}/cmake/plugin_exports.map")
    target_link_libraries(${identifier} PRIVATE m)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Old glibc symbol versions, so the library loads on older distributions.
    target_compile_options(${identifier} PRIVATE
      "SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/glibc_2_17.h\"")
  endif()
  if(PLUG_BUILD_FUZZERS)
    target_compile_options(${identifier} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set_property(GLOBAL APPEND PROPERTY PLUGIN_TARGETS ${identifier})
endfunction()
