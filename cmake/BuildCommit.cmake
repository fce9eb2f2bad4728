# cmake -DSOURCE_DIR=... -DHEADER=... -DPYTHON=... -DVERSION=... -P BuildCommit.cmake
#
# Writes the commit the build is made from, where the tool and the Python
# module say their version: HEADER (#define PLUG_FUNCTIONS_BUILD_VERSION) and
# PYTHON (COMMIT = ...), each only when its text changes, so that nothing
# is rebuilt for an unchanged commit.  The version is VERSION+gCOMMIT, with
# ".dirty" after it when tracked files differ from the commit; outside a git
# checkout (a source archive) it is VERSION alone and the commit unknown.
find_package(Git QUIET)
set(commit "")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(commit "")
  else()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit ".dirty")
    endif()
  endif()
endif()

if(commit STREQUAL "")
  set(version "${VERSION}")
  set(header_text "#define PLUG_FUNCTIONS_BUILD_VERSION \"${VERSION} (commit unknown: built outside a git checkout)\"\n")
  set(python_text "COMMIT = None\n")
else()
  set(version "${VERSION}+g${commit}")
  set(header_text "#define PLUG_FUNCTIONS_BUILD_VERSION \"${version}\"\n")
  set(python_text "COMMIT = \"${commit}\"\n")
endif()
set(header_text "// Written by cmake/BuildCommit.cmake for each build.\n${header_text}")
set(python_text "\"\"\"Written when the module is installed: the commit it comes from.\"\"\"\n${python_text}")

function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" previous)
    if(previous STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()
write_if_changed("${HEADER}" "${header_text}")
write_if_changed("${PYTHON}" "${python_text}")
