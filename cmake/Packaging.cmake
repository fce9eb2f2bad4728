# The release archive: what `cmake --install` installs (the rules sit next
# to what they install), as
#   <name>-<version>-linux-x86_64.tar.gz   or   <name>-<version>-windows-x86_64.zip
# Layout inside:  plugins/<identifier>.so|.dll      bin/plughost[.exe]
#                 include/plug_functions/plugin_api.h, plugin_frame.hpp, plugin_descriptor.hpp,
#                   plugin_description.hpp
#                 lib/cmake/PlugFunctions/           (the CMake package, and the MinGW-w64
#                                                     toolchain file for Windows plug-ins)
#                 README.md   docs/writing_a_plugin.md
#                 python/ (the plugfunctions module), docs/python.md
get_property(plugin_targets GLOBAL PROPERTY PLUGIN_TARGETS)
install(FILES README.md DESTINATION .)
install(FILES docs/writing_a_plugin.md DESTINATION docs)

string(TOLOWER "${CMAKE_SYSTEM_NAME}" package_system)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(package_processor x86_64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" package_processor)
endif()
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(package_file_name "${PROJECT_NAME}-${PROJECT_VERSION}-${package_system}-${package_processor}")
set(CPACK_PACKAGE_FILE_NAME ${package_file_name})
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
include(CPack)

if(PLUG_BUILD_TESTS)
  if(WIN32)
    set(package_archive "${CPACK_PACKAGE_DIRECTORY}/${package_file_name}.zip")
  else()
    set(package_archive "${CPACK_PACKAGE_DIRECTORY}/${package_file_name}.tar.gz")
  endif()
  set(package_entries
      README.md docs/writing_a_plugin.md include/plug_functions/plugin_api.h
      include/plug_functions/plugin_frame.hpp include/plug_functions/plugin_descriptor.hpp
      include/plug_functions/plugin_description.hpp
      lib/cmake/PlugFunctions/mingw-w64-x86_64.cmake
      lib/cmake/PlugFunctions/PlugFunctionsConfig.cmake
      lib/cmake/PlugFunctions/PlugFunctionsConfigVersion.cmake
      lib/cmake/PlugFunctions/PlugFunctionsTargets.cmake lib/cmake/PlugFunctions/Plugin.cmake)
  # The Python module (python/).
  list(APPEND package_entries python/pyproject.toml python/plugfunctions/__init__.py docs/python.md)
  foreach(plugin IN LISTS plugin_targets)
    list(APPEND package_entries "plugins/${plugin}${CMAKE_SHARED_MODULE_SUFFIX}")
  endforeach()
  if(TARGET plughost)
    list(APPEND package_entries "bin/plughost${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  add_test(NAME package.archive_contents
           COMMAND "${PROJECT_SOURCE_DIR}/tests/check_package.sh" "${CMAKE_CPACK_COMMAND}"
                   "${CMAKE_BINARY_DIR}" "${package_archive}" ${package_entries})
endif()
