# The release archive: what `cmake --install` installs (the rules sit next
# to what they install), as
#   <name>-<version>-linux-x86_64.tar.gz   or   <name>-<version>-windows-x86_64.zip
# Layout inside (the installed one, GNUInstallDirs):
#   bin/plughost[.exe]
#   include/plug_functions/   plugin_api.h, the kit's headers, plugin_library.hpp (the loader)
#   lib/plug_functions/plugins/<identifier>.so|.dll
#   lib/cmake/PlugFunctions/  (the CMake package, and the MinGW-w64 toolchain file for
#                              Windows plug-ins)   lib/libplug_functions_loader.a
#   share/plug_functions/python/   (the plugfunctions module, for pip install)
#   share/doc/plug_functions/ README.md LICENSE docs/ (every page, with the images and the
#                             plots' script) examples/ (the example plug-in, host quick starts)
get_property(plugin_targets GLOBAL PROPERTY PLUGIN_TARGETS)
include(${CMAKE_CURRENT_LIST_DIR}/ArchiveMarkdown.cmake)

# The pages are written for the source tree; in the archive a link to a file
# that moved (the headers) points to where it is installed, and a link to a
# file the archive does not hold (sources, tests, benchmarks) keeps only its
# text.
set(archive_moved
    plugin_api/plugin_api.h=${CMAKE_INSTALL_INCLUDEDIR}/plug_functions/plugin_api.h
    loader/plugin_library.hpp=${CMAKE_INSTALL_INCLUDEDIR}/plug_functions/plugin_library.hpp
    python=${PLUG_INSTALL_PYTHONDIR})
set(archive_holds README.md LICENSE CHANGELOG.md docs examples)
file(GLOB doc_pages RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/docs/*.md")
set(archive_pages README.md ${doc_pages})
set(archive_page_dir "${CMAKE_BINARY_DIR}/archive_pages")
set(archive_preface
    "This is the installed package (or the release archive): the plug-ins are in \
`lib/plug_functions/plugins/`, the tool is `bin/plughost`, the headers and the CMake package \
for plug-ins and hosts of your own are in `include/plug_functions/` and \
`lib/cmake/PlugFunctions/`, the Python module is in `share/plug_functions/python/` \
(`pip install` it), and these pages are in `share/doc/plug_functions/`. The commands and \
paths below that name `build/` or the source folders belong to the source tree.")
foreach(page IN LISTS archive_pages)
  if(page STREQUAL "README.md")
    set(preface PREFACE "${archive_preface}")
  else()
    set(preface "")
  endif()
  archive_markdown("${PROJECT_SOURCE_DIR}" "${page}" "${archive_page_dir}/${page}"
                   ROOT "${PLUG_INSTALL_DOCDIR}" MOVED ${archive_moved} HOLDS ${archive_holds}
                   ${preface})
endforeach()
install(FILES "${archive_page_dir}/README.md" LICENSE CHANGELOG.md DESTINATION "${PLUG_INSTALL_DOCDIR}")
list(TRANSFORM doc_pages PREPEND "${archive_page_dir}/" OUTPUT_VARIABLE archive_doc_pages)
install(FILES ${archive_doc_pages} DESTINATION "${PLUG_INSTALL_DOCDIR}/docs")
install(DIRECTORY docs/ DESTINATION "${PLUG_INSTALL_DOCDIR}/docs" USE_SOURCE_PERMISSIONS
        PATTERN "*.md" EXCLUDE)
install(DIRECTORY examples/ DESTINATION "${PLUG_INSTALL_DOCDIR}/examples" USE_SOURCE_PERMISSIONS)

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
  # Every file of docs/ and examples/, and the pages' links resolved inside
  # the unpacked archive.
  file(GLOB_RECURSE shipped_files RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/docs/*" "${PROJECT_SOURCE_DIR}/examples/*")
  set(doc "${PLUG_INSTALL_DOCDIR}")
  set(include "${CMAKE_INSTALL_INCLUDEDIR}/plug_functions")
  set(package "${PLUG_INSTALL_PACKAGEDIR}")
  list(TRANSFORM shipped_files PREPEND "${doc}/")
  set(package_entries
      ${doc}/README.md ${doc}/LICENSE ${doc}/CHANGELOG.md ${shipped_files} ${include}/plugin_api.h
      ${include}/plugin_frame.hpp ${include}/plugin_descriptor.hpp
      ${include}/plugin_description.hpp ${include}/plugin_library.hpp
      ${package}/mingw-w64-x86_64.cmake ${package}/PlugFunctionsConfig.cmake
      ${package}/PlugFunctionsConfigVersion.cmake ${package}/PlugFunctionsTargets.cmake
      ${package}/Plugin.cmake
      ${CMAKE_INSTALL_LIBDIR}/${CMAKE_STATIC_LIBRARY_PREFIX}plug_functions_loader${CMAKE_STATIC_LIBRARY_SUFFIX})
  # The Python module.
  list(APPEND package_entries ${PLUG_INSTALL_PYTHONDIR}/pyproject.toml
       ${PLUG_INSTALL_PYTHONDIR}/plugfunctions/__init__.py)
  foreach(plugin IN LISTS plugin_targets)
    list(APPEND package_entries "${PLUG_INSTALL_PLUGINDIR}/${plugin}${CMAKE_SHARED_MODULE_SUFFIX}")
  endforeach()
  if(TARGET plughost)
    list(APPEND package_entries "${CMAKE_INSTALL_BINDIR}/plughost${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  # Nothing loose at the top but the standard folders.
  list(APPEND package_entries --only-at-top bin include lib share)
  add_test(NAME package.archive_contents
           COMMAND "${PROJECT_SOURCE_DIR}/tests/check_package.sh" "${CMAKE_CPACK_COMMAND}"
                   "${CMAKE_BINARY_DIR}" "${package_archive}" ${package_entries})
endif()
