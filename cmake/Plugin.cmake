# add_plugin(<identifier> <sources>...)
#
# Builds a function plug-in as <identifier>.so / <identifier>.dll in
# ${PLUGIN_OUTPUT_DIR} and installs it into ${PLUG_INSTALL_PLUGINDIR}
# (default: lib/plug_functions/plugins/, where plughost demo looks).
#
# add_plugin_variant(<identifier> <suffix> <output_dir> <definition>)
#
# The same plug-in built once more with one more compile definition, for
# tests (below).
#
# add_plugin_objects(<name> <sources>...)
#
# Compiles part of a plug-in's code (its vector kernels, say) once, with the
# plug-in's flags, as the OBJECT library <name>: the plug-in links it, and so
# can the programs that test or measure that code, which then run exactly
# the plug-in's machine code.
#
# This file is used as it stands by the project's own plug-ins and,
# installed with the CMake package PlugFunctions, by plug-ins built
# elsewhere; the files it names sit next to it in both places.  The flags
# below are part of the product, not tuning:
#   - results must be the written formula to the last bit, so no contraction
#     into fused multiply-add, no fast-math, and no builtin rewriting of pow
#     (GCC turns pow(x, 2.0) into x*x, which differs in the last bit);
#   - in whatever rounding mode the host has set, so no arithmetic is done at
#     compile time unless it is exact (without -frounding-math GCC turns
#     5.2 * 1000 into the constant 5200, which holds in round-to-nearest only,
#     and drops the inexact flag the product raises);
#   - the library must load into any host, so it exports exactly its four
#     symbols and needs nothing beyond the C runtime (no C++ runtime, no
#     libgcc, no exceptions or RTTI).
set(PLUGIN_KIT_DIR "${CMAKE_CURRENT_LIST_DIR}")
include(GNUInstallDirs)
if(NOT DEFINED PLUG_INSTALL_PLUGINDIR)
  set(PLUG_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/plug_functions/plugins")
endif()
if(NOT DEFINED PLUGIN_OUTPUT_DIR)
  set(PLUGIN_OUTPUT_DIR "${CMAKE_BINARY_DIR}/plugins")
endif()

set(PLUGIN_EXACT_MATH_FLAGS -ffp-contract=off -fno-fast-math -fno-builtin-pow -frounding-math)

# MinGW-w64 GCC keeps the Windows stack 16-byte aligned and does not realign
# it for 32-byte AVX spills, yet spills them with aligned moves, which fault
# at half of all addresses; the assembler turns every aligned vector move
# into an unaligned one, which costs nothing on aligned data.
set(PLUGIN_WINDOWS_AVX_FLAGS -Wa,-muse-unaligned-vector-move)

# pow from the Windows C runtime rather than MinGW's own (see the file).
set(PLUGIN_WINDOWS_POW_SOURCE "${PLUGIN_KIT_DIR}/msvcrt_pow.c")

# The compile flags of everything that goes into a plug-in.
function(plugin_compile_flags target)
  target_link_libraries(${target} PRIVATE PlugFunctions::plugin_api)
  # The frame is C++20 (it asks whether the function has a domain check).
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE ${PLUGIN_EXACT_MATH_FLAGS}
                         "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_compile_options(${target} PRIVATE ${PLUGIN_WINDOWS_AVX_FLAGS})
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Old glibc symbol versions, so the library loads on older distributions.
    target_compile_options(${target} PRIVATE
      "SHELL:-include \"${PLUGIN_KIT_DIR}/glibc_2_17.h\"")
  endif()
endfunction()

# Code compiled once with the plug-in's flags and linked into the plug-in
# and anything else that must run the same machine code (tests, benchmarks).
function(add_plugin_objects name)
  add_library(${name} OBJECT ${ARGN})
  plugin_compile_flags(${name})
  set_property(GLOBAL APPEND PROPERTY PLUGIN_OBJECT_TARGETS ${name})
endfunction()

# The library <target> of the plug-in <identifier> in <output_dir>, from the
# sources that follow: everything add_plugin does but install and list it.
function(plugin_module target identifier output_dir)
  # The identifier is the library's file name and what a host asks eval for.
  if(NOT identifier MATCHES "^PLUG_[a-z][A-Za-z0-9]*_v[0-9][A-Za-z0-9]*$")
    message(FATAL_ERROR "add_plugin(${identifier}): not a function identifier; it must be PLUG_, "
                        "a name in lower camel case, an underscore and a version tag, "
                        "e.g. PLUG_kineticEnergy_v1")
  endif()
  add_library(${target} MODULE ${ARGN})
  plugin_compile_flags(${target})
  # The frame writes the descriptor's facts into the library's .plugdsc
  # section at compile time (plugin_description.hpp) and refuses there a
  # descriptor whose identifier is not this name.
  target_compile_definitions(${target} PRIVATE PLUGIN_BUILD_IDENTIFIER="${identifier}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${identifier}
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}"
    RUNTIME_OUTPUT_DIRECTORY "${output_dir}")
  if(WIN32)
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT "C" IN_LIST languages)
      message(FATAL_ERROR "add_plugin(${identifier}): a Windows plug-in compiles "
                          "${PLUGIN_WINDOWS_POW_SOURCE}; enable C (project(... LANGUAGES C CXX))")
    endif()
    target_sources(${target} PRIVATE "${PLUGIN_WINDOWS_POW_SOURCE}")
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
  else()
    target_link_options(${target} PRIVATE
      "-Wl,--version-script=${PLUGIN_KIT_DIR}/plugin_exports.map"
      -Wl,--as-needed -static-libgcc -Wl,-z,defs)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      "${PLUGIN_KIT_DIR}/plugin_exports.map")
    target_link_libraries(${target} PRIVATE m)
  endif()
endfunction()

function(add_plugin identifier)
  plugin_module(${identifier} ${identifier} "${PLUGIN_OUTPUT_DIR}" ${ARGN})
  install(TARGETS ${identifier} LIBRARY DESTINATION "${PLUG_INSTALL_PLUGINDIR}"
                                RUNTIME DESTINATION "${PLUG_INSTALL_PLUGINDIR}")
  set_property(GLOBAL APPEND PROPERTY PLUGIN_TARGETS ${identifier})
endfunction()

# add_plugin_variant(<identifier> <suffix> <output_dir> <definition>)
#
# The plug-in <identifier> (an add_plugin target) built once more as the
# target <identifier>_<suffix>, with the compile definition <definition>,
# into <output_dir>: for tests that load a differently built copy (neither
# installed nor listed with the plug-ins).  Call it after the plug-in's own
# target_link_libraries.
function(add_plugin_variant identifier suffix output_dir definition)
  get_target_property(source_dir ${identifier} SOURCE_DIR)
  get_target_property(sources ${identifier} SOURCES)
  set(absolute_sources "")
  foreach(source IN LISTS sources)
    if(NOT source STREQUAL PLUGIN_WINDOWS_POW_SOURCE)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}")
      list(APPEND absolute_sources "${source}")
    endif()
  endforeach()
  set(target ${identifier}_${suffix})
  plugin_module(${target} ${identifier} "${output_dir}" ${absolute_sources})
  target_compile_definitions(${target} PRIVATE ${definition})
  get_target_property(libraries ${identifier} LINK_LIBRARIES)
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES "${libraries}")
endfunction()
