# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix).  Also installed with the plug-in kit, for
# building Windows plug-ins from Linux: -DCMAKE_TOOLCHAIN_FILE=<kit>/lib/cmake/PlugFunctions/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their own C++ runtime, libgcc and winpthread, so they
# start on a machine that has only the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# In this project's tree, ctest (and test discovery) runs the .exe files
# through Wine, with a private prefix in the build tree.  Installed with the
# plug-in kit (lib/cmake/PlugFunctions/), the file only cross-builds.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()
