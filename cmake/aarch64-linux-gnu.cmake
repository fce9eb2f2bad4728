# Cross build for Linux on 64-bit ARM with Debian's toolchain
# (g++-aarch64-linux-gnu, libc6-dev-arm64-cross).  Test executables run under
# qemu-aarch64 with the cross sysroot as their root for the dynamic loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AARCH64_TRIPLET aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER ${AARCH64_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${AARCH64_TRIPLET}-g++ REQUIRED)

set(AARCH64_SYSROOT /usr/${AARCH64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64};-L;${AARCH64_SYSROOT}")
